// Stage 4: accept a stream that decodes only in part. Tries the source bytes,
// the reassembled stream, the longest decodable prefix found by bisection,
// three fixed prefixes and last the gray fill; the first saved candidate ends
// the stage.
#include <array>
#include <exception>

#include "repair/content_tests.h"
#include "repair/late_stage_runs.h"
#include "repair/repairer.h"
#include "suite/number_text.h"

namespace tess::repair {

using namespace late_detail;

namespace {

// Result of one decode: `image` is empty on failure and `error` then says why. `data_lost` has
// meaning only beside an image.
struct Attempt {
  std::optional<Image> image;
  std::string error;
  bool data_lost = false;
};

// Tolerant decode of `data` (ending with FF D9).
Attempt decode_attempt(JpegRepairer& r, ByteView data) {
  DecodeResult d = r.decode(data, DecodeMode::Tolerant);
  if (!d) return {std::nullopt, d.error};
  return {std::move(d.image), {}, d.data_lost};
}

// True once a strategy has saved an output, because the status is set only after the save
// returned. The later strategies are skipped on this test.
bool holds(const StageResult& sr) {
  return sr.status == StageStatus::Success || sr.status == StageStatus::Partial;
}

// A decode that lost data is never the whole picture, however much it covers.
void set_by_coverage(JpegRepairer& r, StageResult& sr, double coverage, bool data_lost) {
  // Both conditions must hold: coverage of 0.95 with lost data is Partial, and so is exactly 0.8
  // without loss.
  const bool good = coverage > 0.8 && !data_lost;
  sr.status = good ? StageStatus::Success : StageStatus::Partial;
  r.result.final_status = good ? FileStatus::Repaired : FileStatus::Partial;
}

// What is saved of `data`, whose tolerant decode is `img`: the stream coded
// afresh from its own coefficients, so no second generation of loss (on noise
// or fine detail a re-encode costs more than the damage did), else `img`
// re-encoded. A progressive stream short of scans is re-encoded: its decoder
// smooths blocks whose detail never came, which coefficients cannot keep.
Bytes salvaged_bytes(JpegRepairer& r, ByteView data, const Image& img) {
  // `data` must be the same bytes that `img` was decoded from, or the two paths would save
  // different pictures. An unreadable header or a failed transcode falls through to the re-encode,
  // which throws if it fails too.
  const auto header = read_jpeg_header(data);
  if (header && !header->progressive) {
    TranscodeResult t = transcode_jpeg(data, DecodeMode::Tolerant);
    if (t) return std::move(t.data);
  }
  return encode_or_throw(img, r.quality);
}

}  // namespace

// Bisects for the longest prefix that still gives a non-empty picture, and returns its length, or
// nothing when no probe decodes. It relies on a prefix that fails also failing at greater lengths;
// streams under 1000 bytes are not searched.
std::optional<std::size_t> find_corruption_by_binary_search(ByteView reassembled) {
  if (reassembled.size() < 1000) return std::nullopt;
  std::optional<std::size_t> sos_pos;
  for (std::size_t i = 0; i + 1 < reassembled.size(); ++i)
    if (reassembled[i] == 0xFF && reassembled[i + 1] == 0xDA) {
      sos_pos = i;
      break;
    }
  if (!sos_pos) return std::nullopt;
  // The search starts a little past the scan marker, so that each probe contains the header
  // segments in front of it.
  std::size_t lo = *sos_pos + 12;
  std::size_t hi = reassembled.size();
  std::optional<std::size_t> best;
  for (int i = 0; i < 20; ++i) {
    // The first test guards the unsigned subtraction: a scan marker within the last 12 bytes puts
    // `lo` beyond `hi`. With lo = 612 and hi = 4612, probes at 2612 (decodes), 3612 (fails) and
    // 3112 (decodes) leave 500 bytes, so the search stops and returns 3112.
    if (hi < lo || hi - lo < 512) break;
    const std::size_t mid = (lo + hi) / 2;
    const Bytes probe = with_eoi(reassembled.first(mid), true);
    const DecodeResult d = decode_jpeg(probe, DecodeMode::Tolerant);
    if (d && !d.image->empty()) {
      best = mid;
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return best;
}

void stage4_salvage(JpegRepairer& r, const std::optional<Bytes>& reassembled_in) {
  StageResult sr("salvage");
  const auto t0 = std::chrono::steady_clock::now();
  r._log("salvage", "Stage 4: Salvage decode");

  // Works on a copy of the caller's stream and rebuilds it from the working lists when none was
  // given or it is empty. If that also yields nothing, the stage is registered as failed, without
  // a try at the raw bytes.
  std::optional<Bytes> reassembled = reassembled_in;
  if (!reassembled || reassembled->empty()) reassembled = r._reassemble();
  if (!reassembled || reassembled->empty()) {
    sr.actions.push_back("No data to salvage");
    sr.status = StageStatus::Failed;
    r.result.register_stage(std::move(sr));
    return;
  }
  const Bytes& stream = *reassembled;

  struct Strategy {
    const char* name;
    ByteView data;
    const char* suffix;
  };
  // The entries are views into `r.raw` and `stream`, so `reassembled` must not be changed or moved
  // from while they are in use. The source bytes go first; the rebuilt stream is tried only if
  // they give no output.
  const std::array<Strategy, 2> strategies{
      {{"original", r.raw, "_salvaged_original"}, {"full", stream, ""}}};
  for (const Strategy& s : strategies) {
    if (r.cancelled()) break;
    const std::string name = s.name;
    try {
      const Bytes bytes = with_eoi(s.data, false);
      Attempt a = decode_attempt(r, bytes);
      // Throwing sends a failed decode to the same handler as a failed encode or save, so each is
      // recorded and the next strategy still runs. An empty picture is passed over without a
      // record.
      if (!a.image) throw std::runtime_error(a.error);
      const Image& img = *a.image;
      if (img.empty()) continue;
      const double coverage = _estimate_pixel_coverage(img);
      r.result.decode_quality = coverage;
      r._save_output(salvaged_bytes(r, bytes, img), s.suffix, "salvage");
      const std::string pct = fixed_text(coverage * 100, 1);
      r.record(sr,
               "Strategy '" + name + "': decoded " + dims(img.width, img.height) + ", " + pct +
                   "% pixel coverage",
               "  \u2713 " + name + ": " + dims(img.width, img.height) + ", " + pct + "% coverage");
      set_by_coverage(r, sr, coverage, a.data_lost);
      break;
    } catch (const std::exception& e) {
      r.record(sr, "Strategy '" + name + "' failed: " + utf8_prefix(e.what(), 100),
               "  \u2717 " + name + ": " + utf8_prefix(e.what(), 80));
    }
  }

  if (!holds(sr) && !r.cancelled()) {
    if (const auto best_offset = find_corruption_by_binary_search(stream)) {
      try {
        Attempt a;
        // The winning prefix is built and decoded again because the search returns only a length,
        // not the picture it saw.
        const Bytes probe = with_eoi(ByteView(stream).first(*best_offset), true);
        {
          DecodeResult d = r.decode(probe, DecodeMode::Tolerant);
          if (!d) throw std::runtime_error(d.error);
          a.image = std::move(d.image);
          a.data_lost = d.data_lost;
        }
        const Image& img = *a.image;
        if (!img.empty()) {
          const double coverage = _estimate_pixel_coverage(img);
          r.result.decode_quality = coverage;
          // Cannot divide by zero, since an offset is found only in streams of at least 1000
          // bytes. An offset of 3112 in 4612 bytes gives 67, which also goes into the file name.
          const std::size_t pct = *best_offset * 100 / stream.size();
          r._save_output(salvaged_bytes(r, probe, img), "_salvaged_" + std::to_string(pct) + "pct",
                         "salvage");
          const std::string cov = fixed_text(coverage * 100, 1);
          r.record(sr,
                   "Binary search truncation at " + group_thousands(*best_offset) + " (" +
                       std::to_string(pct) + "%): " + dims(img.width, img.height) + ", " + cov +
                       "% coverage",
                   "  \u2713 Binary search: " + dims(img.width, img.height) + " at " +
                       std::to_string(pct) + "%, " + cov + "% coverage");
          set_by_coverage(r, sr, coverage, a.data_lost);
        }
      } catch (const std::exception& e) {
        sr.actions.push_back(std::string("Binary search truncation failed: ") +
                             utf8_prefix(e.what(), 80));
      }
    }
  }

  if (!holds(sr) && !r.cancelled()) {
    const std::size_t L = stream.size();
    // Longest first, so the first prefix that decodes is the one that keeps most: 10,000 bytes are
    // cut to 7500, then 5000, then 2500.
    const std::array<std::pair<const char*, std::size_t>, 3> prefixes{
        {{"75%", L * 3 / 4}, {"50%", L / 2}, {"25%", L / 4}}};
    for (const auto& [name, length] : prefixes) {
      if (r.cancelled()) break;
      try {
        const Bytes prefix = with_eoi(ByteView(stream).first(length), false);
        Attempt a = decode_attempt(r, prefix);
        if (!a.image || a.image->empty()) continue;
        const Image& img = *a.image;
        const double coverage = _estimate_pixel_coverage(img);
        r.result.decode_quality = coverage;
        r._save_output(salvaged_bytes(r, prefix, img), std::string("_salvaged_") + name, "salvage");
        const std::string cov = fixed_text(coverage * 100, 1);
        r.record(sr,
                 std::string("Strategy '") + name + "': decoded " + dims(img.width, img.height) +
                     ", " + cov + "% pixel coverage",
                 std::string("  \u2713 ") + name + ": " + dims(img.width, img.height) + ", " + cov +
                     "% coverage");
        // Partial whatever the coverage says, because at least a quarter of the stream was cut
        // away; set_by_coverage could call it repaired.
        sr.status = StageStatus::Partial;
        r.result.final_status = FileStatus::Partial;
        break;
      } catch (const std::exception&) {
        // A prefix that does not decode is no output; a failed write was logged.
      }
    }
  }

  if (!holds(sr)) try_gray_fill(r, sr, stream);

  sr.time_ms = elapsed_ms(t0);
  r.result.register_stage(std::move(sr));
}

// Pastes whatever decodes onto a gray canvas of the size the frame header states, so the output
// has the photo's dimensions even if the decode is smaller. It leaves `sr.status` alone when
// nothing is saved.
void try_gray_fill(JpegRepairer& r, StageResult& sr, ByteView reassembled) {
  const JpegSegment* sof = nullptr;
  for (const SegmentPtr& seg : r.working_segments)
    if (SOF_MARKERS.contains(seg->marker)) {
      sof = seg.get();
      break;
    }
  if (!sof || sof->data.size() < 5) return;
  const Bytes& p = sof->data;
  const int height = p[1] * 256 + p[2];
  const int width = p[3] * 256 + p[4];
  // The canvas needs a real size; a frame that still has a zero side ends the attempt without a
  // record.
  if (width == 0 || height == 0) return;
  const std::string size = dims(width, height);
  try {
    std::string canvas_error;
    std::optional<Image> gray =
        make_canvas(width, height, PixelMode::Rgb, {128, 128, 128, 0}, &canvas_error);
    if (!gray) throw std::runtime_error(canvas_error);
    bool has_overlay = false;
    {
      // The inner block frees the decoded picture before the canvas is encoded, so the two are not
      // held longer than the paste needs.
      DecodeResult d = r.decode(reassembled, DecodeMode::Tolerant);
      if (d && !d.image->empty()) {
        paste(*gray, *d.image, 0, 0);
        has_overlay = true;
      }
    }
    // The structure test runs on the finished canvas and keeps a plain gray picture from being
    // saved as a recovery. When it fails, only the reason is recorded.
    if (has_overlay && _image_has_structure(*gray)) {
      r._save_output(encode_or_throw(*gray, r.quality), "_grayfill", "salvage");
      const std::string cov = fixed_text(_estimate_pixel_coverage(*gray) * 100, 0);
      r.record(sr, "Gray-fill " + size + " with " + cov + "% real pixels recovered",
               "  ~ Gray-fill: " + size + ", " + cov + "% coverage");
      sr.status = StageStatus::Partial;
      r.result.final_status = FileStatus::Partial;
    } else {
      r.record(sr,
               "Gray-fill " + size +
                   " \u2014 no real pixels recovered, image data is missing or from wrong "
                   "filesystem clusters",
               "  ~ Gray-fill: " + size + " \u2014 pure gray, no real content (not saved)");
    }
  } catch (const std::exception& e) {
    sr.actions.push_back(std::string("Gray-fill failed: ") + utf8_prefix(e.what(), 80));
  }
}

}  // namespace tess::repair
