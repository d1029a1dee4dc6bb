// Tk photo images filled from pixel buffers.
//
// Decoding is slow and belongs on a worker: load_pixels() / to_pixels() turn a
// file or a libvips image into 8-bit sRGB pixels on any thread; the GUI thread
// then makes a PhotoImage from them (Tk_PhotoPutBlock) and shows it in a label
// or canvas with "-image", image.name().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "suite/tk/tk.h"

namespace vips {
class VImage;
}

namespace tess::tk {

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

// A Tk photo image owned by this object (deleted with it). GUI thread only.
class PhotoImage {
 public:
  PhotoImage(Tk& tk, int width, int height);
  PhotoImage(Tk& tk, const Pixels& pixels);
  ~PhotoImage();
  PhotoImage(const PhotoImage&) = delete;
  PhotoImage& operator=(const PhotoImage&) = delete;
  PhotoImage(PhotoImage&& other) noexcept;
  PhotoImage& operator=(PhotoImage&& other) noexcept;

  const std::string& name() const { return name_; }
  int width() const;
  int height() const;
  // Copies the pixels in with their top-left corner at (x, y); the image grows
  // to hold them.
  void put(const Pixels& pixels, int x = 0, int y = 0);
  void blank();

 private:
  void release() noexcept;  // deletes the Tk image, if any

  Tk* tk_ = nullptr;
  std::string name_;
};

// Copies `pixels` into the existing Tk photo image named `image`, top-left
// corner at (x, y). GUI thread only.
void put_pixels(Tk& tk, const std::string& image, const Pixels& pixels, int x = 0, int y = 0);

}  // namespace tess::tk
