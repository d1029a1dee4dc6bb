#include "repair/jpeg_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tess::repair {
namespace {

std::uint16_t be16(ByteView d, std::size_t pos) {
  return static_cast<std::uint16_t>((d[pos] << 8) | d[pos + 1]);
}

std::string hex_marker(std::uint16_t marker) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(marker));
  return buf;
}

// Bytes [from, to) of `d`, empty when the range is inverted or out of the data.
Bytes slice(ByteView d, std::size_t from, std::size_t to) {
  to = std::min(to, d.size());
  if (from >= to) return {};
  return Bytes(d.begin() + static_cast<std::ptrdiff_t>(from),
               d.begin() + static_cast<std::ptrdiff_t>(to));
}

// First 0xFF in [from, to), or `to`.
std::size_t next_ff(ByteView d, std::size_t from, std::size_t to) {
  if (from >= to) return to;
  const void* hit = std::memchr(d.data() + from, 0xFF, to - from);
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data()) : to;
}

// First offset p >= from with d[p] == FF and d[p+1] == second, or nullopt.
std::optional<std::size_t> find_pair(ByteView d, std::size_t from, std::uint8_t second) {
  if (d.size() < 2) return std::nullopt;
  const std::size_t last = d.size() - 1;  // a pair must start before this
  std::size_t p = from;
  while (p < last) {
    p = next_ff(d, p, last);
    if (p >= last) break;
    if (d[p + 1] == second) return p;
    ++p;
  }
  return std::nullopt;
}

// Second bytes that may follow FF at a resynchronisation point: C0-EF and FE.
bool resync_marker_byte(std::uint8_t b) { return (b >= 0xC0 && b <= 0xEF) || b == 0xFE; }

std::size_t max_plausible_payload(std::uint16_t marker) {
  if (marker == MARKER_DQT) return 520;
  if (marker == MARKER_DHT) return 600;
  if (SOF_MARKERS.contains(marker)) return 260;
  if (marker == MARKER_DRI) return 4;
  return 65535;
}

// A header segment at p whose own length leads on: to another marker, or
// for an SOS to its entropy-coded data.
bool plausible_header_at(ByteView d, std::size_t p) {
  const std::size_t n = d.size();
  if (p + 4 >= n || d[p] != 0xFF || !resync_marker_byte(d[p + 1])) return false;
  const std::size_t len = be16(d, p + 2);
  if (d[p + 1] == 0xDA) return p + 4 < n && len == 6 + 2 * static_cast<std::size_t>(d[p + 4]);
  const std::size_t next = p + 2 + len;
  return len >= 2 && next + 1 < n && d[next] == 0xFF &&
         (resync_marker_byte(d[next + 1]) || d[next + 1] == 0xFF);
}

// Where an APPn or COM segment whose payload starts at `from` really ends when
// its length field is wrong: the first header segment after it, stepping over
// the pictures inside it (an EXIF thumbnail, a preview) from their SOI to their
// EOI. Such a segment holds at most 65533 bytes. `searched_to`: bytes before
// it were searched in vain already; set to where this search ends in vain.
std::optional<std::size_t> app_segment_end(ByteView d, std::size_t from, std::size_t& searched_to) {
  const std::size_t stop = std::min(d.size() > 0 ? d.size() - 1 : 0, from + 65533 + 1);
  std::size_t p = std::max(from, searched_to);
  while (p < stop) {
    p = next_ff(d, p, stop);
    if (p >= stop) break;
    if (d[p + 1] == 0xD8) {
      // The picture's end lies inside the segment too.
      const auto eoi = find_pair(d.first(std::min(d.size(), stop + 1)), p + 2, 0xD9);
      if (!eoi) break;
      p = *eoi + 2;
      continue;
    }
    if (plausible_header_at(d, p)) return p;
    ++p;
  }
  searched_to = std::max(searched_to, stop);
  return std::nullopt;
}

