// Fixtures for the sync engine tests: small JPEGs and direct ExifTool calls.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tess::sync::testing {

inline const char* const EXIFTOOL = "/usr/bin/exiftool";

// A 32x24 grey JPEG at `path`; later calls copy the first one made.
void make_jpeg(const std::filesystem::path& path, int w = 32, int h = 24);

// Runs ExifTool directly (not through the code under test) and returns its
// standard output; fails the test when it cannot run.
std::string exiftool(const std::vector<std::string>& args);

}  // namespace tess::sync::testing
