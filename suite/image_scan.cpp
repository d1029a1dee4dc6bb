/*
 * Decides by suffix whether a directory entry is a photo, and lists a folder's photos lazily,
 * through a callback or as a vector. ImageScan::next() is the walk: it opens the iterator on its
 * first call, then steps past entries until one is a regular file with an accepted suffix.
 * scan_images() drains such a walk; each_image() wraps one for subfolders or Concordell, but reads
 * any other flat folder with readdir. Both routes must agree on links, suffixes and path text, so
 * a change to one needs its match in the other.
 */
#include "suite/image_scan.h"
#include "suite/text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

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
  // Reached only by a value that no case names; it gets the common set.
  return common;
}

// Keeps the letter case: "A.JPG" gives ".JPG", "a.tar.gz" gives ".gz" and "a." gives a lone ".".
std::string file_suffix(std::string_view name, ProgramId program) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // In "..jpg" the last dot is at 1 and the first other character at 2, so there is no suffix; in
  // "a..jpg" that character is at 0 and ".jpg" counts.
  if (program == ProgramId::Concordell && name.find_first_not_of('.') > dot) return {};
  return std::string(name.substr(dot));
}

bool is_image_name(std::string_view name, ProgramId program) {
  // Asked once per directory entry: no allocation.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // The same dot rules as file_suffix(), repeated on views; the two have to stay in step.
  if (program == ProgramId::Concordell && name.find_first_not_of('.') > dot) return false;
  const std::string_view suffix = name.substr(dot);
  char lower[8];
  // The buffer bounds the suffix at 8 characters, dot included. The longest in the sets has 5; one
  // above 8 would never match unless `lower` grew.
  if (suffix.size() < 2 || suffix.size() > sizeof lower) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = suffix[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view s(lower, suffix.size());
  const auto& set = image_extensions(program);
  return std::find(set.begin(), set.end(), s) != set.end();
}

ImageScan::ImageScan(fs::path folder, bool include_subfolders, ProgramId program)
    : folder_(std::move(folder)), recursive_(include_subfolders), program_(program) {}

std::optional<fs::path> ImageScan::next() {
  // Opening waits for the first call, so a bad folder shows up as nullopt plus error(), not in the
  // constructor.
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
      // Copied before the step, because increment() changes what the iterator refers to and this
      // entry is still needed when the step fails.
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
    // With an error code the type query does not throw: a dangling link or a file that has just
    // vanished counts as no file and the walk goes on.
    if (entry.is_regular_file(type_ec) &&
        is_image_name(entry.path().filename().native(), program_)) {
      if (program_ == ProgramId::Concordell) return entry.path().lexically_normal();
      return entry.path();
    }
  }
  done_ = true;
  return std::nullopt;
}

std::error_code each_image(
    const fs::path& folder, bool include_subfolders, ProgramId program,
    const std::function<void(std::string_view prefix, std::string_view name)>& found) {
  // Concordell's paths are normalised, so the folder text as given cannot serve as their prefix;
  // they take the ImageScan route even when flat.
  if (include_subfolders || program == ProgramId::Concordell) {
    ImageScan scan(folder, include_subfolders, program);
    while (auto p = scan.next()) {
      const std::string_view t = p->native();
      // "/a/b/c.jpg" splits into "/a/b/" and "c.jpg". Both views point into `p` and end with this
      // round of the loop.
      const size_t slash = t.rfind('/');
      if (slash == std::string_view::npos)
        found({}, t);
      else
        found(t.substr(0, slash + 1), t.substr(slash + 1));
    }
    return scan.error();
  }
  // The folder's own entries straight from readdir, typed as the directory
  // iterator types them: links followed, any other entry not a file.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {errno, std::system_category()};
  std::string prefix = folder.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  const int fd = ::dirfd(dir);
  std::error_code error;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each time because fstatat or the callback may have set it.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno) error.assign(errno, std::system_category());
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_image_name(name, program)) continue;
    bool file = e->d_type == DT_REG;
    // d_type describes a link itself, and some file systems give no type. fstatat with flags 0
    // follows the link, and only names that passed the suffix test pay for it.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      file = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    // `name` lies in readdir's buffer, so a callback that keeps it must copy it.
    if (file) found(prefix, name);
  }
  ::closedir(dir);
  return error;
}

std::vector<fs::path> scan_images(const fs::path& folder, bool include_subfolders,
                                  ProgramId program, std::error_code* error) {
  std::vector<fs::path> out;
  ImageScan scan(folder, include_subfolders, program);
  while (auto p = scan.next()) out.push_back(std::move(*p));
  // Assigned on success too, which clears an older error in the caller's variable.
  if (error) *error = scan.error();
  return out;
}

}  // namespace tess
