// Small generated photos for the metadata tests: libvips writes the image, the real
// ExifTool writes the metadata (many files in one process).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tess::geotagger::testing {

// An 8 x 8 grey image in the format of `path`'s extension (.jpg, .png, .tif, .heic).
void make_photo(const std::filesystem::path& path);

// Runs ExifTool once over several commands; each command is its own argument list (options,
// assignments, then files). Fails the test on a start failure.
std::string exiftool_commands(const std::vector<std::vector<std::string>>& commands);

// The value ExifTool prints for one tag of one file ("-s3"), without the line end.
std::string read_tag(const std::filesystem::path& path, const std::string& group_tag);

}  // namespace tess::geotagger::testing
