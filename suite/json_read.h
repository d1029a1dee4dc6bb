// Reading JSON from outside the program (services, ExifTool, pages) so that
// its shape cannot crash or mislead us: nesting deeper than any answer we
// read is refused before parsing (copying, printing and freeing such a tree
// recurse once per level), and a number beyond the range of a double no
// longer fails the whole document.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tess {

inline constexpr int JSON_MAX_DEPTH = 512;

struct JsonTooDeep : std::runtime_error {
  JsonTooDeep() : std::runtime_error("JSON nested more than 512 levels deep") {}
};

enum class JsonNumbers {
  Clamp,  // a number beyond a double's range becomes the largest double of its sign
  Text,   // it becomes a string of its exact text, as does "-0"
};

// The text to hand nlohmann's parser in place of `text`, or nullopt when
// `text` can be parsed as it is. Throws JsonTooDeep for nesting beyond
// JSON_MAX_DEPTH. Malformed text is left for the parser to refuse.
std::optional<std::string> json_guard(std::string_view text, JsonNumbers numbers);

// nlohmann's parse behind json_guard (numbers clamped). Malformed JSON as
// nlohmann does (parse_error, or a discarded value without exceptions); too
// deep: JsonTooDeep, or a discarded value without exceptions.
template <class J = nlohmann::json>
J read_json(std::string_view text, bool allow_exceptions = true) {
  std::optional<std::string> fixed;
  try {
    fixed = json_guard(text, JsonNumbers::Clamp);
  } catch (const JsonTooDeep&) {
    if (allow_exceptions) throw;
    return J(J::value_t::discarded);
  }
  if (fixed) return J::parse(*fixed, nullptr, allow_exceptions);
  return J::parse(text, nullptr, allow_exceptions);
}

}  // namespace tess
