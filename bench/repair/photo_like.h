// A synthetic photo for the repair benchmarks: smooth shading, blocky texture
// and grain, so JPEG sizes and decode costs resemble a camera file's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "suite/jpeg/jpeg_codec.h"

namespace tess::repair::bench {

inline Image photo_like(int width, int height, unsigned seed, int grain) {
  Image img = *make_canvas(width, height, PixelMode::Rgb);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-grain, grain);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = img.row(y);
    for (int x = 0; x < width; ++x) {
      const double t = std::sin(x * 0.004 + seed) * std::cos(y * 0.006) * 90;
      for (int c = 0; c < 3; ++c) {
        const int v =
            128 + static_cast<int>(t) + ((x >> 5) ^ (y >> 5)) % 40 * (c + 1) / 3 + noise(rng);
        row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return img;
}

}  // namespace tess::repair::bench
