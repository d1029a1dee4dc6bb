// The search for a single flipped bit in the first 512 bytes of a file: the
// 4,096 one-bit variants are tried in order (byte by byte, bit 0 first) and
// the first whose decode succeeds and shows real content (content_tests.h) wins.
//
// The order and the winner are those of decoding each variant in full, one
// after another. The fast form gets there sooner: a strict decode stops at the
// first sign of lost data instead of reading on to the end; a variant whose flipped bit
// lies in bytes the decoder never interprets (the payload of an APPn segment
// it skips, a COM payload) or only uses for pixel values (the entries of a
// quantisation table) decodes exactly as the unflipped file does, so it
// shares that verdict; the other variants are judged by a reduced decode
// (1/8 scale, which reads and checks all entropy-coded data just the same) on
// several threads, handing out variants in order so that no later variant
// can win while an earlier one is still open; the winner is confirmed with a
// full decode. Threads join in only when the variants turn out slow to judge.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "suite/jpeg/jpeg_codec.h"
#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

inline constexpr std::size_t BIT_FLIP_WINDOW = 512;

struct BitFlipFix {
  std::size_t offset = 0;  // of the changed byte
  int bit = 0;             // 0..7, the value 1 << bit was inverted
  Bytes data;              // the whole file with that bit inverted
};

struct BitFlipOptions {
  // A variant passes when it decodes in this mode with a non-zero size.
  DecodeMode mode = DecodeMode::Strict;
  unsigned threads = 0;  // 0: one per hardware thread
  bool fast = true;      // false: a full decode of every variant, in order
  // The fast form works alone this long before it considers threads.
  std::chrono::milliseconds solo_start{25};
};

std::optional<BitFlipFix> _try_bit_flips_header(ByteView raw, const BitFlipOptions& options = {});

}  // namespace tess::repair
