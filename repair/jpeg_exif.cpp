/*
 * Pulls the camera make and model, and the pixel dimensions, out of a JPEG's EXIF data. The two
 * `_read_` functions walk the leading APP and COM segments of a raw file and hand each EXIF
 * payload to the matching `_parse_` function, which checks the TIFF header and then scans
 * directory entries. Offsets inside a payload count from the TIFF header, six bytes in. Malformed
 * input yields empty results, not errors.
 */
#include "repair/jpeg_exif.h"

#include <algorithm>
#include <cstring>

namespace tess::repair {
namespace {

// Reads of the TIFF structure in the byte order its header names. Callers test
// bounds before every read.
struct Tiff {
  ByteView d;
  bool little = false;
  std::uint32_t u16(std::uint64_t off) const {
    const std::uint8_t* p = d.data() + off;
    return little ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
  }
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not
  // fit when shifted by 24.
  std::uint32_t u32(std::uint64_t off) const {
    const std::uint8_t* p = d.data() + off;
    return little ? (std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
                     (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24))
                  : ((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                     (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]));
  }
  std::uint64_t size() const { return d.size(); }
};

// The TIFF header checks shared by both parsers; the IFD0 offset on success.
std::optional<std::uint32_t> open_tiff(ByteView exif_data, Tiff& t) {
  // The six bytes skipped are the "Exif" tag and its two padding bytes.
  if (exif_data.size() < 6) return std::nullopt;
  t.d = exif_data.subspan(6);
  if (t.size() < 8) return std::nullopt;
  if (t.d[0] == 'I' && t.d[1] == 'I') {
    t.little = true;
  } else if (t.d[0] == 'M' && t.d[1] == 'M') {
    t.little = false;
  } else {
    return std::nullopt;
  }
  if (t.u16(2) != 42) return std::nullopt;
  const std::uint32_t ifd0_off = t.u32(4);
  // Leaves room for the two-byte entry count, which both parsers read without a further test; the
  // sum is 64-bit so that a huge offset cannot wrap.
  if (std::uint64_t(ifd0_off) + 2 > t.size()) return std::nullopt;
  return ifd0_off;
}

bool is_space(std::uint8_t b) {
  return b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F);
}

// Trailing NULs go before spaces, so "AB \0" gives "AB", while a NUL inside the text stays. Each
// byte from 0x80 up becomes one replacement character, which keeps the result valid UTF-8.
std::string decode_text(ByteView bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) --end;
  std::size_t begin = 0;
  while (begin < end && is_space(bytes[begin])) ++begin;
  while (end > begin && is_space(bytes[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(bytes[i]));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  return out;
}

// 14 bytes are the six-byte prefix and the eight-byte TIFF header. APP1 also carries other data,
// such as XMP, hence the tag test.
bool is_exif_payload(ByteView payload) {
  return payload.size() >= 14 && std::memcmp(payload.data(), "Exif", 4) == 0;
}

// Calls `on_exif` with each EXIF APP1 payload among the APP/COM segments below
// `limit`, until it returns true. Returns whether it did.
template <typename F>
bool walk_app_segments(ByteView raw, std::uint64_t limit, F&& on_exif) {
  const std::uint64_t len = raw.size();
  std::uint64_t pos = (len >= 2 && raw[0] == 0xFF && raw[1] == 0xD8) ? 2 : 0;
  while (pos < limit) {
    if (raw[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const std::uint8_t code = raw[pos + 1];
    const std::uint64_t seg_len = (std::uint64_t(raw[pos + 2]) << 8) | raw[pos + 3];
    if (code == 0xE1) {
      const std::uint64_t from = pos + 4;
      const std::uint64_t to = std::min<std::uint64_t>(pos + 2 + seg_len, len);
      // The segment length counts its own two bytes: a length of 16 gives a 14-byte payload. One
      // cut short by the file's end is clipped, and a length below 2 gives an empty view.
      const ByteView payload = to > from ? raw.subspan(from, to - from) : ByteView{};
      if (is_exif_payload(payload) && on_exif(payload)) return true;
      pos += 2 + seg_len;
    } else if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
      pos += 2 + seg_len;
    } else {
      break;
    }
  }
  return false;
}

}  // namespace

ExifMakeModel _parse_exif_make_model(ByteView exif_data) {
  ExifMakeModel result;
  Tiff t;
  const auto ifd0 = open_tiff(exif_data, t);
  if (!ifd0) return result;
  const std::uint32_t nentries = t.u16(*ifd0);
  if (nentries > 100) return result;
  for (std::uint32_t i = 0; i < nentries; ++i) {
    // Entries are 12 bytes each after the two-byte count: with the directory at 8, entry 1 starts
    // at 22. A truncated table keeps what was read before the cut.
    const std::uint64_t e = std::uint64_t(*ifd0) + 2 + 12ull * i;
    if (e + 12 > t.size()) break;
    const std::uint32_t tag = t.u16(e);
    const std::uint32_t type = t.u16(e + 2);
    const std::uint32_t count = t.u32(e + 4);
    if ((tag == 271 || tag == 272) && type == 2 && count < 256) {
      ByteView value;
      bool usable = true;
      // Values of up to four bytes sit in the entry itself; longer ones are reached through an
      // offset.
      if (count <= 4) {
        value = t.d.subspan(e + 8, count);
      } else {
        const std::uint64_t val_off = t.u32(e + 8);
        if (val_off + count > t.size()) {
          usable = false;
        } else {
          value = t.d.subspan(val_off, count);
        }
      }
      if (usable) (tag == 271 ? result.make : result.model) = decode_text(value);
    }
    // An empty string does not end the search, so a later entry with the same tag can still
    // replace it.
    if (result.make && !result.make->empty() && result.model && !result.model->empty()) break;
  }
  return result;
}

std::optional<ExifDimensions> _parse_exif_dimensions(ByteView exif_data) {
  Tiff t;
  const auto ifd0 = open_tiff(exif_data, t);
  if (!ifd0) return std::nullopt;
  // The type decides the width read: a big-endian SHORT 16 is stored as 00 10 00 00, which read as
  // a LONG would give 1048576.
  auto read_ifd_value = [&t](std::uint64_t off, std::uint32_t typ) -> std::optional<std::uint32_t> {
    if (typ == 3) return t.u16(off);
    if (typ == 4) return t.u32(off);
    return std::nullopt;
  };
  const std::uint32_t nentries = t.u16(*ifd0);
  if (nentries > 100) return std::nullopt;
  std::optional<std::uint64_t> exif_ifd_off;
  for (std::uint32_t i = 0; i < nentries; ++i) {
    const std::uint64_t e = std::uint64_t(*ifd0) + 2 + 12ull * i;
    if (e + 12 > t.size()) break;
    if (t.u16(e) != 34665) continue;
    // A pointer of another type is still read as a LONG.
    exif_ifd_off = read_ifd_value(e + 8, t.u16(e + 2)).value_or(t.u32(e + 8));
    break;
  }
  if (!exif_ifd_off || *exif_ifd_off + 2 > t.size()) return std::nullopt;
  const std::uint32_t nexif = t.u16(*exif_ifd_off);
  if (nexif > 200) return std::nullopt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  for (std::uint32_t i = 0; i < nexif; ++i) {
    const std::uint64_t e = *exif_ifd_off + 2 + 12ull * i;
    if (e + 12 > t.size()) break;
    const std::uint32_t tag = t.u16(e);
    if (tag == 40962) width = read_ifd_value(e + 8, t.u16(e + 2));
    if (tag == 40963) height = read_ifd_value(e + 8, t.u16(e + 2));
  }
  if (width && height && *width > 0 && *height > 0) return ExifDimensions{*width, *height};
  return std::nullopt;
}

ExifMakeModel _read_exif_make_model(ByteView raw_data) {
  if (raw_data.size() < 12) return {};
  const std::uint64_t limit = std::min<std::uint64_t>(raw_data.size() - 4, 65536);
  ExifMakeModel result;
  walk_app_segments(raw_data, limit, [&](ByteView payload) {
    result = _parse_exif_make_model(payload);
    return true;  // the first EXIF segment decides
  });
  return result;
}

std::optional<ExifDimensions> _read_exif_dimensions(ByteView raw_data) {
  if (raw_data.size() < 12) return std::nullopt;
  std::optional<ExifDimensions> result;
  // Unlike the make and model search, this goes on past EXIF segments without two positive
  // dimensions, and has no 65536-byte cap.
  walk_app_segments(raw_data, raw_data.size() - 4, [&](ByteView payload) {
    result = _parse_exif_dimensions(payload);
    return result.has_value();
  });
  return result;
}

}  // namespace tess::repair
