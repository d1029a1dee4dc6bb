#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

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

TEST(IntervalWalk, IntactScansHaveNoFlawedInterval) {
  struct Case {
    testing::FixtureOptions opt;
    int intervals;  // expected; 0: not walked
  };
  const std::vector<Case> cases = {
      {{.width = 64, .height = 48, .restart_interval = 1}, 12},
      {{.width = 70, .height = 50, .components = 1, .restart_interval = 2}, 32},
      {{.width = 640, .height = 480, .quality = 98, .restart_interval = 5}, 240},
      {{.width = 320, .height = 240, .quality = 40, .restart_interval = 7, .optimize = true}, 43},
      {{.width = 64, .height = 48}, 0},
      {{.width = 64, .height = 48, .progressive = true, .restart_interval = 1}, 0},
      {{.width = 64, .height = 48, .restart_interval = 1, .arithmetic = true}, 0},
  };
  for (const Case& c : cases) {
    const IntervalWalk w = walk_restart_intervals(testing::make_jpeg(c.opt));
    EXPECT_EQ(w.intervals, c.intervals) << c.opt.width << "x" << c.opt.height;
    EXPECT_TRUE(w.flawed.empty()) << c.opt.width << "x" << c.opt.height;
  }
  // Drawn content at every sampling: sharp edges, flat fields, noise.
  std::mt19937 rng(5);
  for (const auto& shot : bench::intact_corpus(1))
    EXPECT_TRUE(walk_restart_intervals(shot.jpeg).flawed.empty()) << shot.name;
  for (auto draw : {&bench::intact_detail::page, &bench::intact_detail::noise,
                    &bench::intact_detail::flat_fields})
    for (auto smp : {bench::Sampling::S420, bench::Sampling::S422, bench::Sampling::Grey}) {
      const bench::PhotoSpec spec{"x", 160, 120, 95, false, 3, true, false, smp};
      const Bytes jpeg = bench::damage_detail::compress(draw(160, 120, rng), spec);
      EXPECT_TRUE(walk_restart_intervals(jpeg).flawed.empty()) << static_cast<int>(smp);
    }
}

TEST(IntervalWalk, DataOutOfStepIsFoundInItsInterval) {
  const Bytes good = testing::make_jpeg({.width = 160, .height = 120, .restart_interval = 2});
  const auto rst = restart_markers(good);
  ASSERT_GT(rst.size(), 20u);
  Bytes swapped = good;
  std::swap(swapped[rst[10] + 1], swapped[rst[11] + 1]);
  Bytes shortened = good;
  shortened.erase(shortened.begin() + static_cast<long>(rst[8]) - 3,
                  shortened.begin() + static_cast<long>(rst[8]));
  struct Case {
    const char* name;
    Bytes damaged;
    int interval;  // the first flawed one
  };
  const std::vector<Case> cases = {
      {"a byte before a marker", testing::insert(good, rst[6], Bytes{0x5A}), 6},
      {"the end of an interval cut off", shortened, 8},
      {"restart markers out of order", swapped, 11},
      {"a code no table holds", testing::insert(good, rst[3] + 4, Bytes{0xFF, 0x00, 0xFF, 0x00}),
       4},
  };
  for (const Case& c : cases) {
    const IntervalWalk w = walk_restart_intervals(c.damaged);
    ASSERT_FALSE(w.flawed.empty()) << c.name;
    EXPECT_EQ(w.flawed.front(), c.interval) << c.name;
  }
}

