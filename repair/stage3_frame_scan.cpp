// Stage 3: the frame header and the scans. Mends precision, zero sizes and
// component parameters, builds a missing frame header, and cuts or blanks scan
// data at damage found by the scan analysis.
#include <algorithm>
#include <chrono>

#include "repair/jpeg_exif.h"
#include "repair/repairer.h"

namespace tess::repair {

namespace {

// Stores the low 16 bits of `v` high byte first, the order JPEG uses for sizes: 3024 becomes 0x0B,
// 0xD0. The caller must make sure that `at + 1` lies inside `d`.
void put16(Bytes& d, std::size_t at, std::uint32_t v) {
  d[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  d[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

bool JpegRepairer::working_lists_decode() {
  // The first call pays for a reassembly and a decode; later calls return the stored answer. A
  // reassembly that yields no stream counts as not decoding.
  if (!scans_decode_cleanly) {
    auto bytes = _reassemble();
    scans_decode_cleanly = bytes && _try_decode(*bytes);
  }
  return *scans_decode_cleanly;
}

void JpegRepairer::stage3_fix_frame(StageResult& sr, const SegmentPtr& sof) {
  // A null `sof` is normal: the caller passes one when no segment is a frame header, and
  // stage3_add_frame then takes over. Six bytes cover precision, height, width and the component
  // count.
  if (!sof || sof->data.size() < 6) return;
  const Bytes& d0 = sof->data;
  const int precision = d0[0];
  const int height = (d0[1] << 8) | d0[2];
  const int width = (d0[3] << 8) | d0[4];
  const int num_comp = d0[5];
  if (precision != 8 && precision != 12) {
    Bytes d = sof->data;
    d[0] = 8;
    sof->data = std::move(d);
    record(sr, "Fixed invalid precision " + std::to_string(precision) + " → 8",
           "  ~ Fixed precision " + std::to_string(precision) + " → 8");
  }
  // One zero side replaces both, so that width and height come from the same source. Without EXIF
  // dimensions the frame keeps its zeros and only the warning is recorded.
  if (width == 0 || height == 0) {
    if (auto dims = _read_exif_dimensions(raw)) {
      Bytes d = sof->data;
      put16(d, 1, dims->height);
      put16(d, 3, dims->width);
      sof->data = std::move(d);
      const std::string wh = std::to_string(dims->width) + "×" + std::to_string(dims->height);
      record(sr, "Fixed zero SOF dimensions → " + wh + " from EXIF",
             "  ~ Fixed zero dims → " + wh + " (EXIF)");
    } else {
      record(sr,
             "WARNING: Zero dimensions (" + std::to_string(width) + "×" + std::to_string(height) +
                 ") in SOF",
             "  ! Zero dimensions in SOF");
    }
  }
  if (num_comp == 1 || num_comp == 3 || num_comp == 4) {
    for (int i = 0; i < num_comp; ++i) {
      // Three bytes per component (id, sampling, table number) follow the six fixed ones, so
      // component 2 starts at 12. An entry that runs past the segment ends the loop; components
      // mended before it stay mended.
      const std::size_t base = 6 + 3 * static_cast<std::size_t>(i);
      if (base + 2 >= sof->data.size()) break;
      Bytes d = sof->data;
      const int h = d[base + 1] >> 4, v = d[base + 1] & 0x0F, qt = d[base + 2];
      bool changed = false;
      // Both factors must be 1 to 4. A byte of 0x51 has h = 5, so the whole byte is replaced, even
      // though its v of 1 was valid.
      if (h < 1 || h > 4 || v < 1 || v > 4) {
        d[base + 1] = i == 0 ? 0x22 : 0x11;
        changed = true;
      }
      // Table numbers run from 0 to 3. Components after the first exist only with a count of 3 or
      // 4 here, so the min yields 1 for them.
      if (qt > 3) {
        d[base + 2] = static_cast<std::uint8_t>(i == 0 ? 0 : std::min(1, num_comp - 1));
        changed = true;
      }
      if (changed) {
        sof->data = std::move(d);
        record(sr, "Fixed component " + std::to_string(i) + " parameters",
               "  ~ Fixed component " + std::to_string(i) + " params");
      }
    }
  }
}

void JpegRepairer::stage3_add_frame(StageResult& sr) {
  auto transplant = [&] {
    JpegParser ref{ByteView(reference)};
    ref.parse();
    for (const auto& seg : ref.segments)
      if (SOF_MARKERS.contains(seg->marker)) {
        _insert_before_marker(MARKER_SOS, seg);
        record(sr, "Transplanted SOF from reference image", "  + Transplanted SOF from reference");
        break;
      }
  };
  // A sibling with the photo's own quantisation tables is the same camera at
  // the same setting: its frame is better evidence than EXIF's size, which a
  // resized photo keeps from before.
  if (!reference.empty()) {
    const auto own_tables = _dqt_fingerprint(raw);
    // The first test is needed: without it, two files that both lack a fingerprint would compare
    // equal and pass for siblings.
    if (own_tables && own_tables == _dqt_fingerprint(reference)) {
      transplant();
      return;
    }
  }
  if (auto dims = _read_exif_dimensions(raw)) {
    auto [h, v] = _camera_profile ? _camera_profile->subsampling : std::make_pair(2, 2);
    const auto y_sampling = static_cast<std::uint8_t>(((h & 0x0F) << 4) | (v & 0x0F));
    // The size bytes start as zero and are filled in just below. Three components are assumed, the
    // first on quantisation table 0 and the other two on table 1; a 2×2 `y_sampling` is 0x22.
    Bytes d{8, 0, 0, 0, 0, 3, 1, y_sampling, 0, 2, 0x11, 1, 3, 0x11, 1};
    put16(d, 1, dims->height);
    put16(d, 3, dims->width);
    // Scans that code part of the spectrum or of the bits need a progressive frame.
    const bool progressive = std::any_of(
        working_scan_data_list.begin(), working_scan_data_list.end(), [](const auto& s) {
          const Bytes& h = s.sos->data;
          // Skips the count byte and two bytes per component: with three components `at` is 7 and
          // the header must hold 10 bytes. The values 0, 63, 0 mean the full spectrum at full
          // precision; a header too short to tell does not count as progressive.
          const std::size_t at = h.empty() ? 0 : 1 + 2 * static_cast<std::size_t>(h[0]);
          return h.size() >= at + 3 && (h[at] != 0 || h[at + 1] != 63 || h[at + 2] != 0);
        });
    _insert_before_marker(MARKER_SOS,
                          make_segment(progressive ? MARKER_SOF2 : MARKER_SOF0, std::move(d), 0));
    const std::string wh = std::to_string(dims->width) + "×" + std::to_string(dims->height);
    record(sr, "Created SOF from EXIF dimensions (" + wh + ")", "  + Created SOF from EXIF: " + wh);
  } else if (!reference.empty()) {
    transplant();
  }
}

void JpegRepairer::stage3_mend_scans(StageResult& sr) {
  // Scan cuts lose data: they are made only when the scans as they stand do not
  // decode cleanly, so sound scan data whose statistics merely look odd stays.
  for (std::size_t idx = 0; idx < working_scan_data_list.size(); ++idx) {
    Bytes& data = working_scan_data_list[idx].data;
    const auto issues = _validate_restart_sequence(data);
    if (issues.empty()) continue;
    // Asked only once a scan looks odd, so a file without issues costs no decode here. The answer
    // covers all scans together, which is why it ends the loop instead of skipping one scan.
    if (working_lists_decode()) break;
    const std::string n = std::to_string(issues.size());
    const std::string i = std::to_string(idx);
    record(sr, "Scan " + i + ": " + n + " restart marker issues",
           "  ! Scan " + i + ": " + n + " RST issues");
    auto recovered = _recover_rst_segments(data);
    // A recovery that keeps half or less is dropped: for 10,000 bytes, at least 5,001 must
    // survive.
    if (recovered && !recovered->empty() && recovered->size() > data.size() / 2) {
      data = std::move(*recovered);
      record(sr, "Scan " + i + ": RST-based recovery applied",
             "  ✓ Scan " + i + ": RST recovery applied");
    }
  }
  for (std::size_t idx = 0; idx < working_scan_data_list.size(); ++idx) {
    Bytes& data = working_scan_data_list[idx].data;
    const auto cut = _find_scan_corruption(data);
    if (!cut) continue;
    if (working_lists_decode()) break;
    const std::size_t original_len = data.size();
    data.resize(*cut);
    const std::size_t pct = *cut * 100 / std::max<std::size_t>(original_len, 1);
    const std::string i = std::to_string(idx);
    record(sr,
           "Scan " + i + ": truncated at corruption point (kept " + group_thousands(*cut) + "/" +
               group_thousands(original_len) + " bytes, " + std::to_string(pct) + "%)",
           "  ~ Scan " + i + ": truncated at " + group_thousands(*cut) + " (" +
               std::to_string(pct) + "%)");
  }
}

void JpegRepairer::_stage3_frame_scan() {
  const auto t0 = std::chrono::steady_clock::now();
  StageResult sr("frame_scan");
  _log("frame_scan", "Stage 3: Frame/scan repair");
  SegmentPtr sof;
  for (const auto& seg : working_segments)
    if (SOF_MARKERS.contains(seg->marker)) {
      sof = seg;
      break;
    }

  stage3_fix_frame(sr, sof);
  // The frame comes before the scans because the decode test in stage3_mend_scans runs on the
  // reassembled stream, which cannot decode without a frame header.
  if (!sof) stage3_add_frame(sr);
  stage3_mend_scans(sr);

  sr.time_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  sr.status = sr.actions.empty() ? StageStatus::Skipped : StageStatus::Success;
  result.register_stage(std::move(sr));
}

}  // namespace tess::repair
