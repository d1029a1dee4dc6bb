#include "repair/pictures_in_file.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "repair/jpeg_parser.h"

namespace tess::repair {
namespace {

std::size_t be16(ByteView d, std::size_t pos) { return (d[pos] << 8) | d[pos + 1]; }

bool starts_chain(std::uint8_t m) {
  return m == 0xD8 || m == 0xDB || m == 0xC4 || m == 0xDD || m == 0xCC || is_sof_marker(m);
}

// Whether a segment of marker `m` at `pos` has a length its kind allows.
bool plausible_segment(ByteView d, std::size_t pos, std::uint8_t m) {
  const std::size_t n = d.size();
  if (pos + 4 > n) return false;
  const std::size_t len = be16(d, pos + 2);
  if (len < 2) return false;
  if (m == 0xDB) return len >= 67 && len <= 2 + 4 * 129;
  if (m == 0xC4) return len >= 19 && len <= 2 + 4 * (17 + 256);
  if (m == 0xDD || m == 0xDC) return len == 4;                          // DRI, DNL
  if (m == 0xCC) return len >= 4 && len % 2 == 0 && len <= 2 + 2 * 32;  // DAC
  if (m == 0xDF) return len == 3;                                       // EXP
  if (is_sof_marker(m)) {
    if (pos + 10 > n) return false;
    const std::size_t comps = d[pos + 9];
    return (d[pos + 4] == 8 || d[pos + 4] == 12) && comps >= 1 && comps <= 4 &&
           len == 8 + 3 * comps && be16(d, pos + 5) > 0 && be16(d, pos + 7) > 0;
  }
  return true;  // APPn and COM: any length
}

// After damage inside the scans the picture runs on to its EOI.
void run_on_to_eoi(ByteView d, std::size_t from, PictureInFile& pic) {
  const std::size_t n = d.size();
  std::size_t p = from;
  while (p + 1 < n) {
    const void* hit = std::memchr(d.data() + p, 0xFF, n - 1 - p);
    if (!hit) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
    if (d[p + 1] == 0xD9) {
      pic.scan_bytes += p - from;
      pic.end = p + 2;
      return;
    }
    ++p;
  }
  pic.scan_bytes += n - from;
  pic.end = n;
}

// The chain of segments at `p` through its scans; nullopt when it reaches no
// plausible scan header.
std::optional<PictureInFile> walk_chain(ByteView d, std::size_t p) {
  const std::size_t n = d.size();
  PictureInFile pic;
  pic.start = p;
  pic.has_header = true;
  std::size_t pos = p;
  int tables = 0;
  bool in_scans = false;
  if (d[p + 1] == 0xD8) {
    pic.has_soi = true;
    pos += 2;
  }
  for (int step = 0; step < 400; ++step) {
    if (pos + 1 >= n) {
      if (!in_scans) return std::nullopt;
      pic.end = n;
      return pic;
    }
    if (d[pos] != 0xFF) {
      if (!in_scans) return std::nullopt;
      run_on_to_eoi(d, pos, pic);
      return pic;
    }
    const std::uint8_t m = d[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0xD9 && in_scans) {
      pic.end = pos + 2;
      return pic;
    }
    if (m == 0xD8 && in_scans) {
      pic.end = pos;  // the next picture, its EOI lost
      return pic;
    }
    if (m == 0xDA) {
      const bool header_ok = pos + 5 <= n && d[pos + 4] >= 1 && d[pos + 4] <= 4 &&
                             be16(d, pos + 2) == 6 + 2 * static_cast<std::size_t>(d[pos + 4]);
      if (!header_ok || (!in_scans && tables == 0)) {
        if (!in_scans) return std::nullopt;
        run_on_to_eoi(d, pos + 2, pic);
        return pic;
      }
      const std::size_t data = std::min(n, pos + 2 + be16(d, pos + 2));
      const std::size_t data_end = JpegParser::_find_scan_data_end(d, data, n);
      if (!in_scans) pic.scan_start = data;
      in_scans = true;
      pic.scan_bytes += data_end - data;
      pos = data_end;
      continue;
    }
    // Every segment the standard defines with a length is stepped over: DAC
    // (arithmetic coding's tables), DNL, DHP, EXP, the JPGn extensions.
    const bool known = m == 0xDB || m == 0xC4 || m == 0xDD || m == 0xCC || m == 0xDC || m == 0xDE ||
                       m == 0xDF || is_sof_marker(m) || (m >= 0xE0 && m <= 0xEF) ||
                       (m >= 0xF0 && m <= 0xFE) || m == 0xC8;
    if (!known || !plausible_segment(d, pos, m)) {
      if (!in_scans) return std::nullopt;
      run_on_to_eoi(d, pos + 1, pic);
      return pic;
    }
    if (is_sof_marker(m) && pic.width == 0) {
      pic.height = static_cast<int>(be16(d, pos + 5));
      pic.width = static_cast<int>(be16(d, pos + 7));
    }
    if (m == 0xDB || m == 0xC4 || m == 0xDD || m == 0xCC || is_sof_marker(m)) ++tables;
    pos += 2 + be16(d, pos + 2);
  }
  // A chain longer than any real file's ends here, so no later start walks it again.
  if (!in_scans) return std::nullopt;
  pic.end = std::min(pos, n);
  return pic;
}

// A stretch no header leads to counts when it reads as entropy-coded data:
// long, with the stuffed zeros such data has and almost no other markers.
void add_bare_stretch(ByteView d, std::size_t from, std::size_t to,
                      std::vector<PictureInFile>& out) {
  if (to <= from || to - from < 4096) return;
  std::size_t stuffed = 0, other = 0;
  for (std::size_t p = from; p + 1 < to;) {
    const void* hit = std::memchr(d.data() + p, 0xFF, to - 1 - p);
    if (!hit) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
    const std::uint8_t b = d[p + 1];
    if (b == 0x00)
      ++stuffed;
    else if (b != 0xFF && (b < 0xD0 || b > 0xD7))
      ++other;
    p += 2;
  }
  const std::size_t len = to - from;
  if (stuffed < len / 2048 || other > 2 + len / 16384) return;
  PictureInFile pic;
  pic.start = pic.scan_start = from;
  pic.scan_bytes = len;
  pic.end = to;
  out.push_back(pic);
}

}  // namespace

std::vector<PictureInFile> pictures_in_file(ByteView raw) {
  std::vector<PictureInFile> out;
  const std::size_t n = raw.size();
  std::size_t pos = 0, bare_from = 0;
  while (pos + 1 < n) {
    const void* hit = std::memchr(raw.data() + pos, 0xFF, n - 1 - pos);
    if (!hit) break;
    const std::size_t p =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - raw.data());
    if (starts_chain(raw[p + 1]))
      if (auto pic = walk_chain(raw, p)) {
        add_bare_stretch(raw, bare_from, p, out);
        out.push_back(*pic);
        pos = bare_from = std::max(pic->end, p + 2);
        continue;
      }
    pos = p + 1;
  }
  add_bare_stretch(raw, bare_from, n, out);
  return out;
}

