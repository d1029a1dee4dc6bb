// The folder card's engine side: the photo count shown under the folder
// field, and the folder taken from the command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess::sync {

// Counts the photos of `folder` and reports texts through `post` (on the
// calling thread): with subfolders, "Scanning... N images so far" after each
// directory whose running total is a multiple of 500, then "N images found";
// without, the folder's own entries (a sub-folder named like a photo counts).
// Unreadable folders count as empty.
void count_images(const std::filesystem::path& folder, bool include_subfolders,
                  const std::function<void(const std::string&)>& post);

// Which count a text belongs to: every Browse starts a new one, and only the
// latest may show its texts.
class CountGenerations {
 public:
  std::uint64_t next() { return ++latest_; }
  bool is_latest(std::uint64_t generation) const { return generation == latest_.load(); }

 private:
  std::atomic<std::uint64_t> latest_{0};
};

// The folder named by the command line (the arguments after the program
// name), or empty: "--folder DIR" as the first two arguments, or exactly one
// bare argument; either only when it names an existing folder. Kept as typed.
std::string folder_from_args(const std::vector<std::string>& args);

}  // namespace tess::sync
