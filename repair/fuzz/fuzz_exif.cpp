// EXIF probes on arbitrary bytes, both through the segment walk and on the
// bytes taken as an APP1 payload.
#include <cstdlib>

#include "repair/jpeg_exif.h"
#include "repair/jpeg_quality.h"

using namespace tess::repair;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto mm = _read_exif_make_model(in);
  auto dims = _read_exif_dimensions(in);
  if (dims && (dims->width == 0 || dims->height == 0)) std::abort();
  auto mm2 = _parse_exif_make_model(in);
  auto dims2 = _parse_exif_dimensions(in);
  if (dims2 && (dims2->width == 0 || dims2->height == 0)) std::abort();
  _match_camera_profile(mm.make);
  _match_camera_profile(mm2.make);
  return 0;
}
