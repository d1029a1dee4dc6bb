/*
 * Feeds synthetic scan data to the repairer's analysis functions: entropy, restart numbering, the
 * search for corruption and the recovery of segments between restart markers. One builder sets
 * markers into a flat fill, the other makes random bytes without 0x00 and 0xFF, so zero runs and
 * markers appear only where a test puts them. The first three functions are called on the class
 * with bytes alone. Recovery needs a repairer made by Harness, whose log lines are checked as
 * well.
 */
#include <gtest/gtest.h>

#include <random>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;

// Scan data of `len` bytes of 0x55 with restart markers (number, offset).
Bytes scan_with_markers(std::size_t len, const std::vector<std::pair<std::size_t, int>>& rst) {
  Bytes d(len, 0x55);
  for (auto [off, n] : rst) {
    // Two bytes are written, so off + 1 must lie inside the data. Numbers 0 to 7 give the restart
    // markers 0xD0 to 0xD7.
    d[off] = 0xFF;
    d[off + 1] = static_cast<std::uint8_t>(0xD0 + n);
  }
  return d;
}

// Random bytes from 1 to `values` (never 0x00 or 0xFF).
Bytes random_bytes(std::size_t n, unsigned seed, int values = 254) {
  // The fixed seed repeats the same bytes on each run, so a failure can be reproduced.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(1, values);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(dist(gen));
  return b;
}

TEST(ScanAnalysis, ShannonEntropy) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  Bytes two(1024);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = i % 2 ? 7 : 9;
  // Empty input must give 0 rather than a division by its length. Below, two equally frequent
  // values need 1 bit and 256 need 8.
  EXPECT_EQ(JpegRepairer::_shannon_entropy({}), 0.0);
  EXPECT_EQ(JpegRepairer::_shannon_entropy(Bytes(1024, 3)), 0.0);
  EXPECT_DOUBLE_EQ(JpegRepairer::_shannon_entropy(two), 1.0);
  EXPECT_DOUBLE_EQ(JpegRepairer::_shannon_entropy(all), 8.0);
}

TEST(ScanAnalysis, RestartSequence) {
  using Issues = std::vector<RestartIssue>;
  // A lost marker: every later marker is off.
  Bytes a = scan_with_markers(100, {{10, 0}, {30, 1}, {50, 3}, {70, 4}});
  // An issue holds offset, expected and found number. The expected number counts on by position
  // and does not adopt what was found: after the 3 at offset 50 it is 3 at offset 70, so the 4
  // there is reported too.
  EXPECT_EQ(JpegRepairer::_validate_restart_sequence(a), (Issues{{50, 2, 3}, {70, 3, 4}}));
  // One wrong number: one issue.
  Bytes b = scan_with_markers(100, {{10, 0}, {30, 1}, {50, 5}, {70, 3}});
  EXPECT_EQ(JpegRepairer::_validate_restart_sequence(b), (Issues{{50, 2, 5}}));
  // Stuffed bytes are skipped; EOI ends the walk.
  Bytes c = scan_with_markers(100, {{10, 0}, {50, 5}});
  // If the walk went past the EOI at 40, the marker at 50 would be reported as 5 where 1 is
  // expected.
  c[20] = 0xFF;
  c[21] = 0x00;
  c[40] = 0xFF;
  c[41] = 0xD9;
  EXPECT_EQ(JpegRepairer::_validate_restart_sequence(c), Issues{});
  // A lone 0xFF has no second byte, and the walk must not read beyond the end to look for it.
  EXPECT_EQ(JpegRepairer::_validate_restart_sequence(Bytes{0xFF}), Issues{});
}

