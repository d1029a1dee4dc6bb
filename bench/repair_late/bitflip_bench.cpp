// The bit-flip search on a 12-megapixel colour JPEG (4000×3000, 4:2:0) with one
// flipped bit in its scan data, inside the 512-byte window: the file shares
// one quantisation table and one pair of Huffman tables between its three
// components, so its scan data starts near byte 320. Two forms: with a restart
// marker after every MCU row (damage shows within the row), and without any
// (damage may show only at the end of the scan). The flip is the first one
// after the scan start that a strict decode notices (with restart markers:
// within the first two MCU rows) and that no earlier single flip undoes.
//
//   repair_late_bench                      both searches, once each
//   repair_late_bench --benchmark_filter=Fast    the fast search only (seconds)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <jpeglib.h>

#include "repair/bitflip_search.h"
#include "suite/process_start.h"

namespace {

using tess::Bytes;

Bytes make_large_jpeg(int w, int h, bool restarts) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  cinfo.write_JFIF_header = FALSE;
  if (restarts) cinfo.restart_in_rows = 1;  // as cameras write them; damage shows within a row
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].quant_tbl_no = 0;
    cinfo.comp_info[c].dc_tbl_no = 0;
    cinfo.comp_info[c].ac_tbl_no = 0;
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double t = std::sin(x * 0.013) * std::cos(y * 0.011) + 0.3 * std::sin((x + y) * 0.21);
      for (int c = 0; c < 3; ++c) {
        const int v = static_cast<int>(128 + 70 * t + ((x * (c + 3) + y * 7) % 23) - 11);
        row[static_cast<std::size_t>(x) * 3 + c] = static_cast<JSAMPLE>(v < 0     ? 0
                                                                        : v > 255 ? 255
                                                                                  : v);
      }
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes result(out, out + size);
  std::free(out);
  jpeg_destroy_compress(&cinfo);
  return result;
}

std::size_t scan_start(const Bytes& b) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) return i + 2 + ((b[i + 2] << 8) | b[i + 3]);
  throw std::runtime_error("no scan");
}

// Whether no earlier single flip makes the file decode (asked of the fast
// search; the plain one must then agree).
bool winner_is(const Bytes& damaged, std::size_t off, int bit) {
  const auto fix = tess::repair::_try_bit_flips_header(damaged);
  return fix && fix->offset == off && fix->bit == bit;
}

struct Fixture {
  Bytes damaged;
  std::size_t flip_offset = 0;
  int flip_bit = 0;
};

Fixture build_fixture(bool restarts) {
  Fixture fx;
  const Bytes clean = make_large_jpeg(4000, 3000, restarts);
  const std::size_t scan = scan_start(clean);
  if (scan + 64 > tess::repair::BIT_FLIP_WINDOW) throw std::runtime_error("scan starts too late");
  for (std::size_t off = scan + 8; off < tess::repair::BIT_FLIP_WINDOW; ++off)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes b = clean;
      b[off] ^= static_cast<std::uint8_t>(1 << bit);
      const auto d = tess::decode_jpeg(b, tess::DecodeMode::Strict);
      if (!d && (!restarts || d.rows_decoded < 32) && winner_is(b, off, bit)) {
        fx.damaged = std::move(b);
        fx.flip_offset = off;
        fx.flip_bit = bit;
        std::fprintf(stderr, "fixture%s: %zu bytes, scan data from %zu, flipped bit %d at %zu\n",
                     restarts ? " with restart markers" : "", fx.damaged.size(), scan, bit, off);
        return fx;
      }
    }
  throw std::runtime_error("no flip in the window breaks the strict decode");
}

const Fixture& fixture(bool restarts) {
  static const Fixture with = build_fixture(true);
  if (restarts) return with;
  static const Fixture without = build_fixture(false);
  return without;
}

double g_seconds[2][2] = {{0, 0}, {0, 0}};  // [restarts][fast]

void run(benchmark::State& state, bool fast, unsigned threads = 0) {
  const bool restarts = state.range(0) != 0;
  const Fixture& fx = fixture(restarts);
  std::optional<tess::repair::BitFlipFix> fix;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    fix = tess::repair::_try_bit_flips_header(fx.damaged, {.threads = threads, .fast = fast});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (threads == 0) g_seconds[restarts][fast] = s;
  }
  if (!fix || fix->offset != fx.flip_offset || fix->bit != fx.flip_bit) {
    std::fprintf(
        stderr, "found: %s\n",
        fix ? ("bit " + std::to_string(fix->bit) + " at " + std::to_string(fix->offset)).c_str()
            : "nothing");
    state.SkipWithError("the search did not find the flipped bit");
    return;
  }
  state.counters["winner_offset"] = static_cast<double>(fix->offset);
  state.counters["winner_bit"] = fix->bit;
  state.counters["threads"] = !fast ? 1 : threads ? threads : std::thread::hardware_concurrency();
}

void BM_BitFlipPlainFullDecodes(benchmark::State& state) { run(state, false); }
void BM_BitFlipFast(benchmark::State& state) { run(state, true); }
void BM_BitFlipFastOneThread(benchmark::State& state) { run(state, true, 1); }

// Argument: 1 with a restart marker after every MCU row, 0 without any.
BENCHMARK(BM_BitFlipPlainFullDecodes)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_BitFlipFast)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BitFlipFastOneThread)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int restarts : {1, 0})
    if (g_seconds[restarts][0] > 0 && g_seconds[restarts][1] > 0)
      std::printf("speed-up of the fast search%s: %.1fx (%.2f s against %.2f s)\n",
                  restarts ? " with restart markers" : " without restart markers",
                  g_seconds[restarts][0] / g_seconds[restarts][1], g_seconds[restarts][0],
                  g_seconds[restarts][1]);
  return 0;
}
