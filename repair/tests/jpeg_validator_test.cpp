/*
 * Checks the validator's findings on segment lists and on single DQT, DHT and SOF payloads.
 * validate_all walks the list given to the constructor, while validate_dqt, validate_dht and
 * validate_sof take one segment, return a verdict and may clear that segment's valid flag. Both
 * ways collect findings in the validator's issues list, whose order and wording are compared
 * exactly. Generated files, intact and damaged, cover the path from parser to validator.
 */
#include "repair/jpeg_validator.h"

#include <gtest/gtest.h>

#include "repair/jpeg_parser.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"

namespace tess::repair {
namespace {

using testing::B;
using testing::cat;

using Issues = std::vector<ValidationIssue>;

TEST(JpegValidator, Structure) {
  SegmentList empty;
  // An empty list ends with this single error; the missing SOF and SOS are not reported on top.
  EXPECT_EQ(JpegValidator(empty).validate_all(), (Issues{{Severity::Error, "No segments found"}}));

  SegmentList soi_eoi{make_segment(MARKER_SOI, {}, 0), make_segment(MARKER_EOI, {}, 2)};
  EXPECT_EQ(
      JpegValidator(soi_eoi).validate_all(),
      (Issues{{Severity::Error, "No SOF marker found"}, {Severity::Error, "No SOS marker found"}}));

  // One segment is both first and last, so both position checks speak up, and the checks for SOF
  // and SOS still run.
  SegmentList one{make_segment(MARKER_DQT, {}, 0)};
  EXPECT_EQ(JpegValidator(one).validate_all(),
            (Issues{{Severity::Error, "First segment is not SOI"},
                    {Severity::Warn, "Last segment is not EOI"},
                    {Severity::Error, "No SOF marker found"},
                    {Severity::Error, "No SOS marker found"}}));
}

TEST(JpegValidator, IntactFilesPassAndRepeatedRunsDoNotDuplicate) {
  for (const auto& opt : std::vector<testing::FixtureOptions>{
           {}, {.components = 1}, {.components = 4}, {.progressive = true}}) {
    JpegParser p(testing::make_jpeg(opt));
    p.parse();
    JpegValidator v(p.segments);
    EXPECT_TRUE(v.validate_all().empty());
  }
  JpegParser p(testing::cut(testing::make_jpeg(), 400));
  p.parse();
  JpegValidator v(p.segments);
  // This has to be a copy: validate_all returns a reference to v.issues, and a reference here
  // would compare the list with itself. Equal results show that a new run starts from an empty
  // list.
  const Issues first = v.validate_all();
  EXPECT_EQ(v.validate_all(), first);
  EXPECT_EQ(&v.validate_all(), &v.issues);
}

TEST(JpegValidator, Dqt) {
  struct Case {
    Bytes payload;
    bool ok;
    Issues issues;
  };
  // The first byte of a table holds precision in its high half and id in its low half: 0x11 is a
  // 16-bit table 1 with 128 bytes. Valid ids end at 3. A truncated table is only a warning, yet
  // the check returns false.
  const std::vector<Case> cases = {
      {cat({B({0x00}), Bytes(64, 7), B({0x11}), Bytes(128, 9)}), true, {}},
      {cat({B({0x00}), Bytes(64, 0), B({0x01}), Bytes(64, 5)}),
       false,
       {{Severity::Error, "DQT: table 0 is all zeros"}}},
      {cat({B({0x00}), Bytes(63, 1)}), false, {{Severity::Warn, "DQT: table 0 truncated"}}},
      {cat({B({0x20}), Bytes(64, 1)}), false, {{Severity::Error, "DQT: invalid precision 2"}}},
      {cat({B({0x04}), Bytes(64, 1)}), false, {{Severity::Error, "DQT: invalid table ID 4"}}},
      {cat({B({0x00}), Bytes(64, 1), B({0x05})}),
       false,
       {{Severity::Error, "DQT: invalid table ID 5"}}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    // The single-segment checks work on the segment passed in, so the validator's own list can be
    // empty.
    SegmentList none;
    JpegValidator v(none);
    JpegSegment seg(MARKER_DQT, c.payload, 0);
    EXPECT_EQ(v.validate_dqt(seg), c.ok);
    EXPECT_EQ(seg.valid, c.ok);
    EXPECT_EQ(v.issues, c.issues);
  }
}

TEST(JpegValidator, Dht) {
  Bytes counts_257 = B({0x10});
  // One symbol more than the 256 values a byte can have. No symbols follow the counts, so the
  // expected message also shows that the total is checked before truncation.
  for (int i = 0; i < 16; ++i) counts_257.push_back(i == 0 ? 2 : 17);  // 2 + 15*17 = 257
  struct Case {
    Bytes payload;
    bool ok;
    Issues issues;
  };
  // A table with all 16 counts at zero is accepted. In the last case the counts promise 3 symbols
  // and only 2 follow.
  const std::vector<Case> cases = {
      {Bytes(STANDARD_DHT_AC_LUMINANCE.begin(), STANDARD_DHT_AC_LUMINANCE.end()), true, {}},
      {Bytes(17, 0), true, {}},
      {counts_257, false, {{Severity::Error, "DHT: too many symbols (257)"}}},
      {cat({B({0x20}), Bytes(16, 0)}), false, {{Severity::Error, "DHT: invalid class 2"}}},
      {cat({B({0x14}), Bytes(16, 0)}), false, {{Severity::Error, "DHT: invalid table ID 4"}}},
      {cat({B({0x00}), Bytes(10, 0)}), false, {{Severity::Warn, "DHT: table truncated at counts"}}},
      {cat({B({0x00, 3}), Bytes(15, 0), B({1, 2})}),
       false,
       {{Severity::Warn, "DHT: table truncated at symbols"}}},
  };
  for (const auto& c : cases) {
    SegmentList none;
    JpegValidator v(none);
    JpegSegment seg(MARKER_DHT, c.payload, 0);
    EXPECT_EQ(v.validate_dht(seg), c.ok);
    EXPECT_EQ(seg.valid, c.ok);
    EXPECT_EQ(v.issues, c.issues);
  }
}

TEST(JpegValidator, Sof) {
  struct Case {
    Bytes payload;
    bool ok;
    // Kept apart from ok because a failed check does not always clear the segment's valid flag.
    bool marked;
    Issues issues;
  };
  // The payload is precision, height, width and component count, then 3 bytes per component.
  // 0x01E0 is 480 and 0x0280 is 640; messages print width first, so a zero width gives 0x480. That
  // case fails without marking the segment, and spare bytes after the components are accepted.
  const std::vector<Case> cases = {
      {B({8, 0, 10, 0}), false, true, {{Severity::Error, "SOF: too short"}}},
      {B({8, 0, 0, 0, 0, 2}),
       false,
       true,
       {{Severity::Error, "SOF: zero dimensions (0x0)"},
        {Severity::Error, "SOF: unusual component count 2"},
        {Severity::Error, "SOF: truncated component data"}}},
      {cat({B({16, 0x01, 0xE0, 0x02, 0x80, 3}), Bytes(9, 1)}),
       true,
       false,
       {{Severity::Warn, "SOF: unusual precision 16"}}},
      {cat({B({8, 0x01, 0xE0, 0x00, 0x00, 3}), Bytes(9, 1)}),
       false,
       false,
       {{Severity::Error, "SOF: zero dimensions (0x480)"}}},
      {cat({B({8, 0x01, 0xE0, 0x02, 0x80, 1}), Bytes(3, 1), Bytes(5, 0)}), true, false, {}},
  };
  for (const auto& c : cases) {
    SegmentList none;
    JpegValidator v(none);
    JpegSegment seg(MARKER_SOF0, c.payload, 0);
    EXPECT_EQ(v.validate_sof(seg), c.ok);
    EXPECT_EQ(seg.valid, !c.marked);
    EXPECT_EQ(v.issues, c.issues);
  }
}

// Per-segment checks after validate_all add to the same list; validate_all
// walks the segments of a damaged real file and marks the broken one.
TEST(JpegValidator, MarksBrokenSegmentsOfARealFile) {
  Bytes jpeg = testing::make_jpeg();
  const std::size_t dqt = testing::find_marker(jpeg, 0xDB);
  // Skips marker, length and the id byte, 2 + 2 + 1 = 5, so the header stays valid and only the 64
  // values become zero.
  jpeg = testing::fill(jpeg, dqt + 5, 64, 0);  // table 0 all zeros
  JpegParser p(jpeg);
  p.parse();
  JpegValidator v(p.segments);
  EXPECT_EQ(v.validate_all(), (Issues{{Severity::Error, "DQT: table 0 is all zeros"}}));
  int marked = 0;
  for (const auto& s : p.segments) marked += !s->valid;
  EXPECT_EQ(marked, 1);
  JpegSegment extra(MARKER_DHT, B({0x20}), 0);
  v.validate_dht(extra);
  // The direct call adds its finding to the one from validate_all instead of replacing it.
  EXPECT_EQ(v.issues.size(), 2u);
}

}  // namespace
}  // namespace tess::repair
