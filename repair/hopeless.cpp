// Files that hold nothing to repair: empty, wiped to zeros, or overwritten.
#include <algorithm>
#include <cmath>
#include <cstring>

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

}  // namespace

std::optional<std::string> JpegRepairer::_detect_hopeless() const {
  const std::size_t size = raw.size();
  if (size == 0) return std::string("Empty file (0 bytes) — no data to recover");
  const std::string size_text = group_thousands(size);

  // Three windows of 4096 bytes: start, middle, end.
  const std::size_t w = 4096;
  const std::size_t mid = size / 2;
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
    const std::size_t step = std::max<std::size_t>(512, size / 64);
    std::size_t total_blocks = 0, zero_blocks = 0;
    for (std::size_t off = 0; off < size; off += step) {
      ++total_blocks;
      if (all_zero(raw.data() + off, std::min(block, size - off))) ++zero_blocks;
    }
    if (total_blocks > 0 &&
        static_cast<double>(zero_blocks) / static_cast<double>(total_blocks) > 0.95) {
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

  if (contains_soi(raw)) return std::nullopt;

  const std::size_t region = std::min<std::size_t>(size, 50000);
  for (std::size_t i = 0; i + 1 < region; ++i)
    if (raw[i] == 0xFF && is_table_or_frame_marker(raw[i + 1])) return std::nullopt;
  return "No JPEG structure found (" + size_text +
         " bytes) — file data appears overwritten with unrelated data";
}

}  // namespace tess::repair
