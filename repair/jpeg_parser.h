// The tolerant JPEG parser: turns the bytes of a JPEG file, damaged in any way,
// into segment records, the entropy-coded data of each scan, and error texts.
// Nothing in the data makes it fail or read out of bounds.
//
//   JpegParser p(bytes);
//   p.parse();                 // fills segments, scan_data_list, parse_errors
//   p.find_embedded_jpegs();   // further JPEG streams inside raw, best first
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

// One scan: the SOS record (the same object that stands in `segments`) and the
// entropy-coded bytes after its header, restart markers and stuffed zeros kept.
struct ScanData {
  SegmentPtr sos;
  Bytes data;
};

// A JPEG stream found inside the parser's input: from its FF D8 through the
// first FF D9 after it. `bytes` views the parser's buffer, which `owner` keeps alive.
struct EmbeddedJpeg {
  std::size_t offset = 0;
  ByteView bytes;
  std::shared_ptr<const Bytes> owner;
  Bytes copy() const { return Bytes(bytes.begin(), bytes.end()); }
};

class JpegParser {
 public:
  // The parser shares the buffer (no copy); the other forms copy or take it.
  explicit JpegParser(std::shared_ptr<const Bytes> raw_data);
  explicit JpegParser(Bytes raw_data);
  explicit JpegParser(ByteView raw_data);

  // Reads `raw` once from the start and returns `segments`. Called once per parser.
  SegmentList& parse();

  // Every stretch FF D8 .. FF D9 of more than 100 bytes that scores above 0,
  // highest score first, equal scores in offset order. Works on `raw` alone.
  std::vector<EmbeddedJpeg> find_embedded_jpegs() const;

  // Offset of the next plausible marker chain at or after `start` (looks at most
  // 65536 bytes ahead), or nullopt.
  static std::optional<std::size_t> _resync_to_next_marker(ByteView data, std::size_t start,
                                                           std::size_t length);
  // Offset at which the entropy-coded data starting at `pos` ends: the FF of the
  // first marker other than RSTn, or `length`.
  static std::size_t _find_scan_data_end(ByteView data, std::size_t pos, std::size_t length);
  // How complete a candidate stream's header looks (walks at most 30 markers);
  // 0 means not a plausible stream.
  static int _score_embedded_jpeg(ByteView jpeg_data);

  ByteView raw;  // the input, never written
  SegmentList segments;
  std::vector<ScanData> scan_data_list;
  std::vector<std::string> parse_errors;

 private:
  // The parse's steps: the offset after the SOI (searched for when not at 0);
  // after an SOS header and its scan data; after a segment with a length
  // field. nullopt: the parse stops there.
  std::size_t read_soi();
  std::optional<std::size_t> read_sos(std::size_t marker_offset, std::size_t pos);
  std::optional<std::size_t> read_segment(std::uint16_t marker, std::size_t marker_offset,
                                          std::size_t pos);
  std::shared_ptr<const Bytes> owner_;
  // Where a search for the real end of an APP segment found nothing up to:
  // no later search reads those bytes again, so the parse stays linear.
  std::size_t app_searched_to_ = 0;
};

}  // namespace tess::repair
