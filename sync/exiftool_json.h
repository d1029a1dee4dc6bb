// Reading ExifTool's -json output without losing what it printed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tess::sync {

using Json = nlohmann::ordered_json;

// Parses ExifTool's JSON output. Numbers and true/false arrive as the exact
// token text ExifTool printed ("2.50" stays "2.50", false stays "false"), so
// every scalar except null is a JSON string afterwards; member order is kept.
// Throws std::runtime_error on malformed input.
Json parse_exiftool_json(std::string_view text);

// The value rules the readers share: absent, null, empty text, empty list and
// empty object are empty.
bool json_is_empty(const Json* v);

// Text form of a scalar; a list or object is not text (throws).
std::string json_text(const Json& v);

// Lexical path normalisation used for every path key: repeated separators
// collapse, "." parts go, ".." parts are resolved in the text.
std::string normalize_path_text(std::string_view path);

}  // namespace tess::sync
