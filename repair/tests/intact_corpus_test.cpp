// Undamaged pictures with strong straight edges, text, grids, flat fields,
// noise, night and sky, coded in many ways: none of them may be judged damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <string>

#include "bench/repair/intact_corpus.h"
#include "bench/repair/window_shots.h"
#include "repair/content_tests.h"
#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

// The content tests the verdict on a decoded output runs, on the quarter-size
// decode it runs them on.
TEST(IntactCorpus, ContentTestsRaiseNoAlarm) {
  for (const auto& shot : bench::intact_corpus()) {
    const DecodeResult d = decode_jpeg(shot.jpeg, DecodeMode::Strict, 4);
    ASSERT_TRUE(d) << shot.name;
    const bool alarm = !_image_has_structure(*d.image, 2) ||
                       _has_level_seam(*d.image, 2, scan_layout(shot.jpeg), shot.jpeg);
    EXPECT_FALSE(alarm) << shot.name;
  }
}

// The verdict on an intact file is "repaired", whatever the decode of its
// picture looks like.
TEST(IntactCorpus, IntactFilesAreRepaired) {
  for (const auto& shot : bench::intact_corpus(2)) {
    testing::Harness h;
    auto r = h.make(shot.jpeg);
    EXPECT_EQ(r->repair().final_status, FileStatus::Repaired) << shot.name;
  }
}

// Pictures of other seeds of the corpus whose edges once passed for a seam: a
// rescaled screenshot whose text lines begin on a block row (a few blocks
// step far, most not at all), and one-block strips in grey fields with
// restart intervals, whose width is no multiple of the reduced decode's
// blocks: one ends where an interval would end if the last, cut-short block
// were not counted, one runs on to the picture's edge; black rules on white
// with a short bend at one end, or two such rules, where white stays white
// below each rule as no slip would leave it; a shelf whose edge runs across
// the whole picture on an MCU row, where a box's top on the next row starts
// it off like a slip's first stretch, or a box's top on the mid edge of the
// row's first MCU while that MCU's top steps as the rest of the row does;
// a shelf's faint shadow line across the whole picture on an MCU row, broken
// by the boxes standing on it, where a box's top one row lower in the first
// MCUs starts it off like a slip's first stretch, though its blocks step the
// other way in luma, the component the line steps in;
// a progressive picture of flat fields whose edges all lie on block rows;
// and rescaled grey fields with restart intervals where a field's edge falls
// inside a block row whose interval ends with the edge's run, so that the
// decode shows a box there while the blocks' levels step one way across it.
TEST(IntactCorpus, EdgesOfOtherSeedsAreNoSeam) {
  int slips_seen = 0;
  struct Case {
    unsigned seed;
    const char* content;
    const char* name;
  };
  for (const Case& c :
       {Case{1, "screenshot", "screenshot-rescaled-420"},
        Case{15, "flat fields", "flat_fields-rescaled-grey-rst"},
        Case{30, "flat fields", "flat_fields-rescaled-grey-rst"},
        Case{2, "line art", "line_art-rescaled-420-opt"},
        Case{7, "line art", "line_art-cropped-420"},
        Case{21, "line art", "line_art-rescaled-420-opt"},
        Case{30, "line art", "line_art-cropped-420"}, Case{48, "shelf", "shelf-cropped-420-opt"},
        Case{16, "flat fields", "flat_fields-turned-444-prog"},
        Case{85, "shelf", "shelf-cropped-420-opt"},
        Case{57, "flat fields", "flat_fields-rescaled-grey-rst"},
        Case{93, "flat fields", "flat_fields-rescaled-grey-rst"},
        Case{48, "shelf", "shelf-rescaled-444-prog"}}) {
    int found = 0;
    for (const auto& shot : bench::intact_corpus(8, c.seed, c.content)) {
      if (shot.name != c.name) continue;
      ++found;
      const DecodeResult d = decode_jpeg(shot.jpeg, DecodeMode::Strict, 4);
      ASSERT_TRUE(d) << c.name;
      EXPECT_FALSE(_has_level_seam(*d.image, 2, scan_layout(shot.jpeg), shot.jpeg))
          << c.name << " seed " << c.seed;
      testing::Harness h;
      auto r = h.make(shot.jpeg);
      EXPECT_EQ(r->repair().final_status, FileStatus::Repaired) << c.name << " seed " << c.seed;
      if (std::string_view(c.content) != "line art") continue;
      // The same rules with luma slipped 40 levels darker from the middle row
      // of MCUs on: white below the seam is grey now, and that is a slip.
      const auto dc = read_dc_levels(shot.jpeg);
      ASSERT_TRUE(dc);
      const auto layout = scan_layout(shot.jpeg);
      const int mcu = layout.mcu_width / 8, q0 = dc->components[0].quant0;
      const int rows = dc->components[0].blocks_high / mcu, slip = rows / 2 * dc->mcus_wide + 2;
      const Bytes slipped =
          bench::damage_detail::recode(shot.jpeg, {}, [&](int comp, int r, int b, JCOEF* block) {
            if (comp == 0 && r / mcu * dc->mcus_wide + b / mcu >= slip)
              block[0] = static_cast<JCOEF>(block[0] - 320 / q0);
          });
      const DecodeResult s = decode_jpeg(slipped, DecodeMode::Strict, 4);
      ASSERT_TRUE(s) << c.name;
      // Where the seam test sees the slip at all, the file's data clears none
      // (and may show a slip the picture's seams hide).
      const bool seen = _has_level_seam(*s.image, 2, scan_layout(slipped));
      slips_seen += seen;
      if (seen) {
        EXPECT_TRUE(_has_level_seam(*s.image, 2, scan_layout(slipped), slipped))
            << c.name << " seed " << c.seed << ", slipped";
      }
    }
    EXPECT_EQ(found, 1) << c.name;
  }
  EXPECT_GE(slips_seen, 2);
}

// Real slips made by one bit flipped in a corpus picture's scan, each along
// a picture's edge: a shelf's edge across the picture on an MCU row, where
// the scan slips from the row's eleventh MCU on and the first MCU of the
// next row moves with it; and a board's edge that steps in red along the
// first MCUs and some of the rest, where the slip lowers red by about as
// much from the third MCU on, so that the first MCUs step as many past them
// do, but not as most do; and line art whose white, the only surface below
// the slip, moved onto the level of a light surface above it; and a page
// whose slip drove its ink to the end of the levels, so that the seam seen is
// an edge of its text further along, stepping the other way. Each seam is
// damage.
TEST(IntactCorpus, SlipsAlongPictureEdgesAreStillSeen) {
  struct Case {
    unsigned seed;
    const char* content;
    const char* name;
    std::size_t at;
    std::uint8_t bit;
  };
  for (const Case& c : {Case{5, "shelf", "shelf-cropped-420-opt", 61141, 0x08},
                        Case{17, "board", "board-turned-420-opt", 146767, 0x10},
                        Case{4, "line art", "line_art-drawn-420-opt", 23058, 0x04},
                        Case{11, "text", "text-drawn-420", 299144, 0x04}}) {
    int found = 0;
    for (const auto& shot : bench::intact_corpus(8, c.seed, c.content)) {
      if (shot.name != c.name) continue;
      ++found;
      Bytes slipped = shot.jpeg;
      ASSERT_GT(slipped.size(), c.at) << c.name;
      slipped[c.at] ^= c.bit;
      const DecodeResult d = decode_jpeg(slipped, DecodeMode::Strict, 4);
      ASSERT_TRUE(d) << c.name;
      EXPECT_TRUE(_has_level_seam(*d.image, 2, scan_layout(slipped), slipped))
          << c.name << " seed " << c.seed;
    }
    EXPECT_EQ(found, 1) << c.name;
  }
}

