/*
 * Runs the first repair stage on hand-built segment lists and checks the actions it reports and
 * the marker order it leaves. The run helper loads a list into a repairer made by Harness, calls
 * the stage and returns the outcome by value, so it can be compared after the harness is gone.
 * Table cases mostly depart from a plain list in one respect, which ties a reported action to its
 * cause. The last test uses a real progressive JPEG and decodes the reassembled file, because a
 * correct marker order alone does not prove the picture intact.
 */
#include <gtest/gtest.h>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;
using M = std::vector<std::uint16_t>;

// The data is the payload only, without the marker and length bytes. The offset matters just where
// an action text quotes it.
SegmentPtr seg(std::uint16_t m, Bytes d = {}, std::size_t off = 0) {
  return make_segment(m, std::move(d), off);
}

// Builds a frame header payload: precision, height and width as big-endian 16-bit values,
// component count, then three bytes per component. Height comes before width, so sof(8, 10, 65500,
// 3) is 65500 wide. A nonzero len cuts or zero-pads the result.
Bytes sof(int prec, int h, int w, int comps, std::size_t len = 0) {
  Bytes d{static_cast<std::uint8_t>(prec), static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h),    static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w),    static_cast<std::uint8_t>(comps)};
  for (int i = 0; i < comps; ++i) d.insert(d.end(), {static_cast<std::uint8_t>(i + 1), 0x11, 0});
  if (len) d.resize(len);
  return d;
}

struct Stage1Run {
  std::vector<std::string> actions;
  M markers;
  StageStatus status = StageStatus::Skipped;
  SegmentList segs;
};

// raw_size is the length of the file the repairer believes it has. It shows up again as the offset
// of an inserted EOI.
Stage1Run run(SegmentList in, std::size_t raw_size = 1000) {
  Harness h;
  auto r = h.make(Bytes(raw_size, 0));
  r->working_segments = std::move(in);
  r->_stage1_structural();
  const StageResult* sr = r->result.stage("structural");
  EXPECT_TRUE(sr);
  EXPECT_EQ(h.lines.front(), testing::Line("structural", "Stage 1: Structural repair"));
  // The log has the stage title and then one line per action, so nothing may be logged without
  // being recorded, or the reverse.
  EXPECT_EQ(h.lines.size(), sr->actions.size() + 1);
  return {sr->actions, testing::markers(r->working_segments), sr->status, r->working_segments};
}

// The leading 1 means table id 1 with 8-bit entries, and 64 entries follow, which makes 65 bytes
// the size of one full table.
const Bytes dqt65(65, 1);

