// Which files of a folder are photos, by file-name suffix alone, and the
// folder scan that lists them. Each program has its own suffix set.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "suite/program.h"

namespace tess {

// The program's photo suffixes, lower case with the leading dot
// (IMAGE_EXTENSIONS): Marrowick and Glimmerand .jpg .jpeg .png .tif .tiff
// .heic .heif; Concordell adds .dng .cr2 .nef .arw; Judderby adds those and
// .raf .rw2; Ostrevel only .jpg .jpeg.
const std::vector<std::string>& image_extensions(ProgramId program);

// The suffix of a file name: from its last dot on. A name whose only dot is
// its first character has none (Concordell: leading dots never count, so
// "..jpg" has none either).
std::string file_suffix(std::string_view name, ProgramId program = ProgramId::Marrowick);

// True when the lower-cased suffix of `name` is one of the program's.
bool is_image_name(std::string_view name, ProgramId program = ProgramId::Marrowick);

// A lazy walk: each photo is found when asked for, so a consumer that stops
// early leaves the rest unlisted. Results come in listing order, unsorted;
// directory links are never followed, links to files count as files.
//
//   ImageScan scan(folder, include_subfolders);
//   while (auto p = scan.next()) use(*p);
//   if (scan.error()) report(scan.error());
class ImageScan {
 public:
  ImageScan(std::filesystem::path folder, bool include_subfolders,
            ProgramId program = ProgramId::Marrowick);

  // The next photo: `folder` as given joined with the names below it
  // (Concordell: lexically normalised). nullopt at the end or when the
  // listing failed (error() is then set; photos found before stay valid).
  // A missing or unreadable folder is an error; an unreadable sub-folder is
  // skipped, except for Judderby, whose scan stops there with an error.
  std::optional<std::filesystem::path> next();
  const std::error_code& error() const { return error_; }

 private:
  std::filesystem::path folder_;
  bool recursive_;
  ProgramId program_;
  bool started_ = false;
  bool done_ = false;
  std::error_code error_;
  std::filesystem::directory_iterator flat_;
  std::filesystem::recursive_directory_iterator deep_;
};

// The same photos and paths as ImageScan, handed to `found` one by one as
// the text before the file name (the folder as given, or a sub-folder below
// it, with its trailing separator) and the file name: no path object per
// photo, for folders of a million photos. Returns the listing failure, if
// any; the photos found before it were handed out.
std::error_code each_image(
    const std::filesystem::path& folder, bool include_subfolders, ProgramId program,
    const std::function<void(std::string_view prefix, std::string_view name)>& found);

// The whole scan as a list. `error` (optional) receives a listing failure;
// the photos found before it are returned.
std::vector<std::filesystem::path> scan_images(const std::filesystem::path& folder,
                                               bool include_subfolders,
                                               ProgramId program = ProgramId::Marrowick,
                                               std::error_code* error = nullptr);

}  // namespace tess
