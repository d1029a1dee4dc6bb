// Glimmerand's reader of ExifTool's JSON answer on arbitrary text: no crash
// however deep the nesting, and every record's values readable.
#include <string_view>

#include "suite/imagecache/exif_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto objects =
      tess::parse_exif_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!objects) return 0;
  for (const auto& o : *objects)
    for (const auto& [key, value] : o) (void)value.as_text();
  return 0;
}
