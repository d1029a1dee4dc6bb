// Show Photos: the folder hand-off to the photo browser. The hand-off file
// keeps the folder for the browser's next start without a folder argument;
// the command line opens it now.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "suite/launcher.h"

namespace tess::geotagger {

// The file's bytes: {"folder": "...", "subfolders": true} on one line, every
// character beyond ASCII as a \u escape (see suite/json_ascii.h).
std::string handoff_text(const std::string& folder, bool subfolders);

// Replaces `file` (default: the data folder's .glimmerand_open) through a
// temporary file in the same folder; false with `error` when it cannot.
bool write_handoff_file(const std::string& folder, bool subfolders,
                        const std::filesystem::path& file = {}, std::string* error = nullptr);

// The browser's arguments after its path: "--folder" and the folder when the
// folder is not empty, then "--subfolders" when asked.
std::vector<std::string> browser_arguments(const std::string& folder, bool subfolders);

// The browser's executable by the launcher's search (beside Marrowick, then
// in "glimmerand.dist" and "dist"); nullopt when it is not installed.
std::optional<std::filesystem::path> find_browser(const std::optional<LaunchPlaces>& places = {});

}  // namespace tess::geotagger
