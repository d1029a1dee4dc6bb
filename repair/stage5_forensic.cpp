// Stage 5 and the early thumbnail pass: the EXIF thumbnail, ExifTool's
// thumbnail and every other complete JPEG stream in the file, each saved as a
// candidate of its own.
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "repair/exif_thumbnail.h"
#include "repair/file_bytes.h"
#include "repair/late_stage_runs.h"
#include "repair/repairer.h"
#include "suite/exiftool.h"
#include "suite/exiftool_run.h"

namespace tess::repair {

using namespace late_detail;

namespace {

// Tolerant decode; the error text when it fails.
Image decode_or_throw(JpegRepairer& r, ByteView data) {
  DecodeResult d = r.decode(data, DecodeMode::Tolerant);
  if (!d) throw std::runtime_error(d.error);
  return std::move(*d.image);
}

Bytes encode95(const Image& img) { return encode_or_throw(img, 95); }

// The pixel size from the header, reading the file only as far as needed: the
// first 64 KiB hold the header of every re-encoded output, so a larger read is
// only made when they do not.
std::optional<std::pair<int, int>> file_dims(const std::string& path) {
  constexpr std::size_t HEAD_BYTES = 64 * 1024;
  auto head = read_file_bytes(path, HEAD_BYTES);
  if (!head) return std::nullopt;
  auto h = read_jpeg_header(*head);
  if (!h && head->size() == HEAD_BYTES) {
    // The frame header may sit behind large APP segments.
    head = read_file_bytes(path);
    if (head) h = read_jpeg_header(*head);
  }
  if (!h) return std::nullopt;
  return std::make_pair(h->width, h->height);
}

}  // namespace

void early_thumbnail_extract(JpegRepairer& r) {
  const JpegSegment* exif = nullptr;
  for (const SegmentPtr& seg : r.working_segments)
    if (seg->marker == MARKER_APP1 && is_exif_payload(seg->data)) {
      exif = seg.get();
      break;
    }
  if (!exif) return;
  const auto thumb = _extract_exif_thumbnail(exif->data);
  if (!thumb || thumb->size() <= 100) return;
  try {
    const Image img = decode_or_throw(r, *thumb);
    if (img.width <= 32 || img.height <= 32) return;
    r._save_output(encode95(img), "_thumbnail", "parse");
    r.result.thumbnail_recovered = true;
    r._log("parse", "  \u2713 Early thumbnail: " + dims(img.width, img.height));
  } catch (const std::exception&) {
    // A picture that does not decode is no output; a failed write was logged.
  }
}

std::optional<Bytes> exiftool_extract_thumbnail(const std::string& source_path,
                                                std::chrono::milliseconds timeout) {
  try {
    ExiftoolLocator locator(ProgramId::Ostrevel);
    const auto command = locator.command();
    if (!command || command->empty()) return std::nullopt;
    EtRunOptions opt;
    opt.timeout = timeout;
    opt.program = ProgramId::Ostrevel;
    opt.executable = *command;
    opt.binary_output = true;
    const EtRunResult run = et_run({"-b", "-ThumbnailImage", et_file_arg(source_path)}, opt);
    if (!run.ok() || run.exit_code != 0 || run.out.size() <= 100) return std::nullopt;
    return Bytes(run.out.begin(), run.out.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void stage5_forensic(JpegRepairer& r) {
  StageResult sr("forensic");
  const auto t0 = std::chrono::steady_clock::now();
  r._log("forensic", "Stage 5: Forensic fallback");

  if (!r.result.thumbnail_recovered) {
    for (const SegmentPtr& seg : r.working_segments) {
      if (seg->marker != MARKER_APP1 || !is_exif_payload(seg->data)) continue;
      const auto thumb = _extract_exif_thumbnail(seg->data);
      if (!thumb || thumb->size() <= 100) continue;
      try {
        const Image img = decode_or_throw(r, *thumb);
        r._save_output(encode95(img), "_thumbnail", "forensic");
        r.record(sr, "Extracted EXIF thumbnail (" + dims(img.width, img.height) + ")",
                 "  \u2713 EXIF thumbnail: " + dims(img.width, img.height));
        r.result.thumbnail_recovered = true;
        r.result.final_status = FileStatus::Partial;
      } catch (const std::exception& e) {
        sr.actions.push_back(std::string("EXIF thumbnail corrupt: ") + utf8_prefix(e.what(), 80));
      }
    }
  }

  if (!r.result.thumbnail_recovered) {
    if (const auto thumb = exiftool_extract_thumbnail(r.source_path); thumb && !thumb->empty()) {
      try {
        const Image img = decode_or_throw(r, *thumb);
        r._save_output(encode95(img), "_thumbnail", "forensic");
        r.record(sr, "Extracted thumbnail via exiftool (" + dims(img.width, img.height) + ")",
                 "  \u2713 Exiftool thumbnail: " + dims(img.width, img.height));
        r.result.thumbnail_recovered = true;
        r.result.final_status = FileStatus::Partial;
      } catch (const std::exception&) {
        // A picture that does not decode is no output; a failed write was logged.
      }
    }
  }

  std::set<std::pair<int, int>> existing_sizes;
  for (const std::string& path : r.result.output_files)
    if (auto d = file_dims(path)) existing_sizes.insert(*d);

  const auto embedded =
      r.parser ? r.parser->find_embedded_jpegs() : JpegParser(r.raw).find_embedded_jpegs();
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    const EmbeddedJpeg& e = embedded[i];
    if (e.offset == 0 || e.bytes.size() < 500) continue;
    try {
      const Image img = decode_or_throw(r, e.bytes);
      if (img.width <= 32 || img.height <= 32) continue;
      if (!existing_sizes.insert({img.width, img.height}).second) continue;
      r._save_output(encode95(img), "_embedded_" + std::to_string(i), "forensic");
      r.record(sr,
               "Embedded JPEG at offset " + std::to_string(e.offset) + ": " +
                   dims(img.width, img.height),
               "  \u2713 Embedded JPEG #" + std::to_string(i) + ": " + dims(img.width, img.height));
      if (r.result.final_status == FileStatus::Pending) r.result.final_status = FileStatus::Partial;
    } catch (const std::exception&) {
      // A picture that does not decode is no output; a failed write was logged.
    }
  }

  sr.time_ms = elapsed_ms(t0);
  sr.status = sr.actions.empty() ? StageStatus::Skipped : StageStatus::Success;
  r.result.register_stage(std::move(sr));
}

}  // namespace tess::repair