TEST(ScanAnalysis, FindScanCorruption) {
  // One byte below the minimum of 3072, so nothing is reported although the data is all zeros.
  EXPECT_EQ(JpegRepairer::_find_scan_corruption(Bytes(3071, 0)), std::nullopt);
  // 3072 bytes: only the blocks at 0 and 1024 are examined.
  Bytes exact = random_bytes(3072, 1);
  std::fill(exact.begin() + 2048, exact.end(), 0);
  EXPECT_EQ(JpegRepairer::_find_scan_corruption(exact), std::nullopt);
  Bytes first_zero = random_bytes(20480, 2);
  std::fill(first_zero.begin(), first_zero.begin() + 600, 0);
  EXPECT_EQ(JpegRepairer::_find_scan_corruption(first_zero), 0u);
  // 512 zeros do not fire, 513 do.
  // (In the first block, so that no entropy drop interferes.)
  Bytes z512 = random_bytes(8192, 3);
  std::fill(z512.begin(), z512.begin() + 512, 0);
  Bytes z513 = random_bytes(8192, 3);
  std::fill(z513.begin(), z513.begin() + 513, 0);
  EXPECT_EQ(JpegRepairer::_find_scan_corruption(z513), 0u);
  EXPECT_EQ(JpegRepairer::_find_scan_corruption(z512), std::nullopt);
  // A low-entropy first block is not reported by the low-entropy test; a second one is.
  Bytes low_first = random_bytes(8192, 4);
  // Fourteen values can carry at most log2(14), about 3.81 bits, which keeps the block under the
  // limit of 4.0.
  Bytes low = random_bytes(1024, 5, 14);  // about 3.8 bits
  ASSERT_LT(JpegRepairer::_shannon_entropy(low), 4.0);
  std::copy(low.begin(), low.end(), low_first.begin());
  const auto r = JpegRepairer::_find_scan_corruption(low_first);
  // Only offset 0 is ruled out. Whether a later block is reported is left open.
  EXPECT_TRUE(!r || *r != 0u);
  Bytes low_second = random_bytes(8192, 4);
  std::copy(low.begin(), low.end(), low_second.begin() + 1024);
  EXPECT_EQ(JpegRepairer::_find_scan_corruption(low_second), 1024u);
}

TEST(ScanAnalysis, RecoverRestartSegments) {
  Harness h;
  auto r = h.make(testing::make_jpeg());
  const std::vector<std::size_t> offs{1000, 2000, 3000, 4000, 5000};
  // Places nums[i] at at[i], or at the evenly spaced offsets when none are given. There must be at
  // least as many offsets as numbers.
  auto with = [&](std::vector<int> nums, std::vector<std::size_t> at = {}) {
    if (at.empty()) at = offs;
    std::vector<std::pair<std::size_t, int>> m;
    for (std::size_t i = 0; i < nums.size(); ++i) m.emplace_back(at[i], nums[i]);
    return scan_with_markers(12000, m);
  };
  // Two markers are too few to judge, and the unbroken sequence on the next line needs no
  // recovery.
  EXPECT_EQ(r->_recover_rst_segments(with({0, 1})), std::nullopt);
  EXPECT_EQ(r->_recover_rst_segments(with({0, 1, 2, 3, 4})), std::nullopt);

  // The 7 at 4000 should be 3, but the 4 at 5000 fits again. So the span from the last good
  // marker, 3000, up to 5000 is zeroed, and the length stays the same.
  const Bytes wrong = with({0, 1, 2, 7, 4});
  auto blanked = r->_recover_rst_segments(wrong);
  ASSERT_TRUE(blanked);
  ASSERT_EQ(blanked->size(), wrong.size());
  for (std::size_t i = 0; i < wrong.size(); ++i)
    ASSERT_EQ((*blanked)[i], i >= 3000 && i < 5000 ? 0 : wrong[i]) << i;
  EXPECT_EQ(h.lines.back(),
            testing::Line("frame_scan",
                          "  RST recovery: zeroing corrupt region 3000-5000 (2,000 bytes)"));

  // After the jump from 2 to 4 no later marker fits its position, so there is no point to resume
  // from and the data ends at 3000.
  auto cut = r->_recover_rst_segments(with({0, 1, 2, 4, 5}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 3000u);
  EXPECT_EQ(h.lines.back().second, "  RST recovery: truncating at corruption start offset 3000");

  // The numbers are right here, but the gap from 3000 to 9000 is six times the usual 1000. The
  // blanking runs past the marker at 9000 to the next one at 10000.
  const Bytes odd = with({0, 1, 2, 3, 4}, {1000, 2000, 3000, 9000, 10000});
  auto odd_fixed = r->_recover_rst_segments(odd);
  ASSERT_TRUE(odd_fixed);
  for (std::size_t i = 0; i < odd.size(); ++i)
    ASSERT_EQ((*odd_fixed)[i], i >= 3000 && i < 10000 ? 0 : odd[i]) << i;
}

}  // namespace
}  // namespace tess::repair