bool app_or_com(std::uint16_t marker) {
  return (marker >= 0xFFE0 && marker <= 0xFFEF) || marker == 0xFFFE;
}

}  // namespace

JpegParser::JpegParser(std::shared_ptr<const Bytes> raw_data) : owner_(std::move(raw_data)) {
  if (!owner_) owner_ = std::make_shared<const Bytes>();
  raw = ByteView(owner_->data(), owner_->size());
}

JpegParser::JpegParser(Bytes raw_data)
    : JpegParser(std::make_shared<const Bytes>(std::move(raw_data))) {}

JpegParser::JpegParser(ByteView raw_data)
    : JpegParser(std::make_shared<const Bytes>(raw_data.begin(), raw_data.end())) {}

std::optional<std::size_t> JpegParser::_resync_to_next_marker(ByteView data, std::size_t start,
                                                              std::size_t length) {
  length = std::min(length, data.size());
  const std::size_t search_end = std::min(length, start + 65536);
  if (search_end < 3) return std::nullopt;
  const std::size_t stop = search_end - 3;
  std::size_t p = start;
  while (p < stop) {
    p = next_ff(data, p, stop);
    if (p >= stop) break;
    const std::uint8_t b = data[p + 1];
    if (resync_marker_byte(b)) {
      if (b == 0xD8 || b == 0xD9 || (b >= 0xD0 && b <= 0xD7)) return p;
      const std::size_t seg_len = be16(data, p + 2);
      if (seg_len >= 2) {
        const std::size_t next_pos = p + 2 + seg_len;
        if (next_pos + 1 < length && data[next_pos] == 0xFF &&
            resync_marker_byte(data[next_pos + 1]))
          return p;
      }
    }
    ++p;
  }
  return std::nullopt;
}

std::size_t JpegParser::_find_scan_data_end(ByteView data, std::size_t pos, std::size_t length) {
  length = std::min(length, data.size());
  if (length == 0) return 0;
  const std::size_t last = length - 1;
  while (pos < last) {
    pos = next_ff(data, pos, last);
    if (pos >= last) break;
    const std::uint8_t b = data[pos + 1];
    if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
      pos += 2;
    } else if (b == 0xFF) {
      pos += 1;
    } else {
      return pos;
    }
  }
  return length;
}

std::size_t JpegParser::read_soi() {
  const ByteView d = raw;
  std::size_t pos = 0;
  if (d[0] == 0xFF && d[1] == 0xD8) {
    segments.push_back(make_segment(MARKER_SOI, {}, 0));
    pos = 2;
  } else if (auto soi = find_pair(d, 0, 0xD8)) {
    parse_errors.push_back("SOI not at offset 0, found at " + std::to_string(*soi));
    segments.push_back(make_segment(MARKER_SOI, {}, *soi));
    pos = *soi + 2;
  } else {
    parse_errors.emplace_back("No SOI marker found");
  }

  return pos;
}

std::optional<std::size_t> JpegParser::read_sos(std::size_t marker_offset, std::size_t pos) {
  const ByteView d = raw;
  const std::size_t length = d.size();
  if (pos + 2 > length) {
    parse_errors.push_back("SOS at " + std::to_string(marker_offset) + ": truncated length field");
    return std::nullopt;
  }
  const std::size_t seg_len = be16(d, pos);
  if (seg_len > 20) {
    parse_errors.push_back("SOS at " + std::to_string(marker_offset) +
                           ": implausible header length " + std::to_string(seg_len) +
                           " (expected \u2264 14) \u2014 false positive in entropy data, "
                           "skipping");
    auto r = _resync_to_next_marker(d, marker_offset + 2, length);
    return r ? *r : marker_offset + 2;
  }
  const std::size_t header_end = (pos + seg_len <= length) ? pos + seg_len : length;
  auto sos = make_segment(MARKER_SOS, slice(d, pos + 2, header_end), marker_offset);
  segments.push_back(sos);
  pos += seg_len;
  const std::size_t scan_start = pos;
  const std::size_t scan_end = _find_scan_data_end(d, scan_start, length);
  scan_data_list.push_back(ScanData{sos, slice(d, scan_start, scan_end)});
  return scan_end;
}

