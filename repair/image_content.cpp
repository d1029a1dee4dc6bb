// Whether a decoded picture shows photo content or the debris of a failed
// decode: a flat fill, noise, a handful of grey levels, or flat 8×8 blocks.
#include <array>
#include <cstdlib>

#include "repair/repairer.h"

namespace tess::repair {

bool JpegRepairer::_image_has_structure(const Image& img) {
  try {
    const int w = img.width, h = img.height;
    if (w < 16 || h < 16) return true;
    if (img.pixels.size() < img.stride() * static_cast<std::size_t>(h)) return true;
    // Only a few thousand pixels are looked at: each is converted to grey on
    // its own (the same conversion as for the whole picture) instead of
    // converting millions of pixels.
    const int nc = img.channels();
    Image one{1, 1, img.mode, std::vector<std::uint8_t>(static_cast<std::size_t>(nc))};
    auto at = [&](int x, int y) -> int {
      const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * nc;
      if (img.mode == PixelMode::grey) return *p;
      std::copy(p, p + nc, one.pixels.begin());
      return convert(one, PixelMode::grey).pixels[0];
    };

    const int step_x = std::max(1, w / 32), step_y = std::max(1, h / 32);
    std::uint64_t count = 0, total_diff = 0, pixel_sum = 0, pixel_sq_sum = 0;
    std::array<std::uint64_t, 256> histogram{};
    for (int y = 0; y < h; y += step_y)
      for (int x = 0; x < w - 1; x += step_x) {
        const int v = at(x, y);
        total_diff += static_cast<std::uint64_t>(std::abs(v - at(x + 1, y)));
        pixel_sum += static_cast<std::uint64_t>(v);
        pixel_sq_sum += static_cast<std::uint64_t>(v * v);
        ++histogram[static_cast<std::size_t>(v)];
        ++count;
      }
    if (count == 0) return true;
    const double n = static_cast<double>(count);
    const double mean = static_cast<double>(pixel_sum) / n;
    const double variance = static_cast<double>(pixel_sq_sum) / n - mean * mean;
    const double avg_diff = static_cast<double>(total_diff) / n;
    int distinct = 0;
    for (auto c : histogram) distinct += c != 0;
    if (variance < 1.0) return false;
    if (avg_diff > 40) return false;
    if (distinct <= 3) return false;
    if (w < 32 || h < 32) return true;

    const int s = std::max(1, h / 16);
    double boundary = 0, interior = 0;
    std::uint64_t bd = 0, id = 0;
    for (int y = 0; y < h; y += s)
      for (int x = 1; x < std::min(w - 1, 128); ++x) {
        const int d = std::abs(at(x, y) - at(x - 1, y));
        if (x % 8 == 0) {
          boundary += d;
          ++bd;
        } else {
          interior += d;
          ++id;
        }
      }
    if (bd == 0 || id == 0) return true;
    const double blockiness = (boundary / static_cast<double>(bd)) /
                              std::max(interior / static_cast<double>(id), 0.01);
    return blockiness <= 5.0;
  } catch (...) {
    return true;
  }
}

}  // namespace tess::repair
