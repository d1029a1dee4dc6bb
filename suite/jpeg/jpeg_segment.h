// JPEG marker segments and the engine's fixed tables (marker codes, marker sets,
// the standard quantisation and Huffman tables of ITU-T T.81 Annex K).
//
// Every table here is a compile-time constant: built once, never changed, safe to
// read from any thread. A JpegSegment belongs to the one repair run that made it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline ByteView as_bytes(const Bytes& b) { return {b.data(), b.size()}; }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A marker is 0xFF00 combined with its second byte: the two bytes read big-endian.
inline constexpr std::uint16_t MARKER_SOI = 0xFFD8;
inline constexpr std::uint16_t MARKER_EOI = 0xFFD9;
inline constexpr std::uint16_t MARKER_SOF0 = 0xFFC0;
inline constexpr std::uint16_t MARKER_SOF1 = 0xFFC1;
inline constexpr std::uint16_t MARKER_SOF2 = 0xFFC2;
inline constexpr std::uint16_t MARKER_SOF3 = 0xFFC3;
inline constexpr std::uint16_t MARKER_DHT = 0xFFC4;
inline constexpr std::uint16_t MARKER_DQT = 0xFFDB;
inline constexpr std::uint16_t MARKER_DRI = 0xFFDD;
inline constexpr std::uint16_t MARKER_SOS = 0xFFDA;
inline constexpr std::uint16_t MARKER_APP0 = 0xFFE0;
inline constexpr std::uint16_t MARKER_APP1 = 0xFFE1;
inline constexpr std::uint16_t MARKER_APP2 = 0xFFE2;
inline constexpr std::uint16_t MARKER_COM = 0xFFFE;
inline constexpr std::uint16_t MARKER_RST0 = 0xFFD0;
inline constexpr std::uint16_t MARKER_RST7 = 0xFFD7;

// A fixed set of marker codes (all of the form 0xFFxx), looked up in O(1).
class MarkerSet {
 public:
  constexpr MarkerSet(std::initializer_list<std::uint16_t> codes) {
    for (auto c : codes) {
      if ((c & 0xFF00) == 0xFF00 && !bits_[c & 0xFF]) {
        bits_[c & 0xFF] = true;
        ++size_;
      }
    }
  }
  constexpr bool contains(std::uint16_t code) const {
    return (code & 0xFF00) == 0xFF00 && bits_[code & 0xFF];
  }
  constexpr std::size_t size() const { return size_; }
  std::vector<std::uint16_t> members() const {
    std::vector<std::uint16_t> out;
    for (unsigned i = 0; i < 256; ++i)
      if (bits_[i]) out.push_back(static_cast<std::uint16_t>(0xFF00 | i));
    return out;
  }

 private:
  std::array<bool, 256> bits_{};
  std::size_t size_ = 0;
};

// The 13 start-of-frame codes: 0xFFC0-0xFFCF without DHT (C4), JPG (C8), DAC (CC).
inline constexpr MarkerSet SOF_MARKERS{0xFFC0, 0xFFC1, 0xFFC2, 0xFFC3, 0xFFC5, 0xFFC6, 0xFFC7,
                                       0xFFC9, 0xFFCA, 0xFFCB, 0xFFCD, 0xFFCE, 0xFFCF};
// The 11 codes without a length field: TEM, RST0-RST7, SOI, EOI.
inline constexpr MarkerSet STANDALONE_MARKERS{0xFF01, 0xFFD0, 0xFFD1, 0xFFD2, 0xFFD3, 0xFFD4,
                                              0xFFD5, 0xFFD6, 0xFFD7, 0xFFD8, 0xFFD9};

// Annex K.1 and K.2, natural (row-major) order, not the zig-zag order of a DQT payload.
inline constexpr std::array<std::uint8_t, 64> STANDARD_LUMINANCE_DQT{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
inline constexpr std::array<std::uint8_t, 64> STANDARD_CHROMINANCE_DQT{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ZIGZAG_TO_NATURAL[k] is the row-major position of the k-th value of a DQT payload.
inline constexpr std::array<std::uint8_t, 64> ZIGZAG_TO_NATURAL{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Complete DHT payloads (class/id byte, 16 counts, symbols) of Annex K.3.
inline constexpr std::array<std::uint8_t, 29> STANDARD_DHT_DC_LUMINANCE{
    0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline constexpr std::array<std::uint8_t, 29> STANDARD_DHT_DC_CHROMINANCE{
    0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline constexpr std::array<std::uint8_t, 179> STANDARD_DHT_AC_LUMINANCE{
    0x10, 0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,
    1,    0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
    0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
    0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19,
    0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43,
    0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,
    0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6,
    0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
inline constexpr std::array<std::uint8_t, 179> STANDARD_DHT_AC_CHROMINANCE{
    0x11, 0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,
    2,    0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51,
    0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09,
    0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1,
    0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78,
    0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95,
    0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2,
    0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
    0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5,
    0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Whether the second byte of a marker starts a frame header (SOF0..SOF15:
// not DHT, JPG or DAC, which share that range).
inline bool is_sof_marker(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The readable name of a marker code: RSTn, APPn, a fixed name, else "0xFFC1" style.
std::string marker_name(std::uint16_t marker);

// One marker segment. `data` is the payload after the length field (the scan
// header only, for SOS; empty for markers without a length field); the record
// owns its copy. The length field is derived on write: data.size() + 2.
struct JpegSegment {
  std::uint16_t marker = 0;
  Bytes data;
  std::size_t offset = 0;  // offset of the marker's 0xFF in the parsed buffer
  bool valid = true;       // cleared by the validator for bad segments
  std::vector<std::string> notes;

  JpegSegment(std::uint16_t marker, Bytes data, std::size_t offset)
      : marker(marker), data(std::move(data)), offset(offset) {}

  std::string marker_name() const { return tess::marker_name(marker); }
  // "<JpegSegment DQT offset=20 len=65>"
  std::string to_string() const;
};

// Segment records are shared by reference between the lists that hold them (the
// parser's list, its scan list, a repair's working lists).
using SegmentPtr = std::shared_ptr<JpegSegment>;
using SegmentList = std::vector<SegmentPtr>;

inline SegmentPtr make_segment(std::uint16_t marker, Bytes data, std::size_t offset) {
  return std::make_shared<JpegSegment>(marker, std::move(data), offset);
}

}  // namespace tess
