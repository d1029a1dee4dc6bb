// Strict and tolerant decodes of arbitrary bytes through the codec layer: no
// crash, no leak, and a decoded image always has the size its buffer holds.
#include <cstdlib>

#include "suite/jpeg/jpeg_codec.h"

using namespace tess::repair;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_max_decode_pixels(4'000'000);  // keep each run small
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  for (auto mode : {DecodeMode::Strict, DecodeMode::Tolerant}) {
    auto r = decode_jpeg(in, mode);
    if (r &&
        r.image->pixels.size() != r.image->stride() * static_cast<std::size_t>(r.image->height))
      std::abort();
    if (mode == DecodeMode::Strict && r && r.data_lost) std::abort();
  }
  read_jpeg_header(in);
  return 0;
}
