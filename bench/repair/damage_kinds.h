// The damage table's material: camera-like photos (baseline, progressive,
// restart markers, optimised tables; most with an EXIF block carrying make,
// model, pixel size and a thumbnail) and the traits real photos add: an EXIF
// size that disagrees with the frame (a resized phone photo) or none at all,
// a preview picture in an APP segment, a second picture after the end, 4:2:2,
// 4:4:4, grey and Adobe CMYK; and the kinds of damage done to them.
// Everything is generated from fixed seeds, so two runs see the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/repair/photo_like.h"
#include "suite/jpeg/jpeg_codec.h"

namespace tess::repair::bench {

enum class Sampling { S420, S422, S444, Grey, AdobeCmyk, S440 };
// What EXIF says of the pixel size: the frame's, another (the size before
// the photo was resized), or nothing.
enum class ExifSize { Truthful, Disagrees, Missing };

struct PhotoSpec {
  std::string name;
  int width = 0;
  int height = 0;
  int quality = 85;
  bool progressive = false;
  int restart_interval = 0;  // in MCUs
  bool optimize = false;
  bool exif = true;  // make, model, pixel size and a thumbnail
  Sampling sampling = Sampling::S420;
  ExifSize exif_size = ExifSize::Truthful;
  int thumb_width = 160;
  bool app_preview = false;  // a 320-pixel preview picture in an APP2 segment
  bool trailing = false;     // another picture of the same size after the EOI
  bool arithmetic = false;   // arithmetic coding: a DAC segment and no DHT
};

inline std::vector<PhotoSpec> table_photos() {
  return {
      {"baseline", 1600, 1200, 88, false, 0, false, true},
      {"progressive", 1600, 1200, 85, true, 0, false, true},
      {"restart", 1200, 1600, 90, false, 100, false, true},
      {"optimised", 1024, 768, 80, false, 0, true, false},
      {"phone-resized", 1278, 720, 87, false, 0, true, true, Sampling::S420, ExifSize::Disagrees,
       320},
      {"no-exif-size", 1200, 900, 90, false, 0, false, true, Sampling::S422, ExifSize::Missing,
       240},
      {"app-preview", 1600, 1200, 92, false, 0, false, true, Sampling::S444, ExifSize::Missing, 160,
       true},
      {"trailing", 1280, 960, 85, false, 0, false, false, Sampling::S420, ExifSize::Missing, 160,
       false, true},
      {"grey-restart", 1024, 768, 90, false, 64, false, false, Sampling::Grey},
      {"adobe-cmyk", 800, 600, 90, false, 0, false, false, Sampling::AdobeCmyk},
      {"small", 600, 397, 85, false, 0, false, true},
  };
}

namespace damage_detail {

// A picture: the synthetic shading, texture and grain with a few hard-edged
// shapes over it, so an output shifted or mixed up shows in its PSNR.
inline Image scene(int w, int h, unsigned seed) {
  Image img = photo_like(w, h, seed, 10);
  std::mt19937 rng(seed * 7919u + 1);
  for (int k = 0; k < 12; ++k) {
    const int cx = static_cast<int>(rng() % static_cast<unsigned>(w));
    const int cy = static_cast<int>(rng() % static_cast<unsigned>(h));
    const int r = 20 + static_cast<int>(rng() % static_cast<unsigned>(std::max(1, w / 8)));
    const std::uint8_t col[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                 static_cast<std::uint8_t>(rng())};
    for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
      for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
          for (int c = 0; c < 3; ++c)
            img.row(y)[x * 3 + c] = static_cast<std::uint8_t>((img.row(y)[x * 3 + c] + col[c]) / 2);
  }
  return img;
}

// libjpeg's own error exit ends the process: a coding it refuses (a DC moved
// past what its codes can hold) is an exception the caller can skip instead.
[[noreturn]] inline void throw_jpeg_error(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  throw std::runtime_error(text);
}

// A libjpeg compressor writing to memory.
struct MemoryCompressor {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  MemoryCompressor() {
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = throw_jpeg_error;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_size);
  }
  MemoryCompressor(const MemoryCompressor&) = delete;
  MemoryCompressor& operator=(const MemoryCompressor&) = delete;
  ~MemoryCompressor() {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
  Bytes finish() {
    jpeg_finish_compress(&cinfo);
    return Bytes(out, out + out_size);
  }
};

inline Bytes compress(const Image& img, const PhotoSpec& s) {
  MemoryCompressor mc;
  jpeg_compress_struct& cinfo = mc.cinfo;
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  const int in_comps = s.sampling == Sampling::Grey ? 1 : s.sampling == Sampling::AdobeCmyk ? 4 : 3;
  cinfo.input_components = in_comps;
  cinfo.in_color_space = in_comps == 1 ? JCS_GRAYSCALE : in_comps == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  if (s.sampling == Sampling::S422 || s.sampling == Sampling::S444 ||
      s.sampling == Sampling::S440) {
    cinfo.comp_info[0].h_samp_factor = s.sampling == Sampling::S422 ? 2 : 1;
    cinfo.comp_info[0].v_samp_factor = s.sampling == Sampling::S440 ? 2 : 1;
  }
  cinfo.optimize_coding = s.optimize ? TRUE : FALSE;
  cinfo.restart_interval = static_cast<unsigned>(s.restart_interval);
  if (s.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = s.arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> line(static_cast<std::size_t>(img.width) * in_comps);
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* rgb = img.row(y);
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = rgb + x * 3;
      if (in_comps == 1) {
        line[x] = static_cast<JSAMPLE>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
      } else if (in_comps == 4) {
        // Inverted CMYK, as Adobe's programs write it.
        const int k = std::min({255 - p[0], 255 - p[1], 255 - p[2]});
        for (int c = 0; c < 3; ++c) line[x * 4 + c] = static_cast<JSAMPLE>(p[c] + k);
        line[x * 4 + 3] = static_cast<JSAMPLE>(255 - k);
      } else {
        std::copy_n(p, 3, &line[x * 3]);
      }
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  return mc.finish();
}

inline Image shrink(const Image& img, int w, int h) {
  Image out = *make_canvas(w, h, PixelMode::Rgb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        out.row(y)[x * 3 + c] = img.row(y * img.height / h)[(x * img.width / w) * 3 + c];
  return out;
}

inline void put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void entry(Bytes& b, std::size_t at, unsigned tag, unsigned type, std::uint32_t count,
                  std::uint32_t value) {
  put16(b, at, tag);
  put16(b, at + 2, type);
  put32(b, at + 4, count);
  if (type == 3 && count == 1)
    put16(b, at + 8, value);
  else
    put32(b, at + 8, value);
}

// A little-endian EXIF block: IFD0 (make, model, the EXIF IFD), the EXIF IFD
// (pixel size, or colour space and flash when `w` is 0) and IFD1 (the thumbnail).
inline Bytes exif_app1(int w, int h, const Bytes& thumb) {
  const std::string make = "Benchcam";
  const std::string model = "BC-1 Mark II";
  Bytes t(122, 0);
  t[0] = 'I', t[1] = 'I', t[2] = 42, t[4] = 8;
  const std::uint32_t make_at = 122;
  const std::uint32_t model_at = make_at + static_cast<std::uint32_t>(make.size() + 1);
  const std::uint32_t thumb_at = model_at + static_cast<std::uint32_t>(model.size() + 1);
  put16(t, 8, 3);
  entry(t, 10, 0x010F, 2, static_cast<std::uint32_t>(make.size() + 1), make_at);
  entry(t, 22, 0x0110, 2, static_cast<std::uint32_t>(model.size() + 1), model_at);
  entry(t, 34, 0x8769, 4, 1, 50);
  put32(t, 46, 80);
  put16(t, 50, 2);
  if (w > 0) {
    entry(t, 52, 0xA002, 4, 1, static_cast<std::uint32_t>(w));
    entry(t, 64, 0xA003, 4, 1, static_cast<std::uint32_t>(h));
  } else {
    entry(t, 52, 0xA001, 3, 1, 1);
    entry(t, 64, 0x9209, 3, 1, 0);
  }
  put32(t, 76, 0);
  put16(t, 80, 3);
  entry(t, 82, 0x0103, 3, 1, 6);
  entry(t, 94, 0x0201, 4, 1, thumb_at);
  entry(t, 106, 0x0202, 4, 1, static_cast<std::uint32_t>(thumb.size()));
  put32(t, 118, 0);
  t.insert(t.end(), make.begin(), make.end());
  t.push_back(0);
  t.insert(t.end(), model.begin(), model.end());
  t.push_back(0);
  t.insert(t.end(), thumb.begin(), thumb.end());
  Bytes seg{0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), t.begin(), t.end());
  const std::size_t len = seg.size() - 2;
  if (len > 65535) throw std::length_error("EXIF block too long");
  seg[2] = static_cast<std::uint8_t>(len >> 8);
  seg[3] = static_cast<std::uint8_t>(len);
  return seg;
}

}  // namespace damage_detail

struct Photo {
  Bytes jpeg;
  Image pixels;  // the undamaged file's own decode: what a repair should give back
};

// The photo `s` with picture `seed`; photos of one spec share their tables.
inline Photo make_photo(const PhotoSpec& s, unsigned seed) {
  using namespace damage_detail;
  const Image img = scene(s.width, s.height, seed);
  Bytes jpeg = compress(img, s);
  auto small = [&](int w) {
    PhotoSpec t{"thumb", w, w * s.height / s.width, 75};
    return compress(shrink(img, t.width, t.height), t);
  };
  if (s.app_preview) {
    const Bytes preview = small(320);
    Bytes seg{0xFF, 0xE2, 0, 0};
    seg.insert(seg.end(), preview.begin(), preview.end());
    seg[2] = static_cast<std::uint8_t>((seg.size() - 2) >> 8);
    seg[3] = static_cast<std::uint8_t>(seg.size() - 2);
    jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  }
  if (s.exif) {
    int w = s.width, h = s.height;
    if (s.exif_size == ExifSize::Disagrees) w = s.width * 25 / 9, h = s.height * 25 / 9;
    if (s.exif_size == ExifSize::Missing) w = h = 0;
    const Bytes app1 = exif_app1(w, h, small(s.thumb_width));
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  }
  if (s.trailing) {
    const Bytes other = compress(scene(s.width, s.height, seed + 100), s);
    jpeg.insert(jpeg.end(), other.begin(), other.end());
  }
  DecodeResult d = decode_jpeg(jpeg, DecodeMode::Strict);
  if (!d) throw std::runtime_error("generated photo does not decode: " + d.error);
  return {std::move(jpeg), std::move(*d.image)};
}

// A segment of the main image's header: its marker and where it lies.
struct HeaderSegment {
  std::uint8_t marker = 0;
  std::size_t offset = 0;
  std::size_t size = 0;  // marker, length field and payload
};

// The segments from the SOI up to and including the first SOS.
inline std::vector<HeaderSegment> header_segments(const Bytes& b) {
  std::vector<HeaderSegment> out;
  std::size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const std::size_t len = (static_cast<std::size_t>(b[i + 2]) << 8) | b[i + 3];
    out.push_back({b[i + 1], i, len + 2});
    if (b[i + 1] == 0xDA) break;
    i += len + 2;
  }
  return out;
}

// Where the first scan's entropy-coded data starts.
inline std::size_t scan_start(const Bytes& b) {
  const auto segs = header_segments(b);
  if (segs.empty() || segs.back().marker != 0xDA) throw std::runtime_error("no scan");
  return segs.back().offset + segs.back().size;
}

struct DamageKind {
  std::string name;
  bool sibling = false;  // a healthy photo of the same camera lies in the folder
};

namespace damage_detail {

// The file's DCT coefficients rewritten by libjpeg, changed by `change`
// (component, block row, block column -> the block's coefficients) and coded
// as `code` says (restart interval, arithmetic coding, progression): what
// scan data that slipped, or another coding of the same picture, looks like.
// The segments before the first DQT (APPn with EXIF) are kept.
// A libjpeg decompressor over bytes in memory, its header read.
struct MemoryDecompressor {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  explicit MemoryDecompressor(const Bytes& data) {
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = throw_jpeg_error;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
  }
  MemoryDecompressor(const MemoryDecompressor&) = delete;
  MemoryDecompressor& operator=(const MemoryDecompressor&) = delete;
  ~MemoryDecompressor() { jpeg_destroy_decompress(&cinfo); }
};

struct Recoding {
  int restart_interval = -1;  // -1: the file's own
  bool arithmetic = false;
  bool progressive = false;
};
inline Bytes recode(const Bytes& good, const Recoding& code,
                    const std::function<void(int, int, int, JCOEF*)>& change = {}) {
  MemoryDecompressor md(good);
  jpeg_decompress_struct& src = md.cinfo;
  jvirt_barray_ptr* coefs = jpeg_read_coefficients(&src);
  if (change)
    for (int c = 0; c < src.num_components; ++c) {
      const jpeg_component_info& ci = src.comp_info[c];
      for (JDIMENSION r = 0; r < ci.height_in_blocks; ++r) {
        JBLOCKARRAY row =
            src.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&src), coefs[c], r, 1, TRUE);
        for (JDIMENSION b = 0; b < ci.width_in_blocks; ++b)
          change(c, static_cast<int>(r), static_cast<int>(b), row[0][b]);
      }
    }
  MemoryCompressor mc;
  jpeg_compress_struct& dst = mc.cinfo;
  jpeg_copy_critical_parameters(&src, &dst);
  dst.restart_interval = code.restart_interval >= 0 ? static_cast<unsigned>(code.restart_interval)
                                                    : src.restart_interval;
  dst.arith_code = code.arithmetic ? TRUE : FALSE;
  dst.optimize_coding = code.arithmetic ? FALSE : TRUE;
  if (code.progressive) jpeg_simple_progression(&dst);
  dst.write_JFIF_header = FALSE;
  dst.write_Adobe_marker = src.saw_Adobe_marker;
  jpeg_write_coefficients(&dst, coefs);
  const Bytes coded = mc.finish();
  jpeg_finish_decompress(&src);
  // The original's segments up to its first table, then the new tables and scans.
  std::size_t keep = 2;
  for (const auto& seg : header_segments(good)) {
    if (seg.marker < 0xE0 || seg.marker > 0xEF) break;
    keep = seg.offset + seg.size;
  }
  std::size_t from = 2;
  for (const auto& seg : header_segments(coded)) {
    if (seg.marker < 0xE0 || seg.marker > 0xEF) break;
    from = seg.offset + seg.size;
  }
  Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
  b.insert(b.end(), coded.begin() + static_cast<std::ptrdiff_t>(from), coded.end());
  return b;
}