// Whole scans as an encoder writes them, with restart markers or without, in
// every coding, against a scan with bits before its end that are no padding
// and tables under which blocks would lie beyond the codable levels.
TEST(IntervalWalk, ScansAsEncodedAndNot) {
  using testing::FixtureOptions;
  for (const FixtureOptions& o :
       {FixtureOptions{.width = 320, .height = 240},
        FixtureOptions{.width = 70, .height = 50, .components = 1, .quality = 40},
        FixtureOptions{.width = 320, .height = 240, .quality = 98, .optimize = true},
        FixtureOptions{.width = 320, .height = 240, .restart_interval = 3},
        FixtureOptions{.width = 320, .height = 240, .progressive = true},
        FixtureOptions{.width = 320, .height = 240, .arithmetic = true}})
    EXPECT_TRUE(scan_as_encoded(testing::make_jpeg(o))) << o.width << " q" << o.quality;
  const Bytes good = testing::make_jpeg({.width = 320, .height = 240});
  const std::size_t eoi = good.size() - 2;
  Bytes loud = good;
  loud[testing::find_marker(loud, 0xDB) + 5] = 0xFF;  // the first table's DC step
  EXPECT_FALSE(scan_as_encoded(testing::insert(good, eoi, Bytes{0x00})));
  EXPECT_FALSE(scan_as_encoded(loud));
}

// One interval damaged so that the decoder comes back in step by its marker:
// no decoder warns, the picture shows a box of wrong level that may be too
// small for any picture test, yet the interval's own codes give it away.
TEST(IntervalWalk, AnIntervalBackInStepByChanceIsNotRepaired) {
  std::mt19937 rng(1);
  int found = 0;
  for (auto draw : {&bench::intact_detail::page, &bench::intact_detail::line_art,
                    &bench::intact_detail::screenshot})
    for (int rst : {1, 2, 3}) {
      const Image pic = draw(160, 120, rng);
      const bench::PhotoSpec spec{
          "x", 160, 120, 90, false, rst, false, false, bench::Sampling::S420};
      const Bytes good = bench::damage_detail::compress(pic, spec);
      const auto want = decode_jpeg(good, DecodeMode::Strict);
      const auto markers = restart_markers(good);
      int here = 0;
      for (std::size_t k = 2; k + 2 < markers.size() && here < 2; k += 3) {
        Bytes bad = testing::fill(good, (markers[k] + markers[k + 1]) / 2 + 1, 2, 0x00);
        const auto d = decode_jpeg(bad, DecodeMode::Strict);
        if (!d || !d.warnings.empty() || testing::psnr(*d.image, *want.image) >= 30) continue;
        if (walk_restart_intervals(bad).flawed.empty()) continue;
        ++here;
        testing::Harness h;
        auto r = h.make(bad);
        EXPECT_NE(r->repair().final_status, FileStatus::Repaired) << "interval " << k + 1;
      }
      found += here;
    }
  EXPECT_GE(found, 6);
}

// Where a plain decode of a small photo with one interval damaged is close to
// the photo, the engine's output is at least as close, and still partial.
TEST(IntervalWalk, ASalvagedIntervalIsNoWorseThanAPlainDecode) {
  std::mt19937 rng(3);
  int found = 0;
  for (auto draw : {&bench::intact_detail::noise, &bench::intact_detail::shelf})
    for (auto sampling : {bench::Sampling::S444, bench::Sampling::S420}) {
      const Image pic = draw(160, 120, rng);
      const bench::PhotoSpec spec{"x", 160, 120, 90, false, 1, false, false, sampling};
      const Bytes good = bench::damage_detail::compress(pic, spec);
      const auto want = decode_jpeg(good, DecodeMode::Strict);
      const auto markers = restart_markers(good);
      int here = 0;
      for (std::size_t k = 7; k + 1 < markers.size() && here < 3; k += markers.size() / 7) {
        const Bytes bad = testing::fill(good, (markers[k] + markers[k + 1]) / 2, 2, 0xA5);
        const auto plain = decode_jpeg(bad, DecodeMode::Tolerant);
        if (!plain || !plain.data_lost) continue;
        const double floor = testing::psnr(*plain.image, *want.image);
        if (floor < 30) continue;
        ++here;
        testing::Harness h;
        auto r = h.make(bad);
        const RepairResult& res = r->repair();
        EXPECT_NE(res.final_status, FileStatus::Repaired) << "interval " << k + 1;
        const auto best = res.best_output();
        ASSERT_TRUE(best);
        const auto got = decode_jpeg(testing::read_bytes(*best), DecodeMode::Strict);
        ASSERT_TRUE(got) << got.error;
        EXPECT_GE(testing::psnr(*got.image, *want.image), floor - 0.01) << "interval " << k + 1;
      }
      found += here;
    }
  EXPECT_GE(found, 8);
}

