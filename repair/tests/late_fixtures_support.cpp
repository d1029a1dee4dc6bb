/*
 * Builds EXIF blocks and APP1 segments byte by byte and moves test files to and from disk.
 * with_exif_thumbnail chains the steps: exif_payload writes the TIFF block through put16 and
 * put32, app1_segment frames it, and the result goes in behind the SOI.
 */
#include "repair/tests/late_fixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tess::repair::testing {
namespace {

void put16(Bytes& b, std::uint32_t v, TiffByteOrder o) {
  if (o == TiffByteOrder::Little) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
  } else {
    b.push_back((v >> 8) & 0xFF);
    b.push_back(v & 0xFF);
  }
}

void put32(Bytes& b, std::uint32_t v, TiffByteOrder o) {
  if (o == TiffByteOrder::Little) {
    // The halves are ordered here and the bytes within them by put16: 44 becomes 2C 00 00 00 in
    // little-endian order and 00 00 00 2C in big-endian order.
    put16(b, v & 0xFFFF, o);
    put16(b, v >> 16, o);
  } else {
    put16(b, v >> 16, o);
    put16(b, v & 0xFFFF, o);
  }
}

}  // namespace

Bytes exif_payload(const Bytes& thumb, TiffByteOrder o, std::uint32_t extra_length, bool ifd1) {
  // Built apart from the payload because TIFF offsets count from the byte-order mark, not from the
  // Exif identifier.
  Bytes tiff;
  const bool le = o == TiffByteOrder::Little;
  tiff.push_back(le ? 'I' : 'M');
  tiff.push_back(le ? 'I' : 'M');
  put16(tiff, 42, o);
  put32(tiff, 8, o);
  // IFD0 at 8: no entries, next directory at 14.
  put16(tiff, 0, o);
  // With ifd1 false the directory below is still written, but nothing links to it.
  put32(tiff, ifd1 ? 14 : 0, o);
  // IFD1 at 14: length tag first, then offset; the thumbnail at 14 + 2 + 24 + 4 = 44.
  put16(tiff, 2, o);
  // Each entry is tag, type 4 (a 32-bit number), count 1 and value. Placing 0x0202 before 0x0201
  // makes a reader look tags up instead of relying on their position.
  put16(tiff, 0x0202, o);
  put16(tiff, 4, o);
  put32(tiff, 1, o);
  // A non-zero extra_length claims more bytes than the block holds.
  put32(tiff, static_cast<std::uint32_t>(thumb.size()) + extra_length, o);
  put16(tiff, 0x0201, o);
  put16(tiff, 4, o);
  put32(tiff, 1, o);
  put32(tiff, 44, o);
  put32(tiff, 0, o);
  tiff.insert(tiff.end(), thumb.begin(), thumb.end());
  Bytes payload;
  payload.reserve(6 + tiff.size());
  for (char ch : {'E', 'x', 'i', 'f', '\0', '\0'}) payload.push_back(static_cast<std::uint8_t>(ch));
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  return payload;
}

Bytes app1_segment(const Bytes& payload) {
  // The length field counts itself, so a payload may have at most 65533 bytes.
  if (payload.size() + 2 > 0xFFFF) throw std::length_error("APP1 payload too long");
  Bytes seg;
  seg.reserve(payload.size() + 4);
  seg.push_back(0xFF);
  seg.push_back(0xE1);
  seg.push_back(static_cast<std::uint8_t>((payload.size() + 2) >> 8));
  seg.push_back(static_cast<std::uint8_t>((payload.size() + 2) & 0xFF));
  seg.insert(seg.end(), payload.begin(), payload.end());
  return seg;
}

Bytes app1_filler(std::size_t total) {
  // The 4 bytes taken off are marker and length. total must be at least 8 to leave room for the
  // identifier.
  Bytes payload(total - 4, 0);
  const char* id = "Exif";
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(id[i]);
  return app1_segment(payload);
}

Bytes with_exif_thumbnail(const Bytes& jpeg, const Bytes& thumb, TiffByteOrder order) {
  const Bytes seg = app1_segment(exif_payload(thumb, order));
  if (jpeg.size() < 2) throw std::invalid_argument("not a JPEG");
  Bytes out = jpeg;
  // The insertion point assumes a two-byte SOI at the start; only the size is checked.
  out.insert(out.begin() + 2, seg.begin(), seg.end());
  return out;
}

void write_bytes(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Also catches a failed open, since the stream is then already in a failed state.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty result, not an exception.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tess::repair::testing