// Intervals of a quarter of a row of MCUs, and one interval's DC level
// shifted from `share` of its width before its end to the end (whole MCUs):
// a slip that the next restart marker ended, on a row a third of the way down.
inline Bytes narrow_box(const Bytes& good, double share, int dc_step, int component) {
  const auto hdr = read_jpeg_header(good);
  if (!hdr) throw std::runtime_error("no header");
  // The MCU of the frame: 16 wide for 4:2:0 and 4:2:2, 8 otherwise.
  const Bytes probe = recode(good, {});
  MemoryDecompressor md(probe);
  const jpeg_decompress_struct& d = md.cinfo;
  const int comps = d.num_components;
  const int h0 = comps > 1 ? d.comp_info[0].h_samp_factor : 1;
  const int v0 = comps > 1 ? d.comp_info[0].v_samp_factor : 1;
  // A component's blocks per MCU, across and down.
  const int hc = comps > 1 && component < comps ? d.comp_info[component].h_samp_factor : 1;
  const int vc = comps > 1 && component < comps ? d.comp_info[component].v_samp_factor : 1;
  if (component >= comps) return {};
  const int mcus_per_row = (hdr->width + 8 * h0 - 1) / (8 * h0);
  const int interval = std::max(1, mcus_per_row / 4);
  const int mcu_row = (hdr->height / (8 * v0)) / 3;
  const int box = std::max(1, static_cast<int>(std::lround(share * mcus_per_row)));
  const int end = interval * 2;  // the second interval of the row (when the row starts one)
  const int row_start = mcu_row * mcus_per_row;
  // The first interval boundary at or after MCU `end` of the row.
  const int stop = ((row_start + end + interval - 1) / interval) * interval - row_start;
  const int start = std::max(0, stop - box);
  return recode(good, {interval, false, false}, [&](int c, int r, int b, JCOEF* block) {
    if (c != component || r / vc != mcu_row) return;
    const int mcu = b / hc;
    if (mcu >= start && mcu < stop) block[0] = static_cast<JCOEF>(block[0] + dc_step);
  });
}

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The photo's pixels as a PNG, or as the start of a HEIC container, with the
// photo's EXIF block (and so its JPEG thumbnail) inside: another format under
// a .jpg name.
inline Bytes other_format(const Bytes& good, const Image& pixels, bool heic) {
  Bytes exif;
  for (const auto& seg : header_segments(good))
    if (seg.marker == 0xE1)
      exif.assign(good.begin() + static_cast<std::ptrdiff_t>(seg.offset + 10),
                  good.begin() + static_cast<std::ptrdiff_t>(seg.offset + seg.size));
  if (heic) {
    Bytes b{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c',
            0, 0, 0, 0,  'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
    b.insert(b.end(), exif.begin(), exif.end());
    b.resize(b.size() + good.size() / 2, 0x5A);  // the coded picture, here a stand-in
    return b;
  }
  Bytes png =
      encode_png(convert(pixels, pixels.mode == PixelMode::Grey ? PixelMode::Grey : PixelMode::Rgb))
          .data;
  if (exif.empty()) return png;
  Bytes chunk{0, 0, 0, 0, 'e', 'X', 'I', 'f'};
  for (int i = 0; i < 4; ++i) chunk[i] = static_cast<std::uint8_t>(exif.size() >> (24 - 8 * i));
  chunk.insert(chunk.end(), exif.begin(), exif.end());
  const std::uint32_t crc = crc32(chunk.data() + 4, chunk.size() - 4);
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the IHDR chunk
  return png;
}

// The first segment of `marker` in the header, if any.
inline std::optional<HeaderSegment> header_segment(const Bytes& b, std::uint8_t marker) {
  for (const auto& seg : header_segments(b))
    if (seg.marker == marker) return seg;
  return std::nullopt;
}

}  // namespace damage_detail