// Read with the standard tables in place of its own, a photo's scan decodes to
// levels beyond what a baseline scan codes. The salvage's rewrite of it then
// either reads back as those very coefficients or is not made.
TEST(JpegSalvage, ARewriteHoldsTheDamagedFilesOwnCoefficients) {
  for (unsigned seed : {2u, 3u}) {
    const bench::PhotoSpec spec{"x", 480, 270, 87, false, 0, true, false};
    Bytes bad = bench::damage_detail::compress(bench::damage_detail::scene(480, 270, seed), spec);
    for (std::size_t at; (at = testing::find_marker(bad, 0xC4)) != std::string::npos;)
      bad = testing::remove_segment(bad, at);
    const auto plain = decode_jpeg(bad, DecodeMode::Tolerant);
    ASSERT_TRUE(plain);
    const TranscodeResult t = transcode_jpeg(bad, DecodeMode::Tolerant);
    if (!t) continue;
    const auto got = decode_jpeg(t.data, DecodeMode::Strict);
    ASSERT_TRUE(got) << got.error;
    EXPECT_TRUE(got.image->pixels == plain.image->pixels) << "seed " << seed;
  }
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
// is repaired as it is. Where the rectangle fills its row of MCUs, its
// blocks stand out of the rows above and below just as a box's do; but its
// first MCU holds a block cut mid-way after one lifted whole, and a box
// would have lifted both alike, which would leave the cut block beyond
// what an encoder writes with the box's level taken off. Where the cut
// block comes before the lifted ones, or the rectangle runs on past an
// interval's end, it joins them evenly at their level, while the picture
// beside a box joins it across the level the box added. So does a rectangle
// taller than its row of MCUs with the rows above or below it, and a light
// one on grey (which leaves no block beyond what an encoder writes) that ends
// inside its interval's last block, or starts on the lower blocks' edge of
// its first MCU, with the picture's blocks beside them.
TEST(BoxOffset, ADrawnRectangleEndingWithAnIntervalIsRepaired) {
  using bench::intact_detail::Canvas;
  struct Case {
    bench::Sampling sampling;
    int restart, quality, top = 48, height = 8, left = 52, right = 96, field = 255, shade = 0,
                          bar = 64;
  };
  for (const Case c :
       {Case{bench::Sampling::S420, 2, 90}, Case{bench::Sampling::S444, 2, 75},
        Case{bench::Sampling::Grey, 1, 97}, Case{bench::Sampling::S420, 1, 50},
        Case{bench::Sampling::S420, 2, 90, 48, 16}, Case{bench::Sampling::S420, 3, 75, 48, 16},
        Case{bench::Sampling::S420, 4, 90, 44, 16}, Case{bench::Sampling::S444, 4, 90},
        Case{bench::Sampling::Grey, 4, 75}, Case{bench::Sampling::S420, 3, 90, 44, 24, 48},
        Case{bench::Sampling::S420, 4, 75, 44, 24, 48},
        Case{bench::Sampling::S422, 3, 75, 44, 16, 56},
        Case{bench::Sampling::S422, 3, 90, 44, 16, 48},
        Case{bench::Sampling::S420, 3, 90, 48, 16, 48, 92, 128, 230, 80},
        Case{bench::Sampling::S420, 3, 75, 48, 16, 56, 96, 128, 230, 80},
        Case{bench::Sampling::S420, 4, 90, 48, 16, 40, 96, 128, 230, 80}}) {
    Canvas pic(160, 120, {c.field, c.field, c.field});
    // To x = 96 (or inside its block), where an interval ends for each of the
    // codings above.
    pic.rect(c.left, c.top, c.right, c.top + c.height, {c.shade, c.shade, c.shade});
    pic.rect(100, c.bar, 160, c.bar + 16, {250, 20, 20});
    std::mt19937 rng(4);
    bench::intact_detail::text(pic, rng, 8, 88, 150, 116, 1, {0, 0, 0});
    const Bytes good = code(pic.take(), c.sampling, c.restart, c.quality);
    const std::string what = "rst" + std::to_string(c.restart) + " q" + std::to_string(c.quality) +
                             " rows " + std::to_string(c.top) + "+" + std::to_string(c.height) +
                             " x " + std::to_string(c.left) + "-" + std::to_string(c.right) +
                             " shade " + std::to_string(c.shade);
    EXPECT_EQ(first_foreign_interval(good), -1) << what;
    testing::Harness h;
    auto r = h.make(good);
    EXPECT_EQ(r->repair().final_status, FileStatus::Repaired) << what;
  }
}

// A real box, one constant taken off the luma of white blocks from an
// interval's second MCU to its end, in the picture that holds the drawn
// rectangle above: the rectangle is no box, and the real one is still seen.
TEST(BoxOffset, ABoxBesideADrawnRectangleIsStillSeen) {
  bench::intact_detail::Canvas pic(160, 120, {255, 255, 255});
  pic.rect(52, 44, 96, 60, {0, 0, 0});
  pic.rect(100, 64, 160, 80, {250, 20, 20});
  std::mt19937 rng(4);
  bench::intact_detail::text(pic, rng, 8, 88, 150, 116, 1, {0, 0, 0});
  constexpr int RST = 4;
  const Bytes good = code(pic.take(), bench::Sampling::S420, RST);
  const auto dc = read_dc_levels(good);
  ASSERT_TRUE(dc);
  const int q0 = dc->components[0].quant0, wide = dc->mcus_wide;
  // The interval holding x = 96 of MCU row 1.
  const int start = (wide + 6) / RST * RST;
  for (const int level : {-120, -60}) {
    const Bytes boxed =
        bench::damage_detail::recode(good, {}, [&](int comp, int r, int b, JCOEF* block) {
          const int m = r / 2 * wide + b / 2;
          if (comp == 0 && m > start && m < start + RST)
            block[0] = static_cast<JCOEF>(block[0] + level * 8 / q0);
        });
    const DecodeResult d = decode_jpeg(boxed, DecodeMode::Strict, 4);
    ASSERT_TRUE(d) << level;
    EXPECT_TRUE(_has_level_seam(*d.image, 2, scan_layout(boxed), boxed)) << level;
  }
}

// Real boxes, one constant added to the luma of a flat field from an
// interval's second MCU to its end, under or over a band a little off the
// box's level (drawn where a tall rectangle's rows beyond its row of MCUs
// would lie): the band does not run on into the box evenly, and the box is
// still seen.
TEST(BoxOffset, ABoxNearTheLevelOfTheRowsAboveOrBelowItIsStillSeen) {
  constexpr int RST = 4;
  struct Case {
    int field, level, band, top, height;
  };
  for (const Case c :
       {Case{255, -60, 215, 40, 8}, Case{255, -60, 215, 64, 8}, Case{128, -60, 88, 40, 8},
        Case{200, -60, 160, 64, 12}, Case{128, 60, 196, 44, 4}}) {
    bench::intact_detail::Canvas pic(160, 120, {c.field, c.field, c.field});
    const bench::intact_detail::Rgb band{c.band, c.band, c.band};
    pic.rect(48, c.top, 96, c.top + c.height, band);
    // The last case's band lies above and below the box, as a rectangle
    // three rows of MCUs tall with a box at its level in the middle would.
    if (c.height == 4) pic.rect(48, 64, 96, 68, band);
    const Bytes good = code(pic.take(), bench::Sampling::S420, RST);
    const auto dc = read_dc_levels(good);
    ASSERT_TRUE(dc);
    const int q0 = dc->components[0].quant0, wide = dc->mcus_wide;
    // MCU row 3's interval from x = 32 to 96, lifted from x = 48.
    const int start = (3 * wide + 2) / RST * RST;
    const Bytes boxed =
        bench::damage_detail::recode(good, {}, [&](int comp, int r, int b, JCOEF* block) {
          const int m = r / 2 * wide + b / 2;
          if (comp == 0 && m > start && m < start + RST)
            block[0] = static_cast<JCOEF>(block[0] + c.level * 8 / q0);
        });
    const DecodeResult d = decode_jpeg(boxed, DecodeMode::Strict, 4);
    ASSERT_TRUE(d);
    EXPECT_TRUE(_has_level_seam(*d.image, 2, scan_layout(boxed), boxed))
        << "field " << c.field << " level " << c.level << " band " << c.band << " at y " << c.top;
  }
}

}  // namespace
}  // namespace tess::repair
namespace tess::repair {
namespace {

// `good` with the luma DC of MCUs [from, to) moved by `level`: the box a
// changed DC code leaves when the decoder stays in step to the marker.
Bytes lifted(const Bytes& good, long from, long to, int level) {
  const auto dc = read_dc_levels(good);
  if (!dc) return {};
  const DcPlane& y = dc->components[0];
  const int q0 = y.quant0, wide = dc->mcus_wide;
  return bench::damage_detail::recode(good, {}, [&](int comp, int r, int b, JCOEF* block) {
    const long m = static_cast<long>(r / y.v_samp) * wide + b / y.h_samp;
    if (comp == 0 && m >= from && m < to) block[0] = static_cast<JCOEF>(block[0] + level * 8 / q0);
  });
}

// A dark field with grain, lit windows and a text line away from row 3 of
// MCUs, where the boxes below go.
bench::intact_detail::Canvas dark_field() {
  bench::intact_detail::Canvas pic(160, 120, {6, 8, 18});
  pic.rect(8, 90, 40, 120, {0, 0, 0});
  for (int x = 12; x < 36; x += 12) pic.rect(x, 96, x + 6, 104, {255, 214, 120});
  std::mt19937 rng(7);
  bench::intact_detail::text(pic, rng, 60, 4, 150, 20, 1, {200, 200, 190});
  return pic;
}

// `pic` with lines of dark text from (x0, y0) to (x1, y1).
bench::intact_detail::Canvas with_text(bench::intact_detail::Canvas pic, unsigned seed, int x0,
                                       int y0, int x1, int y1) {
  std::mt19937 rng(seed);
  bench::intact_detail::text(pic, rng, x0, y0, x1, y1, 1, {20, 20, 30});
  return pic;
}
// A white page with text below row 3 of MCUs, and one with a black bar
// across row 2, right above the boxes.
bench::intact_detail::Canvas white_page() {
  return with_text(bench::intact_detail::Canvas(160, 120, {250, 250, 248}), 5, 12, 70, 150, 116);
}
bench::intact_detail::Canvas under_a_bar() {
  bench::intact_detail::Canvas pic = white_page();
  pic.rect(0, 32, 160, 48, {10, 10, 10});
  return pic;
}
// The page with a text line in row 1 of MCUs, clear of its bottom edge, right
// above boxes in row 2.
bench::intact_detail::Canvas under_text() { return with_text(white_page(), 11, 8, 16, 152, 24); }
// The page over a band of the boxes' grey in luma but of another colour, its
// text clear of the band's top edge, right below boxes that end there.
bench::intact_detail::Canvas over_a_band() {
  bench::intact_detail::Canvas pic = white_page();
  pic.rect(0, 48, 160, 80, {110, 170, 140});
  return with_text(pic, 13, 8, 50, 152, 58);
}
bench::intact_detail::Canvas grained_dark_field() {
  bench::intact_detail::Canvas pic = dark_field();
  std::mt19937 rng(3);
  pic.grain(rng, 3);
  return pic;
}

// `bad`, `good` with a box left in it, walks cleanly and falls below 30 dB
// against it; `good` is repaired and `bad` is not.
void expect_partial_box(const Bytes& good, const Bytes& bad, const std::string& what) {
  ASSERT_TRUE(walk_restart_intervals(bad).flawed.empty()) << what;
  const auto want = decode_jpeg(good, DecodeMode::Strict);
  const auto got = decode_jpeg(bad, DecodeMode::Strict);
  ASSERT_TRUE(got) << what;
  EXPECT_LT(testing::psnr(*got.image, *want.image), 30) << what;
  testing::Harness h;
  EXPECT_EQ(h.make(good)->repair().final_status, FileStatus::Repaired) << what;
  testing::Harness hb;
  EXPECT_NE(hb.make(bad)->repair().final_status, FileStatus::Repaired) << what;
}

// A box of whole flat MCUs lifted by one level up to its interval's end, in
// a colour the picture holds nowhere else, walks cleanly and stays in range;
// the picture's own MCUs around it are flat or even along their edges, so
// nothing a drawn shape leaves is there.
TEST(BoxOffset, AFlatBoxEndingItsIntervalIsNotRepaired) {
  using bench::Sampling;
  struct Case {
    Sampling sampling;
    int restart;
    long from, to;  // MCUs; `to` ends an interval
    int level;
    bench::intact_detail::Canvas (*draw)() = grained_dark_field;
  };
  for (const Case c : {Case{Sampling::Grey, 3, 66, 69, 120}, Case{Sampling::Grey, 2, 66, 68, 110},
                       Case{Sampling::S444, 3, 67, 69, 130}, Case{Sampling::S420, 2, 34, 36, 100},
                       Case{Sampling::S420, 2, 34, 36, -140, white_page},
                       Case{Sampling::Grey, 3, 66, 69, -150, white_page},
                       Case{Sampling::S420, 2, 34, 36, -150, under_a_bar},
                       // Wrapping from a row's last MCUs onto the next row's first.
                       Case{Sampling::Grey, 3, 79, 81, 120}, Case{Sampling::S420, 4, 29, 32, 100},
                       Case{Sampling::Grey, 3, 78, 81, -150, white_page},
                       Case{Sampling::S420, 3, 21, 24, -65, under_text},
                       Case{Sampling::S444, 3, 102, 105, -100, over_a_band},
                       Case{Sampling::S420, 3, 21, 24, -100, over_a_band}}) {
    const Bytes good = code(c.draw().take(), c.sampling, c.restart);
    const Bytes bad = lifted(good, c.from, c.to, c.level);
    const std::string what = "rst" + std::to_string(c.restart) + " MCUs " + std::to_string(c.from) +
                             "-" + std::to_string(c.to) + " level " + std::to_string(c.level);
    ASSERT_FALSE(bad.empty()) << what;
    expect_partial_box(good, bad, what);
  }
}

// A box running off the picture's right edge from an MCU the damage garbled
// inside its interval (a stripe pattern at another level): the garbled MCU
// shows where the box starts, which a bar running off the picture from
// there would join.
TEST(BoxOffset, AFlatBoxToTheRightEdgeAfterAGarbledMcuIsNotRepaired) {
  using bench::Sampling;
  struct Case {
    Sampling sampling;
    int restart;
    long garbled;  // the MCU; the rest of its row is lifted
    int level;
  };
  for (const Case c : {Case{Sampling::Grey, 3, 117, 120}, Case{Sampling::S444, 3, 117, 110},
                       Case{Sampling::S420, 2, 38, 120}}) {
    const Bytes good = code(grained_dark_field().take(), c.sampling, c.restart);
    const auto dc = read_dc_levels(good);
    ASSERT_TRUE(dc);
    const DcPlane& y = dc->components[0];
    const int wide = dc->mcus_wide, q0 = y.quant0;
    const long row_end = (c.garbled / wide + 1) * wide;
    const Bytes bad =
        bench::damage_detail::recode(good, {}, [&](int comp, int r, int b, JCOEF* block) {
          const long m = static_cast<long>(r / y.v_samp) * wide + b / y.h_samp;
          if (comp != 0) return;
          if (m == c.garbled) block[0] = 0, block[16] = 40;
          if (m > c.garbled && m < row_end)
            block[0] = static_cast<JCOEF>(block[0] + c.level * 8 / q0);
        });
    const std::string what = "rst" + std::to_string(c.restart) + " MCU " +
                             std::to_string(c.garbled) + " level " + std::to_string(c.level);
    ASSERT_EQ(first_foreign_interval(bad), -1) << what;
    expect_partial_box(good, bad, what);
  }
}

// Flat shapes of the same size and place that a picture draws: one of two
// alike, one the grid's lines run under, ones running off the picture's left
// and right edges, ones cut inside the MCU before them, one of another colour
// than its sides, and one running on into a band of its luma in another
// colour.
TEST(BoxOffset, AFlatShapeLikeABoxIsRepaired) {
  using bench::intact_detail::Canvas;
  using Rect = std::array<int, 4>;
  auto on_dark = [](std::vector<Rect> rects, bench::intact_detail::Rgb colour) {
    Canvas pic = dark_field();
    for (const Rect& r : rects) pic.rect(r[0], r[1], r[2], r[3], colour);
    return pic;
  };
  auto under_grid = [] {
    Canvas pic(160, 120, {252, 252, 252});
    for (int x = 0; x < 160; x += 10) pic.rect(x, 0, x + 1, 120, {170, 200, 235});
    for (int y = 0; y < 120; y += 10) pic.rect(0, y, 160, y + 1, {170, 200, 235});
    pic.rect(64, 48, 96, 64, {0, 0, 0});
    return pic;
  };
  // The band holds text, so the row below is not flat.
  auto into_a_band = [] {
    Canvas pic = dark_field();
    pic.rect(0, 64, 160, 80, {100, 160, 120});
    std::mt19937 rng(13);
    bench::intact_detail::text(pic, rng, 8, 70, 152, 78, 1, {250, 250, 250});
    pic.rect(64, 48, 96, 64, {140, 140, 150});
    pic.rect(64, 64, 88, 68, {140, 140, 150});
    return pic;
  };
  const std::vector<std::pair<const char*, Canvas>> shapes{
      {"two alike", on_dark({{64, 48, 96, 64}, {112, 80, 128, 96}}, {140, 140, 150})},
      {"under a grid", under_grid()},
      {"to the right edge", on_dark({{128, 48, 160, 64}}, {140, 140, 150})},
      {"from the left edge", on_dark({{0, 48, 32, 64}}, {140, 140, 150})},
      {"cut inside the MCU before", on_dark({{68, 48, 96, 64}}, {140, 140, 150})},
      {"cut inside the MCU before, to the right edge",
       on_dark({{132, 48, 160, 64}}, {140, 140, 150})},
      // In grey this one is a box.
      {"of another colour", on_dark({{80, 48, 96, 64}}, {255, 214, 120})},
      {"running into a band of its grey in another colour", into_a_band()}};
  for (const auto& [what, shape] : shapes)
    for (auto [sampling, restart] :
         {std::pair{bench::Sampling::S420, 2}, std::pair{bench::Sampling::S444, 4},
          std::pair{bench::Sampling::Grey, 4}}) {
      if (sampling == bench::Sampling::Grey && std::string_view(what) == "of another colour")
        continue;
      Canvas pic = shape;
      std::mt19937 rng(3);
      pic.grain(rng, 2);
      const Bytes good = code(pic.take(), sampling, restart);
      testing::Harness h;
      EXPECT_EQ(h.make(good)->repair().final_status, FileStatus::Repaired)
          << what << " rst" << restart << " sampling " << static_cast<int>(sampling);
    }
}

}  // namespace
}  // namespace tess::repair
