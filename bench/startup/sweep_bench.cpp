// Start-up's sweep of a data folder with a 100,000-file thumbnail cache (and
// 20 leftovers of ended writers) against the floor: listing the same folders.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/start.h"
#include "suite/file_write.h"

namespace fs = std::filesystem;

namespace {

constexpr int THUMBS = 100000;

const fs::path& data_folder() {
  // Built on the first call and then shared by both benchmarks. In BM_StartSweep that call falls
  // in the paused part, so creating the files is not timed.
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "sweep-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, so d must be made from it afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    const fs::path d(tmpl);
    fs::create_directories(d / "thumbcache");
    // The largest product, 99999 * 7919 = 791892081, still fits an int, and no two names are
    // equal.
    for (int k = 0; k < THUMBS; ++k)
      std::ofstream(d / "thumbcache" / (std::to_string(k * 7919) + "_300.jpg")) << 'x';
    std::ofstream(d / "config.json") << "{}";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(data_folder(), ec);
    });
    return d;
  }();
  return dir;
}

void plant_leftovers() {
  // Process 0 never writes: its files are always left over.
  for (int k = 0; k < 20; ++k)
    std::ofstream(data_folder() / "thumbcache" /
                  tess::temp_file_name(data_folder() / "thumbcache" / (std::to_string(k) + ".jpg"),
                                       999999999, "abcdefghij"))
        << 'x';
}

void BM_StartSweep(benchmark::State& state) {
  for (auto _ : state) {
    // The sweep removes the leftovers, so each pass needs new ones, planted with the clock
    // stopped.
    state.PauseTiming();
    plant_leftovers();
    state.ResumeTiming();
    benchmark::DoNotOptimize(tess::clear_leftover_temp_files(data_folder(), true));
  }
  state.counters["files"] = THUMBS;
}
BENCHMARK(BM_StartSweep)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor: reading every name once.
std::size_t list(const fs::path& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      ++n;
      // Skipping names that start with a dot keeps "." and ".." from recursing forever, though
      // they are still counted. d_type spares a stat call per file.
      if (e->d_type == DT_DIR && e->d_name[0] != '.') n += list(dir / e->d_name);
    }
    ::closedir(d);
  }
  return n;
}

void BM_BareListing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(list(data_folder()));
  state.counters["files"] = THUMBS;
}
BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

TESS_BENCHMARK_MAIN()