inline std::vector<DamageKind> damage_kinds() {
  return {{"intact"},
          {"cut at 30 %"},
          {"cut at 60 %"},
          {"cut at 90 %"},
          {"4 KiB zeroed"},
          {"random byte runs"},
          {"one bit flipped"},
          {"DHT removed"},
          {"DHT removed", true},
          {"DQT removed"},
          {"DQT removed", true},
          {"SOF removed"},
          {"SOF removed", true},
          {"junk before SOI"},
          {"first 1 KiB zeroed"},
          {"first 128 B zeroed"},
          {"bytes inserted"},
          {"not a JPEG: PNG"},
          {"not a JPEG: HEIC"},
          {"narrow box 1/16"},
          {"narrow box 1/8"},
          {"narrow box 1/5"},
          {"narrow colour box 1/8"},
          {"narrow colour box 1/5"},
          {"APP1 length +1"},
          {"APP1 length -1"},
          {"APP1 length too long"},
          {"APP1 length too short"},
          {"arithmetic"},
          {"arithmetic progressive"},
          {"arithmetic, cut at 60 %"},
          {"cut inside APP1"},
          {"cut inside DQT"},
          {"cut inside DHT"},
          {"cut inside SOF"},
          {"cut inside SOS"}};
}

// Scan damage lands between 20 % and 80 % of the scan data.
inline std::size_t in_scan(const Bytes& b, std::mt19937& rng) {
  const std::size_t from = scan_start(b);
  // The main picture's scans end at its EOI, before any picture after it.
  std::size_t end = from;
  while (end + 1 < b.size() && !(b[end] == 0xFF && b[end + 1] == 0xD9)) ++end;
  const std::size_t span = end - from;
  return from + span / 5 + rng() % (span * 3 / 5);
}