std::optional<std::size_t> JpegParser::read_segment(std::uint16_t marker, std::size_t marker_offset,
                                                    std::size_t pos) {
  const ByteView d = raw;
  const std::size_t length = d.size();
  if (pos + 2 > length) {
    parse_errors.push_back("Marker " + hex_marker(marker) + " at " + std::to_string(marker_offset) +
                           ": truncated");
    return std::nullopt;
  }
  const std::size_t seg_len = be16(d, pos);
  if (seg_len < 2) {
    parse_errors.push_back("Marker " + hex_marker(marker) + " at " + std::to_string(marker_offset) +
                           ": invalid length " + std::to_string(seg_len));
    if (auto r = _resync_to_next_marker(d, pos + 2, length)) {
      parse_errors.push_back("  Resynced to offset " + std::to_string(*r));
      return *r;
    }
    return pos + 2;
  }
  const std::size_t payload_len = seg_len - 2;
  const std::size_t max_plausible = max_plausible_payload(marker);
  if (payload_len > max_plausible) {
    parse_errors.push_back("Marker " + hex_marker(marker) + " at " + std::to_string(marker_offset) +
                           ": implausible length " + std::to_string(seg_len) + " (max " +
                           std::to_string(max_plausible + 2) + ")");
    if (auto r = _resync_to_next_marker(d, marker_offset + 2, length)) {
      parse_errors.push_back("  Resynced to offset " + std::to_string(*r));
      return *r;
    }
  }
  if (app_or_com(marker)) {
    // A length that does not lead to the next segment is wrong (cut short,
    // too long, off by one): every byte after it is still there, so the
    // parse goes on from the next real segment instead of inside this one.
    std::size_t end = pos + 2 + payload_len;
    while (end + 1 < length && d[end] == 0xFF && d[end + 1] == 0xFF) ++end;
    if (!plausible_header_at(d, end))
      if (const auto real = app_segment_end(d, pos + 2, app_searched_to_); real && *real != end) {
        parse_errors.push_back("Marker " + hex_marker(marker) + " at " +
                               std::to_string(marker_offset) + ": length " +
                               std::to_string(seg_len) +
                               " does not lead to a segment; it ends at " + std::to_string(*real));
        segments.push_back(make_segment(marker, slice(d, pos + 2, *real), marker_offset));
        return *real;
      }
  }
  if (pos + 2 + payload_len > length) {
    auto seg = make_segment(marker, slice(d, pos + 2, length), marker_offset);
    seg->notes.push_back("Truncated: expected " + std::to_string(payload_len) + " bytes, got " +
                         std::to_string(length - pos - 2));
    segments.push_back(std::move(seg));
    return std::nullopt;
  }
  segments.push_back(make_segment(marker, slice(d, pos + 2, pos + 2 + payload_len), marker_offset));
  return pos + 2 + payload_len;
}

