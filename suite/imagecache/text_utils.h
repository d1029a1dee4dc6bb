// Small text helpers of the catalogue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "suite/text.h"

namespace tess {

// The year of a capture date: its first four characters read as a decimal
// integer ("2019:07:14 ..." gives 2019); nullopt when they are not one.
std::optional<int> date_year(std::string_view date);

// A file name's suffix from its last dot, lower-cased (".jpg"); empty when
// the name has no dot or its only dot is its first character.
std::string lower_suffix(const std::string& path);

// Last component of a folder path ("" for the root).
std::string last_component(const std::string& folder);

}  // namespace tess
