/*
 * Checks table repair on hand-built segment lists: which quantisation and Huffman tables are
 * dropped, which standard ones are inserted, where they land and what is reported. The small
 * builders make payloads without marker or length bytes; run() loads them into a repairer, calls
 * _stage2_tables alone and copies out actions, segments, quality and status. The last test goes
 * the whole way instead, from a real file through parsing, stages 1 and 2 and reassembly to a
 * decode.
 */
#include <gtest/gtest.h>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;
using M = std::vector<std::uint16_t>;

// The offset does not decide the segment's place in the list; the tests read it back in messages
// such as "Removed corrupt DQT at offset 20".
SegmentPtr seg(std::uint16_t m, Bytes d = {}, std::size_t off = 0) {
  return make_segment(m, std::move(d), off);
}

// Each table takes 65 bytes: the id byte, whose zero high nibble means 8-bit values, then 64
// values of 3. So dqt({0, 1}) is 130 bytes long, with the second id at index 65.
Bytes dqt(std::vector<int> ids) {
  Bytes d;
  for (int id : ids) {
    d.push_back(static_cast<std::uint8_t>(id));
    d.insert(d.end(), 64, 3);
  }
  return d;
}

// A 16×16 frame with three bytes per component: id counted from 1, sampling 0x11, quantisation
// table. `declared` overrides the component count, so the header can promise more components than
// the payload holds; -1 writes the true count.
Bytes sof(std::vector<int> tables, int declared = -1) {
  Bytes d{8, 0, 16, 0, 16, static_cast<std::uint8_t>(declared < 0 ? tables.size() : declared)};
  for (std::size_t i = 0; i < tables.size(); ++i)
    d.insert(d.end(),
             {static_cast<std::uint8_t>(i + 1), 0x11, static_cast<std::uint8_t>(tables[i])});
  return d;
}

// One payload may define several Huffman tables back to back, so a single DHT segment made from
// this covers DC and AC for ids 0 and 1.
Bytes all_dht() {
  Bytes d;
  for (ByteView t : {ByteView(STANDARD_DHT_DC_LUMINANCE), ByteView(STANDARD_DHT_AC_LUMINANCE),
                     ByteView(STANDARD_DHT_DC_CHROMINANCE), ByteView(STANDARD_DHT_AC_CHROMINANCE)})
    d.insert(d.end(), t.begin(), t.end());
  return d;
}

struct Out {
  std::vector<std::string> actions;
  SegmentList segs;
  int quality;
  StageStatus status = StageStatus::Skipped;
};

// Raw bytes without a DQT estimate to 85; `raw` may carry a real file instead.
Out run(SegmentList in, Bytes raw = Bytes(200, 0), int quality = 85) {
  Harness h;
  auto r = h.make(raw, "photo.jpg", {}, quality);
  r->working_segments = std::move(in);
  r->_stage2_tables();
  const StageResult* sr = r->result.stage("tables");
  // Checked here so that every test using run() also proves that the stage title is the first line
  // logged.
  EXPECT_EQ(h.lines.front(), testing::Line("tables", "Stage 2: Table repair (DQT/DHT)"));
  return {sr->actions, r->working_segments, r->quality, sr->status};
}

TEST(Stage2, SoundTablesGiveNoAction) {
  SegmentList in{seg(MARKER_SOI),
                 seg(MARKER_DQT, dqt({0, 1})),
                 seg(MARKER_DHT, all_dht()),
                 seg(MARKER_SOF0, sof({0, 1, 1})),
                 seg(MARKER_SOS, {1}),
                 seg(MARKER_EOI)};
  Out out = run(in);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_EQ(out.status, StageStatus::Skipped);
  EXPECT_EQ(out.segs, in);
  // The same with a file whose own tables say 92: only the estimate.
  Out q = run(in, testing::make_jpeg({.quality = 92}));
  EXPECT_EQ(q.actions, std::vector<std::string>{"Estimated original quality: ~92%"});
  EXPECT_EQ(q.quality, 92);
  EXPECT_EQ(q.status, StageStatus::Success);
}