// The shelf of seed 48 above, whose shadow line a box's top in the row
// below starts off, with its luma slipped along the line from the row's
// third MCU on: the slip moves that box top's blocks too, which then step
// its way, so each slip is damage.
TEST(IntactCorpus, SlipsAlongAShelfLineOverABoxTopAreStillSeen) {
  int found = 0;
  for (const auto& shot : bench::intact_corpus(8, 48, "shelf")) {
    if (shot.name != "shelf-rescaled-444-prog") continue;
    ++found;
    const auto dc = read_dc_levels(shot.jpeg);
    ASSERT_TRUE(dc);
    const int q0 = dc->components[0].quant0, slip = 12 * dc->mcus_wide + 2;
    for (const int level : {40, -24, -40}) {
      const Bytes slipped =
          bench::damage_detail::recode(shot.jpeg, {}, [&](int comp, int r, int b, JCOEF* block) {
            if (comp == 0 && r * dc->mcus_wide + b >= slip)
              block[0] = static_cast<JCOEF>(block[0] + level * 8 / q0);
          });
      const DecodeResult d = decode_jpeg(slipped, DecodeMode::Strict, 4);
      ASSERT_TRUE(d) << level;
      EXPECT_TRUE(_has_level_seam(*d.image, 2, scan_layout(slipped), slipped)) << level;
    }
  }
  EXPECT_EQ(found, 1);
}

// The rescaled grey fields above, each with a real box: the DC of one row of
// blocks shifted from a block inside its restart interval to the interval's
// end, by a level that lifts those blocks out of the field edge's run across
// the row. The box is damage.
TEST(IntactCorpus, BoxesOnFieldEdgesInsideABlockRowAreStillSeen) {
  struct Case {
    unsigned seed;
    int row, from, end, level;
  };
  for (const Case& c : {Case{57, 32, 60, 96, -120}, Case{93, 62, 50, 99, -80}}) {
    int found = 0;
    for (const auto& shot : bench::intact_corpus(8, c.seed, "flat fields")) {
      if (shot.name != "flat_fields-rescaled-grey-rst") continue;
      ++found;
      const auto dc = read_dc_levels(shot.jpeg);
      ASSERT_TRUE(dc);
      const int q0 = dc->components[0].quant0;
      const Bytes boxed =
          bench::damage_detail::recode(shot.jpeg, {}, [&](int comp, int r, int b, JCOEF* block) {
            if (comp == 0 && r == c.row && b >= c.from && b < c.end)
              block[0] = static_cast<JCOEF>(block[0] + c.level * 8 / q0);
          });
      const DecodeResult d = decode_jpeg(boxed, DecodeMode::Strict, 4);
      ASSERT_TRUE(d);
      EXPECT_TRUE(_has_level_seam(*d.image, 2, scan_layout(boxed), boxed)) << "seed " << c.seed;
    }
    EXPECT_EQ(found, 1) << "seed " << c.seed;
  }
}

// `intact` with its luma slipped by `level` from MCU `slip` (in scan order)
// on to the end of the scan.
Bytes component_slipped(const Bytes& intact, const DcLevels& dc, int component, long long slip,
                        int level) {
  const DcPlane& p = dc.components[static_cast<std::size_t>(component)];
  return bench::damage_detail::recode(intact, {}, [&](int comp, int r, int b, JCOEF* block) {
    if (comp == component && r / p.v_samp * dc.mcus_wide + b / p.h_samp >= slip)
      block[0] = static_cast<JCOEF>(block[0] + level * 8 / p.quant0);
  });
}
Bytes luma_slipped(const Bytes& intact, const DcLevels& dc, long long slip, int level) {
  return component_slipped(intact, dc, 0, slip, level);
}

// A file has a seam and is not repaired when `damaged`; neither otherwise.
void expect_judged(const Bytes& jpeg, bool damaged, const std::string& what) {
  const DecodeResult d = decode_jpeg(jpeg, DecodeMode::Strict, 4);
  ASSERT_TRUE(d) << what;
  EXPECT_EQ(_has_level_seam(*d.image, 2, scan_layout(jpeg), jpeg), damaged) << what;
  testing::Harness h;
  auto r = h.make(jpeg);
  EXPECT_EQ(r->repair().final_status == FileStatus::Repaired, !damaged) << what;
}

// A board: a silk-screen line along one row of blocks that stops four blocks
// short of the right edge, and a trace one row lower along the first two
// blocks. In the picture that is just what a slip two blocks into the row
// looks like; in the coding, no slip can leave the blocks past the line's end
// flat. The same picture with such a slip of its DC is still damaged.
TEST(IntactCorpus, AnEdgeWhoseFirstBlocksLieLowerIsNoSlip) {
  constexpr int W = 320, H = 240, ROW = 12;
  bench::intact_detail::Canvas c(W, H, {28, 104, 52});
  c.rect(40, ROW * 8 + 2, W - 32, ROW * 8 + 4, {230, 230, 225});
  c.rect(0, ROW * 8 + 10, 14, ROW * 8 + 12, {52, 150, 72});
  std::mt19937 rng(3);
  c.grain(rng, 4);
  const Image board = c.take();
  struct Coding {
    const char* name;
    bench::Sampling sampling;
    bool progressive;
    int mcu;  // blocks across and down
  };
  for (const Coding& cd : {Coding{"4:4:4 progressive", bench::Sampling::S444, true, 1},
                           Coding{"4:4:4", bench::Sampling::S444, false, 1}}) {
    const bench::PhotoSpec spec{"board", W, H, 95, cd.progressive, 0, false, false, cd.sampling};
    const Bytes intact = bench::damage_detail::compress(board, spec);
    const auto dc = read_dc_levels(intact);
    ASSERT_TRUE(dc) << cd.name;
    // Luma 40 levels darker from the MCU of the row's third block on.
    const long long slip = ROW / cd.mcu * dc->mcus_wide + 2 / cd.mcu;
    expect_judged(intact, false, std::string(cd.name) + ", intact");
    expect_judged(luma_slipped(intact, *dc, slip, -40), true, std::string(cd.name) + ", slipped");
  }
}

