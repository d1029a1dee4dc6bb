// Handing photos to the repair program: the list file ostrevel_files.txt
// (one path per line, CR LF between, none after the last) and a detached
// start of the program with "--filelist" and that file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "suite/launcher.h"

namespace tess::browser {

struct OstrevelHandoffOptions {
  // Where the list file goes; default: the per-user private temporary folder.
  std::optional<std::filesystem::path> list_dir;
  // Where the program is looked for; default: the suite's launch places.
  std::optional<LaunchPlaces> places;
};

// The list file's content.
std::string ostrevel_list_text(const std::vector<std::string>& paths);

// {"ok": true}; {"error": "No files provided"}; {"error": "Ostrevel not
// found. ..."} (the list file is written then); {"error": cause}.
nlohmann::json launch_ostrevel(const std::vector<std::string>& paths,
                               const OstrevelHandoffOptions& opts = {});

}  // namespace tess::browser
