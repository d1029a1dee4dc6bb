// The repair benchmarks' folder of damaged JPEGs of ten kinds of damage (by
// default 100 of 12 megapixels), generated once per size in the system
// temporary folder (or taken from TESS_BENCH_REPAIR_DIR), and its file list in
// name order.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/repair/photo_like.h"
#include "suite/jpeg/jpeg_codec.h"

namespace tess::repair::bench {

// How many files, and their pixel size (4:3).
struct SetSize {
  int files = 100;
  double megapixels = 12;
  int width() const {
    return std::max(16,
                    static_cast<int>(std::lround(std::sqrt(megapixels * 1e6 * 4 / 3) / 16)) * 16);
  }
  int height() const { return width() * 3 / 4; }
};

namespace damaged_set_detail {
namespace fs = std::filesystem;

inline std::size_t find_marker(const Bytes& b, std::uint8_t m, std::size_t from = 2) {
  for (std::size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  return std::string::npos;
}

inline Bytes remove_all(Bytes b, std::initializer_list<std::uint8_t> markers) {
  for (std::uint8_t m : markers)
    for (std::size_t at = find_marker(b, m); at != std::string::npos && at < find_marker(b, 0xDA);
         at = find_marker(b, m)) {
      const std::size_t len = (b[at + 2] << 8) | b[at + 3];
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    }
  return b;
}

// Ten kinds of damage, in turn.
inline Bytes damaged(const Bytes& good, int kind, std::mt19937& rng) {
  const std::size_t scan = find_marker(good, 0xDA);
  const std::size_t mid = scan + (good.size() - scan) / 2;
  Bytes b = good;
  switch (kind) {
    case 0:
      return b;  // healthy
    case 1:
      b.resize(scan + (good.size() - scan) * 6 / 10);
      return b;  // cut short
    case 2:
      return remove_all(b, {0xDB});  // tables lost
    case 3:
      return remove_all(b, {0xC4});
    case 4:
      std::fill(b.begin() + mid, b.begin() + mid + 65536, 0);
      return b;  // zeroed run
    case 5: {    // junk before SOI
      Bytes junk(4096);
      for (auto& x : junk) x = static_cast<std::uint8_t>(rng() % 200);
      b.insert(b.begin(), junk.begin(), junk.end());
      return b;
    }
    case 6:
      return remove_all(b, {0xDB, 0xC4, 0xC0});  // headers lost
    case 7:
      return Bytes(good.size(), 0);  // wiped
    case 8:
      b[mid] = 0xFF;
      b[mid + 1] = 0xD3;
      return b;  // false marker
    default:     // overwritten tail
      for (std::size_t i = mid; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(rng());
      return b;
  }
}

inline fs::path folder(const SetSize& size) {
  if (const char* env = std::getenv("TESS_BENCH_REPAIR_DIR")) return env;
  const SetSize standard;
  const fs::path dir =
      fs::temp_directory_path() /
      (size.files == standard.files && size.width() == standard.width()
           ? std::string("tessavane-bench-repair-12mp")
           : "tessavane-bench-repair-" + std::to_string(size.files) + "-" +
                 std::to_string(size.width()) + "x" + std::to_string(size.height()));
  if (fs::exists(dir / "done")) return dir;
  fs::create_directories(dir);
  const Image img = bench::photo_like(size.width(), size.height(), 7, 12);
  std::vector<Bytes> bases;
  for (int q : {80, 88, 94}) bases.push_back(encode_jpeg(img, q).data);
  std::mt19937 rng(11);
  for (int i = 0; i < size.files; ++i) {
    const Bytes data = damaged(bases[static_cast<std::size_t>(i) % bases.size()], i % 10, rng);
    std::ofstream(dir / ("IMG_" + std::to_string(1000 + i) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  std::ofstream(dir / "done") << "ok";
  return dir;
}

}  // namespace damaged_set_detail

// The folder of damaged files, generated on first use.
inline std::filesystem::path damaged_folder(const SetSize& size = {}) {
  return damaged_set_detail::folder(size);
}

// Its .jpg files in name order; none when the folder is missing or unreadable.
inline std::vector<std::filesystem::path> damaged_files(const SetSize& size = {}) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(damaged_folder(size), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".jpg") paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace tess::repair::bench