// A tall chart squeezed into 4:2:2: white grid lines across a grey panel
// that darkens downwards, stopping short of a white margin, each with an
// axis label on the row below it in the first MCU. Each line with its label
// is a slip's shape, each refuted by the margin's columns that did not move;
// two refuted seams once counted as a picture shifted out of step, but its
// scan walks to its end as an encoder wrote it. The same chart with a slip of
// its DC is still damaged.
TEST(IntactCorpus, RepeatedEdgesOfACleanScanAreNoShift) {
  constexpr int W = 240, H = 800;
  bench::intact_detail::Canvas c(W, H, {252, 252, 252});
  for (int y = 0; y < H; ++y) {
    const int grey = 150 + 80 * y / H;
    c.rect(0, y, W - 32, y + 1, {grey, grey, grey});
  }
  for (int row : {20, 61}) {
    c.rect(16, row * 8, W - 32, row * 8 + 8, {235, 235, 235});
    c.rect(2, row * 8 + 16, 14, row * 8 + 22, {90, 90, 90});
  }
  const bench::PhotoSpec spec{"chart", W, H, 90, false, 0, false, false, bench::Sampling::S422};
  const Bytes intact = bench::damage_detail::compress(c.take(), spec);
  const auto dc = read_dc_levels(intact);
  ASSERT_TRUE(dc);
  expect_judged(intact, false, "intact");
  // Luma 40 levels darker from the fifth MCU of row 40 on.
  expect_judged(luma_slipped(intact, *dc, 40 * dc->mcus_wide + 4, -40), true, "slipped");
}

// A picture of a wider draw of the corpus's kinds, as its generator made it
// (it picked the size from the same stream first).
struct WiderPicture {
  unsigned seed;
  const char* content;
  int width, height;
  bench::Sampling sampling;
  int quality;
  bool progressive;
};

// Its file; empty for an unknown kind.
Bytes wider_draw(const WiderPicture& w) {
  const auto contents = bench::intact_contents();
  const auto content =
      std::ranges::find(contents, std::string(w.content), &bench::IntactContent::name);
  if (content == contents.end()) return {};
  std::mt19937 rng(w.seed / 1000 * 1000003u + w.seed % 1000 * 7919u);
  rng.discard(2);
  const Image pic = content->draw(w.width, w.height, rng);
  const bench::PhotoSpec spec{"edges", w.width, w.height, w.quality, w.progressive,
                              0,       false,   false,    w.sampling};
  return bench::damage_detail::compress(pic, spec);
}

// An intact file has no seam and is repaired; the same file with its luma
// slipped by each of `levels` from MCU 3 of its middle row of MCUs on has a
// seam and is not.
void expect_intact_and_slips_seen(const Bytes& intact, const std::string& name,
                                  std::initializer_list<int> levels) {
  const auto dc = read_dc_levels(intact);
  ASSERT_TRUE(dc) << name;
  const DcPlane& luma = dc->components[0];
  const long long slip = luma.blocks_high / luma.v_samp / 2 * dc->mcus_wide + 3;
  expect_judged(intact, false, name + ", intact");
  for (const int level : levels)
    expect_judged(luma_slipped(intact, *dc, slip, level), true,
                  name + ", slipped " + std::to_string(level));
}

// Screenshots squeezed into tall strips at 4:2:0 and 4:2:2: a line of the
// pane's text begins on one MCU row right of the sidebar and a sidebar item
// on the next, so along that seam every block of the text steps, each by
// its own amount, as a slip plus the picture's own edges would. Below the
// seam the pane's white, the sidebar's grey and the bars keep the DC levels
// they hold above it, which no slip leaves them; where the pane's white is
// the brightest level a JPEG codes, down to the picture's end, no darkening
// slip fits below the seam at all. The same strips with luma slipped from
// the middle row of MCUs on are still damaged.
TEST(IntactCorpus, SqueezedScreenshotsAreNoSeam) {
  using bench::Sampling;
  struct Case {
    unsigned seed;
    int w, h;
    Sampling sampling;
  };
  for (const Case& c : {Case{2, 176, 1400, Sampling::S422}, Case{4, 240, 2000, Sampling::S420},
                        Case{8, 240, 2000, Sampling::S422}, Case{9, 320, 1800, Sampling::S420},
                        Case{1, 320, 1800, Sampling::S422}, Case{10, 480, 2400, Sampling::S420},
                        Case{6, 480, 2400, Sampling::S422}, Case{1, 240, 2000, Sampling::S422},
                        Case{7, 240, 2000, Sampling::S420}, Case{5, 480, 2400, Sampling::S422}}) {
    // The tall-strip probe's picture: the screenshot its seed draws.
    std::mt19937 rng(c.seed * 7919u + 10u);
    const Image drawn = bench::intact_detail::screenshot(1024, 768, rng);
    const bench::PhotoSpec spec{"strip", c.w, c.h, 90, false, 0, false, false, c.sampling};
    const Bytes intact =
        bench::damage_detail::compress(bench::intact_detail::reshaped(drawn, c.w, c.h), spec);
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) +
                             (c.sampling == Sampling::S420 ? " 4:2:0" : " 4:2:2") + " seed " +
                             std::to_string(c.seed);
    expect_intact_and_slips_seen(intact, name, {-40, 24});
  }
}

// A pangram page of glyphs `size` pixels tall, drawn at 640x480 and
// stretched to w x h, coded at that sampling and quality; its lines `pitch`
// hundredths of the size apart, its stems `stem` pixels wide (a ninth of the
// size where 0), its first line's left and top from the seed where negative.
struct TextPage {
  unsigned seed;
  int size, w, h;
  bench::Sampling sampling;
  int quality;
  bench::intact_detail::Rgb ink{32, 32, 32}, paper{244, 240, 232};
  int pitch = 117, stem = 0, left = -1, top = -1;
  bool progressive = false;
};

// The page's lines of a pangram on its paper, `c.size` pixels to the
// glyphs' ascent: lower-case glyphs an x-height tall, capitals, ascenders
// and the digits that end each line taller.
Image pangram_page(int w, int h, const TextPage& c) {
  bench::intact_detail::Canvas canvas(w, h, c.paper);
  const std::string words = "The quick brown fox jumps over the lazy dog 0123456789 ";
  const int size = c.size, line = size * c.pitch / 100, adv = std::max(3, size * 55 / 100),
            glyph = adv * 7 / 10;
  const int stem = c.stem > 0 ? c.stem : std::max(1, size / 9), ascent = size * 73 / 100;
  const unsigned seed = c.seed;
  std::mt19937 rng(seed);
  for (int k = 0, y = c.top >= 0 ? c.top : 10 + static_cast<int>(seed % 20); y + line < h;
       ++k, y += line) {
    int x = c.left >= 0 ? c.left : static_cast<int>(seed % 30);
    for (const char ch : words + std::to_string(k + 1) + " ============") {
      if (x + adv >= w) break;
      const auto in = [ch](const char* set) {
        return std::string(set).find(ch) != std::string::npos;
      };
      const int base = y + ascent;
      const bool tall = std::isdigit(static_cast<unsigned char>(ch)) || ch == 'T' || in("bdfhklt");
      const int top = ch == '=' ? base - size * 35 / 100 : base - (tall ? ascent : size * 55 / 100);
      const int bottom = ch == '=' ? base - size * 15 / 100 : base + (in("gjpqy") ? size / 5 : 0);
      if (ch != ' ') {
        canvas.rect(x, top, x + stem, bottom, c.ink);
        canvas.rect(x + glyph - stem, top + static_cast<int>(rng() % 2) * (bottom - top) / 3,
                    x + glyph, bottom, c.ink);
        canvas.rect(x, top, x + glyph, top + stem, c.ink);
        if (rng() % 2) canvas.rect(x, bottom - stem, x + glyph, bottom, c.ink);
      }
      x += adv;
    }
  }
  return canvas.take();
}

