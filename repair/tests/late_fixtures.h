// Fixtures for the late-stage tests: EXIF blocks written by a small TIFF
// writer, filler segments, files on disk.
#pragma once

#include <filesystem>

#include "repair/exif_thumbnail.h"
#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair::testing {

// "Exif\0\0" and a TIFF block: an empty IFD0 linking to an IFD1 that holds the
// thumbnail's offset and length (length + extra_length), the thumbnail last.
// Without `ifd1`, IFD0's next-directory offset is 0.
Bytes exif_payload(const Bytes& thumb, TiffByteOrder order, std::uint32_t extra_length = 0,
                   bool ifd1 = true);
// The APP1 segment (marker, length, payload) around `payload`.
Bytes app1_segment(const Bytes& payload);
// An EXIF APP1 segment of `total` bytes whose payload holds only zeros.
Bytes app1_filler(std::size_t total);
// `jpeg` with an EXIF APP1 carrying `thumb` right after its SOI.
Bytes with_exif_thumbnail(const Bytes& jpeg, const Bytes& thumb,
                          TiffByteOrder order = TiffByteOrder::Little);

void write_bytes(const std::filesystem::path& p, const Bytes& data);
Bytes read_bytes(const std::filesystem::path& p);

}  // namespace tess::repair::testing
