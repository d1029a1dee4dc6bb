// Files that hold nothing to repair: empty, wiped to zeros, or overwritten.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "repair/repairer.h"

namespace tess::repair {

namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

std::size_t count_zero(ByteView data) {
  return static_cast<std::size_t>(std::count(data.begin(), data.end(), std::uint8_t{0}));
}

bool contains_soi(ByteView data) {
  const std::uint8_t* p = data.data();
  const std::uint8_t* end = p + data.size();
  while (p + 1 < end) {
    // The search stops one byte short of the end so that p[1] stays readable, and moves on by a
    // single byte after a miss, so FF FF D8 is still found.
    const void* hit = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p - 1));
    if (!hit) return false;
    p = static_cast<const std::uint8_t*>(hit);
    if (p[1] == 0xD8) return true;
    ++p;
  }
  return false;
}

bool is_table_or_frame_marker(std::uint8_t m) {
  return m == 0xDB || m == 0xC4 || (m >= 0xC0 && m <= 0xC3) || m == 0xDA ||
         (m >= 0xE0 && m <= 0xEF);
}

bool starts_with(ByteView data, std::size_t at, std::string_view sig) {
  // The size test comes first and keeps std::equal inside the data; a file that is too short does
  // not match.
  return data.size() >= at + sig.size() &&
         std::equal(sig.begin(), sig.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::optional<std::string> _other_format(ByteView data) {
  using namespace std::string_view_literals;
  // The sv suffix counts a signature's zero bytes in its length; as plain C strings, those that
  // begin with a zero byte would be empty and match everything.
  if (starts_with(data, 0, "\x89PNG\r\n\x1a\n"sv)) return "PNG image";
  if (starts_with(data, 0, "GIF87a"sv) || starts_with(data, 0, "GIF89a"sv)) return "GIF image";
  if (starts_with(data, 0, "RIFF"sv) && starts_with(data, 8, "WEBP"sv)) return "WebP image";
  if (starts_with(data, 0, "II*\0"sv) || starts_with(data, 0, "MM\0*"sv)) return "TIFF image";
  if (starts_with(data, 0, "8BPS"sv)) return "Photoshop image";
  if (starts_with(data, 0, "%PDF-"sv)) return "PDF document";
  if (starts_with(data, 0, "\0\0\0\x0cjP  \r\n"sv)) return "JPEG 2000 image";
  if (starts_with(data, 0, "\0\0\0\x0cJXL \r\n"sv)) return "JPEG XL image";
  // ISO media: a box size, "ftyp" and the major brand.
  if (starts_with(data, 4, "ftyp"sv) && data.size() >= 12) {
    // The signature test proves only 8 bytes; the size test of 12 covers the brand at 8 to 11.
    const std::string brand(reinterpret_cast<const char*>(data.data()) + 8, 4);
    for (const char* b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
      if (brand == b) return "HEIC image";
    if (brand == "avif" || brand == "avis") return "AVIF image";
    if (brand == "crx ") return "camera raw file";
    return "ISO media file";
  }
  // BMP's two letters are common; its header's file size must match as well.
  if (starts_with(data, 0, "BM"sv) && data.size() >= 14) {
    // Little-endian: bytes 36 0C 00 00 give 0x0C36 = 3126. The top byte is made unsigned first, as
    // shifting it by 24 as an int could reach the sign bit.
    const std::uint32_t size =
        data[2] | data[3] << 8 | data[4] << 16 | static_cast<std::uint32_t>(data[5]) << 24;
    if (size == data.size()) return "BMP image";
  }
  return std::nullopt;
}

// Returns the reason to give up, or nullopt when repair is worth a try. The order matters: the
// empty test precedes all sampling, and another format is named before the SOI search, which an
// embedded preview would satisfy.
std::optional<std::string> JpegRepairer::_detect_hopeless() const {
  const std::size_t size = raw.size();
  if (size == 0) return std::string("Empty file (0 bytes) — no data to recover");
  const std::string size_text = group_thousands(size);
  // Whatever JPEG pictures another format carries (an EXIF thumbnail, a
  // preview) are not this file's photo: nothing is offered in its place.
  if (const auto other = _other_format(raw)) return "not a JPEG file: " + *other;

  // Three windows of 4096 bytes: start, middle, end.
  const std::size_t w = 4096;
  const std::size_t mid = size / 2;
  // A cheap filter: only when all three windows are zero is the whole file counted. In small files
  // the lengths are clamped and the windows overlap.
  const bool sample_zero = all_zero(raw.data(), std::min(w, size)) &&
                           all_zero(raw.data() + mid, std::min(w, size - mid)) &&
                           all_zero(raw.data() + (size - std::min(w, size)), std::min(w, size));
  if (sample_zero && count_zero(raw) == size)
    return "File contains only zero bytes (" + size_text +
           " bytes) — all original image data has been erased. This typically happens when an "
           "SD card is formatted or a recovery tool zeroes out unrecoverable sectors. Nothing "
           "can be recovered";

  if (size > 1024) {
    const std::size_t block = 512;
    // Samples about 64 evenly spaced blocks: 6,400,000 bytes give a step of 100,000 and 64 blocks,
    // of which 61 must be zero to pass 95%. Up to 32,768 bytes the step is 512 and the blocks
    // cover the whole file.
    const std::size_t step = std::max<std::size_t>(512, size / 64);
    std::size_t total_blocks = 0, zero_blocks = 0;
    for (std::size_t off = 0; off < size; off += step) {
      ++total_blocks;
      if (all_zero(raw.data() + off, std::min(block, size - off))) ++zero_blocks;
    }
    if (total_blocks > 0 &&
        static_cast<double>(zero_blocks) / static_cast<double>(total_blocks) > 0.95) {
      // Sampling can miss data between the blocks, so an exact count has to confirm it.
      const double zero_pct =
          static_cast<double>(count_zero(raw)) * 100.0 / static_cast<double>(size);
      if (zero_pct > 95.0) {
        // Round half to even, as the percentage is written with no decimals.
        const long pct = std::lrint(zero_pct);
        return "File is " + std::to_string(pct) + "% zero bytes (" + size_text +
               " bytes) — original image data has been erased. Only the filename and file size "
               "survived the SD card corruption. Nothing can be recovered";
      }
    }
  }

  // An SOI anywhere in the file is enough to go on; only without one does a marker near the start
  // decide.
  if (contains_soi(raw)) return std::nullopt;

  const std::size_t region = std::min<std::size_t>(size, 50000);
  for (std::size_t i = 0; i + 1 < region; ++i)
    if (raw[i] == 0xFF && is_table_or_frame_marker(raw[i + 1])) return std::nullopt;
  return "No JPEG structure found (" + size_text +
         " bytes) — file data appears overwritten with unrelated data";
}

}  // namespace tess::repair
