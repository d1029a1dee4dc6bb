// Byte-level rewrites of JPEG streams used by the last recovery stage: a
// stand-alone generic header for scan data whose own header is lost, a
// re-serialisation without chosen segments, a progressive frame relabelled
// as baseline, and the stream of a progressive file's first scan alone.
#pragma once

#include <utility>
#include <vector>

#include "repair/jpeg_parser.h"
#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

inline constexpr std::size_t GENERIC_HEADER_SIZE = 575;

// The frame size of the generic header: the EXIF pixel dimensions of `raw`,
// else a 4:3 guess of three pixels per byte (multiples of 16, 16..8192).
std::pair<std::uint32_t, std::uint32_t> generic_frame_size(ByteView raw);

// SOI, the Annex K tables (quality 85, zig-zag order) and a 3-component
// baseline frame header of generic_frame_size(raw); no SOS, no EOI.
Bytes _build_generic_header(ByteView raw);

// `data` parsed afresh and written out again without the segments whose
// marker is in `remove_markers`; length fields recomputed; scan data handed
// out in order to the SOS segments written. Empty when nothing was parsed.
Bytes _filter_reassemble(ByteView data, const MarkerSet& remove_markers);
Bytes _strip_app_segments(ByteView data);  // without APP0..APP15
Bytes _strip_dri(ByteView data);           // without DRI; RSTn in the scan stay

// A copy of `data` whose first byte pair FF C2 reads FF C0.
Bytes _force_baseline(ByteView data);

// The segments before the first SOS, the first scan and EOI; empty when there
// is no scan data.
Bytes _extract_first_progressive_scan(const SegmentList& segments,
                                      const std::vector<ScanData>& scans);

}  // namespace tess::repair