TEST(Stage2, MissingTablesAreInserted) {
  Out out = run(
      {seg(MARKER_SOI), seg(MARKER_SOF0, sof({0, 1, 1})), seg(MARKER_SOS, {1}), seg(MARKER_EOI)},
      Bytes(200, 0), 50);
  EXPECT_EQ(out.actions,
            (std::vector<std::string>{
                "Inserted standard DQT table 0 (quality 50)",
                "Inserted standard DQT table 1 (quality 50)", "Inserted standard DHT DC table 0",
                "Inserted standard DHT DC table 1", "Inserted standard DHT AC table 0",
                "Inserted standard DHT AC table 1"}));
  // Each insertion goes in front of the first of its kind present at that moment.
  ASSERT_EQ(testing::markers(out.segs),
            (M{MARKER_SOI, MARKER_SOF0, MARKER_DQT, MARKER_DQT, MARKER_DHT, MARKER_DHT, MARKER_DHT,
               MARKER_DHT, MARKER_SOS, MARKER_EOI}));
  // Table 0 goes in first, then table 1 in front of it, so the pair ends up in reverse order. The
  // same happens to the DHTs: AC 1 comes first at index 4 and DC 0 last at index 7.
  EXPECT_EQ(out.segs[2]->data[0], 1);
  const Bytes& lum = out.segs[3]->data;
  ASSERT_EQ(lum.size(), 65u);
  // Quality 50 leaves the standard luminance table unscaled, and the values are stored in zigzag
  // order: 16, 11, 12, 14 and not the row order 16, 11, 10, 16.
  EXPECT_EQ(Bytes(lum.begin(), lum.begin() + 9), (Bytes{0, 16, 11, 12, 14, 12, 10, 16, 14}));
  EXPECT_EQ(out.segs[4]->data[0], 0x11);
  EXPECT_EQ(out.segs[7]->data,
            Bytes(STANDARD_DHT_DC_LUMINANCE.begin(), STANDARD_DHT_DC_LUMINANCE.end()));
}

TEST(Stage2, WhichQuantisationTablesAreNeeded) {
  struct Case {
    const char* name;
    Bytes sof_payload;
    std::vector<std::string> dqt_actions;
  };
  // A frame that yields no usable table id falls back to tables 0 and 1: five bytes end before the
  // component count, and ids 7 and 9 are outside 0 to 3. With a count of 3 but one component
  // present, just that component is read.
  const std::vector<Case> cases = {
      {"grey frame", sof({0}), {"Inserted standard DQT table 0 (quality 85)"}},
      {"short frame",
       Bytes(5, 1),
       {"Inserted standard DQT table 0 (quality 85)",
        "Inserted standard DQT table 1 (quality 85)"}},
      {"ids above 3",
       sof({7, 9}),
       {"Inserted standard DQT table 0 (quality 85)",
        "Inserted standard DQT table 1 (quality 85)"}},
      {"table 2",
       sof({0, 2}),
       {"Inserted standard DQT table 0 (quality 85)",
        "Inserted standard DQT table 2 (quality 85)"}},
      {"count beyond the payload", sof({0}, 3), {"Inserted standard DQT table 0 (quality 85)"}},
  };
  for (const auto& c : cases) {
    // The full DHT keeps Huffman insertions out of the actions, so each list holds DQT entries
    // alone.
    Out out = run({seg(MARKER_SOI), seg(MARKER_DHT, all_dht()), seg(MARKER_SOF0, c.sof_payload),
                   seg(MARKER_SOS, {1}), seg(MARKER_EOI)});
    EXPECT_EQ(out.actions, c.dqt_actions) << c.name;
  }
  // Table 2 is built from the chrominance table.
  Out two = run({seg(MARKER_SOI), seg(MARKER_DHT, all_dht()), seg(MARKER_DQT, dqt({0})),
                 seg(MARKER_SOF0, sof({0, 2})), seg(MARKER_SOS, {1}), seg(MARKER_EOI)},
                Bytes(200, 0), 50);
  EXPECT_EQ(two.segs[2]->data[0], 2);
  // 17 is the first chrominance value at quality 50; the luminance table would give 16.
  EXPECT_EQ(two.segs[2]->data[1], 17);
}

