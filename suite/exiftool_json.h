// Reading ExifTool's -json output without losing what it printed.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tess {

using Json = nlohmann::ordered_json;

// Parses ExifTool's JSON output. ExifTool prints number-like and true/false
// values bare; they arrive as the exact token text it printed ("2.50" stays
// "2.50", a keyword 2024 stays "2024", false stays "false"), so every scalar
// except null is a JSON string afterwards; member order is kept. Throws
// std::runtime_error on malformed input.
Json parse_exiftool_json(std::string_view text);

// Absent, null, empty text, empty list and empty object are empty.
bool json_is_empty(const Json* v);

// A value as text: text as it is, null as empty, a list's items joined by
// ", ", anything else as its JSON.
std::string json_text(const Json& v);

// A single value as text: text as it is, null as empty, true/false and
// numbers as JSON writes them; a list or object is not text (throws
// std::runtime_error).
std::string json_scalar_text(const Json& v);

// Finds the caller's file for each entry of an answer by the SourceFile that
// ExifTool echoes (it leaves unreadable files out, so places in the list do
// not match). ExifTool shows each byte of a name that is not UTF-8 as "?";
// such an echo counts only when a single file gives it.
class SourceFileMatcher {
 public:
  // `arg` is the file argument as passed to ExifTool, `key` what the caller
  // wants back for it.
  void add(const std::string& arg, const std::string& key);
  std::optional<std::string> find(const std::string& source_file) const;

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::optional<std::string>> echoed_;  // nullopt: ambiguous
};

}  // namespace tess
