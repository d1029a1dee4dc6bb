// The codec's pixel limit as a setting of the repair program: read from its
// settings section in config.json when present, else the generous default.
#pragma once

#include "suite/config.h"

namespace tess::repair {

// Key in the repair program's settings section: a number of megapixels.
inline constexpr const char* DECODE_LIMIT_SETTING = "max_decode_megapixels";

// Sets the process-wide decode limit from `section` (an object); a missing,
// non-numeric or non-positive value leaves the default of 200 megapixels.
void apply_decode_limit_setting(const Json& section);

}  // namespace tess::repair
