#include <gtest/gtest.h>

#include "repair/jpeg_parser.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/testing/testing.h"

namespace tess::repair {
namespace {

// SOI, SOF (marker, size), SOS header, `scan` filler bytes, EOI.
Bytes stream(std::uint8_t sof, unsigned w, unsigned h, std::size_t scan) {
  Bytes b = {0xFF,
             0xD8,
             0xFF,
             sof,
             0x00,
             0x0B,
             8,
             static_cast<std::uint8_t>(h >> 8),
             static_cast<std::uint8_t>(h),
             static_cast<std::uint8_t>(w >> 8),
             static_cast<std::uint8_t>(w),
             1,
             1,
             0x11,
             0,
             0xFF,
             0xDA,
             0x00,
             0x08,
             1,
             1,
             0,
             0,
             63,
             0};
  b.insert(b.end(), scan, 0x55);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

TEST(EmbeddedJpegs, Scores) {
  EXPECT_EQ(JpegParser::_score_embedded_jpeg(stream(0xC0, 10, 10, 0)), 3 + 1 + 2);
  EXPECT_EQ(JpegParser::_score_embedded_jpeg(stream(0xC2, 0, 10, 0)), 3 + 2);
  EXPECT_EQ(JpegParser::_score_embedded_jpeg(stream(0xC0, 65501, 10, 0)), 3 + 2);
  EXPECT_EQ(JpegParser::_score_embedded_jpeg(stream(0xC1, 10, 10, 0)), 2);  // SOS alone
  // Tables without a frame or scan score nothing.
  Bytes tables = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0,    0,
                  0xFF, 0xC4, 0x00, 0x04, 0,    0,    0xFF, 0xD9};
  EXPECT_EQ(JpegParser::_score_embedded_jpeg(tables), 0);
  // A non-FF byte where a marker should be ends the walk with what was gathered.
  Bytes broken = stream(0xC0, 10, 10, 0);
  broken[15] = 0x12;
  EXPECT_EQ(JpegParser::_score_embedded_jpeg(broken), 4);
}

TEST(EmbeddedJpegs, FindsRanksAndCuts) {
  // 100 bytes is too short; 101 is scored.
  const Bytes s100 = stream(0xC0, 10, 10, 100 - 27);
  const Bytes s101 = stream(0xC0, 10, 10, 101 - 27);
  ASSERT_EQ(s100.size(), 100u);
  EXPECT_TRUE(JpegParser(s100).find_embedded_jpegs().empty());
  auto one = JpegParser(s101).find_embedded_jpegs();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].offset, 0u);
  EXPECT_EQ(one[0].copy(), s101);

  // Ranking: the better stream first, equal scores in offset order.
  Bytes junk(40, 0x00);
  const Bytes weak = stream(0xC1, 10, 10, 200);   // scores 2
  const Bytes good = stream(0xC0, 10, 10, 200);   // scores 6
  const Bytes good2 = stream(0xC2, 20, 20, 300);  // scores 6
  Bytes all = junk;
  for (const Bytes* s : {&weak, &good, &good2}) {
    all.insert(all.end(), s->begin(), s->end());
    all.insert(all.end(), junk.begin(), junk.end());
  }
  auto found = JpegParser(all).find_embedded_jpegs();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].copy(), good);
  EXPECT_EQ(found[1].copy(), good2);
  EXPECT_EQ(found[2].copy(), weak);
  EXPECT_LT(found[0].offset, found[1].offset);

  // No FF D9 after the SOI: nothing.
  Bytes open = stream(0xC0, 10, 10, 200);
  open.resize(open.size() - 2);
  EXPECT_TRUE(JpegParser(open).find_embedded_jpegs().empty());
}

TEST(EmbeddedJpegs, ExifThumbnailIsFoundAndTheCutMainStreamDropped) {
  tess::testing::TempDir dir;
  const Bytes thumb = testing::make_jpeg({.width = 32, .height = 24});
  const Bytes main = testing::make_jpeg({.width = 256, .height = 192});
  tess::testing::write_file(dir / "t.jpg", std::string(thumb.begin(), thumb.end()));
  tess::testing::write_file(dir / "m.jpg", std::string(main.begin(), main.end()));
  ASSERT_TRUE(testing::run_exiftool({"-Make=Canon", "-ThumbnailImage<=" + (dir / "t.jpg").string()},
                                    (dir / "m.jpg").string()));
  const std::string file = tess::testing::read_file(dir / "m.jpg");
  JpegParser p(as_bytes(file));
  auto found = p.find_embedded_jpegs();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_GT(found[0].offset, 0u);
  EXPECT_EQ(found[0].copy(), thumb);

  // Without a thumbnail a complete stream with EXIF, two DQT, SOF0, four DHT and
  // SOS scores 1 + 4 + 4 + 4 + 2.
  tess::testing::write_file(dir / "plain.jpg", std::string(main.begin(), main.end()));
  ASSERT_TRUE(testing::run_exiftool({"-Make=Canon"}, (dir / "plain.jpg").string()));
  const std::string plain = tess::testing::read_file(dir / "plain.jpg");
  EXPECT_EQ(JpegParser::_score_embedded_jpeg(as_bytes(plain)), 15);
}

// Many SOIs with one EOI far away: linear work, and views rather than copies.
TEST(EmbeddedJpegs, ManySoisStayCheap) {
  Bytes data;
  for (int i = 0; i < 200000; ++i) {
    data.push_back(0xFF);
    data.push_back(0xD8);
  }
  data.push_back(0xFF);
  data.push_back(0xD9);
  auto found = JpegParser(std::move(data)).find_embedded_jpegs();
  EXPECT_TRUE(found.empty());  // fill-like SOIs score nothing
}

}  // namespace
}  // namespace tess::repair