std::optional<PictureInFile> main_picture(const std::vector<PictureInFile>& pictures) {
  // A file whose own start is whole: the picture it starts is the photo,
  // whatever follows it (an edit's original, a gain map, a larger preview).
  if (!pictures.empty() && pictures.front().has_soi && pictures.front().start == 0 &&
      pictures.front().scan_bytes > 0)
    return pictures.front();
  std::size_t largest = 0;
  for (const auto& p : pictures) largest = std::max(largest, p.scan_bytes);
  for (const auto& p : pictures)
    if (p.scan_bytes > 0 && p.scan_bytes * 4 >= largest) return p;
  return std::nullopt;
}

ByteView scan_sample(ByteView raw, const PictureInFile& picture) {
  constexpr std::size_t SAMPLE = 32;
  const std::size_t end = std::min(picture.end, raw.size());
  // Zeroed bytes at the start are damage, not the picture's.
  std::size_t at = picture.scan_start;
  while (at < end && raw[at] == 0) ++at;
  if (at + 16 > end) return {};
  return raw.subspan(at, std::min(SAMPLE, end - at));
}

bool contains_bytes(ByteView data, ByteView sample) {
  if (sample.empty() || sample.size() > data.size()) return false;
  return std::search(data.begin(), data.end(),
                     std::boyer_moore_horspool_searcher(sample.begin(), sample.end())) !=
         data.end();
}

}  // namespace tess::repair
