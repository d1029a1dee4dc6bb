// Concordell's ExifTool: where it is found, the configuration that makes the
// face region structure writable, and the resident session built from both.
#pragma once

#include <optional>
#include <string>

#include "suite/exiftool_session.h"

namespace tess::sync {

// Concordell's ExifTool: next to the program, else on the search path; found
// once and remembered, a miss is searched again next time.
std::optional<std::string> find_exiftool();

// The ExifTool configuration file that makes the ACDSee region structure
// writable ("XMP-acdsee-rs:Regions"), kept in the per-user private temporary
// folder (written again when missing or changed); empty when that fails.
std::string regions_config_path();

// Concordell's resident session: `executable` (default find_exiftool()) with
// the regions configuration.
EtSessionOptions session_options(std::optional<std::string> executable = std::nullopt);

// The time a command of Concordell's session may take.
inline constexpr std::chrono::seconds SESSION_TIMEOUT{30};

}  // namespace tess::sync
