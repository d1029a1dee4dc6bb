// The EXIF block of a HEIF/HEIC/AVIF file, found through the file's item tables. Exiv2 0.27
// misses it when the item location uses a base offset, as libheif writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tess::geotagger {

// The TIFF-structured EXIF bytes (starting at the byte-order mark) of the file's first Exif
// item, or nullopt when there is none or the file's boxes are malformed. Never throws.
std::optional<std::string> read_heif_exif(const std::filesystem::path& path);

}  // namespace tess::geotagger
