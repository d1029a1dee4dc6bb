// Field values of ExifTool's "-json" answer, read through the suite's reader
// (every value kept as the text ExifTool printed).
#pragma once

#include <string>

#include "suite/exiftool_json.h"

namespace tess::geotagger {

using tess::Json;
using tess::parse_exiftool_json;

// A scalar value as text: strings as they are, null as empty; arrays joined by ", ".
std::string json_text(const Json& value);

// True for null, "", an empty array or an empty object.
inline bool json_empty(const Json& value) { return json_is_empty(&value); }

}  // namespace tess::geotagger