Bytes text_page(const TextPage& c) {
  const Image page = pangram_page(640, 480, c);
  const bench::PhotoSpec spec{"page", c.w,   c.h,   c.quality, c.progressive,
                              0,      false, false, c.sampling};
  return bench::damage_detail::compress(bench::intact_detail::reshaped(page, c.w, c.h), spec);
}

// Blue text on cool paper whose red runs to the end of its range along
// each line's top: the seams seen there are of a channel that vanished.
TextPage vanishing_ink_page() {
  return {11417, 18, 300, 1000, bench::Sampling::S444, 92, {12, 18, 97}, {246, 250, 252}, 119,
          2,     7,  6,   true};
}

// Pages of text in black, blue or red on off-white, warm or cool paper,
// stretched into tall strips: along the top of a line the digits that end
// it begin a row of MCUs above its lower-case glyphs, and every block steps
// by its own amount, darker, as a slip would; along the bottom of a line its heavy last rows give
// way to the paper, brighter. But the paper, the one surface (or the most taken) on each side, lies
// below the seam at the level it holds above, down to the picture's end, where a slip would have
// moved it with everything below; and where it is within a few levels of the brightest a JPEG
// codes, a darkening slip of more than those few levels would have left blocks no encoder writes.
// A seam near the page's end may have its last line fill the rows just below it: the paper of the
// margin below that line keeps its colour all the same.
// The same pages with luma slipped from the middle row are still damaged.
TEST(IntactCorpus, TextOnOffWhitePaperIsNoSeam) {
  using bench::Sampling;
  const bench::intact_detail::Rgb blue{12, 18, 97}, cool{238, 242, 244}, red{115, 15, 15},
      warm{245, 241, 233};
  for (const TextPage& c :
       {TextPage{2, 20, 176, 1400, Sampling::S422, 90},
        TextPage{3, 20, 176, 1400, Sampling::S422, 96},
        TextPage{6, 22, 240, 2000, Sampling::S440, 90},
        TextPage{10, 22, 240, 2000, Sampling::S420, 96},
        TextPage{1, 20, 176, 1400, Sampling::S444, 90},
        TextPage{2, 22, 240, 2000, Sampling::S420, 90},
        TextPage{2, 18, 176, 1400, Sampling::S440, 96},
        TextPage{9, 22, 176, 1400, Sampling::S420, 90},
        TextPage{7, 22, 176, 1400, Sampling::S440, 96},
        TextPage{6, 20, 176, 1400, Sampling::S444, 90},
        TextPage{1, 20, 176, 1400, Sampling::S422, 92, {12, 18, 97}, {238, 242, 244}},
        TextPage{10, 22, 240, 2000, Sampling::S440, 92, {115, 15, 15}, {245, 241, 233}},
        TextPage{4, 18, 176, 1400, Sampling::S420, 92, blue, cool},
        TextPage{4, 20, 176, 1400, Sampling::S444, 92, blue, cool},
        TextPage{9, 22, 176, 1400, Sampling::S420, 92, blue, cool},
        TextPage{5, 18, 176, 1400, Sampling::S440, 92, red, warm},
        TextPage{1, 20, 176, 1400, Sampling::S420, 92, red, warm},
        TextPage{10, 22, 240, 2000, Sampling::S420, 92, blue, cool}})
    expect_intact_and_slips_seen(text_page(c), "seed " + std::to_string(c.seed), {-40, 24});
  // Red text of a tighter pitch on cool paper at 4:4:0, and blue text whose
  // red runs to the end of its range along each line's top, progressive at
  // 4:4:4: their middle-row slips show no seam the tests find, so the intact
  // pages alone.
  for (const TextPage& c :
       {TextPage{2903, 23, 176, 1400, Sampling::S440, 92, red, {241, 245, 247}, 106, 2, 15, 17},
        vanishing_ink_page()})
    expect_judged(text_page(c), false, "seed " + std::to_string(c.seed) + ", intact");
}

// Pages of text slipped along a line's own edge, where the intact page
// shows a seam: a line's bottom on a row of MCUs, brightening onto the
// paper, slipped 12 levels brighter or darker from the row's first or fourth
// MCU on; and the row above a line's top, which darkens, slipped 12 or 40
// levels darker; and the blue page whose red runs to the end of its range,
// slipped brighter or darker across a line, where the seams that tell the
// slip are of a channel that vanished. The paper below moves with the slip,
// and each is damage.
TEST(IntactCorpus, SlipsAlongTextLinesAreStillSeen) {
  using bench::Sampling;
  struct Case {
    TextPage page;
    long long row, mcu;
    int level;
  };
  const TextPage bottoms{1, 20, 176, 1400, Sampling::S444, 90};
  const TextPage tops{9, 22, 176, 1400, Sampling::S420, 90};
  for (const Case& c :
       {Case{bottoms, 139, 3, 12}, Case{bottoms, 139, 0, -12}, Case{tops, 16, 2, -12},
        Case{tops, 16, 2, -40}, Case{vanishing_ink_page(), 62, 3, 12},
        Case{vanishing_ink_page(), 90, 3, -24}}) {
    const Bytes intact = text_page(c.page);
    const auto dc = read_dc_levels(intact);
    ASSERT_TRUE(dc);
    expect_judged(luma_slipped(intact, *dc, c.row * dc->mcus_wide + c.mcu, c.level), true,
                  "seed " + std::to_string(c.page.seed) + ", slipped " + std::to_string(c.level) +
                      " from MCU " + std::to_string(c.mcu) + " of row " + std::to_string(c.row));
  }
}

