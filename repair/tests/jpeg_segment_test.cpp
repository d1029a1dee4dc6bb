/*
 * Checks the segment record and the constant JPEG tables that other code builds on. Names, marker
 * sets and table order are tested on fixed values. The last test parses a libjpeg file with
 * JpegParser and compares its DHT and DQT payloads with the constants, so a wrong byte in those
 * tables shows up against an independent writer.
 */
#include "suite/jpeg/jpeg_segment.h"

#include <gtest/gtest.h>

#include <numeric>

#include "repair/jpeg_parser.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"

namespace tess::repair {
namespace {

TEST(JpegSegment, MarkerNames) {
  // RST and APP names carry the number from the marker's low bits. Codes without a name, even the
  // frame marker 0xFFC1, print as upper-case hex.
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {0xFFD0, "RST0"},   {0xFFD7, "RST7"},   {0xFFE0, "APP0"},  {0xFFE1, "APP1"},
      {0xFFEE, "APP14"},  {0xFFEF, "APP15"},  {0xFFC2, "SOF2"},  {0xFFC0, "SOF0"},
      {0xFFD8, "SOI"},    {0xFFD9, "EOI"},    {0xFFC4, "DHT"},   {0xFFDB, "DQT"},
      {0xFFDD, "DRI"},    {0xFFDA, "SOS"},    {0xFFFE, "COM"},   {0xFFC1, "0xFFC1"},
      {0xFFC8, "0xFFC8"}, {0xFF01, "0xFF01"}, {0xFFCA, "0xFFCA"}};
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(JpegSegment(code, {}, 0).marker_name(), name) << std::hex << code;
  }
}

TEST(JpegSegment, RecordsOwnTheirNotesAndPrintThemselves) {
  auto a = make_segment(MARKER_DQT, Bytes(65, 1), 20);
  // The second record shows that a note added to one does not appear in another.
  auto b = make_segment(MARKER_DQT, {}, 0);
  a->notes.push_back("x");
  EXPECT_TRUE(b->notes.empty());
  EXPECT_TRUE(a->valid);
  EXPECT_EQ(a->to_string(), "<JpegSegment DQT offset=20 len=65>");
}

TEST(JpegTables, MarkerSets) {
  // Of the 16 codes from 0xFFC0 to 0xFFCF, C4, C8 and CC are not frame headers, which leaves 13.
  // The 11 standalone markers are RST0 to RST7, SOI, EOI and 0xFF01.
  EXPECT_EQ(SOF_MARKERS.size(), 13u);
  EXPECT_EQ(STANDALONE_MARKERS.size(), 11u);
  for (auto m : SOF_MARKERS.members()) {
    EXPECT_GE(m, 0xFFC0);
    EXPECT_LE(m, 0xFFCF);
    EXPECT_FALSE(STANDALONE_MARKERS.contains(m));
  }
  EXPECT_TRUE(SOF_MARKERS.contains(0xFFC3));
  EXPECT_TRUE(SOF_MARKERS.contains(0xFFCF));
  // 0x00C0 is refused because the sets hold full 16-bit codes, not just the low byte.
  for (std::uint16_t m : {0xFFC4, 0xFFC8, 0xFFCC, 0x00C0}) EXPECT_FALSE(SOF_MARKERS.contains(m));
  for (std::uint16_t m : {0xFF01, 0xFFD0, 0xFFD7, 0xFFD9})
    EXPECT_TRUE(STANDALONE_MARKERS.contains(m));
  EXPECT_FALSE(STANDALONE_MARKERS.contains(0xFFDA));
}

TEST(JpegTables, QuantisationTablesAreInNaturalOrder) {
  EXPECT_EQ(STANDARD_LUMINANCE_DQT[2], 10);
  EXPECT_EQ(STANDARD_LUMINANCE_DQT[8], 12);
  // Zig-zag position 2 is the first value of the second row, natural index 8. In a table stored in
  // zig-zag order, index 2 itself would hold 12.
  EXPECT_EQ(STANDARD_LUMINANCE_DQT[ZIGZAG_TO_NATURAL[2]], 12);
  EXPECT_EQ(STANDARD_CHROMINANCE_DQT[3], 47);
  // The zig-zag map is a permutation.
  std::array<int, 64> seen{};
  for (auto n : ZIGZAG_TO_NATURAL) seen[n]++;
  for (int s : seen) EXPECT_EQ(s, 1);
}

// libjpeg writes the Annex K tables when it does not optimise, and scales the
// Annex K quantisation tables: both must match ours byte for byte.
TEST(JpegTables, MatchWhatLibjpegWrites) {
  // At quality 50 libjpeg scales by 100 percent, so the file holds the unchanged quantisation
  // tables.
  const Bytes jpeg = testing::make_jpeg({.quality = 50});
  JpegParser p(jpeg);
  p.parse();
  std::vector<Bytes> dht;
  std::vector<Bytes> dqt;
  for (const auto& s : p.segments) {
    if (s->marker == MARKER_DHT) dht.push_back(s->data);
    if (s->marker == MARKER_DQT) dqt.push_back(s->data);
  }
  // The order matters: libjpeg writes the DC and AC tables for luminance, then those for
  // chrominance. Whole payloads are compared, including the leading class and id byte.
  const std::vector<Bytes> expected_dht = {
      Bytes(STANDARD_DHT_DC_LUMINANCE.begin(), STANDARD_DHT_DC_LUMINANCE.end()),
      Bytes(STANDARD_DHT_AC_LUMINANCE.begin(), STANDARD_DHT_AC_LUMINANCE.end()),
      Bytes(STANDARD_DHT_DC_CHROMINANCE.begin(), STANDARD_DHT_DC_CHROMINANCE.end()),
      Bytes(STANDARD_DHT_AC_CHROMINANCE.begin(), STANDARD_DHT_AC_CHROMINANCE.end())};
  EXPECT_EQ(dht, expected_dht);
  ASSERT_EQ(dqt.size(), 2u);
  for (int t = 0; t < 2; ++t) {
    const auto& std_table = t == 0 ? STANDARD_LUMINANCE_DQT : STANDARD_CHROMINANCE_DQT;
    ASSERT_EQ(dqt[t].size(), 65u);
    EXPECT_EQ(dqt[t][0], t);
    for (int k = 0; k < 64; ++k)
      EXPECT_EQ(dqt[t][1 + k], std_table[ZIGZAG_TO_NATURAL[k]]) << t << " " << k;
  }
  // Bytes 1 to 16 count the codes of each length, so their sum is the number of symbols: 12 for
  // DC, and for AC 16 * 10 + 2 = 162.
  for (const auto* table : {STANDARD_DHT_DC_LUMINANCE.data(), STANDARD_DHT_DC_CHROMINANCE.data()}) {
    EXPECT_EQ(std::accumulate(table + 1, table + 17, 0), 12);
  }
  for (const auto* table : {STANDARD_DHT_AC_LUMINANCE.data(), STANDARD_DHT_AC_CHROMINANCE.data()}) {
    EXPECT_EQ(std::accumulate(table + 1, table + 17, 0), 162);
  }
}

}  // namespace
}  // namespace tess::repair
