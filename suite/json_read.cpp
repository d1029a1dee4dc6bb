#include "suite/json_read.h"

#include <cmath>
#include <cstdlib>

namespace tess {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0, n = t.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && is_digit(t[i])) ++i;
    return i > start;
  };
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < n && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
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
      std::size_t end = i;
      while (end < n && is_number_char(text[end])) ++end;
      const std::string_view token = text.substr(i, end - i);
      std::string with;
      if (is_json_number(token)) {
        if (numbers == JsonNumbers::Text && (token == "-0" || overflows(token)))
          with = "\"" + std::string(token) + "\"";
        else if (numbers == JsonNumbers::Clamp && overflows(token))
          with = token[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
      }
      if (!with.empty()) {
        out.append(text.substr(copied, i - copied));
        out += with;
        copied = end;
        changed = true;
      }
      i = end;
      continue;
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace tess