SegmentList& JpegParser::parse() {
  const ByteView d = raw;
  const std::size_t length = d.size();
  if (length < 2) {
    parse_errors.emplace_back("File too short (< 2 bytes)");
    return segments;
  }

  std::size_t pos = read_soi();
  const bool soi_found = !segments.empty();

  while (pos < length - 1) {
    if (d[pos] != 0xFF) {
      // Garbage between segments is skipped silently.
      pos = next_ff(d, pos, length - 1);
      continue;
    }
    while (pos < length - 1 && d[pos + 1] == 0xFF) ++pos;  // fill bytes
    if (pos >= length - 1) break;

    const std::uint8_t mb = d[pos + 1];
    if (mb == 0x00) {
      pos += 2;
      continue;
    }
    const std::uint16_t marker = static_cast<std::uint16_t>(0xFF00 | mb);
    const std::size_t marker_offset = pos;
    pos += 2;

    if (marker == MARKER_EOI) {
      // With the start of the file lost, an end before any scan closes an
      // embedded picture (an EXIF thumbnail): the main image may follow.
      if (!soi_found && scan_data_list.empty() && pos < length) {
        parse_errors.push_back("EOI at " + std::to_string(marker_offset) +
                               " before any scan: an embedded image's end, reading on");
        continue;
      }
      segments.push_back(make_segment(marker, {}, marker_offset));
      break;
    }
    if (STANDALONE_MARKERS.contains(marker)) {
      segments.push_back(make_segment(marker, {}, marker_offset));
      continue;
    }

    if (marker == MARKER_SOS) {
      const auto next = read_sos(marker_offset, pos);
      if (!next) break;
      pos = *next;
      continue;
    }

    const auto next = read_segment(marker, marker_offset, pos);
    if (!next) break;
    pos = *next;
  }

  if (segments.empty() || segments.back()->marker != MARKER_EOI)
    parse_errors.emplace_back("No EOI marker found");
  return segments;
}

int JpegParser::_score_embedded_jpeg(ByteView jpeg_data) {
  const std::size_t length = jpeg_data.size();
  int score = 0;
  bool has_sof = false;
  bool has_sos = false;
  std::size_t pos = 2;
  for (int pass = 0; pass < 30; ++pass) {
    if (pos + 4 > length) break;
    if (jpeg_data[pos] != 0xFF) break;
    const std::uint8_t mb = jpeg_data[pos + 1];
    if (mb == 0x00 || mb == 0xFF) {
      ++pos;
      continue;
    }
    if (mb == 0xC0 || mb == 0xC2) {
      has_sof = true;
      score += 3;
      if (pos + 9 < length) {
        const unsigned height = be16(jpeg_data, pos + 5);
        const unsigned width = be16(jpeg_data, pos + 7);
        if (height >= 1 && height <= 65500 && width >= 1 && width <= 65500) score += 1;
      }
    } else if (mb == 0xDB) {
      score += 2;
    } else if (mb == 0xC4 || mb == 0xE1) {
      score += 1;
    } else if (mb == 0xDA) {
      has_sos = true;
      score += 2;
      break;
    }
    if (mb == 0xD8 || mb == 0xD9 || (mb >= 0xD0 && mb <= 0xD7) || mb == 0x01) {
      pos += 2;
    } else {
      const std::size_t seg_len = be16(jpeg_data, pos + 2);
      if (seg_len < 2) break;
      pos += 2 + seg_len;
    }
  }
  return (has_sof || has_sos) ? score : 0;
}

std::vector<EmbeddedJpeg> JpegParser::find_embedded_jpegs() const {
  struct Candidate {
    int score;
    std::size_t offset;
    std::size_t length;
  };
  std::vector<Candidate> found;
  std::size_t search_start = 0;
  // The first FF D9 at or after a position only moves forward as SOIs do, so one
  // remembered answer keeps the search linear even on files full of FF D8.
  std::optional<std::size_t> eoi;
  bool eoi_exhausted = false;
  while (auto soi = find_pair(raw, search_start, 0xD8)) {
    const std::size_t soi_pos = *soi;
    if (!eoi_exhausted && (!eoi || *eoi < soi_pos + 2)) {
      eoi = find_pair(raw, soi_pos + 2, 0xD9);
      if (!eoi) eoi_exhausted = true;
    }
    if (eoi_exhausted) break;  // no FF D9 after this or any later SOI
    const std::size_t len = *eoi + 2 - soi_pos;
    if (len > 100) {
      const int score = _score_embedded_jpeg(raw.subspan(soi_pos, len));
      found.push_back({score, soi_pos, len});
    }
    search_start = soi_pos + 2;
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<EmbeddedJpeg> out;
  for (const auto& c : found) {
    if (c.score <= 0) continue;
    out.push_back(EmbeddedJpeg{c.offset, raw.subspan(c.offset, c.length), owner_});
  }
  return out;
}

}  // namespace tess::repair
