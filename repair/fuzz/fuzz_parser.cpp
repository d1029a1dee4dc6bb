// Parser and quality estimate on arbitrary bytes: no crash, no read out of
// bounds, and the result stays consistent with the input.
#include <cstdlib>

#include "repair/jpeg_parser.h"
#include "repair/jpeg_quality.h"

using namespace tess::repair;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  JpegParser p(in);
  p.parse();
  std::size_t sos = 0;
  for (const auto& s : p.segments) {
    if (s->offset >= size || s->data.size() > size) std::abort();
    if (s->marker == MARKER_SOS) ++sos;
  }
  if (sos != p.scan_data_list.size()) std::abort();
  for (const auto& scan : p.scan_data_list)
    if (scan.data.size() > size) std::abort();
  const int q = estimate_jpeg_quality(in);
  if (q < 1 || q > 100) std::abort();
  return 0;
}
