// The damage table's material: camera-like photos (baseline, progressive,
// restart markers, optimised tables; most with an EXIF block carrying make,
// model, pixel size and a thumbnail) and the traits real photos add: an EXIF
// size that disagrees with the frame (a resized phone photo) or none at all,
// a preview picture in an APP segment, a second picture after the end, 4:2:2,
// 4:4:4, grey and Adobe CMYK; and the kinds of damage done to them.
// Everything is generated from fixed seeds, so two runs see the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/repair/photo_like.h"
#include "suite/jpeg/jpeg_codec.h"

namespace tess::repair::bench {

enum class Sampling { S420, S422, S444, Grey, AdobeCmyk };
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

inline Bytes compress(const Image& img, const PhotoSpec& s) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  const int in_comps = s.sampling == Sampling::Grey ? 1 : s.sampling == Sampling::AdobeCmyk ? 4 : 3;
  cinfo.input_components = in_comps;
  cinfo.in_color_space = in_comps == 1 ? JCS_GRAYSCALE : in_comps == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  if (s.sampling == Sampling::S422 || s.sampling == Sampling::S444) {
    cinfo.comp_info[0].h_samp_factor = s.sampling == Sampling::S422 ? 2 : 1;
    cinfo.comp_info[0].v_samp_factor = 1;
  }
  cinfo.optimize_coding = s.optimize ? TRUE : FALSE;
  cinfo.restart_interval = static_cast<unsigned>(s.restart_interval);
  if (s.progressive) jpeg_simple_progression(&cinfo);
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
  jpeg_finish_compress(&cinfo);
  Bytes result(out, out + out_size);
  std::free(out);
  jpeg_destroy_compress(&cinfo);
  return result;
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
          {"bytes inserted"}};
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

// `good` damaged in the way `kind` names; `variant` picks the random places.
inline Bytes damage(const Bytes& good, const std::string& kind, unsigned variant) {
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
