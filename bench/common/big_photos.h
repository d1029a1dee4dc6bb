// Generated 24-megapixel pictures (gradients under noise, like a real
// scene's file size), for benchmarks of thumbnails and full images.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

namespace tess::bench {

inline vips::VImage big_photo_pixels(int i) {
  using vips::VImage;
  VImage xy = VImage::xyz(6000, 4000);
  VImage r = xy.extract_band(0) * (200.0 / 6000) + 20 + i % 30;
  VImage g = xy.extract_band(1) * (180.0 / 4000) + 30;
  VImage noise = VImage::gaussnoise(6000, 4000, VImage::option()->set("sigma", 6.0));
  return VImage::bandjoin({r + noise, g + noise, r - noise})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Writes every file, eight at a time; the file name's suffix picks the
// format (JPEGs at quality 90, no metadata). libvips must be started.
inline void make_big_photos(const std::vector<std::string>& files) {
  const int photos = static_cast<int>(files.size());
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&] {
      for (int i; (i = next++) < photos;) {
        if (files[i].ends_with(".jpg"))
          big_photo_pixels(i).jpegsave(files[i].c_str(),
                                       vips::VImage::option()->set("Q", 90)->set("strip", true));
        else
          big_photo_pixels(i).write_to_file(files[i].c_str());
      }
    });
  for (auto& t : pool) t.join();
}

}  // namespace tess::bench
