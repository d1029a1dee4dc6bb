// A photo's position from the GPS block of its EXIF data, read with Exiv2 (never ExifTool).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "geotagger/position.h"

namespace tess::geotagger {

using CorruptReporter = std::function<void(const std::filesystem::path&)>;

// The position in signed decimal degrees, or nullopt when the photo has none. JPEG, PNG,
// TIFF and HEIF/HEIC photos are read. Never throws. A photo that cannot be opened or whose
// image data is malformed is handed to `flag_corrupt`; malformed EXIF, a GPS value that is
// not three numbers, or a coordinate that is not finite (a zero denominator) give nullopt
// without a report. (0, 0) and out-of-range values are returned unchanged.
std::optional<Position> extract_gps(const std::filesystem::path& filepath,
                                    const CorruptReporter& flag_corrupt);
// The same, reporting to the suite's corrupt-image register.
std::optional<Position> extract_gps(const std::filesystem::path& filepath);

// degrees + minutes / 60 + seconds / 3600, negated when `ref` is exactly "S" or "W".
double dms_to_decimal(double degrees, double minutes, double seconds, std::string_view ref);

// One-time Exiv2 set-up (BMFF/HEIF support, XMP parser, no console warnings); extract_gps
// calls it itself, programs call it at start before threads read photos.
void init_exiv2();

}  // namespace tess::geotagger
