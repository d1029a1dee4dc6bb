// Reading a scan's entropy-coded bytes without decoding them: restart-marker
// order, the stretch a broken restart cycle spoils, and blocks whose byte
// statistics look like damage.
#include <algorithm>
#include <array>
#include <cmath>

#include "repair/repairer.h"

namespace tess::repair {

namespace {

// Calls on_rst(pos, number) for each restart marker until a marker other than
// RSTn or a stuffed zero ends the walk.
template <typename F>
void walk_restart_markers(ByteView d, F&& on_rst) {
  std::size_t pos = 0;
  // The size test comes first because size() - 1 would wrap around on empty data. A final 0xFF has
  // no second byte and is not examined.
  while (d.size() >= 1 && pos < d.size() - 1) {
    if (d[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const std::uint8_t nb = d[pos + 1];
    if (nb >= 0xD0 && nb <= 0xD7) {
      on_rst(pos, nb - 0xD0);
      pos += 2;
    } else if (nb == 0x00) {
      // 0xFF 0x00 is a data byte of 0xFF, so both bytes are passed over.
      pos += 2;
    } else {
      return;
    }
  }
}

}  // namespace

double JpegRepairer::_shannon_entropy(ByteView data) {
  // The result is in bits per byte: 0 when a single value fills the data, 8 when all 256 values
  // are equally frequent.
  if (data.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (std::uint8_t b : data) ++counts[b];
  const double n = static_cast<double>(data.size());
  double h = 0.0;
  for (std::size_t c : counts) {
    // Absent values are skipped, since log2(0) is infinite and would turn the sum into NaN.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

std::vector<RestartIssue> JpegRepairer::_validate_restart_sequence(ByteView scan_data) {
  std::vector<RestartIssue> issues;
  int expected = 0;
  walk_restart_markers(scan_data, [&](std::size_t pos, int found) {
    if (found != expected) issues.push_back({pos, expected, found});
    // The count advances even after a mismatch and does not resynchronise: for markers 0, 1, 3, 4
    // both 3 and 4 are reported, against 2 and 3.
    expected = (expected + 1) % 8;
  });
  return issues;
}

std::optional<std::size_t> JpegRepairer::_find_scan_corruption(ByteView scan_data) {
  constexpr std::size_t BLOCK_SIZE = 1024;
  if (scan_data.size() < 3 * BLOCK_SIZE) return std::nullopt;
  std::optional<double> prev_entropy;
  // The strict bound leaves the last 1 to 1024 bytes unexamined. The offset returned is the start
  // of a block, not the exact damaged byte.
  for (std::size_t i = 0; i < scan_data.size() - BLOCK_SIZE; i += BLOCK_SIZE) {
    const ByteView block = scan_data.subspan(i, BLOCK_SIZE);
    std::size_t zeros = 0, ffs = 0;
    for (std::uint8_t b : block) {
      zeros += b == 0x00;
      ffs += b == 0xFF;
    }
    if (static_cast<double>(zeros) / BLOCK_SIZE > 0.5) return i;
    if (static_cast<double>(ffs) / BLOCK_SIZE > 0.3) return i;
    const double entropy = _shannon_entropy(block);
    // The first block is exempt from this floor but not from the zero and 0xFF tests above.
    if (entropy < 4.0 && i > 0) return i;
    // Catches a sudden fall that stays above the floor, such as 7.8 to 4.5 bits.
    if (prev_entropy && *prev_entropy - entropy > 3.0) return i;
    prev_entropy = entropy;
  }
  return std::nullopt;
}

std::optional<Bytes> JpegRepairer::_recover_rst_segments(ByteView scan_data) {
  std::vector<std::pair<std::size_t, int>> rst;
  walk_restart_markers(scan_data, [&](std::size_t pos, int n) { rst.emplace_back(pos, n); });
  if (rst.size() < 3) return std::nullopt;

  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < rst.size(); ++i) sizes.push_back(rst[i].first - rst[i - 1].first);
  std::sort(sizes.begin(), sizes.end());
  const std::size_t median = sizes[sizes.size() / 2];

  std::optional<std::size_t> start, end;
  for (std::size_t i = 0; i < rst.size(); ++i) {
    const auto [rpos, num] = rst[i];
    // Numbering is taken from the first marker found, not from zero: after a first marker of 5,
    // index 4 must carry (5 + 4) % 8 = 1.
    const int expected = static_cast<int>((static_cast<std::size_t>(rst[0].second) + i) % 8);
    if (num != expected) {
      if (!start) start = rst[i - 1].first;  // the first marker always matches: i >= 1
      continue;
    }
    if (start) {
      end = rpos;
      break;
    }
    if (i > 0) {
      const std::size_t seg = rpos - rst[i - 1].first;
      // An odd length opens the region at the segment's first marker. The next marker with the
      // right number closes it, so the segment after it is included too.
      if (seg > median * 5 || seg < median / 5) start = rst[i - 1].first;
    }
  }
  if (!start) return std::nullopt;
  // If numbering never recovers, everything from the start offset on is dropped.
  if (!end) {
    _log("frame_scan",
         "  RST recovery: truncating at corruption start offset " + std::to_string(*start));
    return Bytes(scan_data.begin(), scan_data.begin() + static_cast<std::ptrdiff_t>(*start));
  }
  _log("frame_scan", "  RST recovery: zeroing corrupt region " + std::to_string(*start) + "-" +
                         std::to_string(*end) + " (" + group_thousands(*end - *start) + " bytes)");
  Bytes out(scan_data.begin(), scan_data.end());
  // Zeroing keeps the length, so later offsets hold. The marker at `start` is overwritten; the one
  // at `end` remains.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(*start),
            out.begin() + static_cast<std::ptrdiff_t>(*end), std::uint8_t{0});
  return out;
}

}  // namespace tess::repair
