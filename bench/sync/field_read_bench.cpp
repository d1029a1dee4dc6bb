// Reading the six IPTC/XMP field pairs of 1,000 JPEGs three ways; compare the
// real times: per-file / session is the session's gain, session / single is
// its cost over the cheapest possible read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "bench/common/photo_folder.h"
#include "bench/start.h"
#include "suite/platform/process.h"
#include "sync/exiftool_setup.h"
#include "sync/field_sync.h"

namespace fs = std::filesystem;
using namespace tess::sync;

namespace {

// Both the fixture and the three benchmarks start ExifTool by this one path, so the ratios compare
// ways of calling it and not two installs.
const char* EXIFTOOL = "/usr/bin/exiftool";
constexpr int PHOTOS = 1000;

// One photo is generated and tagged, then copied, so the setup needs two process runs instead of
// two per photo. The || chain tags the file only after convert has succeeded, and a failure of
// either throws before anything is copied. The two City values differ, and "Dom, Köln" is one
// keyword with a comma in it beside a second entry, Rhein.
struct Photos {
  tess::bench::PhotoFolder folder;
  std::vector<fs::path> paths;
  std::vector<std::string> read_args;
  Photos() {
    const fs::path first = folder.photo("photo_%04d.jpg", 0);
    if (!tess::platform::run_process({"convert", "-size", "64x48", "xc:steelblue", first.string()})
             .ok() ||
        !tess::platform::run_process({EXIFTOOL, "-overwrite_original", "-IPTC:City=Köln",
                                      "-XMP-photoshop:City=Cologne", "-IPTC:Keywords=Dom, Köln",
                                      "-IPTC:Keywords=Rhein", "-XMP-dc:Subject=Rhein",
                                      "-XMP-dc:Description=Blick vom Turm", first.string()})
             .ok())
      throw std::runtime_error("fixture");
    paths = folder.copies("photo_%04d.jpg", PHOTOS);
    // -G1 puts the group into each JSON key, which keeps the IPTC City apart from the XMP one.
    // Each mapped field adds two tags, so six rows make 2 + 12 = 14 arguments.
    read_args = {"-json", "-G1"};
    for (const auto& row : FIELD_MAP) {
      read_args.push_back(std::string("-") + row.iptc_tag);
      read_args.push_back(std::string("-") + row.xmp_tag);
    }
  }
};

// Built on the first call. The benchmarks make that call ahead of their timed loop, so making the
// photos never counts as reading time.
Photos& photos() {
  static Photos p;
  return p;
}

// What a sync run does: start a session, read in batches of 50, close it.
void BM_SessionBatches(benchmark::State& state) {
  auto& p = photos();
  for (auto _ : state) {
    // Opened and closed inside the loop, so the session's start and end are part of the measured
    // time.
    tess::ExiftoolSession et(session_options(EXIFTOOL));
    auto r = read_fields_batch(p.paths, 50, {}, &et);
    if (r.size() != PHOTOS) state.SkipWithError("missing results");
    et.close();
  }
}

// One ExifTool process per photo.
void BM_ProcessPerFile(benchmark::State& state) {
  auto& p = photos();
  for (auto _ : state) {
    for (const auto& path : p.paths) {
      // Starts with the same arguments as the single call, so the two differ only in how many
      // photos one process gets.
      std::vector<std::string> argv{EXIFTOOL, "-charset", "utf8"};
      argv.insert(argv.end(), p.read_args.begin(), p.read_args.end());
      argv.push_back(path.string());
      auto r = tess::platform::run_process(argv);
      if (!r.ok()) state.SkipWithError("exiftool failed");
      benchmark::DoNotOptimize(r.out);
    }
  }
}

// The floor: one ExifTool call over all photos.
void BM_SingleCall(benchmark::State& state) {
  auto& p = photos();
  for (auto _ : state) {
    std::vector<std::string> argv{EXIFTOOL, "-charset", "utf8"};
    argv.insert(argv.end(), p.read_args.begin(), p.read_args.end());
    // All paths go on one command line: 3 + 14 + 1000 = 1017 arguments. A much larger PHOTOS could
    // pass the system's limit on argument size, and the call would then fail.
    for (const auto& path : p.paths) argv.push_back(path.string());
    auto r = tess::platform::run_process(argv);
    if (!r.ok()) state.SkipWithError("exiftool failed");
    benchmark::DoNotOptimize(r.out);
  }
}

}  // namespace

// Real time is used because the work happens in child processes, whose CPU time this process's own
// clock leaves out. The per-file variant gets a single iteration, as that already starts 1000
// processes.
BENCHMARK(BM_SessionBatches)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ProcessPerFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SingleCall)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

TESS_BENCHMARK_MAIN()
