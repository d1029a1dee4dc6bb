/*
 * Builds small JPEGs in memory with libjpeg and offers the byte-level tools that tests use to
 * locate and damage parts of them. The picture is computed from the coordinates, so the same
 * options give the same image on each run. The damage helpers leave their input alone and return a
 * new buffer, which lets one base file serve many cases. The exiftool helper differs in that it
 * edits a file on disk.
 */
#include "suite/jpeg/tests/jpeg_fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

#include "suite/platform/process.h"

namespace tess::repair::testing {

Bytes make_jpeg(const FixtureOptions& opt) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The standard handler ends the process on a libjpeg error, so no failure path is needed here.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // With a null pointer libjpeg allocates the buffer itself and may replace it as it grows; out is
  // final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = opt.width;
  cinfo.image_height = opt.height;
  cinfo.input_components = opt.components;
  cinfo.in_color_space = opt.components == 1   ? JCS_GRAYSCALE
                         : opt.components == 4 ? JCS_CMYK
                                               : JCS_RGB;
  // Reads in_color_space and resets the coding options, so it must come after the former and
  // before the settings below.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, opt.quality, TRUE);
  cinfo.optimize_coding = opt.optimize ? TRUE : FALSE;
  cinfo.restart_interval = opt.restart_interval;
  if (opt.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = opt.arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(opt.width) * opt.components);
  for (int y = 0; y < opt.height; ++y) {
    for (int x = 0; x < opt.width; ++x) {
      const double t = std::sin(x * 0.21) * std::cos(y * 0.17);
      for (int c = 0; c < opt.components; ++c) {
        // The wave spans 68 to 188 and the ramp adds -25 to 24, so values stay within 43 to 212.
        // The factor c + 1 makes the channels differ.
        const int v = static_cast<int>(128 + 60 * t + (x * (c + 1) * 3 + y * 2) % 50 - 25);
        row[static_cast<std::size_t>(x) * opt.components + c] = static_cast<JSAMPLE>(v < 0     ? 0
                                                                                     : v > 255 ? 255
                                                                                               : v);
      }
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Copied before the free, since the malloc'd buffer belongs to the caller.
  Bytes result(out, out + out_size);
  std::free(out);
  jpeg_destroy_compress(&cinfo);
  return result;
}

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Matches the byte pair anywhere, payloads included, without parsing segments; npos means not
// found.
std::size_t find_marker(const Bytes& b, std::uint8_t second, std::size_t from) {
  for (std::size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == second) return i;
  return std::string::npos;
}

Bytes remove_segment(const Bytes& b, std::size_t offset) {
  // The length counts its own two bytes but not the marker, so a length of 67 removes 69 bytes.
  const std::size_t len = (b.at(offset + 2) << 8) | b.at(offset + 3);
  Bytes out(b.begin(), b.begin() + offset);
  out.insert(out.end(), b.begin() + offset + 2 + len, b.end());
  return out;
}

std::size_t scan_start(const Bytes& b) {
  const std::size_t sos = find_marker(b, 0xDA);
  return sos + 2 + ((b.at(sos + 2) << 8) | b.at(sos + 3));
}

// n must not exceed b.size().
Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

Bytes fill(const Bytes& b, std::size_t offset, std::size_t count, std::uint8_t value) {
  Bytes out = b;
  // Stops at the end of the buffer, so the size never changes.
  for (std::size_t i = offset; i < offset + count && i < out.size(); ++i) out[i] = value;
  return out;
}

Bytes insert(const Bytes& b, std::size_t offset, const Bytes& junk) {
  Bytes out = b;
  // An offset equal to b.size() appends.
  out.insert(out.begin() + offset, junk.begin(), junk.end());
  return out;
}

bool run_exiftool(const std::vector<std::string>& args, const std::string& path) {
  // Edits the file in place and leaves no backup copy beside it.
  std::vector<std::string> argv{"/usr/bin/exiftool", "-q", "-overwrite_original"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  tess::platform::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  return tess::platform::run_process(argv, opts).ok();
}

}  // namespace tess::repair::testing
