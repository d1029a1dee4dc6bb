// EXIF probes: camera make and model (IFD0) and the pixel dimensions of the Exif
// IFD, read straight from a JPEG's bytes without decoding it or trusting its
// frame header. Pure functions; what the bytes do not yield is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

struct ExifMakeModel {
  std::optional<std::string> make;  // UTF-8; bytes 80-FF became U+FFFD
  std::optional<std::string> model;
  bool operator==(const ExifMakeModel&) const = default;
};

struct ExifDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ExifDimensions&) const = default;
};

// Walks the APP/COM segments of the first 65536 bytes to the first EXIF APP1.
ExifMakeModel _read_exif_make_model(ByteView raw_data);
// `exif_data` is an APP1 payload beginning with "Exif".
ExifMakeModel _parse_exif_make_model(ByteView exif_data);

// Walks the APP/COM segments of all the data; the first EXIF APP1 that yields
// both dimensions wins.
std::optional<ExifDimensions> _read_exif_dimensions(ByteView raw_data);
std::optional<ExifDimensions> _parse_exif_dimensions(ByteView exif_data);

}  // namespace tess::repair
