/*
 * Cuts the preview JPEG out of an EXIF block by following TIFF directory links, without looking at
 * the preview's own bytes. The byte order read from the TIFF header governs each later integer
 * read, and offsets count from that header, not from the payload's start. The integer readers do
 * no bounds checks, so their callers test the size before each read.
 */
#include "repair/exif_thumbnail.h"

namespace tess::repair {
namespace {

std::uint32_t read16(ByteView d, std::uint64_t at, TiffByteOrder e) {
  return e == TiffByteOrder::Little ? d[at] | (d[at + 1] << 8) : (d[at] << 8) | d[at + 1];
}

std::uint32_t read32(ByteView d, std::uint64_t at, TiffByteOrder e) {
  if (e == TiffByteOrder::Little)
    return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
           (static_cast<std::uint32_t>(d[at + 2]) << 16) |
           (static_cast<std::uint32_t>(d[at + 3]) << 24);
  return (static_cast<std::uint32_t>(d[at]) << 24) | (static_cast<std::uint32_t>(d[at + 1]) << 16) |
         (static_cast<std::uint32_t>(d[at + 2]) << 8) | static_cast<std::uint32_t>(d[at + 3]);
}

}  // namespace

bool is_exif_payload(ByteView payload) {
  return payload.size() > 6 && payload[0] == 'E' && payload[1] == 'x' && payload[2] == 'i' &&
         payload[3] == 'f';
}

std::optional<std::uint32_t> _walk_ifd(ByteView tiff, std::uint64_t ifd_offset,
                                       TiffByteOrder endian) {
  if (ifd_offset + 2 > tiff.size()) return std::nullopt;
  const std::uint64_t n = read16(tiff, ifd_offset, endian);
  // The link to the next directory follows the 2-byte count and the 12-byte entries: at offset 8
  // with 3 entries it sits at 8 + 2 + 36 = 46, so the block needs 50 bytes.
  const std::uint64_t next_at = ifd_offset + 2 + 12 * n;
  if (next_at + 4 > tiff.size()) return std::nullopt;
  const std::uint32_t next = read32(tiff, next_at, endian);
  if (next == 0) return std::nullopt;
  return next;
}

std::optional<Bytes> _extract_exif_thumbnail(ByteView exif_data) {
  if (exif_data.size() < 14) return std::nullopt;
  const ByteView tiff = exif_data.subspan(6);
  if (tiff.size() < 8) return std::nullopt;
  TiffByteOrder endian;
  if (tiff[0] == 'I' && tiff[1] == 'I')
    endian = TiffByteOrder::Little;
  else if (tiff[0] == 'M' && tiff[1] == 'M')
    endian = TiffByteOrder::Big;
  else
    return std::nullopt;
  if (read16(tiff, 2, endian) != 42) return std::nullopt;
  const std::uint32_t ifd0 = read32(tiff, 4, endian);
  const auto ifd1 = _walk_ifd(tiff, ifd0, endian);
  if (!ifd1) return std::nullopt;

  std::uint64_t pos = *ifd1;
  if (pos + 2 > tiff.size()) return std::nullopt;
  const std::uint32_t n = read16(tiff, pos, endian);
  pos += 2;
  std::optional<std::uint32_t> offset, length;
  for (std::uint32_t i = 0; i < n; ++i) {
    // A directory cut short ends the loop but keeps the tags already read; a repeated tag takes
    // its last value.
    if (pos + 12 > tiff.size()) break;
    const std::uint32_t tag = read16(tiff, pos, endian);
    const std::uint32_t value = read32(tiff, pos + 8, endian);
    if (tag == 0x0201) offset = value;
    if (tag == 0x0202) length = value;
    pos += 12;
  }
  if (!offset || !length) return std::nullopt;
  // Widened to 64 bits so that two large 32-bit values cannot wrap past the test; a zero length
  // passes and gives empty bytes.
  if (static_cast<std::uint64_t>(*offset) + *length > tiff.size()) return std::nullopt;
  return Bytes(tiff.begin() + *offset, tiff.begin() + *offset + *length);
}

}  // namespace tess::repair
