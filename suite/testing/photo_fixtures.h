// Small generated photos for the metadata tests: libvips writes the image, the real
// ExifTool writes the metadata (many files in one process).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "suite/exiftool_run.h"
#include "suite/testing/testing.h"

namespace tess::testing {

// An 8 x 8 grey image in the format of `path`'s extension (.jpg, .png, .tif, .heic).
void make_photo(const std::filesystem::path& path);

// Runs ExifTool once over several commands; each command is its own argument list (options,
// assignments, then files). Fails the test on a start failure.
std::string exiftool_commands(const std::vector<std::vector<std::string>>& commands);

// The value ExifTool prints for one tag of one file ("-s3"), without the line end.
std::string read_tag(const std::filesystem::path& path, const std::string& group_tag);

// ExifTool's "-json -G1" answer for one file (its only object).
nlohmann::json read_json_g1(const std::filesystem::path& path,
                            const std::vector<std::string>& tags);

// Runner options naming an ExifTool (the real one by default) for Marrowick's runs.
tess::EtRunOptions exiftool_at(const std::string& exe = "/usr/bin/exiftool");

// A stand-in ExifTool: a shell script in `dir` with `body`.
tess::EtRunOptions fake_exiftool(const tess::testing::TempDir& dir, const std::string& body);

// The program log sent to a file for the scope.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  tess::testing::TempDir dir_;
};

}  // namespace tess::testing
