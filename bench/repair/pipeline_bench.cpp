// Repairs a folder of 100 damaged 12-megapixel JPEGs of mixed damage, one
// repairer per file as the repair window runs them, and reports the time per
// file (median and worst), the share of it spent in decoding, and the cost of
// checking each "repaired" verdict.
//
// The folder is generated on first use in the system temporary folder; set
// TESS_BENCH_REPAIR_DIR to use other files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench/repair/damaged_set.h"
#include "bench/start.h"
#include "repair/jpeg_quality.h"
#include "repair/repairer.h"
#include "suite/jpeg/jpeg_codec.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::repair;

namespace {

void BM_RepairFolder(benchmark::State& state) {
  const std::vector<fs::path> paths = bench::damaged_files();
  const fs::path out = fs::temp_directory_path() / "tessavane-bench-repair-out";
  for (auto _ : state) {
    std::vector<double> per_file;
    double total_ms = 0, decode_ms = 0, decodes = 0, encode_ms = 0, file_ms = 0;
    double verdict_ms = 0, verdicts = 0;
    for (const auto& p : paths) {
      std::ifstream f(p, std::ios::binary);
      Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const int q = estimate_jpeg_quality(data);
      const auto t0 = std::chrono::steady_clock::now();
      JpegRepairer r(std::move(data), p.string(), out, {}, q);
      r.repair();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      per_file.push_back(ms);
      total_ms += ms;
      decode_ms += r.decode_time_ms;
      decodes += r.decode_count;
      encode_ms += r.encode_time_ms;
      file_ms += r.file_time_ms;
      verdict_ms += r.verdict_time_ms;
      verdicts += r.verdict_time_ms > 0;
    }
    std::sort(per_file.begin(), per_file.end());
    state.counters["files"] = static_cast<double>(per_file.size());
    state.counters["median_ms"] = per_file[per_file.size() / 2];
    state.counters["worst_ms"] = per_file.back();
    state.counters["decode_share"] = decode_ms / total_ms;
    state.counters["decodes_per_file"] = decodes / static_cast<double>(per_file.size());
    state.counters["encode_share"] = encode_ms / total_ms;
    state.counters["file_io_share"] = file_ms / total_ms;
    // The check behind each "repaired" verdict: its cost per such file and
    // its share of the whole run.
    state.counters["verdicts"] = verdicts;
    state.counters["verdict_ms"] = verdicts > 0 ? verdict_ms / verdicts : 0.0;
    state.counters["verdict_share"] = verdict_ms / total_ms;
    // The engine's own work: everything but decoding, encoding and file I/O.
    state.counters["engine_over_decode"] = (total_ms - decode_ms - encode_ms - file_ms) / decode_ms;
  }
  fs::remove_all(out);
}
BENCHMARK(BM_RepairFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

TESS_BENCHMARK_MAIN()
