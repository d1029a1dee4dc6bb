// Photos decoded into plain 8-bit pixel buffers on any thread, so workers can
// hand finished pixels to a window (suite/tk/photo.h shows them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vips {
class VImage;
}

namespace tess {

// Row-major 8-bit pixels, 3 (RGB) or 4 (RGBA) channels.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> data;
};

// Any thread. Converts to 8-bit sRGB with or without alpha.
Pixels to_pixels(const vips::VImage& image);

struct LoadOptions {
  bool apply_orientation = true;  // false: the pixels as stored
};

// Any thread. Decodes the photo with its EXIF orientation applied (unless
// `how` says otherwise), reduced to fit max_width x max_height (never
// enlarged; JPEGs shrink while they load). nullopt with `error` filled when
// the file cannot be read or decoded.
std::optional<Pixels> load_pixels(const std::filesystem::path& file, int max_width, int max_height,
                                  std::string* error = nullptr, LoadOptions how = {});

// Any thread. Lanczos scaling of decoded pixels to exactly width x height
// (enlarging too); the same pixels when the size already matches.
Pixels scale_pixels(const Pixels& src, int width, int height);

}  // namespace tess
