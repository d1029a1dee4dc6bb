// The General tab's cache sizes over a thumbnail folder of 200,000 files
// (TESS_BENCH_THUMBS overrides the count) against `find DIR -maxdepth 1 -type f
// -printf '%s\n'` with its output summed. The goal is at most 1.2 times find.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/start.h"
#include "geotagger/settings_rules.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;
using namespace tess::geotagger;

namespace {

// Builds one temporary thumbnail folder, then times two ways of totalling its file sizes: the
// library's calc_cache_sizes and a find process whose output is summed here. Both benchmarks share
// the folder through fixture(), which creates it on first use and deletes it at program exit. The
// byte total gathered while writing is what both results are checked against, so a fast but wrong
// sum is reported as an error.
struct Fixture {
  fs::path dir;
  std::uint64_t expected = 0;
  Fixture() {
    char tmpl[] = "/tmp/cache-size-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "thumbcache");
    const char* env = std::getenv("TESS_BENCH_THUMBS");
    const int n = env ? std::atoi(env) : 200'000;
    std::string bytes(4096, 'x');
    for (int i = 0; i < n; ++i) {
      const std::string p = (dir / "thumbcache" / (std::to_string(i) + ".jpg")).string();
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Sizes cycle from 1000 to 3999 bytes, within the 4096-byte buffer: file 2999 gets 3999
      // bytes and file 3000 starts again at 1000.
      const std::size_t len = 1000 + i % 3000;
      if (::write(fd, bytes.data(), len) < 0) std::abort();
      ::close(fd);
      expected += len;
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CalcCacheSizes(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const CacheSizes s = calc_cache_sizes(f.dir);
    if (s.thumbcache != f.expected) state.SkipWithError("wrong sum");
    benchmark::DoNotOptimize(s);
  }
}

void BM_FindPrintfSummed(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto r = tess::platform::run_process({"find", (f.dir / "thumbcache").string(),
                                                "-maxdepth", "1", "-type", "f", "-printf", "%s\n"});
    std::uint64_t sum = 0, v = 0;
    for (char c : r.out) {
      if (c == '\n') {
        sum += v;
        v = 0;
      } else {
        // Digits build up until the newline closes a number: "1250" passes through 1, 12 and 125,
        // then 1250 joins the sum.
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    if (sum != f.expected) state.SkipWithError("wrong sum");
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

BENCHMARK(BM_CalcCacheSizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintfSummed)->Unit(benchmark::kMillisecond)->UseRealTime();
TESS_BENCHMARK_MAIN()
