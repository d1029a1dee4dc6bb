// The browser's ExifTool runs and corrupt-image reports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "suite/imagecache/image_catalogue.h"

namespace tess {

// One ExifTool run with the browser's runner, holding the process-wide
// ExifTool lock for the whole run (at most one browser ExifTool at a time).
EtAnswer browser_et_run(const std::vector<std::string>& args, std::chrono::seconds timeout);

// Queues the path for the corrupt-image register; never blocks.
void browser_flag_corrupt(const std::string& path);

}  // namespace tess
