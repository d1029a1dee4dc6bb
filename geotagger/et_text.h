// Small text helpers for ExifTool arguments and answers.
#pragma once

#include <string>
#include <string_view>

#include "suite/text.h"

namespace tess::geotagger {

// ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Each carriage return and each line feed becomes one blank.
std::string line_breaks_to_blanks(std::string_view s);

// "-TAG=value" as one ExifTool argument.
std::string tag_assignment(std::string_view tag, std::string_view value);

}  // namespace tess::geotagger
