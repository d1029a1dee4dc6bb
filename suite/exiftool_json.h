// Reading ExifTool's -json output without losing what it printed.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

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

}  // namespace tess
