// The suite's AI-skip marker and the AI state of photos before an AI run.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "suite/exiftool_run.h"
#include "suite/exiftool_session.h"  // EtCommand

namespace tess {

// The whole value written into XMP-photoshop:Instructions to keep AI analysis away.
inline constexpr std::string_view AI_SKIP_MARKER = "Tessavane:AI-Skip";
// Markers recognised anywhere inside Instructions (case-sensitive), the older one included.
inline constexpr std::array<std::string_view, 2> AI_SKIP_MARKERS_COMPAT = {"Tessavane:AI-Skip",
                                                                           "Marrowick:AI-Skip"};

enum class AiState {
  None,     // needs analysis
  Skipped,  // labelled private, or carries a skip marker
  HasData,  // has an IPTC caption or IPTC keywords
};

// "skipped", "has_data" or "none".
std::string_view ai_state_name(AiState s);

// Writes the marker into one photo under the ExifTool write lock and logs the outcome
// ("AI skip mark written to <name>: ..." or "AI skip mark FAILED for <name>: ...").
void mark_ai_skipped(const std::filesystem::path& filepath, const EtRunOptions& run = {});
void mark_ai_skipped(const std::filesystem::path& filepath, const EtCommand& command);

using AiCheckProgress = std::function<void(std::size_t checked, std::size_t total)>;

// Reads the AI state of the photos with one ExifTool run per `batch_size` photos (each run
// under the write lock), keyed by normalised path text. A failed batch is logged as a
// warning and its photos get None; a photo ExifTool left out has no entry. `progress` is
// called after every batch.
std::map<std::string, AiState> batch_check_ai_processed(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size = 50,
    const AiCheckProgress& progress = {}, const EtRunOptions& run = {});
std::map<std::string, AiState> batch_check_ai_processed(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size,
    const AiCheckProgress& progress, const EtCommand& command);

}  // namespace tess
