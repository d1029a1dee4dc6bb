// Small text helpers for ExifTool arguments and answers.
#pragma once

#include <string>
#include <string_view>

#include "suite/text.h"

namespace tess::geotagger {

// Each carriage return and each line feed becomes one blank.
std::string line_breaks_to_blanks(std::string_view s);

// "-TAG=value" as one ExifTool argument.
std::string tag_assignment(std::string_view tag, std::string_view value);

}  // namespace tess::geotagger
