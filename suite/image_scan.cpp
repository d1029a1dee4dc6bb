#include "suite/image_scan.h"
#include "suite/text.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace tess {

const std::vector<std::string>& image_extensions(ProgramId program) {
  static const std::vector<std::string> common = {".jpg",  ".jpeg", ".png", ".tif",
                                                  ".tiff", ".heic", ".heif"};
  static const std::vector<std::string> sync = {".jpg",  ".jpeg", ".png", ".tif", ".tiff", ".heic",
                                                ".heif", ".dng",  ".cr2", ".nef", ".arw"};
  static const std::vector<std::string> rater = {".jpg",  ".jpeg", ".png", ".tif", ".tiff",
                                                 ".heic", ".heif", ".cr2", ".nef", ".arw",
                                                 ".dng",  ".raf",  ".rw2"};
  static const std::vector<std::string> repair = {".jpg", ".jpeg"};
  switch (program) {
    case ProgramId::Marrowick:
    case ProgramId::Glimmerand:
      return common;
    case ProgramId::Concordell:
      return sync;
    case ProgramId::Judderby:
      return rater;
    case ProgramId::Ostrevel:
      return repair;
  }
  return common;
}

std::string file_suffix(std::string_view name, ProgramId program) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  if (program == ProgramId::Concordell && name.find_first_not_of('.') > dot) return {};
  return std::string(name.substr(dot));
}

bool is_image_name(std::string_view name, ProgramId program) {
  const std::string s = ascii_lower(file_suffix(name, program));
  if (s.size() < 2) return false;
  const auto& set = image_extensions(program);
  return std::find(set.begin(), set.end(), s) != set.end();
}

ImageScan::ImageScan(fs::path folder, bool include_subfolders, ProgramId program)
    : folder_(std::move(folder)), recursive_(include_subfolders), program_(program) {}

std::optional<fs::path> ImageScan::next() {
  if (!started_) {
    started_ = true;
    std::error_code ec;
    if (recursive_) {
      auto opts = program_ == ProgramId::Judderby ? fs::directory_options::none
                                                  : fs::directory_options::skip_permission_denied;
      deep_ = fs::recursive_directory_iterator(folder_, opts, ec);
    } else {
      flat_ = fs::directory_iterator(folder_, ec);
    }
    if (ec) {
      error_ = ec;
      done_ = true;
    }
  }
  while (!done_) {
    fs::directory_entry entry;
    std::error_code ec;
    if (recursive_) {
      if (deep_ == fs::recursive_directory_iterator()) break;
      entry = *deep_;
      deep_.increment(ec);
    } else {
      if (flat_ == fs::directory_iterator()) break;
      entry = *flat_;
      flat_.increment(ec);
    }
    if (ec) {
      // Hand out this entry if it is a photo; the walk ends after it.
      error_ = ec;
      done_ = true;
    }
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec) &&
        is_image_name(entry.path().filename().native(), program_)) {
      if (program_ == ProgramId::Concordell) return entry.path().lexically_normal();
      return entry.path();
    }
  }
  done_ = true;
  return std::nullopt;
}

std::vector<fs::path> scan_images(const fs::path& folder, bool include_subfolders,
                                  ProgramId program, std::error_code* error) {
  std::vector<fs::path> out;
  ImageScan scan(folder, include_subfolders, program);
  while (auto p = scan.next()) out.push_back(std::move(*p));
  if (error) *error = scan.error();
  return out;
}

}  // namespace tess
