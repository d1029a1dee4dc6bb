// Repairs a folder of 100 damaged 12-megapixel JPEGs of mixed damage, one
// repairer per file as the repair window runs them, and reports the time per
// file (median and worst) and the share of it spent in decoding.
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

#include "bench/repair/photo_like.h"
#include "repair/jpeg_codec.h"
#include "repair/jpeg_quality.h"
#include "repair/repairer.h"

namespace fs = std::filesystem;
using namespace tess::repair;

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kFiles = 100;

Image photo_like(unsigned seed) { return bench::photo_like(kWidth, kHeight, seed, 12); }

std::size_t find_marker(const Bytes& b, std::uint8_t m, std::size_t from = 2) {
  for (std::size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  return std::string::npos;
}

Bytes remove_all(Bytes b, std::initializer_list<std::uint8_t> markers) {
  for (std::uint8_t m : markers)
    for (std::size_t at = find_marker(b, m); at != std::string::npos && at < find_marker(b, 0xDA);
         at = find_marker(b, m)) {
      const std::size_t len = (b[at + 2] << 8) | b[at + 3];
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    }
  return b;
}

// Ten kinds of damage, in turn.
Bytes damaged(const Bytes& good, int kind, std::mt19937& rng) {
  const std::size_t scan = find_marker(good, 0xDA);
  const std::size_t mid = scan + (good.size() - scan) / 2;
  Bytes b = good;
  switch (kind) {
    case 0:
      return b;  // healthy
    case 1:
      b.resize(scan + (good.size() - scan) * 6 / 10);
      return b;  // cut short
    case 2:
      return remove_all(b, {0xDB});  // tables lost
    case 3:
      return remove_all(b, {0xC4});
    case 4:
      std::fill(b.begin() + mid, b.begin() + mid + 65536, 0);
      return b;  // zeroed run
    case 5: {    // junk before SOI
      Bytes junk(4096);
      for (auto& x : junk) x = static_cast<std::uint8_t>(rng() % 200);
      b.insert(b.begin(), junk.begin(), junk.end());
      return b;
    }
    case 6:
      return remove_all(b, {0xDB, 0xC4, 0xC0});  // headers lost
    case 7:
      return Bytes(good.size(), 0);  // wiped
    case 8:
      b[mid] = 0xFF;
      b[mid + 1] = 0xD3;
      return b;  // false marker
    default:     // overwritten tail
      for (std::size_t i = mid; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(rng());
      return b;
  }
}

fs::path folder() {
  if (const char* env = std::getenv("TESS_BENCH_REPAIR_DIR")) return env;
  const fs::path dir = fs::temp_directory_path() / "tessavane-bench-repair-12mp";
  if (fs::exists(dir / "done")) return dir;
  fs::create_directories(dir);
  const Image img = photo_like(7);
  std::vector<Bytes> bases;
  for (int q : {80, 88, 94}) bases.push_back(encode_jpeg(img, q).data);
  std::mt19937 rng(11);
  for (int i = 0; i < kFiles; ++i) {
    const Bytes data = damaged(bases[static_cast<std::size_t>(i) % bases.size()], i % 10, rng);
    std::ofstream(dir / ("IMG_" + std::to_string(1000 + i) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  std::ofstream(dir / "done") << "ok";
  return dir;
}

void BM_RepairFolder(benchmark::State& state) {
  const fs::path dir = folder();
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jpg") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  const fs::path out = fs::temp_directory_path() / "tessavane-bench-repair-out";
  for (auto _ : state) {
    std::vector<double> per_file;
    double total_ms = 0, decode_ms = 0, decodes = 0, encode_ms = 0, file_ms = 0;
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
    }
    std::sort(per_file.begin(), per_file.end());
    state.counters["files"] = static_cast<double>(per_file.size());
    state.counters["median_ms"] = per_file[per_file.size() / 2];
    state.counters["worst_ms"] = per_file.back();
    state.counters["decode_share"] = decode_ms / total_ms;
    state.counters["decodes_per_file"] = decodes / static_cast<double>(per_file.size());
    state.counters["encode_share"] = encode_ms / total_ms;
    state.counters["file_io_share"] = file_ms / total_ms;
    // The engine's own work: everything but decoding, encoding and file I/O.
    state.counters["engine_over_decode"] = (total_ms - decode_ms - encode_ms - file_ms) / decode_ms;
  }
  fs::remove_all(out);
}
BENCHMARK(BM_RepairFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
