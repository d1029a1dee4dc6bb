// Small text helpers for ExifTool arguments and answers.
#pragma once

#include <string>
#include <string_view>

#include "suite/text.h"

namespace tess::geotagger {

// "-TAG=value" as one ExifTool argument.
std::string tag_assignment(std::string_view tag, std::string_view value);

}  // namespace tess::geotagger