TEST(Stage1, EmptyListGetsSoiJfifEoi) {
  Stage1Run out = run({});
  // This is the order of the work, not of the list: the JFIF header is added last but ends up
  // between SOI and EOI.
  EXPECT_EQ(out.actions,
            (std::vector<std::string>{"Inserted missing SOI marker", "Inserted missing EOI marker",
                                      "Inserted minimal JFIF APP0 header"}));
  EXPECT_EQ(out.markers, (M{MARKER_SOI, MARKER_APP0, MARKER_EOI}));
  // The text "JFIF" with its zero byte, version 1.1, a density of 1 by 1 without unit, and no
  // thumbnail.
  EXPECT_EQ(out.segs[1]->data, (Bytes{0x4A, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  // The inserted EOI is placed at the end of the raw data, which is 1000 bytes by default.
  EXPECT_EQ(out.segs[2]->offset, 1000u);
  EXPECT_EQ(out.status, StageStatus::Success);
}

TEST(Stage1, CanonicalListIsLeftAlone) {
  SegmentList in{seg(MARKER_SOI),
                 seg(MARKER_APP1, {1}),
                 seg(MARKER_DQT, dqt65),
                 seg(MARKER_DHT, {0}),
                 seg(MARKER_SOF0, sof(8, 10, 10, 3)),
                 seg(MARKER_SOS, {1}),
                 seg(MARKER_EOI)};
  Stage1Run out = run(in);
  EXPECT_TRUE(out.actions.empty());
  // Skipped means that the stage ran and found nothing to do. An APP1 in place of APP0 is fine, so
  // no JFIF header is added.
  EXPECT_EQ(out.status, StageStatus::Skipped);
  EXPECT_EQ(out.segs, in);
}

TEST(Stage1, CleaningAndRegroupCases) {
  struct Case {
    const char* name;
    SegmentList in;
    std::vector<std::string> actions;
    // Shows what was dropped as well as the order. The second frame header and the stray 0xFFD3
    // disappear under the plain reordering message, with no removal action of their own.
    M markers;
  };
  // The rows sit on both sides of the limits: width 65500 stays and 65501 goes, precision 12 stays
  // and 16 goes, 4 components stay and 2 go. Action texts give width before height, the reverse of
  // the payload. A 5-byte frame header ends before its component count at index 5, so it is kept
  // unjudged. Most rows carry an APP0 so that the JFIF insertion does not add a second action.
  const std::vector<Case> cases = {
      {"junk before SOI",
       {seg(MARKER_APP1, {1}, 0), seg(MARKER_SOI, {}, 7), seg(MARKER_EOI)},
       {"Inserted missing SOI marker", "Reordered markers to correct sequence"},
       {MARKER_SOI, MARKER_APP1, MARKER_EOI}},
      {"early EOI",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_EOI), seg(MARKER_COM, {1})},
       {"Inserted missing EOI marker", "Reordered markers to correct sequence"},
       {MARKER_SOI, MARKER_APP0, MARKER_COM, MARKER_EOI}},
      {"TEM",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(0xFF01, {}, 12), seg(MARKER_EOI)},
       {"Removed invalid marker 0xFF01 at offset 12"},
       {MARKER_SOI, MARKER_APP0, MARKER_EOI}},
      {"SOF width 65500 passes",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF0, sof(8, 10, 65500, 3)),
        seg(MARKER_EOI)},
       {},
       {MARKER_SOI, MARKER_APP0, MARKER_SOF0, MARKER_EOI}},
      {"SOF width 65501",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF0, sof(8, 10, 65501, 3), 30),
        seg(MARKER_EOI)},
       {"Removed corrupt SOF0 at offset 30 (65501×10, prec=8, comp=3)"},
       {MARKER_SOI, MARKER_APP0, MARKER_EOI}},
      {"SOF height 0",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF0, sof(8, 0, 5, 3), 30),
        seg(MARKER_EOI)},
       {"Removed corrupt SOF0 at offset 30 (5×0, prec=8, comp=3)"},
       {MARKER_SOI, MARKER_APP0, MARKER_EOI}},
      {"precision 12 and 4 components pass",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF2, sof(12, 5, 5, 4)),
        seg(MARKER_EOI)},
       {},
       {MARKER_SOI, MARKER_APP0, MARKER_SOF2, MARKER_EOI}},
      {"SOF1 precision 16",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF1, sof(16, 5, 5, 3), 9),
        seg(MARKER_EOI)},
       {"Removed corrupt 0xFFC1 at offset 9 (5×5, prec=16, comp=3)"},
       {MARKER_SOI, MARKER_APP0, MARKER_EOI}},
      {"two components",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF0, sof(8, 5, 5, 2), 9),
        seg(MARKER_EOI)},
       {"Removed corrupt SOF0 at offset 9 (5×5, prec=8, comp=2)"},
       {MARKER_SOI, MARKER_APP0, MARKER_EOI}},
      {"5-byte SOF passes untested",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF0, Bytes(5, 0)), seg(MARKER_EOI)},
       {},
       {MARKER_SOI, MARKER_APP0, MARKER_SOF0, MARKER_EOI}},
      {"two SOFs",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_SOF0, sof(8, 5, 5, 3)),
        seg(MARKER_SOF2, sof(8, 5, 5, 3)), seg(MARKER_EOI)},
       {"Reordered markers to correct sequence"},
       {MARKER_SOI, MARKER_APP0, MARKER_SOF0, MARKER_EOI}},
      {"restart marker in the list",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(0xFFD3), seg(MARKER_EOI)},
       {"Reordered markers to correct sequence"},
       {MARKER_SOI, MARKER_APP0, MARKER_EOI}},
      {"DQT id 4",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}),
        seg(
            MARKER_DQT,
            [] {
              Bytes d(65, 1);
              // The low four bits of the first byte are the table id and the high four the
              // precision. 4 therefore reads as id 4, precision 0, and valid ids end at 3.
              d[0] = 4;
              return d;
            }(),
            20),
        seg(MARKER_EOI)},
       {"Removed corrupt DQT at offset 20 (id=4, prec=0)"},
       {MARKER_SOI, MARKER_APP0, MARKER_EOI}},
      {"DQT id 4 in 64 bytes passes",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}),
        seg(MARKER_DQT,
            [] {
              // One byte short of an id byte plus 64 entries, so the same bad id is not examined
              // and the segment stays.
              Bytes d(64, 1);
              d[0] = 4;
              return d;
            }()),
        seg(MARKER_EOI)},
       {},
       {MARKER_SOI, MARKER_APP0, MARKER_DQT, MARKER_EOI}},
      {"COM of 70000 bytes",
       {seg(MARKER_SOI), seg(MARKER_APP0, {1}), seg(MARKER_COM, Bytes(70000, 1)), seg(MARKER_EOI)},
       {"Truncated oversized COM segment"},
       {MARKER_SOI, MARKER_APP0, MARKER_COM, MARKER_EOI}},
      {"header order",
       {seg(MARKER_SOI), seg(MARKER_SOF0, sof(8, 5, 5, 3)), seg(MARKER_DHT, {0}), seg(0xFFCC, {1}),
        seg(MARKER_COM, {1}), seg(MARKER_DRI, {0, 4}), seg(MARKER_DQT, dqt65),
        seg(MARKER_APP1, {1}), seg(MARKER_SOS, {1}), seg(MARKER_EOI)},
       {"Reordered markers to correct sequence"},
       {MARKER_SOI, MARKER_APP1, MARKER_DQT, MARKER_DHT, MARKER_SOF0, MARKER_DRI, MARKER_COM,
        0xFFCC, MARKER_SOS, MARKER_EOI}},
      {"EXIF APP1 and no APP0 gets no JFIF",
       {seg(MARKER_SOI), seg(MARKER_APP1, {1}), seg(MARKER_EOI)},
       {},
       {MARKER_SOI, MARKER_APP1, MARKER_EOI}},
  };
  for (const auto& c : cases) {
    Stage1Run out = run(c.in);
    EXPECT_EQ(out.actions, c.actions) << c.name;
    EXPECT_EQ(out.markers, c.markers) << c.name;
    if (std::string(c.name) == "COM of 70000 bytes") {
      // The 16-bit length field counts its own two bytes, which leaves 65535 - 2 = 65533 for the
      // payload.
      EXPECT_EQ(out.segs[2]->data.size(), 65533u);
    }
  }
}

