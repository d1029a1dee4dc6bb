// Which files Judderby takes as photos, and the folder walk of a run and of
// the image count.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tess::rater {

inline constexpr std::array<std::string_view, 13> IMAGE_EXTENSIONS = {
    ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic", ".heif",
    ".cr2", ".nef", ".arw", ".dng", ".raf", ".rw2"};

// The name's last dot and what follows, lower-cased; none for a name whose
// only dot is its first character, or that ends in a dot.
std::string suffix_of(std::string_view file_name);
bool is_image_name(std::string_view file_name);

struct ScanResult {
  std::vector<std::string> images;  // full paths, in listing order
  std::string error;                // why the walk stopped early; empty when it ran through
};

// Regular files (links followed) with a photo suffix, directly in `folder`
// or, with `recursive`, at any depth. The walk stops at the first failure and
// keeps what it found.
ScanResult scan_images(const std::string& folder, bool recursive);

// The same walk, counting only.
long long count_images(const std::string& folder, bool recursive);

}  // namespace tess::rater
