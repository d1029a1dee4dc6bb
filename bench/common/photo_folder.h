// A benchmark's temporary folder of many copies of one tagged photo, removed
// when the benchmark ends.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tess::bench {

class PhotoFolder {
 public:
  PhotoFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessavane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~PhotoFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PhotoFolder(const PhotoFolder&) = delete;
  PhotoFolder& operator=(const PhotoFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Path of photo `i` named with a printf pattern such as "photo_%03d.jpg".
  std::filesystem::path photo(const char* pattern, int i) const {
    char name[64];
    std::snprintf(name, sizeof name, pattern, i);
    return dir_ / name;
  }

  // Copies photo 0 (already made by the caller) to photos 1 .. count-1 and
  // returns all `count` paths in order.
  std::vector<std::filesystem::path> copies(const char* pattern, int count) const {
    std::vector<std::filesystem::path> out{photo(pattern, 0)};
    for (int i = 1; i < count; ++i) {
      out.push_back(photo(pattern, i));
      std::filesystem::copy_file(out.front(), out.back());
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tess::bench
