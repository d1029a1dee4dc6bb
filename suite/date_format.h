// Display of photo capture dates in the layout chosen by the suite-wide
// setting `date_format` (shared by Glimmerand's records and the settings
// dialog's preview).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tess {

inline constexpr std::string_view DEFAULT_DATE_FORMAT = "D.M.YYYY";

// The first 10 characters of an EXIF date with every ":" turned into "-"
// ("2024:07:15 14:30:22" gives "2024-07-15"); empty for an empty text.
std::string date_raw(std::string_view raw);

// The capture date laid out as "DD.MM.YYYY", "YYYY-MM-DD", "MM/DD/YYYY",
// "DD/MM/YYYY" or, for "D.M.YYYY" and any other layout, day.month.year
// without leading zeros. A text that is not a calendar date comes back as
// date_raw() gives it; an empty one as empty text.
std::string format_date(std::string_view raw, std::string_view layout);

// The `date_format` text of config.json's `settings` (default: the data
// folder's file); DEFAULT_DATE_FORMAT when the file, the object or the
// member is missing, unreadable or not text. Never throws.
std::string load_date_format(const std::filesystem::path& config_file = {});

}  // namespace tess