// Pages of text slipped inside a line or along its top or bottom, where the
// line's own edges hide the slip's seam in the picture: the paper below, and
// every other level there, moved by the slip's level, in luma or in a colour
// channel, and each is damage.
TEST(IntactCorpus, SlipsHiddenByTextLinesAreSeen) {
  using bench::Sampling;
  struct Case {
    TextPage page;
    long long row, mcu;
    int component, level;
  };
  const TextPage bottoms{1, 20, 176, 1400, Sampling::S444, 90};
  const TextPage tops{9, 22, 176, 1400, Sampling::S420, 90};
  const TextPage wide{1, 24, 320, 1800, Sampling::S420, 96};
  const bench::intact_detail::Rgb blue{12, 18, 97}, cool{238, 242, 244}, red{115, 15, 15},
      warm{245, 241, 233};
  const TextPage blue_420{4, 18, 176, 1400, Sampling::S420, 92, blue, cool};
  const TextPage red_440{5, 18, 176, 1400, Sampling::S440, 92, red, warm};
  const TextPage red_420{1, 20, 176, 1400, Sampling::S420, 92, red, warm};
  for (const Case& c :
       {Case{bottoms, 139, 3, 0, -24}, Case{bottoms, 139, 3, 0, 24}, Case{tops, 17, 3, 0, -40},
        Case{tops, 17, 3, 0, 24}, Case{wide, 56, 3, 0, -40}, Case{blue_420, 54, 3, 2, -24},
        Case{blue_420, 54, 3, 2, 40}, Case{red_440, 54, 3, 1, -24}, Case{red_420, 17, 3, 2, -24}}) {
    const Bytes intact = text_page(c.page);
    const auto dc = read_dc_levels(intact);
    ASSERT_TRUE(dc);
    expect_judged(
        component_slipped(intact, *dc, c.component, c.row * dc->mcus_wide + c.mcu, c.level), true,
        "seed " + std::to_string(c.page.seed) + ", component " + std::to_string(c.component) +
            " slipped " + std::to_string(c.level) + " from MCU " + std::to_string(c.mcu) +
            " of row " + std::to_string(c.row));
  }
}

// A grey pane of text over a white page with the same text, across the
// picture or inset in its margins: blocks the text only touches sit lighter
// on the white by about the panes' difference, so the levels below the
// pane's edge are nearly those above moved by one constant, as a slipped
// page's are. But the paper moved further than those blocks (or the margins
// at both ends step alike onto the same row or two, where the pane's edge
// lies inside a row of MCUs, which a slip from part-way along a row does not
// make, or a margin beside an inset pane keeps its level across
// the pane's edge, even at a quality whose coarse levels hide the rest), and
// each is what was coded.
TEST(IntactCorpus, PanesOfTextOverOthersAreNoSlip) {
  using bench::Sampling;
  struct Case {
    int grey, top;
    Sampling sampling;
    int quality, inset;
  };
  for (const Case& c :
       {Case{214, 160, Sampling::S444, 90, 0}, Case{214, 240, Sampling::S420, 75, 0},
        Case{214, 400, Sampling::S444, 75, 0}, Case{230, 400, Sampling::S444, 90, 0},
        Case{214, 240, Sampling::S420, 90, 24}, Case{214, 400, Sampling::S444, 75, 8},
        Case{214, 400, Sampling::S444, 40, 8}, Case{230, 556, Sampling::S420, 75, 0},
        Case{230, 436, Sampling::S444, 40, 0}}) {
    bench::intact_detail::Canvas pic(640, 960, {255, 255, 255});
    pic.rect(c.inset, c.inset > 0 ? 8 : 0, 640 - c.inset, c.top, {c.grey, c.grey, c.grey});
    std::mt19937 rng(3);
    bench::intact_detail::text(pic, rng, 16, 8, 600, c.top - 8, 1, {10, 10, 10});
    bench::intact_detail::text(pic, rng, 16, c.top + 8, 600, 950, 1, {10, 10, 10});
    const bench::PhotoSpec spec{"panes", 640, 960, c.quality, false, 0, false, false, c.sampling};
    expect_judged(bench::damage_detail::compress(pic.take(), spec), false,
                  "grey " + std::to_string(c.grey) + " to row " + std::to_string(c.top));
  }
}

// The picture turned by `degrees` about its centre, bilinear, the corners
// it uncovers filled with `fill`: a page scanned or photographed askew.
Image tilted(const Image& src, double degrees, bench::intact_detail::Rgb fill) {
  const double a = degrees * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
  const double cx = src.width / 2.0, cy = src.height / 2.0;
  bench::intact_detail::Canvas out(src.width, src.height, fill);
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      const double sx = ca * (x - cx) + sa * (y - cy) + cx,
                   sy = -sa * (x - cx) + ca * (y - cy) + cy;
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      if (x0 < 0 || y0 < 0 || x0 + 1 >= src.width || y0 + 1 >= src.height) continue;
      const double fx = sx - x0, fy = sy - y0;
      bench::intact_detail::Rgb v{};
      for (std::size_t k = 0; k < 3; ++k) {
        auto at = [&](int xx, int yy) { return double(src.row(yy)[xx * 3 + k]); };
        v[k] = static_cast<int>(
            std::lround((1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                        fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1))));
      }
      out.put(x, y, v);
    }
  return out.take();
}

// Panes of another paper under the same ink, where no margin or edge keeps
// a straight level the DC alone could tell by: a pale pane of text over a
// white page, a dark page with a lighter pane of light text, and a white
// pane inset in a grey page, turned a degree or two, cropped or rescaled.
// Below the pane's edge the levels are again nearly those above moved by
// one constant, but the ink's own samples stay where they were, where a
// slip, which leaves every AC coefficient alone, would have moved them with
// the paper.
enum class PaneKind { PaleOverWhite, DarkMode, WhiteInGrey };
struct PaneCase {
  PaneKind kind;
  int paper, pane, top;
  double turn, scale;
  int crop;
  bench::Sampling sampling;
  int quality;
  bool progressive;
  int text = 1;  // the glyphs' scale
};
Bytes pane_page(const PaneCase& c) {
  using bench::intact_detail::Rgb;
  const Rgb ink = c.kind == PaneKind::DarkMode ? Rgb{214, 214, 214} : Rgb{12, 12, 12};
  bench::intact_detail::Canvas pic(800, 960, {c.paper, c.paper, c.paper});
  if (c.kind == PaneKind::WhiteInGrey)
    pic.rect(24, c.top, 776, 936, {c.pane, c.pane, c.pane});
  else
    pic.rect(0, 0, 800, c.top, {c.pane, c.pane, c.pane});
  std::mt19937 rng(5);
  bench::intact_detail::text(pic, rng, 16, 8, 784, c.top - 8, c.text, ink);
  bench::intact_detail::text(pic, rng, 40, c.top + 8, 760, 920, c.text, ink);
  Image img = pic.take();
  if (c.turn != 0) img = tilted(img, c.turn, {c.paper, c.paper, c.paper});
  if (c.crop > 0) img = bench::intact_detail::cropped(img, c.crop, c.crop, c.crop + 5, c.crop + 3);
  if (c.scale != 1) img = bench::intact_detail::rescaled(img, c.scale);
  const bench::PhotoSpec spec{"panes", img.width, img.height, c.quality, c.progressive,
                              0,       false,     false,      c.sampling};
  return bench::damage_detail::compress(img, spec);
}
std::string pane_name(const PaneCase& c) {
  return "kind " + std::to_string(static_cast<int>(c.kind)) + ", paper " + std::to_string(c.paper) +
         ", pane " + std::to_string(c.pane) + " to row " + std::to_string(c.top) + ", turned " +
         std::to_string(c.turn) + ", scaled " + std::to_string(c.scale) + ", cropped " +
         std::to_string(c.crop) + ", sampling " + std::to_string(static_cast<int>(c.sampling)) +
         ", q" + std::to_string(c.quality) + (c.progressive ? ", progressive" : "") + ", text " +
         std::to_string(c.text);
}

