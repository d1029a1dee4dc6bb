// ExifTool's "-json" answer with every value kept as the text ExifTool printed: it prints
// number-like and true/false values bare, and a city "0", a model "2.50" or a keyword
// "2024" must read back as written.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tess::geotagger {

// Parses `text` as JSON, turning numbers and booleans into strings holding their
// original token ("2.50", "true"); null stays null. Throws nlohmann::json::exception.
nlohmann::json parse_exiftool_json(std::string_view text);

// A scalar value as text: strings as they are, null as empty; arrays joined by ", ".
std::string json_text(const nlohmann::json& value);

// True for null, "", an empty array or an empty object.
bool json_empty(const nlohmann::json& value);

}  // namespace tess::geotagger
