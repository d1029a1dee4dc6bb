// Concordell's one-shot ExifTool run and its photo scan, over the suite's
// runner and folder scan with this program's rules.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "suite/exiftool_run.h"

namespace tess::sync {

// One ExifTool run ("-P" first) with find_exiftool()'s executable; "exiftool
// not found" as the error when there is none. Never throws.
EtRunResult et_run(const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The photos of `folder` (with its subfolders when asked) as normalised path
// texts, unsorted; a missing or unreadable folder gives an empty list.
std::vector<std::string> scan_images(const std::filesystem::path& folder, bool include_subfolders);

// Concordell's photo suffixes, lower case with the dot.
const std::vector<std::string>& image_extensions();

}  // namespace tess::sync