TEST(IntactCorpus, PanesUnderTheSameInkAreNoSlip) {
  using bench::Sampling;
  constexpr PaneKind pale = PaneKind::PaleOverWhite, dark = PaneKind::DarkMode,
                     white = PaneKind::WhiteInGrey;
  for (const PaneCase& c : {
           PaneCase{pale, 255, 200, 236, 1.2, 0.7, 0, Sampling::S420, 40, false, 3},
           PaneCase{pale, 255, 222, 236, 0, 1, 29, Sampling::S440, 40, false, 2},
           PaneCase{pale, 255, 222, 460, 1.2, 1, 29, Sampling::S420, 92, true, 2},
           PaneCase{pale, 255, 240, 236, 1.2, 1, 0, Sampling::S440, 92, false, 3},
           PaneCase{dark, 24, 33, 236, 1.2, 1, 29, Sampling::S444, 75, false, 3},
           PaneCase{dark, 24, 33, 460, -1.8, 1, 0, Sampling::S420, 40, false, 3},
           PaneCase{white, 200, 255, 300, -2.2, 1, 0, Sampling::S422, 30, true},
       })
    expect_judged(pane_page(c), false, pane_name(c));
}

// A grey page of dense text with a white pane in its lower half, cropped so
// that a line of text is cut at the top. The first row of MCUs holds too
// little paper to tell the page's levels by, and the line's lower edge steps
// far along it; but the white pane below sits within a few levels of the
// most an encoder codes, so no slip of that sign along the first rows can
// have moved it by more than a few levels, and none that costs the picture
// anything.
TEST(IntactCorpus, SeamsNoSlipCouldHaveMadeAreNoSlip) {
  using bench::Sampling;
  struct Case {
    int grey;
    Sampling sampling;
    int quality;
  };
  for (const Case& c : {Case{236, Sampling::S440, 60}, Case{204, Sampling::S440, 40},
                        Case{216, Sampling::S420, 90}, Case{242, Sampling::S420, 75}}) {
    bench::intact_detail::Canvas pic(800, 600, {c.grey, c.grey, c.grey});
    pic.rect(11, 356, 789, 589, {255, 255, 255});
    std::mt19937 rng(163);
    rng.discard(8);
    bench::intact_detail::text(pic, rng, 16, 8, 784, 592, 2, {31, 7, 2});
    const Image img = bench::intact_detail::cropped(pic.take(), 36, 13, 49, 7);
    const bench::PhotoSpec spec{"pane", img.width, img.height, c.quality, false,
                                0,      false,     false,      c.sampling};
    expect_judged(bench::damage_detail::compress(img, spec), false,
                  "grey " + std::to_string(c.grey) + ", sampling " +
                      std::to_string(static_cast<int>(c.sampling)) + ", q" +
                      std::to_string(c.quality));
  }
}

// Pages of blue or red text on cool or warm paper whose seam along a line
// is the ink's colour, which nothing above matches, with one colour channel
// slipped from MCU 3 of the middle row of MCUs on, brighter or darker, or
// from MCU 2 of a row inside a last line that fills the rows below a seam
// near the page's end. The channel that slipped need not step along the
// line's seam; the paper below (the margin under the last line) moves with
// it all the same, and each is damage.
TEST(IntactCorpus, ColourSlipsBelowTextLinesAreStillSeen) {
  using bench::Sampling;
  const bench::intact_detail::Rgb blue{12, 18, 97}, cool{238, 242, 244}, red{115, 15, 15},
      warm{245, 241, 233};
  struct Case {
    TextPage page;
    long long row = -1, mcu = 3;  // the middle row where negative
  };
  const TextPage last_blue{10, 22, 240, 2000, Sampling::S420, 92, blue, cool};
  const TextPage last_red{2903, 23, 176, 1400, Sampling::S440, 92, red, {241, 245, 247},
                          106,  2,  15,  17};
  for (const Case& c : {Case{{4, 18, 176, 1400, Sampling::S420, 92, blue, cool}},
                        Case{{9, 22, 176, 1400, Sampling::S420, 92, blue, cool}},
                        Case{{5, 18, 176, 1400, Sampling::S440, 92, red, warm}},
                        Case{{1, 20, 176, 1400, Sampling::S420, 92, red, warm}},
                        Case{last_blue, 119, 2}, Case{last_red, 80, 2}}) {
    const Bytes intact = text_page(c.page);
    const auto dc = read_dc_levels(intact);
    ASSERT_TRUE(dc);
    const DcPlane& luma = dc->components[0];
    const long long row = c.row >= 0 ? c.row : luma.blocks_high / luma.v_samp / 2;
    for (const int component : {1, 2})
      for (const int level : {-24, 24, 40})
        expect_judged(
            component_slipped(intact, *dc, component, row * dc->mcus_wide + c.mcu, level), true,
            "seed " + std::to_string(c.page.seed) + ", row " + std::to_string(row) +
                ", component " + std::to_string(component) + " slipped " + std::to_string(level));
  }
}

// Pictures whose edges all lie on block edges over flat or smooth fields: a
// facade's windows on a grid of MCUs below a smooth sky, ruled paper, and a
// page's light bar over white whose lower edge lies one row of MCUs lower on
// its left (as a row of tabs does). The quarter decode makes the first two a
// mosaic of flat blocks and the bar a seam where a channel reaches white, yet
// each is what was coded: the scan is as an encoder writes it, and a slip of
// the bar's few levels could not cost the picture 30 dB.
TEST(IntactCorpus, BlockAlignedEdgesOverFlatFieldsAreRepaired) {
  using bench::Sampling;
  constexpr int W = 640, H = 480;
  std::mt19937 rng(2);
  struct Coding {
    const char* name;
    Sampling sampling;
    bool progressive;
    bool arithmetic;
  };
  const std::vector<std::pair<const char*, Image>> pictures{
      {"facade", bench::intact_detail::facade(W, H, rng)},
      {"ruled", bench::intact_detail::ruled(W, H, 32)},
      {"tabs", bench::intact_detail::tab_bar(W, H, 144, 248)}};
  for (const auto& [what, pic] : pictures)
    for (const Coding& cd : {Coding{"4:2:0", Sampling::S420, false, false},
                             Coding{"4:4:4 progressive", Sampling::S444, true, false},
                             Coding{"grey", Sampling::Grey, false, false},
                             Coding{"4:2:2 arithmetic", Sampling::S422, false, true}}) {
      bench::PhotoSpec spec{"flat", W, H, 90, cd.progressive, 0, false, false, cd.sampling};
      spec.arithmetic = cd.arithmetic;
      testing::Harness h;
      auto r = h.make(bench::damage_detail::compress(pic, spec));
      EXPECT_EQ(r->repair(h.collector()).final_status, FileStatus::Repaired)
          << what << ", " << cd.name << ": " << h.lines.back().second;
    }
}

