#include "geotagger/et_text.h"

#include <cstdint>

namespace tess::geotagger {

namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `len` bytes at `p`.
std::uint32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  std::uint32_t c = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

bool valid_sequence(const unsigned char* p, std::size_t avail, std::size_t len) {
  if (len == 0 || len > avail) return false;
  for (std::size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim_space(std::string_view s) {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = lead_length(data[begin]);
    if (!valid_sequence(data + begin, s.size() - begin, len) ||
        !is_unicode_space(decode(data + begin, len)))
      break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (data[start] & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t len = lead_length(data[start]);
    if (len != end - start || !valid_sequence(data + start, end - start, len) ||
        !is_unicode_space(decode(data + start, len)))
      break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string line_breaks_to_blanks(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string tag_assignment(std::string_view tag, std::string_view value) {
  std::string a;
  a.reserve(tag.size() + value.size() + 2);
  a += '-';
  a += tag;
  a += '=';
  a += value;
  return a;
}

}  // namespace tess::geotagger
