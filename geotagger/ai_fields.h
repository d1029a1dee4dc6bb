// Writing what AI analysis found for a photo: description, keywords and a low rating.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "geotagger/location_io.h"  // WriteResult
#include "suite/exiftool_run.h"

namespace tess::geotagger {

// The AI's verdict on a photo; a poor one gets the low rating.
enum class AiQuality { Good, Poor };

// Text made safe for ExifTool's IPTC fields: line breaks and tabs become blanks, other
// control characters and DEL are dropped, runs of blanks shrink to one, and white space
// at both ends is removed. Characters above 127 stay.
std::string sanitize_exif_text(std::string_view text);

// Writes the cleaned description into IPTC:Caption-Abstract and XMP-dc:Description, the
// cleaned keywords (underscores read as blanks) as the whole IPTC:Keywords and
// XMP-dc:Subject lists, and XMP-xmp:Rating=1 when `quality` is Poor. Empty parts
// leave the photo's tags alone; IPTC text beyond Latin switches the IPTC block to UTF-8
// (its other values carried over). Runs under the ExifTool write lock; a run that reports
// "error renaming" is tried again after 0.5 s, at most three runs in all. Never throws.
WriteResult et_write_ai_fields(const std::filesystem::path& filepath,
                               std::string_view description = {},
                               const std::vector<std::string>& keywords = {},
                               AiQuality quality = AiQuality::Good, const EtRunOptions& run = {});
// The same write sent through `command` (a resident session), under the write lock.
WriteResult et_write_ai_fields(const std::filesystem::path& filepath, std::string_view description,
                               const std::vector<std::string>& keywords, AiQuality quality,
                               const EtCommand& command);

}  // namespace tess::geotagger
