// Embedded stream finder on arbitrary bytes: every stream returned lies inside
// the input, runs from FF D8 to FF D9, is longer than 100 bytes, and the list is
// sorted by score.
#include <cstdlib>

#include "repair/jpeg_parser.h"

using namespace tess::repair;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JpegParser p(ByteView(data, size));
  auto found = p.find_embedded_jpegs();
  int last = 1 << 30;
  for (const auto& e : found) {
    const auto& b = e.bytes;
    if (e.offset + b.size() > size || b.size() <= 100) std::abort();
    if (b[0] != 0xFF || b[1] != 0xD8 || b[b.size() - 2] != 0xFF || b[b.size() - 1] != 0xD9)
      std::abort();
    const int score = JpegParser::_score_embedded_jpeg(b);
    if (score <= 0 || score > last) std::abort();
    last = score;
  }
  return 0;
}
