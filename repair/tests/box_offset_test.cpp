#include <gtest/gtest.h>

#include <random>

#include "bench/repair/damage_kinds.h"
#include "bench/repair/intact_corpus.h"
#include "repair/content_tests.h"
#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

std::vector<std::size_t> restart_markers(const Bytes& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = testing::scan_start(b); i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) at.push_back(i);
  return at;
}

int first_foreign_interval(ByteView jpeg) {
  int foreign = -1;
  const BlockVisitor find = foreign_block_finder(foreign);
  walk_restart_intervals(jpeg, &find);
  return foreign;
}

Bytes code(const Image& pic, bench::Sampling sampling, int restart, int quality = 90) {
  const bench::PhotoSpec spec{"x",     pic.width, pic.height, quality, false,
                              restart, false,     false,      sampling};
  return bench::damage_detail::compress(pic, spec);
}

// One bit flipped in a small photo's interval, after which the decoder finds
// its step again before the marker: every code is valid and the interval ends
// on its padding, but from there to the marker the blocks carry another
// level, a box too small for the picture tests. The blocks decoded on the way
// lie beyond what an encoder writes from real pixels.
TEST(BoxOffset, ABoxLeftByADecoderBackInStepIsNotRepaired) {
  std::mt19937 rng(2);
  int found = 0;
  for (auto draw : {&bench::intact_detail::night, &bench::intact_detail::page,
                    &bench::intact_detail::screenshot})
    for (auto sampling : {bench::Sampling::S420, bench::Sampling::Grey})
      for (int rst : {1, 3}) {
        const Bytes good = code(draw(160, 120, rng), sampling, rst);
        const auto want = decode_jpeg(good, DecodeMode::Strict);
        const auto markers = restart_markers(good);
        int here = 0;
        for (std::size_t k = 3; k + 1 < markers.size() && here < 2; k += 2) {
          const std::size_t at = (markers[k] + markers[k + 1]) / 2;
          if (at <= markers[k] + 2) continue;
          for (int bit = 0; bit < 8 && here < 2; ++bit) {
            Bytes bad = good;
            bad[at] ^= static_cast<std::uint8_t>(1 << bit);
            const auto d = decode_jpeg(bad, DecodeMode::Strict);
            if (!d || !d.warnings.empty() || testing::psnr(*d.image, *want.image) >= 30) continue;
            if (!walk_restart_intervals(bad).flawed.empty()) continue;
            if (first_foreign_interval(bad) != static_cast<int>(k + 1)) continue;
            ++here;
            testing::Harness h;
            auto r = h.make(bad);
            EXPECT_NE(r->repair().final_status, FileStatus::Repaired)
                << "interval " << k + 1 << " bit " << bit << " rst " << rst;
          }
        }
        found += here;
      }
  EXPECT_GE(found, 8);
}

// Drawn rectangles that end where an interval ends are the same box in the DC
// levels, and the hardest edges an encoder rings at (black on white, cut
// mid-block) stay within what it writes: no block is foreign, and the photo
// is repaired as it is.
TEST(BoxOffset, ADrawnRectangleEndingWithAnIntervalIsRepaired) {
  using bench::intact_detail::Canvas;
  struct Case {
    bench::Sampling sampling;
    int restart, quality;
  };
  for (const Case c : {Case{bench::Sampling::S420, 2, 90}, Case{bench::Sampling::S444, 2, 75},
                       Case{bench::Sampling::Grey, 1, 97}, Case{bench::Sampling::S420, 1, 50}}) {
    Canvas pic(160, 120, {255, 255, 255});
    // A block row from mid-block to x = 96, where an interval ends for each
    // of the codings above.
    pic.rect(52, 48, 96, 56, {0, 0, 0});
    pic.rect(100, 64, 160, 80, {250, 20, 20});
    std::mt19937 rng(4);
    bench::intact_detail::text(pic, rng, 8, 88, 150, 116, 1, {0, 0, 0});
    const Bytes good = code(pic.take(), c.sampling, c.restart, c.quality);
    EXPECT_EQ(first_foreign_interval(good), -1) << c.restart << " q" << c.quality;
    testing::Harness h;
    auto r = h.make(good);
    EXPECT_EQ(r->repair().final_status, FileStatus::Repaired) << c.restart << " q" << c.quality;
  }
}

}  // namespace
}  // namespace tess::repair