TEST(Stage2, BadTableSegmentsAreRemoved) {
  Bytes zero_table = dqt({0, 1});
  // Index 66 is just past the second table's id byte (65 bytes of table 0, then the id), so table
  // 1 is still named but all its values are zero. The sound table 0 in the same segment goes with
  // it.
  std::fill(zero_table.begin() + 66, zero_table.end(), 0);
  Bytes truncated = dqt({0});
  truncated.resize(40);
  Bytes sixteen(129, 1);
  // High nibble 1 means 16-bit values, so table 0 takes 1 + 128 = 129 bytes. It is valid, must
  // stay, and is why just table 1 is inserted below.
  sixteen[0] = 0x10;
  const Bytes lum_only = [] {
    Bytes d(STANDARD_DHT_DC_LUMINANCE.begin(), STANDARD_DHT_DC_LUMINANCE.end());
    d.insert(d.end(), STANDARD_DHT_AC_LUMINANCE.begin(), STANDARD_DHT_AC_LUMINANCE.end());
    return d;
  }();
  Bytes bad_dht = all_dht();
  // Class 2 and id 5 do not exist in a Huffman table header; one bad byte condemns the whole
  // segment. The luminance-only DHT after it still supplies DC 0 and AC 0.
  bad_dht[0] = 0x25;
  Out out = run({seg(MARKER_SOI), seg(MARKER_DQT, zero_table, 20), seg(MARKER_DQT, truncated, 90),
                 seg(MARKER_DQT, sixteen, 140), seg(MARKER_DHT, bad_dht, 300),
                 seg(MARKER_DHT, lum_only, 700), seg(MARKER_SOF0, sof({0, 1, 1})),
                 seg(MARKER_SOS, {1}), seg(MARKER_EOI)});
  // The order shows that DQT removal and insertion are both finished before any DHT is looked at.
  EXPECT_EQ(out.actions,
            (std::vector<std::string>{
                "Removed corrupt DQT at offset 20", "Removed corrupt DQT at offset 90",
                "Inserted standard DQT table 1 (quality 85)", "Removed corrupt DHT at offset 300",
                "Inserted standard DHT DC table 1", "Inserted standard DHT AC table 1"}));
  EXPECT_EQ(testing::markers(out.segs),
            (M{MARKER_SOI, MARKER_DQT, MARKER_DQT, MARKER_DHT, MARKER_DHT, MARKER_DHT, MARKER_SOF0,
               MARKER_SOS, MARKER_EOI}));
  EXPECT_EQ(out.segs[2]->data, sixteen);
}

// Tables lost from a real file: after stage 2 it decodes again.
TEST(Stage2, RealFileWithoutTablesDecodesAgain) {
  const Bytes good = testing::make_jpeg({.width = 96, .height = 64, .quality = 75});
  Bytes damaged = good;
  // One entry removes one segment, so the repeats cover files that spread their tables over
  // several segments; an entry that finds nothing is passed over.
  for (std::uint8_t m : {0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4}) {
    const std::size_t at = testing::find_marker(damaged, m, 2);
    if (at != std::string::npos) damaged = testing::remove_segment(damaged, at);
  }
  ASSERT_EQ(testing::find_marker(damaged, 0xDB, 2), std::string::npos);
  Harness h;
  auto r = h.make(damaged, "photo.jpg", {}, 75);
  JpegParser p(damaged);
  p.parse();
  r->working_segments = p.segments;
  r->working_scan_data_list = p.scan_data_list;
  // The damage must really stop decoding, or the final check would prove nothing.
  EXPECT_FALSE(r->_try_decode(damaged));
  r->_stage1_structural();
  r->_stage2_tables();
  auto out = r->_reassemble();
  ASSERT_TRUE(out);
  EXPECT_TRUE(r->_try_decode(*out));
}

}  // namespace
}  // namespace tess::repair
