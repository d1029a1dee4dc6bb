// Reading ExifTool's -json output without losing what it printed.
#pragma once

#include "suite/exiftool_json.h"

#include <string>
#include <string_view>

namespace tess::sync {

using tess::Json;

// The suite's reader: numbers and true/false keep their token text.
using tess::json_is_empty;
using tess::parse_exiftool_json;

// Text form of a scalar; a list or object is not text (throws).
std::string json_text(const Json& v);

// Lexical path normalisation used for every path key: repeated separators
// collapse, "." parts go, ".." parts are resolved in the text.
std::string normalize_path_text(std::string_view path);

}  // namespace tess::sync
