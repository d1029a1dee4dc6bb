// Parse and validate a folder of 24-megapixel JPEGs, and scan the same bytes for
// 0xFF with memchr: the physical limit for finding markers. Compare bytes/s.
//
// The folder is generated on first use (photo-like content at quality 92) in
// the system temporary folder; set TESS_BENCH_JPEG_DIR to use other files.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "bench/repair/photo_like.h"
#include "bench/start.h"
#include "repair/jpeg_parser.h"
#include "repair/jpeg_validator.h"
#include "suite/jpeg/jpeg_codec.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::repair;

namespace {

// Photos already in the generated folder are reused by name alone, so a change to these sizes, the
// grain or the quality shows up only after that folder is deleted.
constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
constexpr int FILES = 4;

Image photo_like(unsigned seed) { return bench::photo_like(WIDTH, HEIGHT, seed, 24); }

// The static local is filled on the first call and kept in memory for the whole process. The
// benchmarks call this before their timing loops, so generating and reading the photos is not
// measured.
const std::vector<std::shared_ptr<const Bytes>>& files() {
  static const auto loaded = [] {
    fs::path dir;
    if (const char* env = std::getenv("TESS_BENCH_JPEG_DIR")) {
      dir = env;
    } else {
      dir = fs::temp_directory_path() / "tessavane-bench-24mp";
      fs::create_directories(dir);
      for (int i = 0; i < FILES; ++i) {
        const fs::path p = dir / ("photo_" + std::to_string(i) + ".jpg");
        if (fs::exists(p)) continue;
        auto enc = encode_jpeg(photo_like(static_cast<unsigned>(i + 1)), 92);
        // The photo is written under a temporary name and renamed once the stream has closed, so
        // an interrupted run cannot leave a partial file that the exists() check would accept next
        // time.
        const fs::path tmp = p.string() + ".tmp";
        std::ofstream(tmp, std::ios::binary)
            .write(reinterpret_cast<const char*>(enc.data.data()),
                   static_cast<std::streamsize>(enc.data.size()));
        fs::rename(tmp, p);
      }
    }
    std::vector<std::shared_ptr<const Bytes>> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      // The match is exact and case-sensitive: photo_0.jpg is loaded, while photo_0.jpg.tmp, .JPG
      // and .jpeg files are passed over.
      if (e.path().extension() != ".jpg") continue;
      std::ifstream in(e.path(), std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back(std::make_shared<const Bytes>(std::move(b)));
    }
    return out;
  }();
  return loaded;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& f : files()) n += static_cast<std::int64_t>(f->size());
  return n;
}

void BM_MemchrScan(benchmark::State& state) {
  const auto& fs = files();
  for (auto _ : state) {
    std::size_t count = 0;
    for (const auto& f : fs) {
      const std::uint8_t* p = f->data();
      const std::uint8_t* end = p + f->size();
      while (p < end) {
        const void* hit = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++count;
        // The scan resumes one byte past each hit, so it counts 0xFF bytes, not markers: FF D8 FF
        // FF gives 3.
        p = static_cast<const std::uint8_t*>(hit) + 1;
      }
    }
    // Makes the count observable, so the optimizer cannot drop the scan.
    benchmark::DoNotOptimize(count);
  }
  // Each pass covers every loaded byte once; all three benchmarks use this same figure, which
  // makes their rates comparable.
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.counters["files"] = static_cast<double>(fs.size());
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

void BM_ParseAndValidate(benchmark::State& state) {
  const auto& fs = files();
  for (auto _ : state) {
    std::size_t issues = 0;
    for (const auto& f : fs) {
      // A new parser per file and pass keeps earlier results from being reused. The validator is
      // built from its segments, so parse() has to come first.
      JpegParser parser(f);
      parser.parse();
      JpegValidator validator(parser.segments);
      issues += validator.validate_all().size() + parser.parse_errors.size();
    }
    benchmark::DoNotOptimize(issues);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ParseAndValidate)->Unit(benchmark::kMillisecond);

void BM_FindEmbedded(benchmark::State& state) {
  const auto& fs = files();
  for (auto _ : state) {
    std::size_t n = 0;
    // The search runs on a fresh parser without a parse() call, so this times it apart from the
    // parsing benchmark above.
    for (const auto& f : fs) n += JpegParser(f).find_embedded_jpegs().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_FindEmbedded)->Unit(benchmark::kMillisecond);

}  // namespace

TESS_BENCHMARK_MAIN()
