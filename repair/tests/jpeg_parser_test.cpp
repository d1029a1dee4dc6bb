/*
 * Checks that the JPEG parser splits bytes into marker segments and scan data, and that it reports
 * damage with exact messages and offsets. The hand-made inputs are joined from SOI, EOI, seg() and
 * raw bytes; a JpegParser is built on them, parse() is called, and then segments, scan_data_list
 * and parse_errors are read. Later tests take the same path with generated JPEG files, intact and
 * damaged, and the last one calls two static scanning helpers directly. Offsets in the expected
 * messages count from the first input byte, so changing an input's layout means working them out
 * again.
 */
#include "repair/jpeg_parser.h"

#include <gtest/gtest.h>

#include "suite/jpeg/tests/jpeg_fixtures.h"

namespace tess::repair {
namespace {

using testing::B;
using testing::cat;

// A marker segment with a declared length field and `payload_len` payload bytes.
Bytes seg(int marker_byte, std::size_t length_field, std::size_t payload_len, std::uint8_t v = 1) {
  // The length is written high byte first and independently of payload_len, so a test can make the
  // two disagree. In a well-formed segment it counts its own two bytes: 65 payload bytes need a
  // length field of 67.
  Bytes b = B({0xFF, marker_byte, static_cast<int>(length_field >> 8),
               static_cast<int>(length_field & 0xFF)});
  b.insert(b.end(), payload_len, v);
  return b;
}
const Bytes SOI = B({0xFF, 0xD8});
const Bytes EOI = B({0xFF, 0xD9});

// Reduces the parsed segments to their marker codes in list order, so one comparison shows both
// what was kept and what was dropped.
std::vector<std::uint16_t> markers(const JpegParser& p) {
  std::vector<std::uint16_t> m;
  for (const auto& s : p.segments) m.push_back(s->marker);
  return m;
}

TEST(JpegParser, ShortInputs) {
  for (const Bytes& in : {Bytes{}, B({0xFF})}) {
    JpegParser p(in);
    EXPECT_TRUE(p.parse().empty());
    EXPECT_EQ(p.parse_errors, std::vector<std::string>{"File too short (< 2 bytes)"});
  }
  JpegParser p(cat({SOI, EOI}));
  p.parse();
  EXPECT_EQ(markers(p), (std::vector<std::uint16_t>{MARKER_SOI, MARKER_EOI}));
  EXPECT_TRUE(p.scan_data_list.empty());
  EXPECT_TRUE(p.parse_errors.empty());
}

TEST(JpegParser, StartOfImageFoundLaterOrNotAtAll) {
  JpegParser p(cat({B({0x12, 0x34}), SOI, seg(0xFE, 4, 2), EOI}));
  p.parse();
  EXPECT_EQ(p.parse_errors, std::vector<std::string>{"SOI not at offset 0, found at 2"});
  ASSERT_EQ(p.segments.size(), 3u);
  // Offsets stay relative to the whole input, not to the SOI: two junk bytes put SOI at 2 and the
  // COM segment at 4.
  EXPECT_EQ(p.segments[0]->offset, 2u);
  EXPECT_EQ(p.segments[1]->offset, 4u);

  JpegParser q(cat({B({0x00}), seg(0xDB, 67, 65)}));
  // A missing SOI does not stop the parse: the DQT at offset 1 is still kept.
  q.parse();
  EXPECT_EQ(q.parse_errors,
            (std::vector<std::string>{"No SOI marker found", "No EOI marker found"}));
  EXPECT_EQ(markers(q), std::vector<std::uint16_t>{MARKER_DQT});

  // The start lost, an embedded picture's tail (its end marker) comes first:
  // the main image's segments after it are still read.
  JpegParser r(cat({B({0x00, 0x00, 0x37, 0xFF, 0x00}), EOI, seg(0xDB, 67, 65),
                    B({0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0, 0x12, 0x34}), EOI}));
  r.parse();
  EXPECT_EQ(r.parse_errors, (std::vector<std::string>{
                                "No SOI marker found",
                                "EOI at 5 before any scan: an embedded image's end, reading on"}));
  // The EOI at 5 is reported but not kept; the one behind the scan is kept, because an SOS has
  // been read by then.
  EXPECT_EQ(markers(r), (std::vector<std::uint16_t>{MARKER_DQT, MARKER_SOS, MARKER_EOI}));
  ASSERT_EQ(r.scan_data_list.size(), 1u);
  EXPECT_EQ(r.scan_data_list[0].data, B({0x12, 0x34}));
}

TEST(JpegParser, FillBytesStuffedZerosAndTrailingData) {
  JpegParser p(cat({SOI, B({0xFF, 0x00, 0x55}), B({0xFF, 0xFF, 0xFF, 0xD9}), seg(0xDB, 67, 65)}));
  // The stuffed FF 00 and the stray 55 are passed over without an error. The run of FF bytes fills
  // offsets 5 to 7, and the DQT behind the EOI stays out of the list because reading ends there.
  p.parse();
  EXPECT_TRUE(p.parse_errors.empty());
  ASSERT_EQ(markers(p), (std::vector<std::uint16_t>{MARKER_SOI, MARKER_EOI}));
  EXPECT_EQ(p.segments[1]->offset, 7u);  // the last FF of the run
}

TEST(JpegParser, LengthBoundsPerMarker) {
  struct Case {
    int marker_byte;
    std::size_t length_field;
    bool accepted;
  };
  // The cases sit on both sides of a limit, such as 522 and 523 for DQT; C0 and C2 share the pair
  // around 262. APP1 and COM accept 65535, the largest value two bytes can hold.
  const std::vector<Case> cases = {{0xDB, 522, true},  {0xDB, 523, false}, {0xDD, 6, true},
                                   {0xDD, 7, false},   {0xC4, 602, true},  {0xC4, 603, false},
                                   {0xC0, 262, true},  {0xC2, 263, false}, {0xE1, 65535, true},
                                   {0xFE, 65535, true}};
  for (const auto& c : cases) {
    // Payload bytes 0x01 hold no plausible marker, so no resync is found.
    JpegParser p(cat({SOI, seg(c.marker_byte, c.length_field, c.length_field - 2), EOI}));
    p.parse();
    ASSERT_GE(p.segments.size(), 2u);
    // With no resync point the implausible length is followed after all, so a rejected segment
    // keeps its full payload too.
    EXPECT_EQ(p.segments[1]->data.size(), c.length_field - 2);
    if (c.accepted) {
      EXPECT_TRUE(p.parse_errors.empty()) << c.length_field;
    } else {
      char buf[80];
      // Each rejected case lies exactly one above its limit, so length_field - 1 is the maximum
      // the message must name.
      std::snprintf(buf, sizeof buf, "Marker 0xff%02x at 2: implausible length %zu (max %zu)",
                    c.marker_byte, c.length_field, c.length_field - 1);
      EXPECT_EQ(p.parse_errors, std::vector<std::string>{buf});
    }
  }
}

TEST(JpegParser, ImplausibleLengthResyncsToTheNextMarkerChain) {
  // A DQT claiming 1000 bytes; a COM segment whose end lands on the EOI follows.
  JpegParser p(cat({SOI, seg(0xDB, 1000, 3), seg(0xFE, 4, 2), EOI}));
  // The DQT takes 4 header bytes and 3 payload bytes from offset 2, so the COM starts at 9. Its
  // length of 4 leads to 15, where the EOI stands. The DQT itself is dropped from the list.
  p.parse();
  EXPECT_EQ(p.parse_errors,
            (std::vector<std::string>{"Marker 0xffdb at 2: implausible length 1000 (max 522)",
                                      "  Resynced to offset 9"}));
  EXPECT_EQ(markers(p), (std::vector<std::uint16_t>{MARKER_SOI, MARKER_COM, MARKER_EOI}));
}

TEST(JpegParser, InvalidLengthResyncsOrSkipsTwoBytes) {
  JpegParser p(cat({SOI, seg(0xE0, 1, 0), seg(0xFE, 4, 2), EOI}));
  // A length below 2 cannot even cover the length field. The APP0 occupies offsets 2 to 5, so the
  // COM is found at 6.
  p.parse();
  EXPECT_EQ(p.parse_errors, (std::vector<std::string>{"Marker 0xffe0 at 2: invalid length 1",
                                                      "  Resynced to offset 6"}));
  EXPECT_EQ(markers(p), (std::vector<std::uint16_t>{MARKER_SOI, MARKER_COM, MARKER_EOI}));

  JpegParser q(cat({SOI, seg(0xE0, 0, 0), Bytes(10, 0x22)}));
  // The 0x22 bytes hold no marker, so no resync line is expected.
  q.parse();
  EXPECT_EQ(q.parse_errors, (std::vector<std::string>{"Marker 0xffe0 at 2: invalid length 0",
                                                      "No EOI marker found"}));
}

TEST(JpegParser, ScanHeaderLengths) {
  // 20 is accepted (18-byte header), 21 is a false positive inside entropy data.
  JpegParser p(cat({SOI, seg(0xDA, 20, 18), B({0x11, 0x22}), EOI}));
  p.parse();
  ASSERT_EQ(p.scan_data_list.size(), 1u);
  EXPECT_EQ(p.scan_data_list[0].sos->data.size(), 18u);
  EXPECT_EQ(p.scan_data_list[0].data, B({0x11, 0x22}));
  // The scan refers to the same segment object that is in the list, so a change made through one
  // is seen through the other.
  EXPECT_EQ(p.scan_data_list[0].sos.get(), p.segments[1].get());

  JpegParser q(cat({SOI, seg(0xDA, 21, 19), EOI}));
  q.parse();
  EXPECT_TRUE(q.scan_data_list.empty());
  ASSERT_FALSE(q.parse_errors.empty());
  EXPECT_EQ(q.parse_errors[0],
            "SOS at 2: implausible header length 21 (expected \u2264 14) \u2014 false positive in "
            "entropy data, skipping");
  // The rejected SOS enters neither the scan list nor the segment list.
  EXPECT_EQ(markers(q), (std::vector<std::uint16_t>{MARKER_SOI, MARKER_EOI}));
}

TEST(JpegParser, TruncationsAtTheEnd) {
  JpegParser dqt(cat({SOI, seg(0xDB, 67, 30)}));
  // A payload cut short is recorded as a note on the segment, which keeps the 30 bytes present;
  // parse_errors only mentions the lost EOI.
  dqt.parse();
  ASSERT_EQ(dqt.segments.size(), 2u);
  EXPECT_EQ(dqt.segments[1]->data.size(), 30u);
  EXPECT_EQ(dqt.segments[1]->notes,
            std::vector<std::string>{"Truncated: expected 65 bytes, got 30"});
  EXPECT_EQ(dqt.parse_errors, std::vector<std::string>{"No EOI marker found"});

  JpegParser marker_only(cat({SOI, B({0xFF, 0xDB})}));
  marker_only.parse();
  EXPECT_EQ(marker_only.parse_errors,
            (std::vector<std::string>{"Marker 0xffdb at 2: truncated", "No EOI marker found"}));

  JpegParser sos(cat({SOI, B({0xFF, 0xDA, 0x00})}));
  // Only one of the two length bytes is there. SOS has its own message for this, unlike the DQT
  // above.
  sos.parse();
  EXPECT_EQ(sos.parse_errors,
            (std::vector<std::string>{"SOS at 2: truncated length field", "No EOI marker found"}));

  JpegParser lone_ff(cat({SOI, EOI, B({0xFF})}));
  lone_ff.parse();
  EXPECT_TRUE(lone_ff.parse_errors.empty());
}

// Real files: the segments and scans put back together give the file again.
TEST(JpegParser, RealFilesRoundTrip) {
  const std::vector<testing::FixtureOptions> kinds = {
      {}, {.progressive = true}, {.restart_interval = 2}, {.components = 1}, {.components = 4}};
  for (const auto& opt : kinds) {
    const Bytes jpeg = testing::make_jpeg(opt);
    JpegParser p(jpeg);
    p.parse();
    EXPECT_TRUE(p.parse_errors.empty());
    Bytes out;
    std::size_t scan = 0;
    for (const auto& s : p.segments) {
      out.push_back(0xFF);
      out.push_back(s->marker & 0xFF);
      // Standalone markers have no length field; writing one would break the byte comparison
      // below.
      if (!STANDALONE_MARKERS.contains(s->marker)) {
        out.push_back((s->data.size() + 2) >> 8);
        out.push_back((s->data.size() + 2) & 0xFF);
        out.insert(out.end(), s->data.begin(), s->data.end());
      }
      // Scan bytes belong directly behind their SOS, and scan data is listed in the order of the
      // SOS segments, so one running index pairs them.
      if (s->marker == MARKER_SOS) {
        ASSERT_LT(scan, p.scan_data_list.size());
        EXPECT_EQ(p.scan_data_list[scan].sos, s);
        const auto& d = p.scan_data_list[scan++].data;
        out.insert(out.end(), d.begin(), d.end());
      }
    }
    // Catches scans left over without an SOS in the segment list.
    EXPECT_EQ(scan, p.scan_data_list.size());
    EXPECT_EQ(out, jpeg) << "progressive=" << opt.progressive << " dri=" << opt.restart_interval;
    if (opt.progressive) {
      EXPECT_GT(p.scan_data_list.size(), 2u);
    }
    if (opt.restart_interval) {
      // Restart markers stay inside the scan bytes.
      const auto& d = p.scan_data_list[0].data;
      EXPECT_NE(testing::find_marker(d, 0xD0), std::string::npos);
    }
  }
}

TEST(JpegParser, DamagedRealFiles) {
  const Bytes jpeg = testing::make_jpeg();
  const std::size_t start = testing::scan_start(jpeg);

  JpegParser cut(testing::cut(jpeg, start + 100));
  // The cut falls 100 bytes into the scan, so exactly those bytes must remain, with no EOI to end
  // them.
  cut.parse();
  ASSERT_EQ(cut.scan_data_list.size(), 1u);
  EXPECT_EQ(cut.scan_data_list[0].data.size(), 100u);
  EXPECT_EQ(cut.parse_errors, std::vector<std::string>{"No EOI marker found"});

  // A false SOS inside the scan data: its length field (21) is implausible.
  Bytes fake = testing::insert(jpeg, start + 50, B({0xFF, 0xDA, 0x00, 0x15}));
  JpegParser f(fake);
  f.parse();
  ASSERT_FALSE(f.parse_errors.empty());
  EXPECT_NE(f.parse_errors[0].find("false positive in entropy data"), std::string::npos);
  EXPECT_EQ(f.segments.back()->marker, MARKER_EOI);
  // The false header must not open a second scan, nor keep the parser from reaching the real EOI.
  EXPECT_EQ(f.scan_data_list.size(), 1u);
}

TEST(JpegParser, ScanEndHelpers) {
  const Bytes d = B({0x01, 0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0xFF, 0xFF, 0xC4, 0x00});
  // The stuffed FF 00 at 1 and RST3 at 3 belong to the scan. The fill bytes at 5 and 6 are passed
  // as well, so the end is the FF at 7, directly before C4.
  EXPECT_EQ(JpegParser::_find_scan_data_end(d, 0, d.size()), 7u);
  // A final FF with no byte after it counts as scan data, and a start beyond the end gives the
  // end.
  EXPECT_EQ(JpegParser::_find_scan_data_end(B({0x01, 0xFF}), 0, 2), 2u);
  EXPECT_EQ(JpegParser::_find_scan_data_end(d, 20, d.size()), d.size());
  EXPECT_EQ(JpegParser::_resync_to_next_marker(d, 0, d.size()), 3u);  // RST3 at once
  // From 4 on, the only candidate is C4 at 7, and just one byte of its length field is left, so it
  // cannot be checked.
  EXPECT_FALSE(JpegParser::_resync_to_next_marker(d, 4, d.size()).has_value());
  EXPECT_EQ(JpegParser::_resync_to_next_marker(cat({B({1, 2}), EOI, B({0, 0})}), 0, 6), 2u);
}

}  // namespace
}  // namespace tess::repair