// Boards, shelves and flat fields at odd sizes and codings whose straight
// edges or thin lines run across the picture a few rows inside a block row,
// the first blocks' edge one block row lower or higher than the rest's: the
// reduced decode shows a seam a slip would make, but at full size the level
// changes inside the blocks, not on their edges, which no slip leaves so;
// where a field's edge lies right on the next row of blocks all across, as a
// slip from that row's first MCU would step, it is that row's seam, not this.
TEST(IntactCorpus, EdgesInsideBlockRowsAreNoSlip) {
  using bench::Sampling;
  for (const WiderPicture& c :
       {WiderPicture{3057, "shelf", 864, 806, Sampling::S420, 88, false},
        WiderPicture{9659, "shelf", 714, 634, Sampling::S422, 85, false},
        WiderPicture{3378, "board", 373, 444, Sampling::S444, 65, false},
        WiderPicture{5672, "board", 584, 361, Sampling::S422, 65, false},
        WiderPicture{5070, "board", 1082, 389, Sampling::S420, 94, false},
        WiderPicture{3230, "flat fields", 581, 660, Sampling::S444, 72, true},
        WiderPicture{9902, "flat fields", 514, 344, Sampling::S420, 74, false},
        WiderPicture{3057, "shelf", 864, 806, Sampling::S444, 88, false},
        WiderPicture{3378, "board", 373, 444, Sampling::S420, 65, false},
        WiderPicture{5070, "board", 1082, 389, Sampling::S444, 94, false},
        WiderPicture{3230, "flat fields", 581, 660, Sampling::S420, 72, true},
        WiderPicture{9902, "flat fields", 514, 344, Sampling::S444, 74, false}}) {
    const Bytes jpeg = wider_draw(c);
    ASSERT_FALSE(jpeg.empty()) << c.content;
    const DecodeResult d = decode_jpeg(jpeg, DecodeMode::Strict, 4);
    ASSERT_TRUE(d) << c.content << " " << c.seed;
    EXPECT_FALSE(_has_level_seam(*d.image, 2, scan_layout(jpeg), jpeg))
        << c.content << " " << c.seed;
    testing::Harness h;
    auto r = h.make(jpeg);
    EXPECT_EQ(r->repair().final_status, FileStatus::Repaired) << c.content << " " << c.seed;
  }
}

// An undamaged window is intact; where `slips_seen`, its luma slipped lower
// down is seen.
void expect_window_judged(const bench::window_detail::Made& shot, bool slips_seen) {
  if (slips_seen)
    expect_intact_and_slips_seen(shot.jpeg, shot.name, {-40, 24});
  else
    expect_judged(shot.jpeg, false, shot.name);
}

// Windows and a screenshot of the seam benchmark, shrunk as a screenshot
// tool does, where a bar's or a pane's edge runs across the row and something
// in the next row's first MCUs steps the same way: a slip from the row's
// first MCUs to the reduced decode and to the DC levels, at 4:4:4, 4:2:2 and
// (grey steps) 4:2:0, baseline and progressive. At full size the block edges
// carry a part of the step only, the rest lying in the rows beside them,
// where no slip puts any. Where luma slipped lower down is seen in the same
// window, it still is.
TEST(IntactCorpus, SpreadEdgesOfShrunkWindowsAreNoSlip) {
  struct Case {
    unsigned screen;
    bool slips_seen;
  };
  for (const Case& c : {Case{241, true}, Case{494, false}, Case{720, false}, Case{1232, true},
                        Case{1714, true}, Case{2183, false}}) {
    expect_window_judged(bench::window_detail::screen(c.screen), c.slips_seen);
  }
}

// Shrunk windows whose blue title or status bar meets the rows above it
// along a block row, red gone below it, as a slip driving red out of its
// range would leave it: at full size red fades over the rows above the
// block edge and has mostly (or, where the bar's blocks are coded at red's
// end of the range and not beyond it, largely) left the picture before it,
// where a slip leaves those rows as they were. Screens of the seam
// benchmark and windows of its slip probes.
TEST(IntactCorpus, BarsFadingAboveBlockEdgesAreNoSlip) {
  using bench::Sampling;
  struct Case {
    unsigned screen;  // of the seam benchmark's screens, or 0
    unsigned seed;    // else a window of this seed shrunk to w x h
    int w, h;
    Sampling sampling;
    int quality;
    bool progressive, slips_seen;
  };
  const Sampling s422 = Sampling::S422;
  for (const Case& c :
       {Case{668, 0, 0, 0, s422, 0, false, false}, Case{3791, 0, 0, 0, s422, 0, false, true},
        Case{2494, 0, 0, 0, s422, 0, false, false}, Case{3033, 0, 0, 0, s422, 0, false, false},
        Case{0, 8867988, 589, 591, s422, 91, false, false},
        Case{0, 7754910, 351, 455, s422, 79, false, false},
        Case{0, 7871111, 551, 248, s422, 88, true, false},
        Case{0, 14852168, 435, 616, s422, 90, false, false},
        Case{0, 5649373, 937, 293, s422, 96, false, false}}) {
    bench::window_detail::Made shot;
    if (c.screen) {
      shot = bench::window_detail::screen(c.screen);
    } else {
      std::mt19937 rng(c.seed);
      rng.discard(2);  // the draws of the size
      const Image pic = bench::window_detail::shrunk_window(c.w, c.h, rng);
      const bench::PhotoSpec spec{"window", c.w,   c.h,   c.quality, c.progressive,
                                  0,        false, false, c.sampling};
      shot.jpeg = bench::damage_detail::compress(pic, spec);
      shot.name = "window seed " + std::to_string(c.seed);
    }
    expect_window_judged(shot, c.slips_seen);
  }
}

// Slips that drove a channel out of its range, seen only by a picture's
// edge below them whose channel fades above its block edge: line art's
// white paper lifted past the top by luma. The blocks below the edge are
// coded beyond the range, which no encoder writes: the slip is still seen.
// Pictures of the seam benchmark's slip probes.
TEST(IntactCorpus, SlipsPastTheRangeBelowFadingEdgesAreStillSeen) {
  using bench::Sampling;
  struct Case {
    unsigned seed;
    int kind, w, h;
    Sampling sampling;
    int quality, component, level, row, col;
  };
  const auto contents = bench::intact_contents();
  for (const Case& c : {Case{23807807, 4, 554, 294, Sampling::Grey, 70, 0, 24, 25, 2}}) {
    std::mt19937 rng(c.seed);
    rng.discard(2);  // the draws of the size
    const Image pic = contents[static_cast<std::size_t>(c.kind)].draw(c.w, c.h, rng);
    const bench::PhotoSpec spec{"slip", c.w, c.h, c.quality, false, 0, false, false, c.sampling};
    const Bytes intact = bench::damage_detail::compress(pic, spec);
    const auto dc = read_dc_levels(intact);
    ASSERT_TRUE(dc);
    const std::string name = std::string(contents[static_cast<std::size_t>(c.kind)].name) +
                             " seed " + std::to_string(c.seed);
    expect_judged(
        component_slipped(intact, *dc, c.component, c.row * dc->mcus_wide + c.col, c.level), true,
        name);
  }
}

