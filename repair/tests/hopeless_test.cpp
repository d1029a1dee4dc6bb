#include <gtest/gtest.h>

#include "repair/review_model.h"
#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

std::optional<std::string> judge(Bytes data) {
  JpegRepairer r(std::move(data), "/nowhere/x.jpg", "/nowhere/out");
  return r._detect_hopeless();
}

Bytes with(Bytes b, std::size_t at, std::vector<std::uint8_t> v) {
  std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

TEST(Hopeless, ReasonsWordForWord) {
  const std::string zeros_tail =
      " bytes) — all original image data has been erased. This typically happens when an SD "
      "card is formatted or a recovery tool zeroes out unrecoverable sectors. Nothing can be "
      "recovered";
  const std::string mostly_tail =
      " bytes) — original image data has been erased. Only the filename and file size survived "
      "the SD card corruption. Nothing can be recovered";
  const std::string none_tail = " bytes) — file data appears overwritten with unrelated data";
  Bytes junk(60000, 0x41);
  struct Case {
    const char* name;
    Bytes data;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Empty file (0 bytes) — no data to recover"},
      {"one zero byte", Bytes(1, 0), "File contains only zero bytes (1" + zeros_tail},
      {"3 MB of zeros", Bytes(3'000'000, 0),
       "File contains only zero bytes (3,000,000" + zeros_tail},
      // One byte in the middle window, outside every sampled block.
      {"one non-zero byte", with(Bytes(1'000'000, 0), 502'000, {7}),
       "File is 100% zero bytes (1,000,000" + mostly_tail},
      // Samples all zero, but data elsewhere: not "only zero bytes".
      {"zero samples, data between", with(Bytes(100'000, 0), 20'000, {0xFF, 0xD8}),
       "File is 100% zero bytes (100,000" + mostly_tail},
      {"1024 bytes, 99% zero", with(Bytes(1024, 0), 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       "No JPEG structure found (1,024" + none_tail},
      {"SOI in the last two bytes", with(junk, junk.size() - 2, {0xFF, 0xD8}), std::nullopt},
      {"DHT marker near the start", with(junk, 10, {0xFF, 0xC4}), std::nullopt},
      {"APP1 marker near the start", with(junk, 49'998, {0xFF, 0xE1}), std::nullopt},
      {"marker beyond 50,000", with(junk, 50'001, {0xFF, 0xDB}),
       "No JPEG structure found (60,000" + none_tail},
      {"only COM, DRI, EOI, SOF5", with(junk, 10, {0xFF, 0xFE, 0xFF, 0xDD, 0xFF, 0xD9, 0xFF, 0xC5}),
       "No JPEG structure found (60,000" + none_tail},
      {"one non-zero byte file", Bytes(1, 0x41), "No JPEG structure found (1" + none_tail},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.data), c.reason) << c.name;
}

TEST(Hopeless, MostlyZeroNeedsMoreThanNinetyFivePercent) {
  // Exactly 95% zero bytes in a file whose sampled blocks are all zero.
  Bytes b(100'000, 0);
  const std::size_t step = 100'000 / 64;
  std::size_t placed = 0;
  for (std::size_t i = 0; i < b.size() && placed < 5'000; ++i)
    if (i % step >= 512) {
      b[i] = 0x41;
      ++placed;
    }
  ASSERT_EQ(placed, 5'000u);
  auto r = judge(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("No JPEG structure found", 0), 0u);
}

}  // namespace
}  // namespace tess::repair

namespace tess::repair {
namespace {

// A file of another format named .jpg is said to be one, and nothing is
// offered in its place: not the JPEG thumbnail it may carry, not anything.
TEST(Hopeless, OtherFormatsAreNamedAndNeverReplaced) {
  // A JPEG thumbnail inside the other format's metadata, as phones write it.
  const Bytes thumb = testing::make_jpeg({.width = 160, .height = 105});
  auto holding_thumb = [&](std::string head) {
    Bytes b(head.begin(), head.end());
    b.resize(4096, 0x11);
    b.insert(b.end(), thumb.begin(), thumb.end());
    b.resize(b.size() + 8192, 0x22);
    return b;
  };
  Bytes bmp = holding_thumb("BM");
  for (int i = 0; i < 4; ++i) bmp[2 + i] = static_cast<std::uint8_t>(bmp.size() >> (8 * i));
  const std::string ftyp(
      "\0\0\0\x18"
      "ftypheic",
      12);
  struct Case {
    const char* name;
    Bytes data;
    const char* format;
  };
  const std::vector<Case> cases = {
      {"PNG", holding_thumb("\x89PNG\r\n\x1a\n"), "PNG image"},
      {"HEIC", holding_thumb(ftyp), "HEIC image"},
      {"TIFF", holding_thumb(std::string("II*\0", 4)), "TIFF image"},
      {"WebP", holding_thumb(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "WebP image"},
      {"GIF", holding_thumb("GIF89a"), "GIF image"},
      {"BMP", bmp, "BMP image"},
  };
  for (const auto& c : cases) {
    testing::Harness h;
    auto r = h.make(c.data);
    const auto& res = r->repair();
    EXPECT_EQ(res.final_status, FileStatus::Failed) << c.name;
    EXPECT_TRUE(res.output_files.empty()) << c.name;
    ASSERT_FALSE(res.stages.empty()) << c.name;
    EXPECT_EQ(res.stages.front().actions.front(), std::string("not a JPEG file: ") + c.format)
        << c.name;
    EXPECT_EQ(testing::read_bytes(h.dir / "photo.jpg"), c.data) << c.name;
    // The window offers to keep it, and neither to accept nor to trash it.
    const ReviewAdvice advice = review_advice(&res, true);
    EXPECT_EQ(advice.items, std::vector<ReviewItem>{ReviewItem::RejectKeep}) << c.name;
  }
  // "BM" alone does not make a BMP, nor a JPEG damaged at its start another format.
  EXPECT_FALSE(_other_format(holding_thumb("BM")));
  EXPECT_FALSE(_other_format(thumb));
}

}  // namespace
}  // namespace tess::repair
