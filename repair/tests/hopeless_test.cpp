#include <gtest/gtest.h>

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
