// Concordell's photo scan, over the suite's folder scan with this program's
// rules. (Its one-shot ExifTool run is the suite's et_run: with Concordell's
// locator selected, its defaults are this program's.)
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "suite/exiftool_run.h"

namespace tess::sync {

// The photos of `folder` (with its subfolders when asked) as normalised path
// texts, unsorted; a missing or unreadable folder gives an empty list.
std::vector<std::string> scan_images(const std::filesystem::path& folder, bool include_subfolders);

// Concordell's photo suffixes, lower case with the dot.
const std::vector<std::string>& image_extensions();

}  // namespace tess::sync
