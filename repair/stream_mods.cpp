/*
 * Produces JPEG byte streams in memory, either built from fixed tables or rewritten from existing
 * data. Two-byte fields are written high byte first by one helper, and parsed segments go through
 * another that recomputes their length, so the functions that rewrite segments differ mainly in
 * which ones they let through. Baseline relabelling stands apart: it patches one byte in a copy
 * without parsing.
 */
#include "repair/stream_mods.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "repair/jpeg_exif.h"
#include "repair/jpeg_quality.h"

namespace tess::repair {
namespace {

void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The length field counts its own two bytes, so the largest payload that fits is 65,533.
// Standalone markers have no length field and end after the marker.
void put_segment(Bytes& out, const JpegSegment& seg) {
  put16(out, seg.marker);
  if (STANDALONE_MARKERS.contains(seg.marker)) return;
  // A payload too long for its length field cannot be written back faithfully.
  if (seg.data.size() + 2 > 0xFFFF)
    throw std::length_error(seg.marker_name() + " payload of " + std::to_string(seg.data.size()) +
                            " bytes does not fit a segment length");
  put16(out, seg.data.size() + 2);
  out.insert(out.end(), seg.data.begin(), seg.data.end());
}

template <std::size_t N>
void append(Bytes& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Rounds to whole 16-pixel units, the MCU size under the generic header's 2x2 luma sampling. For
// 1,000,000 bytes k is 500: the width is 4 * 500 / 16 = 125 units, or 2000 pixels; the height's
// 93.75 rounds to 94, or 1504 pixels. Empty input gives 16 by 16.
std::uint32_t guessed_side(double k, double factor) {
  const double blocks = std::nearbyint(factor * k / 16.0);  // ties to even
  const double side = std::max(16.0, 16.0 * blocks);
  return static_cast<std::uint32_t>(std::min(side, 8192.0));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> generic_frame_size(ByteView raw) {
  if (auto dims = _read_exif_dimensions(raw)) return {dims->width, dims->height};
  const double total_pixels = 3.0 * static_cast<double>(raw.size());
  const double k = std::sqrt(total_pixels / 12.0);
  return {guessed_side(k, 4.0), guessed_side(k, 3.0)};
}

Bytes _build_generic_header(ByteView raw) {
  const auto [width, height] = generic_frame_size(raw);
  const auto luma = _scale_dqt(STANDARD_LUMINANCE_DQT, 85);
  const auto chroma = _scale_dqt(STANDARD_CHROMINANCE_DQT, 85);
  Bytes out;
  out.reserve(GENERIC_HEADER_SIZE);
  put16(out, MARKER_SOI);
  put16(out, MARKER_DQT);
  // 132 is the length field itself (2) plus two tables of one id byte and 64 values each.
  put16(out, 132);
  out.push_back(0x00);
  for (std::uint8_t natural : ZIGZAG_TO_NATURAL) out.push_back(luma[natural]);
  out.push_back(0x01);
  for (std::uint8_t natural : ZIGZAG_TO_NATURAL) out.push_back(chroma[natural]);
  put16(out, MARKER_DHT);
  // The four arrays must total 416 bytes, since 418 includes the two length bytes.
  put16(out, 418);
  append(out, STANDARD_DHT_DC_LUMINANCE);
  append(out, STANDARD_DHT_AC_LUMINANCE);
  append(out, STANDARD_DHT_DC_CHROMINANCE);
  append(out, STANDARD_DHT_AC_CHROMINANCE);
  put16(out, MARKER_SOF0);
  put16(out, 17);
  out.push_back(8);
  put16(out, height & 0xFFFF);
  put16(out, width & 0xFFFF);
  out.push_back(3);
  // Three bytes per component: id, sampling factors, quantisation table. 0x22 against 0x11 halves
  // the chroma resolution both ways.
  for (std::uint8_t b : {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}) out.push_back(b);
  return out;
}

Bytes _filter_reassemble(ByteView data, const MarkerSet& remove_markers) {
  JpegParser parser(data);
  parser.parse();
  Bytes out;
  std::size_t scan_idx = 0;
  for (const SegmentPtr& seg : parser.segments) {
    if (remove_markers.contains(seg->marker)) continue;
    put_segment(out, *seg);
    // The index advances only when an SOS is written, so dropping one passes its scan data to the
    // next.
    if (seg->marker == MARKER_SOS && scan_idx < parser.scan_data_list.size()) {
      const Bytes& scan = parser.scan_data_list[scan_idx++].data;
      out.insert(out.end(), scan.begin(), scan.end());
    }
  }
  return out;
}

Bytes _strip_app_segments(ByteView data) {
  static constexpr MarkerSet apps{0xFFE0, 0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE5, 0xFFE6, 0xFFE7,
                                  0xFFE8, 0xFFE9, 0xFFEA, 0xFFEB, 0xFFEC, 0xFFED, 0xFFEE, 0xFFEF};
  return _filter_reassemble(data, apps);
}

Bytes _strip_dri(ByteView data) {
  static constexpr MarkerSet dri{MARKER_DRI};
  return _filter_reassemble(data, dri);
}

Bytes _force_baseline(ByteView data) {
  Bytes out(data.begin(), data.end());
  // Written as pos + 1 because size() - 1 would wrap round on an empty buffer.
  for (std::size_t pos = 0; pos + 1 < out.size(); ++pos) {
    if (out[pos] == 0xFF && out[pos + 1] == 0xC2) {
      out[pos + 1] = 0xC0;
      break;
    }
  }
  return out;
}

Bytes _extract_first_progressive_scan(const SegmentList& segments,
                                      const std::vector<ScanData>& scans) {
  if (scans.empty()) return {};
  Bytes out;
  for (const SegmentPtr& seg : segments) {
    if (seg->marker == MARKER_SOS) break;
    put_segment(out, *seg);
  }
  const ScanData& first = scans.front();
  if (first.sos) {
    put_segment(out, *first.sos);
  } else {
    put16(out, MARKER_SOS);
    put16(out, 2);
  }
  out.insert(out.end(), first.data.begin(), first.data.end());
  // Later scans are left out, so the stream is closed here.
  put16(out, MARKER_EOI);
  return out;
}

}  // namespace tess::repair
