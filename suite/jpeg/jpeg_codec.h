// The repair engine's image codec over libjpeg: decode in strict or tolerant mode
// (chosen per call, so threads never disturb each other), header-only reads,
// JPEG and PNG encoding, greyscale conversion, canvases and pasting.
//
// Strict decode fails when the data ends early (EOI included) or libjpeg reports
// lost image data (premature end of a data segment, bad Huffman or arithmetic
// code, a restart marker out of place, progressive scans missing or out of
// order, a component without any DC scan); warnings that lose nothing
// (extraneous bytes before a marker) pass. Damage that still forms valid codes
// (a few zeroed bytes, a flipped bit) cannot be seen by any decoder and passes. A tolerant decode
// keeps the rows decoded so far: the data is treated as ending with EOI, and after a fatal error
// the rows already output stand (the rest stays 0). It fails only when no row at all came out.
//
// A pixel limit guards every decode and canvas, so a forged frame header cannot
// make a stage allocate gigabytes; a decode over the limit is a failed decode.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "suite/jpeg/jpeg_segment.h"

namespace tess {

enum class DecodeMode { Strict, Tolerant };

// Pixel layouts: 8-bit grey ("L"), RGB, and CMYK as ink amounts (0 = no ink).
enum class PixelMode { Grey, Rgb, Cmyk };

int channels(PixelMode mode);
const char* mode_name(PixelMode mode);  // "L", "RGB", "CMYK"

struct Image {
  int width = 0;
  int height = 0;
  PixelMode mode = PixelMode::Rgb;
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved

  int channels() const { return tess::channels(mode); }
  bool empty() const { return width <= 0 || height <= 0; }
  std::size_t stride() const { return static_cast<std::size_t>(width) * channels(); }
  const std::uint8_t* row(int y) const { return pixels.data() + stride() * y; }
  std::uint8_t* row(int y) { return pixels.data() + stride() * y; }
};

inline constexpr std::uint64_t DEFAULT_MAX_DECODE_PIXELS = 200'000'000;
// Process-wide limit on width × height of any decode or canvas (0 = default).
void set_max_decode_pixels(std::uint64_t pixels);
std::uint64_t max_decode_pixels();

// Progressive files with more scans than this fail to decode (CPU guard).
inline constexpr int MAX_DECODE_SCANS = 1000;

struct DecodeResult {
  std::optional<Image> image;         // set on success
  std::string error;                  // why it failed (empty on success)
  std::vector<std::string> warnings;  // libjpeg's warnings, in order
  bool data_lost = false;             // a warning meant lost image data
  int rows_decoded = 0;               // rows libjpeg produced
  explicit operator bool() const { return image.has_value(); }
};

// `scale_denom` 1, 2, 4 or 8 decodes at that fraction of the size (libjpeg's DCT
// scaling): the whole stream is still entropy-decoded, so the verdict is the
// same as at full size, for much less work. The limit applies to the full size.
DecodeResult decode_jpeg(ByteView data, DecodeMode mode, int scale_denom = 1);

// For yes/no questions asked many times: `fast` takes the cheapest inverse DCT
// and upsampling (pixels differ slightly, the verdict does not); `full_pass`
// makes a strict decode read the whole picture before it fails on lost data,
// instead of stopping at the first sign of it (same verdict, full cost).
struct DecodeOptions {
  int scale_denom = 1;
  bool fast = false;
  bool full_pass = false;
};
DecodeResult decode_jpeg(ByteView data, DecodeMode mode, const DecodeOptions& options);

struct JpegHeader {
  int width = 0;
  int height = 0;
  int components = 0;
  bool progressive = false;
  PixelMode mode = PixelMode::Rgb;  // what decode_jpeg returns
};

// Reads the markers up to the first SOS; nullopt (with `error`) when they do not
// give a frame. Reads no scan data and allocates no image.
std::optional<JpegHeader> read_jpeg_header(ByteView data, std::string* error = nullptr);

// The quantised DC coefficient of every block of each component, as the scan
// codes it: a block's level before any inverse DCT or clipping, its mean being
// 128 + dc * quant0 / 8. Blocks are row-major, `blocks_wide` × `blocks_high`
// (the component's own blocks, no padding).
struct DcPlane {
  int h_samp = 1;
  int v_samp = 1;
  int blocks_wide = 0;
  int blocks_high = 0;
  int quant0 = 1;
  std::vector<std::int16_t> dc;
};
struct DcLevels {
  std::vector<DcPlane> components;
  int mcus_wide = 0;  // MCUs of an interleaved scan across the picture
};
// Entropy-decodes the scans (no inverse DCT); nullopt when any data is lost or
// the frame is over the pixel limit.
std::optional<DcLevels> read_dc_levels(ByteView data);
// Every block of every component with its quantised coefficients and its
// quantisation table, both in zigzag order as the file codes them (the DC
// absolute, not a difference); false when any data is lost or the frame is
// over the pixel limit. For the questions the DC alone cannot answer.
using CoefficientVisitor =
    std::function<void(int component, int row, int col, const std::array<std::int16_t, 64>& coef,
                       const std::array<std::uint16_t, 64>& quant)>;
bool visit_coefficients(ByteView data, const CoefficientVisitor& visit);

struct EncodeResult {
  Bytes data;
  std::string error;
  explicit operator bool() const { return error.empty(); }
};

// Baseline JPEG at `quality` (clamped to 1..100), 4:2:0 for colour, keeping the
// image's mode: grey stays one component, CMYK is written as Adobe CMYK.
EncodeResult encode_jpeg(const Image& img, int quality);
// PNG of a grey or RGB image; CMYK has no PNG form and fails.
EncodeResult encode_png(const Image& img);

// The stream coded afresh from the quantised coefficients a decoder reads:
// the same frame, sampling, quantisation tables and restart interval, with
// the standard Huffman tables, so it decodes to exactly the pixels the source
// decodes to, with no second generation of loss. Tolerantly, what the source
// lost stays as the decoder fills it in (`data_lost` says so). Fails on a
// fatal error, the pixel limit or empty input. APPn and COM segments are not
// carried over.
struct TranscodeResult {
  Bytes data;
  std::string error;
  bool data_lost = false;
  explicit operator bool() const { return error.empty(); }
};
TranscodeResult transcode_jpeg(ByteView data, DecodeMode mode);

// Converts between modes: RGB to grey with the ITU-R 601-2 luma weights
// (L = R·299/1000 + G·587/1000 + B·114/1000), CMYK to RGB by ink and black.
Image convert(const Image& img, PixelMode mode);
inline Image to_greyscale(const Image& img) { return convert(img, PixelMode::Grey); }

// A new image filled with `fill` (per channel); nullopt when the size is not
// positive or over the pixel limit (`error` says which).
std::optional<Image> make_canvas(int width, int height, PixelMode mode,
                                 std::array<std::uint8_t, 4> fill = {0, 0, 0, 0},
                                 std::string* error = nullptr);

// Pastes `src` (converted to dst's mode) with its top-left corner at (x, y);
// whatever falls outside dst is clipped.
void paste(Image& dst, const Image& src, int x, int y);

}  // namespace tess
