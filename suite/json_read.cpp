#include "suite/json_read.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tess {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the number at the start of `t` as a JSON lexer reads it (the
// longest prefix that is one), 0 when none starts there:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t number_length(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digits_from = [&](std::size_t at) {
    while (at < n && is_digit(t[at])) ++at;
    return at;
  };
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0')
    ++i;
  else if (i < n && is_digit(t[i]))
    i = digits_from(i);
  else
    return 0;
  if (i + 1 < n && t[i] == '.' && is_digit(t[i + 1])) i = digits_from(i + 1);
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < n && is_digit(t[j])) i = digits_from(j);
  }
  return i;
}

// Whether a valid number token is beyond a double's range. Only long tokens
// and three-digit exponents can be; the rest skip the conversion.
bool overflows(std::string_view t) {
  const auto e = t.find_first_of("eE");
  const std::size_t exp_digits = e == std::string_view::npos ? 0 : t.size() - e - 1;
  if (t.size() < 300 && exp_digits < 3) return false;
  return std::isinf(std::strtod(std::string(t).c_str(), nullptr));
}

}  // namespace

std::optional<std::string> json_guard(std::string_view text, JsonNumbers numbers) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0, i = 0;
  const std::size_t n = text.size();
  int depth = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n; ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '"') {
          ++i;
          break;
        }
      }
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > JSON_MAX_DEPTH) throw JsonTooDeep();
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '-' || is_digit(c)) {
      const std::size_t len = number_length(text.substr(i));
      const std::string_view token = text.substr(i, len);
      std::string with;
      if (numbers == JsonNumbers::Text && (token == "-0" || (len && overflows(token))))
        with = "\"" + std::string(token) + "\"";
      else if (numbers == JsonNumbers::Clamp && len && overflows(token))
        with = token[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
      if (!with.empty()) {
        out.append(text.substr(copied, i - copied));
        out += with;
        copied = i + len;
        changed = true;
      }
      i += std::max<std::size_t>(len, 1);
      continue;
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace tess