inline Bytes remove_header(const Bytes& good, std::uint8_t marker) {
  Bytes b = good;
  const auto segs = header_segments(good);
  for (auto it = segs.rbegin(); it != segs.rend(); ++it)
    if (it->marker == marker)
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(it->offset),
              b.begin() + static_cast<std::ptrdiff_t>(it->offset + it->size));
  return b;
}

// `good` (whose decode is `pixels`) damaged in the way `kind` names;
// `variant` picks the random places. Empty when the kind does not apply to
// the photo (an APP1 length where there is no APP1).
inline Bytes damage(const Bytes& good, const Image& pixels, const std::string& kind,
                    unsigned variant) {
  using namespace damage_detail;
  std::mt19937 rng(variant * 104729u + static_cast<unsigned>(kind.size()));
  Bytes b = good;
  auto cut_at = [&](int percent) {
    b.resize(good.size() * static_cast<std::size_t>(percent) / 100);
    return b;
  };
  if (kind == "intact") return b;
  if (kind == "cut at 30 %") return cut_at(30);
  if (kind == "cut at 60 %") return cut_at(60);
  if (kind == "cut at 90 %") return cut_at(90);
  if (kind == "4 KiB zeroed") {
    const std::size_t at = in_scan(b, rng);
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 4096)), 0);
    return b;
  }
  if (kind == "random byte runs") {
    for (int run = 0; run < 3; ++run) {
      const std::size_t at = in_scan(b, rng);
      const std::size_t len = 8 + rng() % 57;
      for (std::size_t i = at; i < std::min(b.size() - 2, at + len); ++i)
        b[i] = static_cast<std::uint8_t>(rng());
    }
    return b;
  }
  if (kind == "one bit flipped") {
    b[in_scan(b, rng)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    return b;
  }
  if (kind == "DHT removed") return remove_header(good, 0xC4);
  if (kind == "DQT removed") return remove_header(good, 0xDB);
  if (kind == "SOF removed") {
    Bytes without = remove_header(good, 0xC0);
    return without.size() != good.size() ? without : remove_header(good, 0xC2);
  }
  if (kind == "junk before SOI") {
    Bytes junk(4096);
    for (auto& x : junk) x = static_cast<std::uint8_t>(rng() % 200);
    b.insert(b.begin(), junk.begin(), junk.end());
    return b;
  }
  if (kind == "first 1 KiB zeroed") {
    std::fill(b.begin(), b.begin() + 1024, 0);
    return b;
  }
  // The start lost while an EXIF thumbnail's own start survives.
  if (kind == "first 128 B zeroed") {
    std::fill(b.begin(), b.begin() + 128, 0);
    return b;
  }
  if (kind.starts_with("not a JPEG: ")) return other_format(good, pixels, kind.ends_with("HEIC"));
  if (kind.starts_with("narrow ")) {
    // A level change of about 120 of 255 (a DC step of 120 * 8 / its quantum)
    // of luma, or of red against green (Cr).
    const auto q = header_segment(good, 0xDB);
    const int quantum = q && q->size > 5 ? std::max(1, static_cast<int>(good[q->offset + 5])) : 4;
    const bool colour = kind.starts_with("narrow colour");
    const int denom = std::stoi(kind.substr(kind.find('/') + 1));
    return narrow_box(good, 1.0 / denom, std::max(1, 120 * 8 / quantum), colour ? 2 : 0);
  }
  if (kind.starts_with("APP1 length")) {
    const auto app1 = header_segment(good, 0xE1);
    if (!app1) return {};
    const int len = static_cast<int>(app1->size) - 2;
    const int off = kind.ends_with("+1")     ? 1
                    : kind.ends_with("-1")   ? -1
                    : kind.ends_with("long") ? 700
                                             : -700;
    const int bad = std::clamp(len + off, 2, 65535);
    b[app1->offset + 2] = static_cast<std::uint8_t>(bad >> 8);
    b[app1->offset + 3] = static_cast<std::uint8_t>(bad);
    return b;
  }
  if (kind == "arithmetic") return recode(good, {-1, true, false});
  if (kind == "arithmetic progressive") return recode(good, {-1, true, true});
  if (kind == "arithmetic, cut at 60 %") {
    b = recode(good, {-1, true, false});
    b.resize(b.size() * 6 / 10);
    return b;
  }
  if (kind.starts_with("cut inside ")) {
    const std::string name = kind.substr(11);
    const std::uint8_t marker = name == "APP1"  ? 0xE1
                                : name == "DQT" ? 0xDB
                                : name == "DHT" ? 0xC4
                                : name == "SOS" ? 0xDA
                                                : 0;
    std::optional<HeaderSegment> seg = marker ? header_segment(good, marker) : std::nullopt;
    if (name == "SOF") {
      seg = header_segment(good, 0xC0);
      if (!seg) seg = header_segment(good, 0xC2);
    }
    if (!seg) return {};
    b.resize(seg->offset + seg->size / 2);
    return b;
  }
  if (kind == "bytes inserted") {
    const std::size_t at = in_scan(b, rng);
    Bytes extra(1 + rng() % 48);
    for (auto& x : extra) x = static_cast<std::uint8_t>(rng() % 255);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
    return b;
  }
  throw std::invalid_argument("unknown damage: " + kind);
}

}  // namespace tess::repair::bench
