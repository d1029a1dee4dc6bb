/*
 * Draws test photos pixel by pixel and saves them through libvips, with write_good supplying
 * repeatable noise to write_image.
 */
#include "fixtures.h"

#include <vips/vips8>

#include <random>
#include <stdexcept>
#include <vector>

#include "rater/analysis.h"

namespace tess::rater::testing {

void write_image(const std::filesystem::path& path, int width, int height, int bands,
                 const Pixel& pixel) {
  // A test may write its fixtures before anything else has touched libvips, which must be
  // initialised before its first image.
  init_image_library();
  std::vector<uint8_t> buf(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b)
        buf[(static_cast<size_t>(y) * width + x) * bands + b] = pixel(x, y, b);
  // The image refers to `buf` without copying it, and the pixels are read during the save below,
  // so `buf` has to live until then.
  vips::VImage img = vips::VImage::new_from_memory(buf.data(), buf.size(), width, height, bands,
                                                   VIPS_FORMAT_UCHAR);
  img = img.copy(vips::VImage::option()->set(
      "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  std::string ext = path.extension().string();
  if (ext == ".jpg" || ext == ".jpeg")
    img.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 95));
  else
    img.write_to_file(path.c_str());
}

void write_good(const std::filesystem::path& path, int width, int height) {
  // The fixed seed gives the same noise in every run.
  std::mt19937 rng(42);
  std::vector<uint8_t> noise(static_cast<size_t>(width) * height);
  std::uniform_int_distribution<int> d(30, 220);
  for (auto& v : noise) v = static_cast<uint8_t>(d(rng));
  // The band is ignored, so the three bands are equal and the noise is grey.
  write_image(path, width, height, 3, [&](int x, int y, int) { return noise[y * width + x]; });
}

}  // namespace tess::rater::testing
