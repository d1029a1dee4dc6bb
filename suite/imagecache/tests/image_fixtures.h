// Photo fixtures for the browser's tests, made with libvips and ExifTool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tess::browser::testing {

// A w x h JPEG (a smooth gradient, so decoding and scaling have work to do).
void make_jpeg(const std::filesystem::path& p, int w, int h, int quality = 90);

// Runs exiftool with the arguments (and -overwrite_original); throws when
// it fails.
void exiftool(const std::vector<std::string>& args);

// Runs exiftool and returns its standard output.
std::string exiftool_output(const std::vector<std::string>& args);

struct JpegInfo {
  int width = 0, height = 0, bands = 0;
  int first_luma_quant = 0;  // first entry of the luminance quantisation table
  bool has_exif = false;
};
JpegInfo inspect_jpeg(const std::string& bytes);

// Quantisation value libjpeg's standard tables give for entry 0 at `quality`.
int standard_luma_quant(int quality);

}  // namespace tess::browser::testing
