// Finding the best-structured JPEG stream anywhere in a file: every FF D8 is
// walked for at most 50 markers and scored on its tables, frame header, scan
// header, marker order and plausible sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

struct StreamCandidate {
  std::size_t offset = 0;  // of the stream's FF D8
  int width = 0;
  int height = 0;
  bool operator==(const StreamCandidate&) const = default;
};

// The highest-scored stream with a valid 8-bit frame header (larger frame,
// then lower offset, on equal scores); nullopt when there is none.
std::optional<StreamCandidate> _find_largest_jpeg_structure(ByteView raw);

}  // namespace tess::repair
