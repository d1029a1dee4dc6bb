// The pictures a JPEG file holds, found from its bytes alone: every chain of
// header segments that leads to a scan (with or without its SOI: a photo
// whose start was lost still has its tables and scans), and stretches of
// entropy-coded data no header leads to. A chain that starts with an SOI
// steps over its APP segments by their lengths, so an EXIF thumbnail or a
// preview inside them is only found on its own when its container's header
// is gone; it is then a picture with little scan data.
//
// The main picture is the one the file's intact SOI starts; without it, the
// first whose scan data is at least a quarter of the largest's: thumbnails
// and previews hold far less, and a second picture appended after the photo
// comes after it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

struct PictureInFile {
  std::size_t start = 0;       // the chain's first marker (an SOI or a table), or the stretch's
  bool has_soi = false;        // the chain starts with FF D8
  bool has_header = false;     // a chain of segments leads to the scans; false: a bare stretch
  int width = 0, height = 0;   // from its frame header; 0 when it has none
  std::size_t scan_start = 0;  // the first scan's entropy-coded data (the stretch's own start)
  std::size_t scan_bytes = 0;  // entropy-coded bytes of all its scans
  std::size_t end = 0;         // after its EOI, or where its data stops
};

std::vector<PictureInFile> pictures_in_file(ByteView raw);

// The main picture among `pictures`; nullopt when there is none.
std::optional<PictureInFile> main_picture(const std::vector<PictureInFile>& pictures);

// Up to 32 bytes of the picture's scan data that any copy of its scans
// carries: the first bytes of its first scan, from its first non-zero byte.
ByteView scan_sample(ByteView raw, const PictureInFile& picture);

// Whether `data` holds `sample` (empty samples are never found).
bool contains_bytes(ByteView data, ByteView sample);

}  // namespace tess::repair
