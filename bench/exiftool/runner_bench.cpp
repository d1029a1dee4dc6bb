// The runner's own cost (argument encoding, private argument file, output
// decoding) over a bare "exiftool -@ FILE" reading the same 100 photos.
// Compare the two real times: et_run / bare is the overhead ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "bench/common/photo_folder.h"
#include "bench/start.h"
#include "suite/exiftool_run.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;

namespace {

const char* EXIFTOOL = "/usr/bin/exiftool";

// 100 small JPEGs with a few IPTC fields, made once.
struct Batch {
  tess::bench::PhotoFolder folder;
  std::vector<std::string> args;
  fs::path bare_argfile;
  Batch() {
    const fs::path first = folder.photo("photo_%03d.jpg", 0);
    if (!tess::platform::run_process({"convert", "-size", "64x48", "xc:steelblue", first.string()})
             .ok() ||
        !tess::platform::run_process({EXIFTOOL, "-overwrite_original", "-IPTC:City=Köln",
                                      "-IPTC:Keywords=a", "-IPTC:Keywords=b", first.string()})
             .ok())
      throw std::runtime_error("fixture");
    args = {"-json", "-IPTC:City", "-IPTC:Keywords", "-XMP-xmp:Rating"};
    for (const auto& photo : folder.copies("photo_%03d.jpg", 100)) args.push_back(photo.string());
    // The bare call reads the same lines the runner writes.
    bare_argfile = folder.dir() / "bare.args";
    std::ofstream out(bare_argfile);
    for (const char* lead : {"-P", "-charset", "utf8", "-charset", "filename=utf8"})
      out << lead << "\n";
    for (const auto& a : args) out << a << "\n";
  }
};

Batch& batch() {
  static Batch b;
  return b;
}

void BM_BareExiftoolArgfile(benchmark::State& state) {
  Batch& b = batch();
  for (auto _ : state) {
    auto r = tess::platform::run_process({EXIFTOOL, "-@", b.bare_argfile.string()});
    if (!r.ok()) state.SkipWithError("exiftool failed");
    benchmark::DoNotOptimize(r.out);
  }
}

void BM_EtRun(benchmark::State& state) {
  Batch& b = batch();
  tess::EtRunOptions o;
  o.program = tess::ProgramId::Marrowick;
  o.executable = EXIFTOOL;
  for (auto _ : state) {
    auto r = tess::et_run(b.args, o);
    if (!r.ok() || r.exit_code != 0) state.SkipWithError("et_run failed");
    benchmark::DoNotOptimize(r.out);
  }
}

// Both calls in turn on the same batch, so load on the machine hits both
// alike; the "ratio" counter is et_run time over bare time.
void BM_PairedRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Batch& b = batch();
  tess::EtRunOptions o;
  o.program = tess::ProgramId::Marrowick;
  o.executable = EXIFTOOL;
  double bare = 0, runner = 0;
  for (auto _ : state) {
    const bool runner_first = state.iterations() % 2 == 1;
    for (int k = 0; k < 2; ++k) {
      auto t0 = Clock::now();
      if ((k == 0) == runner_first) {
        auto r = tess::et_run(b.args, o);
        if (!r.ok() || r.exit_code != 0) state.SkipWithError("et_run failed");
        runner += std::chrono::duration<double>(Clock::now() - t0).count();
      } else {
        auto r = tess::platform::run_process({EXIFTOOL, "-@", b.bare_argfile.string()});
        if (!r.ok()) state.SkipWithError("exiftool failed");
        bare += std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
  }
  state.counters["ratio"] = bare > 0 ? runner / bare : 0;
}

}  // namespace

// Interleaved repetitions keep drift (cache, CPU clock) out of the ratio.
BENCHMARK(BM_BareExiftoolArgfile)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->Repetitions(4);
BENCHMARK(BM_EtRun)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(4);

BENCHMARK(BM_PairedRatio)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

TESS_BENCHMARK_MAIN()
