// Generated photo fixtures for Judderby's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tess::rater::testing {

using Pixel = std::function<uint8_t(int x, int y, int band)>;

// Writes an 8-bit image of `bands` bands; the format follows the suffix
// (.jpg, .png, .tif, .heic). JPEGs are written at quality 95.
void write_image(const std::filesystem::path& path, int width, int height, int bands,
                 const Pixel& pixel);

inline void write_flat(const std::filesystem::path& path, int width, int height, int bands,
                       uint8_t level) {
  write_image(path, width, height, bands, [level](int, int, int) { return level; });
}

// A photo every default test passes: uniform noise around mid grey.
void write_good(const std::filesystem::path& path, int width = 320, int height = 240);
// A photo the defaults find poor (flat grey: blurry, low contrast, low entropy).
inline void write_poor(const std::filesystem::path& path) { write_flat(path, 320, 240, 3, 128); }

}  // namespace tess::rater::testing
