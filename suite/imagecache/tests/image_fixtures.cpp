/*
 * Builds gradient JPEGs through libvips, edits or reads tags by running ExifTool as a child
 * process, and measures JPEG bytes so that a test can compare the encoder's quantisation with a
 * computed value. The functions share no state of their own; the two that use libvips call
 * ensure_vips() first.
 */
#include <stdexcept>
#include <vips/vips8>

#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/platform/process.h"

using vips::VImage;

namespace tess::browser::testing {

void make_jpeg(const std::filesystem::path& p, int w, int h, int quality) {
  ensure_vips();
  VImage x = VImage::xyz(w, h);
  VImage r = (x.extract_band(0) * (255.0 / std::max(1, w))).cast(VIPS_FORMAT_UCHAR);
  VImage g = (x.extract_band(1) * (255.0 / std::max(1, h))).cast(VIPS_FORMAT_UCHAR);
  // Multiplying by zero keeps the size of r, giving a flat plane of 90 that bandjoin can attach.
  VImage b = (r * 0 + 90).cast(VIPS_FORMAT_UCHAR);
  VImage rgb = r.bandjoin(g).bandjoin(b).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.jpegsave(p.c_str(), VImage::option()->set("Q", quality)->set("strip", true));
}

std::string exiftool_output(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"exiftool"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(argv, o);
  // Throws just for a failed start or a timeout; unlike exiftool(), it doesn't consult r.ok().
  if (!r.started || r.timed_out) throw std::runtime_error("exiftool did not run");
  return r.out;
}

void exiftool(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"-q", "-overwrite_original"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> argv = {"exiftool"};
  argv.insert(argv.end(), a.begin(), a.end());
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(argv, o);
  if (!r.ok()) throw std::runtime_error("exiftool failed: " + r.err);
}

JpegInfo inspect_jpeg(const std::string& bytes) {
  JpegInfo info;
  ensure_vips();
  VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  info.width = img.width();
  info.height = img.height();
  info.bands = img.bands();
  info.has_exif = img.get_typeof("exif-data") != 0;
  // Starts after the two-byte SOI marker. With FF DB at i = 20, entry 0 is at 25, hence the i + 5
  // bound; with no match the value stays 0.
  for (std::size_t i = 2; i + 5 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == 0xFF &&
        static_cast<unsigned char>(bytes[i + 1]) == 0xDB) {
      // DQT: length (2), precision/id (1), then 64 values in zigzag order.
      info.first_luma_quant = static_cast<unsigned char>(bytes[i + 5]);
      break;
    }
  }
  return info;
}

int standard_luma_quant(int quality) {
  // quality must not be 0. Quality 90 gives scale 20 and (320 + 50) / 100 = 3; quality 100 gives
  // scale 0, raised to 1 below.
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  int v = (16 * scale + 50) / 100;
  return v < 1 ? 1 : v;
}

}  // namespace tess::browser::testing
