/*
 * Lists or counts the image files of a folder, directly in it or at any depth. scan_images and
 * count_images both hand a callback to walk, which filters entries by type and suffix, so the two
 * agree on what an image is.
 */
#include "rater/scan.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tess::rater {

std::string suffix_of(std::string_view name) {
  auto dot = name.rfind('.');
  // No dot, a leading dot only, or a trailing dot means no suffix: ".jpg" and "photo." give empty
  // text, "A.B.JPG" gives ".jpg".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
  std::string s(name.substr(dot));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_image_name(std::string_view name) {
  std::string s = suffix_of(name);
  return !s.empty() &&
         std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), s) != IMAGE_EXTENSIONS.end();
}

namespace {

template <typename Visit>
std::string walk(const std::string& folder, bool recursive, Visit visit) {
  std::error_code ec;
  auto failure = [&](const std::error_code& e) { return e.message() + ": '" + folder + "'"; };
  auto consider = [&](const fs::directory_entry& entry) {
    // Kept apart from `ec`, so an entry whose type cannot be read is skipped without ending the
    // walk.
    std::error_code fe;
    if (entry.is_regular_file(fe) && is_image_name(entry.path().filename().string()))
      visit(entry.path().string());
  };
  if (recursive) {
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return failure(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      consider(*it);
    }
    // The loop has already visited earlier entries, so scan_images returns them together with this
    // error.
    if (ec) return ec.message();
  } else {
    fs::directory_iterator it(folder, ec), end;
    if (ec) return failure(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      consider(*it);
    }
    if (ec) return ec.message();
  }
  return {};
}

}  // namespace

ScanResult scan_images(const std::string& folder, bool recursive) {
  ScanResult r;
  r.error = walk(folder, recursive, [&](std::string p) { r.images.push_back(std::move(p)); });
  return r;
}

long long count_images(const std::string& folder, bool recursive) {
  long long n = 0;
  walk(folder, recursive, [&](const std::string&) { ++n; });
  return n;
}

}  // namespace tess::rater
