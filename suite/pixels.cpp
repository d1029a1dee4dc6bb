#include "suite/pixels.h"

#include <vips/vips8>

#include <algorithm>
#include <stdexcept>

#include "suite/image_library.h"

namespace tess {

namespace {

// 8-bit sRGB with 3 or 4 channels; throws vips::VError.
Pixels convert(const vips::VImage& image) {
  vips::VImage img = image;
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  int bands = img.bands();
  if (bands > 4)
    img = img.extract_band(0, vips::VImage::option()->set("n", 4));
  else if (bands == 2)
    img = img.extract_band(0).bandjoin(
        {img.extract_band(0), img.extract_band(0), img.extract_band(1)});
  else if (bands == 1)
    img = img.bandjoin({img, img});
  Pixels p;
  p.width = img.width();
  p.height = img.height();
  p.channels = img.bands();
  size_t size = 0;
  void* mem = img.write_to_memory(&size);
  p.data.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  return p;
}

// Runs `fn`, throwing the library's failure as its own text (the shared error
// buffer emptied), and leaves nothing of a success in the buffer.
template <class F>
auto with_own_errors(F&& fn) {
  try {
    auto result = fn();
    discard_image_library_errors();
    return result;
  } catch (const vips::VError& e) {
    std::string why = take_image_library_error({}, e.what());
    throw std::runtime_error(why.empty() ? "the image library failed" : why);
  }
}

}  // namespace

Pixels to_pixels(const vips::VImage& image) {
  start_image_library();
  return with_own_errors([&] { return convert(image); });
}

std::optional<Pixels> load_pixels(const std::filesystem::path& file, int max_width, int max_height,
                                  std::string* error, LoadOptions how) {
  try {
    start_image_library();
    auto img = vips::VImage::thumbnail(file.c_str(), std::max(1, max_width),
                                       vips::VImage::option()
                                           ->set("height", std::max(1, max_height))
                                           ->set("size", VIPS_SIZE_DOWN)
                                           ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                           ->set("no_rotate", !how.apply_orientation));
    Pixels p = convert(img);
    // A damaged file can decode and still leave its complaint behind, which
    // would otherwise be read as the cause of the next photo's failure.
    discard_image_library_errors();
    return p;
  } catch (const std::exception& e) {
    // Callers have their own words for a failure the library gave no text for.
    if (error)
      *error = take_image_library_error(file, e.what());
    else
      discard_image_library_errors();
    return std::nullopt;
  }
}

Pixels scale_pixels(const Pixels& src, int width, int height) {
  if (width == src.width && height == src.height) return src;
  start_image_library();
  return with_own_errors([&] {
    vips::VImage in =
        vips::VImage::new_from_memory(const_cast<std::uint8_t*>(src.data.data()), src.data.size(),
                                      src.width, src.height, src.channels, VIPS_FORMAT_UCHAR);
    double hscale = static_cast<double>(width) / src.width;
    double vscale = static_cast<double>(height) / src.height;
    vips::VImage out = in.resize(
        hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding inside the resize may leave a side one pixel off.
    if (out.width() != width || out.height() != height)
      out = out.embed(0, 0, width, height, vips::VImage::option()->set("extend", "copy"));
    Pixels p;
    p.width = width;
    p.height = height;
    p.channels = src.channels;
    std::size_t size = 0;
    void* mem = out.write_to_memory(&size);
    p.data.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    return p;
  });
}

}  // namespace tess
