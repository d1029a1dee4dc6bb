// The corrupt-image manager's folder scan over N generated 12-megapixel
// JPEGs (plus two files that do not decode), against decoding every photo at
// full size with libvips, the plain way to ask the same question.
//   browser_corrupt_scan_bench [N=40]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vips/vips8>

#include "browser/corrupt_manager.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/process_start.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a throwaway folder of photos, then times the manager's scan and a plain decode loop over
// it in the same process. The two passes alternate for three rounds and the fastest time of each
// is kept, so a slow round caused by other load on the machine does not decide the result. One
// line is printed at the end and the folder is deleted.
int main(int argc, char** argv) {
  tess::start_process();
  const int n = argc > 1 ? std::atoi(argv[1]) : 40;
  tess::ensure_vips();
  // The process id in the name keeps runs going on at once out of each other's folders.
  const fs::path root =
      fs::temp_directory_path() / ("corrupt_scan_bench_" + std::to_string(getpid()));
  fs::create_directories(root / "photos");
  fs::create_directories(root / "data");
  tess::init_paths(root / "data");
  vips::VImage x = vips::VImage::xyz(4000, 3000);
  // The divisors keep each band within a byte before the cast: 3999 / 16, 2999 / 12 and (3999 +
  // 2999) / 28 all come to about 249.9.
  vips::VImage rgb =
      (x.extract_band(0) / 16)
          .bandjoin(x.extract_band(1) / 12)
          .bandjoin((x.extract_band(0) + x.extract_band(1)) / 28)
          .cast(VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.jpegsave((root / "photos" / "p0.jpg").c_str(), vips::VImage::option()->set("Q", 90));
  for (int i = 1; i < n; ++i)
    fs::copy_file(root / "photos" / "p0.jpg", root / "photos" / ("p" + std::to_string(i) + ".jpg"));
  std::ofstream(root / "photos" / "broken.jpg") << "not a picture";
  std::ofstream(root / "photos" / "broken.png") << "not a picture";

  tess::MetadataCache cache(root / "data" / "imagecache.db");
  tess::ImageStore store(&cache);
  auto reg =
      std::shared_ptr<tess::CorruptImageDB>(tess::CorruptImageDB::open(root / "data" / "c.db"));
  // The lambda holds its own shared pointer, so each call hands out the one register opened above.
  tess::browser::CorruptManager m(store, {.register_db = [reg] { return reg; }});

  double scan_best = 1e9, full_best = 1e9;
  std::size_t found = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    found = m.check_corrupt_in_path((root / "photos" / "p0.jpg").string()).size();
    scan_best = std::min(scan_best, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    for (const auto& e : fs::directory_iterator(root / "photos")) {
      // Opening reads little more than the header, as libvips is lazy; avg() needs every pixel and
      // so forces the full decode. The two broken files throw here, and the loop must go on past
      // them.
      try {
        (void)vips::VImage::new_from_file(
            e.path().c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
            .avg();
      } catch (const vips::VError&) {
        // libvips appends messages to one error buffer, which would otherwise grow with each
        // round.
        vips_error_clear();
      }
    }
    full_best = std::min(full_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // A ratio below 1 means the scan was faster: 0.5 s against 2 s prints 0.25.
  std::printf(
      "%d photos of 12 MP + 2 broken: scan %.2f s (found %zu), full-size decode %.2f s, ratio "
      "%.2f\n",
      n, scan_best, found, full_best, scan_best / full_best);
  fs::remove_all(root);
  return 0;
}
