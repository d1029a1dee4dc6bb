// The levels of a run's log pane, for the programs whose runs log by level.
#pragma once

#include <string_view>

namespace tess {

enum class RunLogLevel { Success, Error, Warn, Skip, Info };

inline constexpr RunLogLevel RUN_LOG_LEVELS[] = {RunLogLevel::Success, RunLogLevel::Error,
                                                 RunLogLevel::Warn, RunLogLevel::Skip,
                                                 RunLogLevel::Info};

// "success", "error", "warn", "skip", "info": the log pane's text tag.
constexpr std::string_view level_name(RunLogLevel level) {
  switch (level) {
    case RunLogLevel::Success:
      return "success";
    case RunLogLevel::Error:
      return "error";
    case RunLogLevel::Warn:
      return "warn";
    case RunLogLevel::Skip:
      return "skip";
    case RunLogLevel::Info:
      break;
  }
  return "info";
}

}  // namespace tess
