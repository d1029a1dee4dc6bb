/*
 * Text helpers for input that may not be valid UTF-8: validating and repairing, counting and
 * cutting by characters or bytes, lowering case, trimming, and bringing paths to one form.
 * Validation, repair and Unicode trimming rely on utf8_seq to say what is well formed, whereas
 * counting and cutting look only at continuation bytes and so accept malformed text. The functions
 * share no state, and those that change text return a new string.
 */
#include "suite/text.h"

#include <glib.h>

#include <cstdint>
#include <filesystem>

namespace tess {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
size_t utf8_seq(std::string_view s, size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the
  // comparisons.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  // Limits for the second byte, narrowed below for four lead bytes. After E0 and F0 a lower value
  // would encode a character in more bytes than it needs; after ED a higher one would be a
  // surrogate, and after F4 it would lie beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c == 0xE0) {
    len = 3;
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC)
    len = 3;
  else if (c == 0xED) {
    len = 3;
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF)
    len = 3;
  else if (c == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3)
    len = 4;
  else if (c == 0xF4) {
    len = 4;
    hi = 0x8F;
  } else
    return 0;
  // Must come before the reads below, which would otherwise run past the end of a sequence cut
  // short.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_unicode_space(std::uint32_t c) {
  // Wider than is_ascii_space even within ASCII: 0x1C to 0x1F count here too.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`.
std::uint32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // The shift leaves the payload bits of the lead byte. For E3 80 80 the mask is 0x0F, giving 3,
  // and two shifts by six bits make it 0x3000.
  std::uint32_t c = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_text(std::string_view s, bool normalise_line_ends) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (normalise_line_ends && s[i] == '\r') {
      out += '\n';
      // A CR LF pair becomes one line feed, and so does a lone CR.
      i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      // Each bad byte gets its own U+FFFD and the scan moves on by one, so a cut-off E2 82 yields
      // two of them.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string utf8_prefix(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  // The first byte is taken whatever it is, so every round moves forward even on malformed text.
  for (std::size_t seen = 0; i < text.size() && seen < chars; ++seen) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string utf8_cut_bytes(std::string_view text, std::size_t max_bytes) {
  // Also keeps text[end] below within bounds.
  if (text.size() <= max_bytes) return std::string(text);
  // With "a\xc3\xa9\xe6\x9d\xb1" and a limit of 5, bytes 5 and 4 are continuations, so end falls
  // back to 3 and the last character is left out whole.
  std::size_t end = max_bytes;
  // Back off to the start of the character the limit falls into.
  while (end > 0 && is_continuation(text[end])) --end;
  return std::string(text.substr(0, end));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string utf8_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // g_utf8_strdown requires valid UTF-8, so anything else has just its ASCII letters lowered.
  if (ascii || !is_valid_utf8(text)) return ascii_lower(text);
  gchar* low = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(low);
  g_free(low);
  return out;
}

std::string line_breaks_to_blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_ascii_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_ascii_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::string trim_unicode(std::string_view s) {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = utf8_seq(s, begin);
    if (len == 0 || !is_unicode_space(decode(data + begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Looks back at most four bytes for the start of the last character. The sequence found there
    // must end exactly at end; in "x \xa0" the blank is one byte long, not two, so trimming stops.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start]) && end - start < 4) --start;
    if (utf8_seq(s, start) != end - start || !is_unicode_space(decode(data + start, end - start)))
      break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string normalize_path_text(std::string_view path) {
  // Without this, an empty path would come out as ".", the working folder.
  if (path.empty()) return std::string();
  // Works on the text alone: the disk is not read and links are not followed.
  std::string out = std::filesystem::path(std::string(path)).lexically_normal().string();
  // "dir/" and "dir" name the same folder; keep the root itself.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace tess
