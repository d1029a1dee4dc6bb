/*
 * Picks the most plausible JPEG start in raw bytes. The outer loop tries byte positions in
 * ascending order and hands each FF D8 to a walk that hops from marker to marker and stops at the
 * scan header, so no picture data is decoded. The walk returns a score with the offset and frame
 * size, or nothing without a usable frame header. The loop keeps one best result and drops the
 * score from its answer.
 */
#include "repair/alternate_streams.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tess::repair {
namespace {

struct Scored {
  int score = 0;
  StreamCandidate stream;
};

std::optional<Scored> walk_candidate(ByteView raw, std::size_t pos) {
  const std::size_t n = raw.size();
  std::size_t scan_pos = pos + 2;
  int score = 0;
  int has_dqt = 0, has_dht = 0;
  bool has_sof = false, has_sos = false;
  int sof_w = 0, sof_h = 0;
  std::size_t sos_offset = 0;
  std::vector<char> order;  // 'Q' DQT, 'F' SOF, 'S' SOS (DHT plays no part in the bonus)

  for (int step = 0; step < 50; ++step) {
    if (scan_pos + 4 > n || raw[scan_pos] != 0xFF) break;
    const std::uint8_t mb = raw[scan_pos + 1];
    if (mb == 0x00 || mb == 0xFF) {
      // One byte on, so that in FF FF DB the second FF can introduce the marker. After FF 00 the
      // next check finds no FF and ends the walk.
      scan_pos += 1;
      continue;
    }
    if (mb == 0xE1) {
      if (step == 0) score += 3;
      if (scan_pos + 10 < n && raw[scan_pos + 4] == 'E' && raw[scan_pos + 5] == 'x' &&
          raw[scan_pos + 6] == 'i' && raw[scan_pos + 7] == 'f')
        score += 1;
    } else if (mb == 0xDB) {
      ++has_dqt;
      order.push_back('Q');
    } else if (mb == 0xC4) {
      ++has_dht;
    } else if (mb == 0xC0 || mb == 0xC2) {
      // Noted before the header is checked, so a rejected frame header still counts in the order.
      order.push_back('F');
      if (scan_pos + 9 < n) {
        const int precision = raw[scan_pos + 4];
        const int h = (raw[scan_pos + 5] << 8) | raw[scan_pos + 6];
        const int w = (raw[scan_pos + 7] << 8) | raw[scan_pos + 8];
        const int comps = raw[scan_pos + 9];
        if (precision == 8 && (comps == 1 || comps == 3 || comps == 4) && w >= 1 && w <= 65500 &&
            h >= 1 && h <= 65500) {
          has_sof = true;
          sof_w = w;
          sof_h = h;
          score += 3;
        }
      }
    } else if (mb == 0xDA) {
      has_sos = true;
      sos_offset = scan_pos;
      order.push_back('S');
      score += 2;
      break;
    }
    if (mb == 0xD8 || mb == 0xD9 || (mb >= 0xD0 && mb <= 0xD7) || mb == 0x01) {
      scan_pos += 2;
    } else {
      // The length counts its own two bytes: 16 moves the walk 18 bytes on. Below 2 it is
      // malformed; one that runs past the data is caught by the bounds check of the next step.
      const std::size_t length = (raw[scan_pos + 2] << 8) | raw[scan_pos + 3];
      if (length < 2) break;
      scan_pos += 2 + length;
    }
  }

  // One DQT, one valid frame header, one DHT and SOS, in that order, give 2 + 3 + 1 + 2, plus 2
  // for the order: 10 before the size checks.
  score += 2 * std::min(has_dqt, 2) + std::min(has_dht, 2);
  // The bonus needs DQT, SOF and SOS each at most once, in that order.
  std::vector<char> reference;
  for (char name : {'Q', 'F', 'S'})
    if (std::find(order.begin(), order.end(), name) != order.end()) reference.push_back(name);
  if (order == reference) score += 2;

  if (!has_sof) return std::nullopt;
  const double pixels = static_cast<double>(sof_w) * sof_h;
  const double file_len = static_cast<double>(n);
  // 1000 x 1000 pixels need more than 50,000 and fewer than 5,000,000 bytes.
  if (pixels * 0.05 < file_len && file_len < pixels * 5.0) score += 2;
  if (has_sos) {
    const double scan_len = static_cast<double>(n - sos_offset);
    if (pixels * 0.05 < scan_len && scan_len < pixels * 5.0) score += 2;
  }
  return Scored{score, {pos, sof_w, sof_h}};
}

}  // namespace

std::optional<StreamCandidate> _find_largest_jpeg_structure(ByteView raw) {
  // Only the best candidate is kept: a hostile file can hold millions of them.
  std::optional<Scored> best;
  auto pixels = [](const Scored& c) {
    // Widened first: 65500 x 65500 does not fit a 32-bit int.
    return static_cast<long long>(c.stream.width) * c.stream.height;
  };
  // Written as a sum because size() - 12 would wrap around on shorter input.
  for (std::size_t pos = 0; pos + 12 < raw.size(); ++pos) {
    if (raw[pos] != 0xFF || raw[pos + 1] != 0xD8) continue;
    auto c = walk_candidate(raw, pos);
    if (!c) continue;
    // Higher score first, then more pixels; on a tie the earlier one stays.
    if (!best || c->score > best->score || (c->score == best->score && pixels(*c) > pixels(*best)))
      best = *c;
  }
  if (!best) return std::nullopt;
  return best->stream;
}

}  // namespace tess::repair
