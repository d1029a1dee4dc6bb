/*
 * Turns a byte string into a quoted, pure-ASCII JSON string in one pass. json_ascii_string handles
 * ASCII bytes itself and asks utf8_sequence about the others, which yields a code point or rejects
 * the byte; put_unit then writes the UTF-16 units. The index moves by at least one byte each
 * round, so bad input cannot stall the loop.
 */
#include "suite/json_ascii.h"

#include <cstdint>
#include <cstdio>

namespace tess {
namespace {

void put_unit(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
  out += buf;
}

// Length of the valid UTF-8 sequence at `s[i]` and its code point; 0 when the
// byte does not start one (overlong forms, surrogates and values beyond
// U+10FFFF are invalid).
int utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int len = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: a sequence cut off at the end of `s` would
  // index past it.
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum of 0x800, and is refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string json_ascii_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20)
            put_unit(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const int len = utf8_sequence(s, i, cp);
    if (len == 0) {
      // Only this byte is consumed, so the next one gets its own chance to start a sequence.
      put_unit(out, 0xDC00u + c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 gives v = 0xF600: the high ten bits, 0x3D, make d83d and the low ten, 0x200, make
      // de00.
      const char32_t v = cp - 0x10000;
      put_unit(out, 0xD800u + (v >> 10));
      put_unit(out, 0xDC00u + (v & 0x3FF));
    } else {
      put_unit(out, cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tess
