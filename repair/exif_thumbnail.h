// The thumbnail of an EXIF block (the JPEG preview that IFD1 points at), cut
// out of an APP1 payload without decoding anything. Never fails: what the
// bytes do not yield is absent.
#pragma once

#include <cstdint>
#include <optional>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

enum class TiffByteOrder { Little, Big };

// `exif_data` is an APP1 payload ("Exif\0\0" then the TIFF block). The bytes
// that IFD1's JPEGInterchangeFormat/-Length tags point at (possibly empty),
// or nullopt.
std::optional<Bytes> _extract_exif_thumbnail(ByteView exif_data);

// Offset of the directory after the one at `ifd_offset`; nullopt for 0 or
// when the directory does not fit in `tiff_data`.
std::optional<std::uint32_t> _walk_ifd(ByteView tiff_data, std::uint64_t ifd_offset,
                                       TiffByteOrder endian);

// True for an APP1 payload longer than 6 bytes that begins with "Exif".
bool is_exif_payload(ByteView payload);

}  // namespace tess::repair
