// Texts the About windows of the suite's programs share, and the maker's
// donation page (a build setting; empty when the build names none).
#pragma once

namespace tess {

inline constexpr const char* MAKER_NAME = "The Tessavane developers";
inline constexpr const char* EXIFTOOL_AUTHOR = "Phil Harvey";

// -DTESSAVANE_DONATION_URL=https://... at configure time; empty by default.
extern const char* const DONATION_URL;

}  // namespace tess
