// GPS of 1,000 JPEGs: the Exiv2 reader against one ExifTool process over the same files.
// The fixture is a 1024 x 768 camera-like JPEG (EXIF with GPS, XMP) copied 1,000 times.
#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/photo_folder.h"
#include "geotagger/gps.h"
#include "suite/platform/process.h"

namespace {

namespace fs = std::filesystem;
constexpr int PHOTOS = 1000;

struct Fixture {
  tess::bench::PhotoFolder folder;
  std::vector<fs::path> files;
  Fixture() {
    VIPS_INIT("gps_bench");
    // Photo 0 is the template: its pixels are written first, then its tags, and only then is it
    // copied, so the copies carry the same GPS data.
    const fs::path first = folder.photo("IMG_%04d.jpg", 0);
    vips::VImage::gaussnoise(1024, 768)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(first.string().c_str());
    tess::platform::run_process({"exiftool", "-q", "-overwrite_original", "-Make=Bench",
                                 "-Model=Camera 1", "-DateTimeOriginal=2024:05:01 10:00:00",
                                 "-GPSLatitude=48.8583", "-GPSLatitudeRef=N",
                                 "-GPSLongitude=2.2945", "-GPSLongitudeRef=E",
                                 "-XMP-dc:Description=bench", "-IPTC:City=Paris", first.string()});
    files = folder.copies("IMG_%04d.jpg", PHOTOS);
  }
};

// Built once and shared by both benchmarks, outside their timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GpsExiv2_1000Jpegs(benchmark::State& state) {
  const auto& f = fixture();
  int found = 0;
  for (auto _ : state) {
    // Reset on each pass, so the check after the loop compares one pass, the last, with PHOTOS
    // rather than a running sum.
    found = 0;
    for (const auto& p : f.files)
      if (tess::geotagger::extract_gps(p, {})) ++found;
  }
  if (found != PHOTOS) state.SkipWithError("not every photo gave a position");
}
BENCHMARK(BM_GpsExiv2_1000Jpegs)->Unit(benchmark::kMillisecond);

void BM_GpsExifToolOneProcess_1000Jpegs(benchmark::State& state) {
  const auto& f = fixture();
  // -n prints the coordinates as plain numbers. The argument list is built before the loop, so
  // only the process run is timed.
  std::vector<std::string> argv{"exiftool", "-n", "-GPSLatitude", "-GPSLongitude"};
  for (const auto& p : f.files) argv.push_back(p.string());
  for (auto _ : state) {
    // All files go to one process, so ExifTool's start-up is paid once per pass, not once per
    // photo.
    const auto r = tess::platform::run_process(argv);
    if (!r.ok()) state.SkipWithError("exiftool failed");
  }
}
BENCHMARK(BM_GpsExifToolOneProcess_1000Jpegs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
