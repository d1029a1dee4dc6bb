// Stage 6: last-resort techniques for a file nothing earlier could rescue.
// A bit-flip fix makes the file "repaired" and ends the stage; the first later
// technique that saves an output makes it "partial" and skips the rest.
#include <algorithm>
#include <array>

#include "repair/bitflip_search.h"
#include "repair/content_tests.h"
#include "repair/late_stage_runs.h"
#include "repair/repairer.h"
#include "repair/stream_mods.h"
#include "suite/number_text.h"

namespace tess::repair {

using namespace late_detail;

namespace {

// 5 MiB, and the limit is exclusive: a file of exactly this size skips the bit-flip search.
inline constexpr std::size_t BIT_FLIP_MAX_FILE = 5'242'880;

// Looks at the file's status, not the stage's, so an outcome set by any earlier step also switches
// off the techniques guarded by it.
bool settled(const JpegRepairer& r) { return has_outcome(r.result.final_status); }

// Moves `sr` into the result, so the caller must set the status first and not use `sr` afterwards.
void finish(JpegRepairer& r, StageResult& sr, std::chrono::steady_clock::time_point t0) {
  sr.time_ms = elapsed_ms(t0);
  r.result.register_stage(std::move(sr));
}

// Puts a generic header in front of the raw bytes from the first scan marker outside any APP
// segment, and decodes that. It helps when the scan data survived but the headers before it did
// not.
void raw_scan_recovery(JpegRepairer& r, StageResult& sr) {
  std::size_t sos_offset = 0;
  bool found = false;
  // A scan inside an APP segment is a thumbnail's or a preview's: decoded
  // under the photo's size it is no picture of the photo at all.
  for (std::size_t i = 0; i + 1 < r.raw.size(); ++i)
    if (r.raw[i] == 0xFF && r.raw[i + 1] == 0xDA && !r.inside_app_segment(i)) {
      sos_offset = i;
      found = true;
      break;
    }
  if (!found || sos_offset == 0) return;
  r._log("advanced", "  Trying raw scan recovery from offset " + std::to_string(sos_offset));
  Bytes test_data = _build_generic_header(r.raw);
  if (test_data.empty()) return;
  test_data.insert(test_data.end(), r.raw.begin() + static_cast<std::ptrdiff_t>(sos_offset),
                   r.raw.end());
  test_data = with_eoi(test_data, false);
  try {
    DecodeResult d = r.decode(test_data, DecodeMode::Tolerant);
    if (!d) throw std::runtime_error(d.error);
    const Image& img = *d.image;
    if (img.empty()) return;
    // The header is built rather than read from the photo, so a successful decode proves little
    // and may be noise. Noise is recorded but leaves the file unsettled, and the next techniques
    // still run.
    if (_image_has_structure(img)) {
      r._save_output(encode_or_throw(img, r.quality), "_raw_scan", "advanced");
      r.record(sr, "Raw scan recovery: " + dims(img.width, img.height),
               "  \u2713 Raw scan: " + dims(img.width, img.height));
      r.result.final_status = FileStatus::Partial;
    } else {
      r.record(sr, "Raw scan recovery: decoded but image is noise",
               "  Raw scan decoded but content is noise \u2014 discarding");
    }
  } catch (const std::exception& e) {
    sr.actions.push_back(std::string("Raw scan recovery failed: ") + utf8_prefix(e.what(), 80));
  }
}

void modifications(JpegRepairer& r, StageResult& sr, const Bytes& reassembled) {
  using Method = Bytes (*)(ByteView);
  // Order matters, as the first change that gives a picture wins. Each method starts from the
  // unchanged `reassembled`, so the changes do not add up.
  const std::array<std::pair<const char*, Method>, 3> mods{{{"strip_app", &_strip_app_segments},
                                                            {"force_baseline", &_force_baseline},
                                                            {"strip_dri", &_strip_dri}}};
  for (const auto& [name, method] : mods) {
    if (r.cancelled()) break;
    try {
      const Bytes modified = method(reassembled);
      // An empty result means there is nothing to decode, so the next method is tried.
      if (modified.empty()) continue;
      DecodeResult d = r.decode(modified, DecodeMode::Tolerant);
      if (!d || d.image->width <= 0) continue;
      const Image& img = *d.image;
      r._save_output(encode_or_throw(img, r.quality), std::string("_") + name, "advanced");
      r.record(sr,
               std::string("Modification '") + name + "' succeeded: " + dims(img.width, img.height),
               std::string("  \u2713 ") + name + ": " + dims(img.width, img.height));
      r.result.final_status = FileStatus::Partial;
      break;
    } catch (const std::exception&) {
      // An attempt that does not decode is no output; a failed write was logged.
    }
  }
}

}  // namespace

// Saves the decoded pixels without a further lossy encode. A missing stream, a failed decode or a
// failed PNG encode returns without a record and leaves the file unsettled.
void try_png_salvage(JpegRepairer& r, StageResult& sr, const std::optional<Bytes>& reassembled) {
  if (!reassembled || reassembled->empty()) return;
  try {
    DecodeResult d = r.decode(*reassembled, DecodeMode::Tolerant);
    if (!d || d.image->empty()) return;
    const Image& img = *d.image;
    EncodeResult png = encode_png(img);
    if (!png) return;
    r._save_output(png.data, "_png_salvage", "advanced");
    r.record(sr, "PNG salvage: " + dims(img.width, img.height),
             "  \u2713 PNG salvage: " + dims(img.width, img.height));
    r.result.final_status = FileStatus::Partial;
  } catch (const std::exception&) {
    // An attempt that does not decode is no output; a failed write was logged.
  }
}

void stage6_advanced(JpegRepairer& r, const std::optional<Bytes>& reassembled_in) {
  StageResult sr("advanced");
  const auto t0 = std::chrono::steady_clock::now();
  r._log("advanced", "Stage 6: Advanced recovery");

  std::optional<Bytes> reassembled = reassembled_in;
  if (!reassembled || reassembled->empty()) reassembled = r._reassemble();

  if (r.raw.size() < BIT_FLIP_MAX_FILE) {
    if (auto fix = _try_bit_flips_header(r.raw)) {
      try {
        // The mended bytes are written as they are, with no re-encode. The status is set only
        // after the save, so a failed write leaves the file open to the techniques below.
        r._save_output(fix->data, "", "advanced");
        r.record(sr, "Fixed single-bit error at offset " + std::to_string(fix->offset),
                 "  \u2713 Bit-flip fix at offset " + std::to_string(fix->offset));
        r.result.final_status = FileStatus::Repaired;
        sr.status = StageStatus::Success;
        finish(r, sr, t0);
        return;
      } catch (const std::exception&) {
        // _save_output logged the failed write; the other strategies still run.
      }
    }
  }

  const bool progressive =
      std::any_of(r.working_segments.begin(), r.working_segments.end(),
                  [](const SegmentPtr& s) { return s->marker == MARKER_SOF2; });
  if (progressive) {
    r._log("advanced", "  Progressive JPEG \u2014 trying first scan only");
    try {
      // The first scan of a progressive file carries a coarse version of the whole picture, so it
      // can give a usable image when later scans are damaged. An empty result means no such stream
      // could be built.
      const Bytes dc_data =
          _extract_first_progressive_scan(r.working_segments, r.working_scan_data_list);
      if (!dc_data.empty()) {
        DecodeResult d = r.decode(dc_data, DecodeMode::Tolerant);
        if (!d) throw std::runtime_error(d.error);
        const Image& img = *d.image;
        r._save_output(encode_or_throw(img, r.quality), "_progressive_partial", "advanced");
        r.record(sr, "Progressive DC-only scan: " + dims(img.width, img.height),
                 "  \u2713 DC-only: " + dims(img.width, img.height));
        r.result.final_status = FileStatus::Partial;
      }
    } catch (const std::exception&) {
      // An attempt that does not decode is no output; a failed write was logged.
    }
  }

  if (!settled(r)) raw_scan_recovery(r, sr);
  if (!settled(r) && reassembled && !reassembled->empty()) modifications(r, sr, *reassembled);
  if (!settled(r)) try_png_salvage(r, sr, reassembled);
  // Taken before the status is written below: a kept thumbnail makes the file Partial, yet the
  // stage itself must still end as Failed because none of its techniques worked.
  const bool exhausted = !settled(r);
  if (exhausted) {
    r.record(sr, "All recovery strategies exhausted", "  \u2717 All strategies exhausted");
    // The EXIF thumbnail saved at the start is still worth keeping.
    r.result.final_status = r.result.thumbnail_recovered ? FileStatus::Partial : FileStatus::Failed;
  }
  sr.status = exhausted ? StageStatus::Failed : StageStatus::Success;
  finish(r, sr, t0);
}

// Tries the JPEG stream that starts at `offset` in the raw bytes, and returns true only if an
// output was saved. The kind of output depends on the coverage and on where the stream lies in the
// file.
bool recover_alternate_stream(JpegRepairer& r, std::size_t offset) {
  const std::size_t n = r.raw.size();
  // The size test must come first, or `n - 100` would wrap around for a small file. With 1000
  // bytes the last accepted offset is 899.
  if (n < 100 || offset >= n - 100) return false;
  const ByteView stream = r.raw.subspan(offset);
  JpegParser parser(stream);
  parser.parse();
  const JpegSegment* sos = nullptr;
  const JpegSegment* sof = nullptr;
  for (const SegmentPtr& seg : parser.segments) {
    if (!sos && seg->marker == MARKER_SOS) sos = seg.get();
    if (!sof && SOF_MARKERS.contains(seg->marker)) sof = seg.get();
  }
  if (!sos) {
    r._log("recovery", "  No SOS found in alternate stream");
    return false;
  }
  // Marker and length field take four bytes, so a scan header at 600 with 10 bytes of data ends at
  // 614. The min keeps the subtraction in the log line from wrapping when the header is cut off.
  // Like `sw` and `sh`, the value serves the log only.
  const std::size_t header_end = std::min(stream.size(), sos->offset + 4 + sos->data.size());
  int sw = 0, sh = 0;
  if (sof && sof->data.size() >= 5) {
    sh = (sof->data[1] << 8) | sof->data[2];
    sw = (sof->data[3] << 8) | sof->data[4];
  }
  const Bytes reconstructed = with_eoi(stream, false);
  r._log("recovery", "  Attempting decode of " + std::to_string(sw) + "x" + std::to_string(sh) +
                         " stream (" + std::to_string(header_end) + "B header + " +
                         group_thousands(stream.size() - header_end) + "B scan)");
  // Declared outside the try so that an exception after a successful save still reports the output
  // as saved.
  bool saved = false;
  try {
    DecodeResult d = r.decode(reconstructed, DecodeMode::Tolerant);
    if (!d) throw std::runtime_error(d.error);
    const Image& img = *d.image;
    const int w = img.width, h = img.height;
    if (w == 0 || h == 0) return false;
    const double coverage = _estimate_pixel_coverage(img);
    r.result.decode_quality = coverage;
    const Bytes encoded = encode_or_throw(img, r.quality);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string pct = fixed_text(coverage * 100, 0);
    // Must be tested before the plain coverage branches, or a well-decoded preview would be saved
    // as the main image. Inside an APP segment the coverage does not matter: both 0.9 and 0.001
    // end up here.
    if ((coverage > 0.5 && r.main_picture && !r.is_main_stream(offset)) ||
        r.inside_app_segment(offset)) {
      // A thumbnail, a preview or a picture after the photo: kept as such,
      // never offered as the photo itself.
      r._save_output(encoded, "_embedded_stream", "recovery");
      saved = true;
      r.result.final_status = FileStatus::Partial;
      r._log("recovery", "  Another picture in the file recovered: " + size +
                             " (the photo's own scan data lies elsewhere)");
    } else if (coverage > 0.5) {
      r._save_output(encoded, "", "recovery");
      saved = true;
      // Reads the last output path, so it must directly follow the save. Only streams that belong
      // to the main picture are noted in this list.
      if (r.is_main_stream(offset)) r.main_stream_outputs.push_back(r.result.output_files.back());
      // Data lost on the way is never the whole picture.
      r.result.final_status = d.data_lost ? FileStatus::Partial : FileStatus::Repaired;
      r._log("recovery", "  Main image recovered: " + size + ", " + pct + "% coverage");
    } else if (coverage > 0.01) {
      r._save_output(encoded, "_partial", "recovery");
      saved = true;
      r.result.final_status = FileStatus::Partial;
      r._log("recovery", "  Partial recovery: " + size + ", " + pct + "% coverage");
    } else {
      // Almost nothing was decoded, so whatever there is goes onto a gray canvas of the decoded
      // size. Unlike try_gray_fill, this saves the canvas without a structure test, and the file
      // counts as Partial even if it is all gray.
      std::string canvas_error;
      std::optional<Image> canvas =
          make_canvas(w, h, PixelMode::Rgb, {128, 128, 128, 0}, &canvas_error);
      if (!canvas) throw std::runtime_error(canvas_error);
      {
        DecodeResult again = r.decode(reconstructed, DecodeMode::Tolerant);
        if (again && !again.image->empty()) paste(*canvas, *again.image, 0, 0);
      }
      r._save_output(encode_or_throw(*canvas, r.quality), "_grayfill", "recovery");
      saved = true;
      r.result.final_status = FileStatus::Partial;
      r._log("recovery", "  Gray-fill at correct dimensions: " + size);
    }
  } catch (const std::exception& e) {
    r._log("recovery", std::string("  Decode failed: ") + utf8_prefix(e.what(), 80));
  }
  return saved;
}

}  // namespace tess::repair