// Damage to pictures whose straight edges lie inside block rows, where the
// full-size block edges clear the picture's own seams: a bit flipped that the
// scan decodes past without an error, out of step and back, leaving data no
// encoder writes (a screenshot, rescaled grey fields); and slips that drive
// blocks past the levels a JPEG can code (a shelf's luma or red from a row's
// first MCU). None of it is a picture's edge.
TEST(IntactCorpus, DamageAlongEdgesInsideBlockRowsIsStillSeen) {
  using bench::Sampling;
  const auto contents = bench::intact_contents();
  auto draw = [&](const char* what, unsigned seed, int width, int height) {
    // The pictures of a draw whose generator picked the size from the stream first.
    std::mt19937 rng(seed);
    rng.discard(2);
    return std::ranges::find(contents, std::string(what), &bench::IntactContent::name)
        ->draw(width, height, rng);
  };
  struct Flip {
    const char* content;
    unsigned seed;
    int width, height;
    bool rescaled;
    Sampling sampling;
    int quality;
    std::size_t at;
    std::uint8_t bit;
  };
  for (const Flip& c : {Flip{"screenshot", 116, 613, 567, false, Sampling::S420, 89, 87627, 0x08},
                        Flip{"flat fields", 123, 582, 569, true, Sampling::Grey, 97, 6023, 0x80},
                        Flip{"flat fields", 123, 582, 569, true, Sampling::Grey, 97, 6161, 0x20}}) {
    Image pic = draw(c.content, c.seed, c.width, c.height);
    if (c.rescaled) pic = bench::intact_detail::rescaled(pic, 0.8);
    bench::PhotoSpec spec{"flip", pic.width, pic.height, c.quality, false,
                          0,      false,     false,      c.sampling};
    Bytes damaged = bench::damage_detail::compress(pic, spec);
    ASSERT_GT(damaged.size(), c.at) << c.content;
    damaged[c.at] ^= c.bit;
    expect_judged(damaged, true, std::string(c.content) + " flipped at " + std::to_string(c.at));
  }
  // The shelf of seed 9659 above.
  const Image shelf = draw("shelf", 9 * 1000003u + 659 * 7919u, 714, 634);
  const bench::PhotoSpec spec{"shelf", 714, 634, 85, false, 0, false, false, Sampling::S422};
  const Bytes intact = bench::damage_detail::compress(shelf, spec);
  const auto dc = read_dc_levels(intact);
  ASSERT_TRUE(dc);
  for (const auto& [component, row] : {std::pair{0, 26}, std::pair{2, 26}, std::pair{2, 40}})
    expect_judged(component_slipped(intact, *dc, component, row * dc->mcus_wide, 40), true,
                  "shelf, component " + std::to_string(component) + " slipped from row " +
                      std::to_string(row));
}

// Boards, shelves, flat fields and screenshots of that wider draw with a
// slip of one component's DC along a row of MCUs where the picture's own edge
// lies on the same block edge: a trace or a shelf's edge across the row, a
// field's edge that ends where the slip began, a window's text on the row.
// The decode's seams there are the picture's edges inside the blocks, but
// the block edges of the slipped component still step by the slip's level
// between the picture's own steps, and each is damage.
TEST(IntactCorpus, SlipsOnTheBlockEdgesOfPictureEdgesAreSeen) {
  using bench::Sampling;
  struct Case {
    WiderPicture picture;
    long long row, mcu;
    int level;
  };
  for (const Case& c :
       {Case{{1168, "board", 889, 688, Sampling::Grey, 84, false}, 71, 55, -40},
        Case{{3603, "shelf", 430, 336, Sampling::S420, 60, false}, 10, 8, -16},
        Case{{3706, "flat fields", 800, 430, Sampling::S420, 81, false}, 16, 47, -16},
        Case{{9439, "screenshot", 377, 280, Sampling::Grey, 85, true}, 17, 11, 16},
        Case{{9467, "screenshot", 573, 520, Sampling::S422, 83, true}, 51, 29, 24}}) {
    const Bytes intact = wider_draw(c.picture);
    ASSERT_FALSE(intact.empty()) << c.picture.content;
    const auto dc = read_dc_levels(intact);
    ASSERT_TRUE(dc);
    const std::string name = std::string(c.picture.content) + " " + std::to_string(c.picture.seed);
    expect_judged(intact, false, name + ", intact");
    expect_judged(luma_slipped(intact, *dc, c.row * dc->mcus_wide + c.mcu, c.level), true,
                  name + ", slipped");
  }
}

// Line art written as Adobe CMYK: a seam of a few levels of ink, which
// no slip of them could make cost the picture 30 dB.
TEST(IntactCorpus, InkSeamsOfFewLevelsAreRepaired) {
  struct Case {
    unsigned seed;
    int width, height;
  };
  for (const Case& c : {Case{13, 1024, 768}}) {
    std::mt19937 rng(c.seed);
    const Image pic = bench::intact_detail::line_art(c.width, c.height, rng);
    const bench::PhotoSpec spec{
        "cmyk", c.width, c.height, 90, false, 0, false, false, bench::Sampling::AdobeCmyk};
    testing::Harness h;
    auto r = h.make(bench::damage_detail::compress(pic, spec));
    EXPECT_EQ(r->repair().final_status, FileStatus::Repaired) << "seed " << c.seed;
  }
}

// Small pictures of flat fields and sky with restart intervals: in a quarter
// decode every edge lies on a block's, like a mosaic of blocks, but the scan
// walks cleanly interval by interval, so the picture is what was coded. The
// seeds draw such pictures (and a few that are not).
TEST(IntactCorpus, SmallFlatPicturesWithRestartsAreRepaired) {
  using bench::Sampling;
  for (unsigned seed : {1u, 14u, 23u, 27u, 34u, 40u, 46u})
    for (const auto& [name, draw] : {std::pair{"flat fields", &bench::intact_detail::flat_fields},
                                     std::pair{"sky", &bench::intact_detail::sky}})
      for (const auto& [w, h] : {std::pair{200, 150}, std::pair{256, 192}})
        for (Sampling smp : {Sampling::S420, Sampling::S444, Sampling::Grey}) {
          std::mt19937 rng(seed);
          const Image pic = draw(w, h, rng);
          const bench::PhotoSpec spec{"small", w,     h,  90, false, 1 + static_cast<int>(seed % 3),
                                      false,   false, smp};
          testing::Harness hs;
          auto r = hs.make(bench::damage_detail::compress(pic, spec));
          EXPECT_EQ(r->repair().final_status, FileStatus::Repaired)
              << name << " " << w << " seed " << seed << " sampling " << static_cast<int>(smp);
        }
}

}  // namespace
}  // namespace tess::repair
