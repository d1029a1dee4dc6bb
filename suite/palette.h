// The light colour scheme of the desktop windows and the run log levels.
#pragma once

#include <string>
#include <string_view>

#include "suite/program.h"
#include "suite/run_log.h"

namespace tess {

struct Palette {
  std::string_view C_BG, C_SURFACE, C_ACCENT, C_ACCENT_HOVER, C_TEXT, C_TEXT_DIM, C_SUCCESS,
      C_ERROR, C_WARN, C_SKIP, C_BORDER, C_INPUT_BG, C_LOG_BG;
};

// Marrowick, Ostrevel and Judderby share one scheme. Concordell has its own
// and lacks C_SKIP and C_INPUT_BG (empty here). Glimmerand's windows are web
// pages; it gets the common scheme for its splash.
constexpr Palette palette_for(ProgramId p) {
  if (p == ProgramId::Concordell)
    return {"#f5f5f5", "#ffffff", "#4a90d9", "#3a7bc8", "#1a1a2e", "#6b7280", "#2d8a4e",
            "#d94452", "#e8a838", "",        "#e0e0e0", "",        "#fafafa"};
  return {"#f4f5f7", "#ffffff", "#5b52d4", "#7068e0", "#1a1a2e", "#6b7080", "#1a8a52",
          "#d03040", "#b87a00", "#9098a8", "#d8dce4", "#f0f1f4", "#fafbfc"};
}

// Text colour of a run log level.
constexpr std::string_view log_level_colour(const Palette& pal, RunLogLevel level) {
  switch (level) {
    case RunLogLevel::Success:
      return pal.C_SUCCESS;
    case RunLogLevel::Error:
      return pal.C_ERROR;
    case RunLogLevel::Warn:
      return pal.C_WARN;
    case RunLogLevel::Skip:
      return pal.C_SKIP.empty() ? pal.C_TEXT_DIM : pal.C_SKIP;
    case RunLogLevel::Info:
      break;
  }
  return pal.C_TEXT_DIM;
}

}  // namespace tess