// The tables between the scans of a progressive file belong to the scans that
// follow them: they stay in place, and the file still decodes.
TEST(Stage1, ProgressiveTablesBetweenScansStay) {
  const Bytes jpeg = testing::make_jpeg({.width = 64, .height = 64, .progressive = true});
  JpegParser p(jpeg);
  p.parse();
  const M before = testing::markers(p.segments);
  // At least three scans are required, so that there is a stretch between scans in which tables
  // could be moved.
  ASSERT_GT(std::count(before.begin(), before.end(), MARKER_SOS), 2);
  Harness h;
  auto r = h.make(jpeg);
  r->working_segments = p.segments;
  // Scan bytes are held apart from the segments, so both lists must come from the same parse for
  // _reassemble to join them correctly.
  r->working_scan_data_list = p.scan_data_list;
  r->_stage1_structural();
  const M after = testing::markers(r->working_segments);
  // The header takes the fixed order (tables ahead of the frame); from the
  // first scan on nothing moves.
  const auto first_sos = [](const M& m) {
    // Gives the index of the first scan header, or the list's size if there is none, which the
    // count above rules out for the input.
    return std::find(m.begin(), m.end(), MARKER_SOS) - m.begin();
  };
  // Equal positions mean that the header part neither gained nor lost a segment, and they line up
  // the two tails compared next.
  ASSERT_EQ(first_sos(after), first_sos(before));
  EXPECT_TRUE(std::equal(after.begin() + first_sos(after), after.end(),
                         before.begin() + first_sos(before)));
  // The frame header must come directly before the first scan, with the tables moved ahead of it.
  EXPECT_TRUE(SOF_MARKERS.contains(after[first_sos(after) - 1]));
  auto out = r->_reassemble();
  ASSERT_TRUE(out);
  const auto a = decode_jpeg(*out, DecodeMode::Strict);
  const auto b = decode_jpeg(jpeg, DecodeMode::Strict);
  ASSERT_TRUE(a) << a.error;
  // Identical pixels show that each scan still meets the tables it was coded with. A table moved
  // across a scan could leave a file that decodes but looks different.
  EXPECT_EQ(a.image->pixels, b.image->pixels);
}

}  // namespace
}  // namespace tess::repair
