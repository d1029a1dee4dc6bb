// Validator over whatever the parser makes of arbitrary bytes, and every
// per-segment check on every payload regardless of its marker.
#include "repair/jpeg_parser.h"
#include "repair/jpeg_validator.h"

using namespace tess::repair;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JpegParser p(ByteView(data, size));
  p.parse();
  JpegValidator v(p.segments);
  v.validate_all();
  for (const auto& s : p.segments) {
    v.validate_dqt(*s);
    v.validate_dht(*s);
    v.validate_sof(*s);
  }
  JpegSegment raw(MARKER_DQT, Bytes(data, data + size), 0);
  v.validate_dqt(raw);
  v.validate_dht(raw);
  v.validate_sof(raw);
  return 0;
}
