// JPEG fixtures made in the tests with libjpeg, and byte-level damage helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair::testing {

struct FixtureOptions {
  int width = 64;
  int height = 48;
  int components = 3;  // 1 grey, 3 colour, 4 CMYK
  int quality = 85;
  bool progressive = false;
  int restart_interval = 0;  // in MCUs
  bool optimize = false;     // image-specific Huffman tables
  bool arithmetic = false;   // arithmetic coding (a DAC segment, no DHT)
};

// A photo-like picture (gradients and texture) encoded with the options.
Bytes make_jpeg(const FixtureOptions& opt = {});

// Bytes from small integers, and byte strings joined.
Bytes B(std::initializer_list<int> v);
Bytes cat(std::initializer_list<Bytes> parts);

// First offset of the marker FF xx (the SOI is at 0), or npos.
std::size_t find_marker(const Bytes& b, std::uint8_t second, std::size_t from = 0);
// The whole segment (marker, length, payload) at `offset` removed.
Bytes remove_segment(const Bytes& b, std::size_t offset);
// Where the first scan's entropy-coded data begins and ends.
std::size_t scan_start(const Bytes& b);
// Bytes [0, n).
Bytes cut(const Bytes& b, std::size_t n);
// `count` bytes from `offset` set to `value`.
Bytes fill(const Bytes& b, std::size_t offset, std::size_t count, std::uint8_t value);
// `junk` inserted at `offset`.
Bytes insert(const Bytes& b, std::size_t offset, const Bytes& junk);

// Runs exiftool with the arguments on `path`; true when it exited 0.
bool run_exiftool(const std::vector<std::string>& args, const std::string& path);

}  // namespace tess::repair::testing
