// Stage 1: the marker structure. SOI first, EOI last, impossible segments out,
// payloads a length field can describe, and the header segments in one order.
#include <chrono>

#include "repair/repairer.h"

namespace tess::repair {

namespace {

// The 16-bit length field counts its own two bytes, so the largest payload it can describe is
// 65535 - 2.
constexpr std::size_t MAX_PAYLOAD = 65533;

bool is_app(std::uint16_t m) { return m >= 0xFFE0 && m <= 0xFFEF; }

bool is_known(std::uint16_t m) {
  return m == MARKER_SOI || m == MARKER_EOI || m == MARKER_DQT || m == MARKER_DHT ||
         m == MARKER_DRI || m == MARKER_SOS || m == MARKER_COM || SOF_MARKERS.contains(m) ||
         is_app(m);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Drops segments that cannot be what they claim (invalid markers, corrupt frame
// headers and quantisation tables) and cuts oversized payloads.
void clean_segments(JpegRepairer& r, StageResult& sr) {
  auto& segs = r.working_segments;
  // Survivors go into a second list, which replaces the working list only after the loop, so
  // nothing is erased from the list being walked.
  SegmentList cleaned;
  cleaned.reserve(segs.size());
  for (const auto& seg : segs) {
    const std::uint16_t m = seg->marker;
    const Bytes& d = seg->data;
    if (m == MARKER_SOI || m == MARKER_EOI) {
      cleaned.push_back(seg);
      continue;
    }
    const std::string name = seg->marker_name();
    const std::string off = std::to_string(seg->offset);
    // Only the low byte is tested: 0xFF01 or 0xFFBF leaves here, while 0xFFC0 stays.
    if ((m & 0xFF) < 0xC0) {
      sr.actions.push_back("Removed invalid marker " + name + " at offset " + off);
      r._log("structural", "  - Removed invalid marker " + name);
      continue;
    }
    // The size test covers the reads of d[0] to d[5]. Height and width are big-endian pairs, so
    // the bytes 0x02 0x80 give 640.
    if (SOF_MARKERS.contains(m) && d.size() >= 6) {
      const int precision = d[0];
      const int height = (d[1] << 8) | d[2];
      const int width = (d[3] << 8) | d[4];
      const int comps = d[5];
      if ((precision != 8 && precision != 12) || (comps != 1 && comps != 3 && comps != 4) ||
          width == 0 || height == 0 || width > 65500 || height > 65500) {
        // This text has a closing bracket but no opening one; both messages below supply it.
        const std::string desc = std::to_string(width) + "×" + std::to_string(height) +
                                 ", prec=" + std::to_string(precision) +
                                 ", comp=" + std::to_string(comps) + ")";
        sr.actions.push_back("Removed corrupt " + name + " at offset " + off + " (" + desc);
        r._log("structural", "  - Removed corrupt " + name + " (" + desc);
        continue;
      }
    }
    // 65 bytes is one table with 8-bit values: the id byte plus 64 entries. The high half of the
    // first byte is the precision and the low half the id, so 0x13 passes and 0x24 fails on both.
    // Only the first table of the segment is looked at here; _stage2_tables validates whole
    // segments.
    if (m == MARKER_DQT && d.size() >= 65) {
      const int id = d[0] & 0x0F;
      const int precision = d[0] >> 4;
      if (id > 3 || precision > 1) {
        const std::string desc =
            "(id=" + std::to_string(id) + ", prec=" + std::to_string(precision) + ")";
        sr.actions.push_back("Removed corrupt DQT at offset " + off + " " + desc);
        r._log("structural", "  - Removed corrupt DQT " + desc);
        continue;
      }
    }
    if (d.size() > MAX_PAYLOAD) {
      // The cut is made in the segment itself, not in a copy, so whoever else holds this pointer
      // sees the shorter payload too.
      seg->data.resize(MAX_PAYLOAD);
      sr.actions.push_back("Truncated oversized " + name + " segment");
      r._log("structural", "  ~ Truncated oversized " + name);
    }
    cleaned.push_back(seg);
  }
  segs = std::move(cleaned);
}

// The segments before the first SOS in the fixed order; from the first SOS on,
// the segments between scans (tables of a progressive file, for instance) keep
// their places; only markers that cannot stand there leave: a stray SOI, a
// second frame header, restart markers, an early EOI.
SegmentList regrouped(const SegmentList& segs) {
  // For these three the first one found wins and later ones are dropped. They are held apart from
  // the groups because each has one fixed place in the result.
  SegmentPtr soi, sof, eoi;
  SegmentList app, dqt, dht, dri, com, other, tail;
  bool after_first_sos = false;
  for (const auto& seg : segs) {
    const std::uint16_t m = seg->marker;
    if (m == MARKER_SOI) {
      if (!soi) soi = seg;
    } else if (m == MARKER_EOI) {
      // An EOI in the middle is remembered rather than ending the loop, so segments behind it are
      // kept and end up in front of it.
      if (!eoi) eoi = seg;
    } else if (SOF_MARKERS.contains(m)) {
      if (!sof) sof = seg;
    } else if (m == MARKER_SOS) {
      after_first_sos = true;
      tail.push_back(seg);
    } else if (STANDALONE_MARKERS.contains(m)) {
      // restart markers and TEM have no place in the segment list
    } else if (after_first_sos) {
      // This test stands before the per-type branches, so a DHT between two scans stays with its
      // scan instead of joining the header tables. The branches above it apply on both sides of
      // the first SOS.
      tail.push_back(seg);
    } else if (is_app(m)) {
      app.push_back(seg);
    } else if (m == MARKER_DQT) {
      dqt.push_back(seg);
    } else if (m == MARKER_DHT) {
      dht.push_back(seg);
    } else if (m == MARKER_DRI) {
      dri.push_back(seg);
    } else if (m == MARKER_COM) {
      com.push_back(seg);
    } else if (!is_known(m)) {
      other.push_back(seg);
    }
  }
  SegmentList reordered;
  reordered.reserve(segs.size());
  if (soi) reordered.push_back(soi);
  // Each group keeps its file order. For example SOI DHT SOF DQT SOS EOI becomes SOI DQT DHT SOF
  // SOS EOI.
  for (auto* group : {&app, &dqt, &dht})
    reordered.insert(reordered.end(), group->begin(), group->end());
  if (sof) reordered.push_back(sof);
  for (auto* group : {&dri, &com, &other, &tail})
    reordered.insert(reordered.end(), group->begin(), group->end());
  if (eoi) reordered.push_back(eoi);

  return reordered;
}

}  // namespace

void JpegRepairer::_stage1_structural() {
  const auto t0 = std::chrono::steady_clock::now();
  StageResult sr("structural");
  _log("structural", "Stage 1: Structural repair");
  auto& segs = working_segments;

  // Only the front is checked. If an SOI stands further in, regrouped later keeps the one inserted
  // here and drops the other: APP0 SOI EOI becomes SOI APP0 SOI EOI, then SOI APP0 EOI.
  if (segs.empty() || segs.front()->marker != MARKER_SOI) {
    segs.insert(segs.begin(), make_segment(MARKER_SOI, {}, 0));
    sr.actions.push_back("Inserted missing SOI marker");
    _log("structural", "  + Inserted missing SOI");
  }
  if (segs.empty() || segs.back()->marker != MARKER_EOI) {
    // The offset just past the input marks the end of the data. If there was an earlier EOI,
    // regrouped keeps that one, moves it to the end and drops this one.
    segs.push_back(make_segment(MARKER_EOI, {}, raw.size()));
    sr.actions.push_back("Inserted missing EOI marker");
    _log("structural", "  + Inserted missing EOI");
  }

  // Cleaning has to come before regrouping: regrouped keeps the first frame header, and a corrupt
  // one must be gone by then so that a good second one can take its place.
  clean_segments(*this, sr);

  SegmentList reordered = regrouped(segs);
  // Comparing markers is enough, because segments with the same marker keep their relative order.
  // A dropped segment shows up as a size difference and is reported as a reordering as well.
  bool same = reordered.size() == segs.size();
  for (std::size_t i = 0; same && i < segs.size(); ++i)
    same = segs[i]->marker == reordered[i]->marker;
  if (!same) {
    sr.actions.push_back("Reordered markers to correct sequence");
    _log("structural", "  ~ Reordered markers");
  }
  segs = std::move(reordered);

  bool has_app = false;
  for (const auto& seg : segs) has_app = has_app || is_app(seg->marker);
  if (!has_app) {
    static const Bytes jfif_data{0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01,
                                 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    // Index 1 puts the header directly behind the SOI; this runs after regrouping, so nothing
    // moves it again.
    segs.insert(segs.begin() + (segs.empty() ? 0 : 1), make_segment(MARKER_APP0, jfif_data, 0));
    sr.actions.push_back("Inserted minimal JFIF APP0 header");
    _log("structural", "  + Inserted JFIF APP0");
  }

  sr.time_ms = ms_since(t0);
  // The status follows from the recorded actions, so a step that changes the list without
  // recording one would leave the stage marked as skipped. It must be set before sr is moved away.
  sr.status = sr.actions.empty() ? StageStatus::Skipped : StageStatus::Success;
  result.register_stage(std::move(sr));
}

}  // namespace tess::repair
