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

#include "suite/pixels.h"
#include "suite/tk/tk.h"

namespace tess::tk {

// Pixels are made off the GUI thread (suite/pixels.h) and shown here.
using tess::load_pixels;
using tess::LoadOptions;
using tess::Pixels;
using tess::to_pixels;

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

// Gives `window` the PNG icon `png` (Tk reads no .ico files). A missing or
// unreadable file leaves the default icon. GUI thread only.
void set_window_icon(const Widget& window, const std::filesystem::path& png);

// Copies `pixels` into the existing Tk photo image named `image`, top-left
// corner at (x, y). GUI thread only.
void put_pixels(Tk& tk, const std::string& image, const Pixels& pixels, int x = 0, int y = 0);

}  // namespace tess::tk
