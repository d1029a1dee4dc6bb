// Stage 2: quantisation and Huffman tables. Invalid table segments leave; the
// tables the frame needs and the four usual Huffman tables are put back from
// the standard ones, the quantisation tables scaled to the file's quality.
#include <chrono>
#include <map>
#include <set>

#include "repair/jpeg_validator.h"
#include "repair/repairer.h"

namespace tess::repair {

void JpegRepairer::_stage2_tables() {
  const auto t0 = std::chrono::steady_clock::now();
  StageResult sr("tables");
  _log("tables", "Stage 2: Table repair (DQT/DHT)");
  JpegValidator validator(working_segments);

  // Matches by pointer, not by content, so an identical second table survives. It returns right
  // after the erase because the iterator is no longer valid.
  auto remove = [&](const SegmentPtr& seg) {
    for (auto it = working_segments.begin(); it != working_segments.end(); ++it)
      if (*it == seg) {
        working_segments.erase(it);
        return;
      }
  };

  std::set<int> dqt_ids_found;
  // The loop walks a copy of the list, so remove can erase from working_segments without
  // disturbing it. The copy also keeps a removed segment alive for the offset read below.
  for (const SegmentPtr& seg : SegmentList(working_segments)) {
    if (seg->marker != MARKER_DQT) continue;
    if (!validator.validate_dqt(*seg)) {
      remove(seg);
      const std::string off = std::to_string(seg->offset);
      sr.actions.push_back("Removed corrupt DQT at offset " + off);
      _log("tables", "  - Removed corrupt DQT at offset " + off);
      continue;
    }
    const Bytes& d = seg->data;
    // One DQT segment may hold several tables. An 8-bit table takes 65 bytes and a 16-bit one 129,
    // so a 130-byte payload with two 8-bit tables is read at positions 0 and 65.
    for (std::size_t pos = 0; pos < d.size();) {
      dqt_ids_found.insert(d[pos] & 0x0F);
      pos += ((d[pos] >> 4) == 0 ? 64 : 128) + 1;
    }
  }

  std::set<int> needed;
  for (const auto& seg : working_segments) {
    if (!SOF_MARKERS.contains(seg->marker) || seg->data.size() < 6) continue;
    const Bytes& d = seg->data;
    for (int i = 0; i < d[5]; ++i) {
      // Component entries start at byte 6 and take three bytes, the last being the table id. With
      // three components the ids are at 8, 11 and 14; a header that ends early yields only the ids
      // it still contains.
      const std::size_t at = 6 + 3 * static_cast<std::size_t>(i) + 2;
      if (at >= d.size()) break;
      if (d[at] <= 3) needed.insert(d[at]);
    }
  }
  // Without a usable frame header, the usual pair is assumed: 0 for luminance, 1 for chrominance.
  if (needed.empty()) needed = {0, 1};
  const int start_quality = quality;
  for (int id : needed) {
    if (dqt_ids_found.count(id)) continue;
    const auto scaled =
        _scale_dqt(id == 0 ? STANDARD_LUMINANCE_DQT : STANDARD_CHROMINANCE_DQT, start_quality);
    Bytes payload(65);
    // A needed id is at most 3, so the high half of this byte stays 0, which declares 8-bit
    // values.
    payload[0] = static_cast<std::uint8_t>(id);
    // A DQT payload lists its values in zigzag order while the scaled table is in row order, so
    // the third value written comes from index 8.
    for (std::size_t k = 0; k < 64; ++k) payload[1 + k] = scaled[ZIGZAG_TO_NATURAL[k]];
    _insert_before_marker(MARKER_DQT, make_segment(MARKER_DQT, std::move(payload), 0));
    sr.actions.push_back("Inserted standard DQT table " + std::to_string(id) + " (quality " +
                         std::to_string(start_quality) + ")");
    _log("tables", "  + Inserted DQT table " + std::to_string(id));
  }

  // The estimate reads the raw input, so tables inserted above cannot influence it. A result equal
  // to the default counts as no finding: it records no action and leaves quality alone.
  const int estimated_q = estimate_jpeg_quality(raw);
  if (estimated_q != DEFAULT_JPEG_QUALITY) {
    sr.actions.push_back("Estimated original quality: ~" + std::to_string(estimated_q) + "%");
    _log("tables", "  ~ Estimated quality: ~" + std::to_string(estimated_q) + "%");
    quality = estimated_q;
  }

  std::set<std::pair<int, int>> dht_found;
  for (const SegmentPtr& seg : SegmentList(working_segments)) {
    if (seg->marker != MARKER_DHT) continue;
    if (!validator.validate_dht(*seg)) {
      remove(seg);
      const std::string off = std::to_string(seg->offset);
      sr.actions.push_back("Removed corrupt DHT at offset " + off);
      _log("tables", "  - Removed corrupt DHT at offset " + off);
      continue;
    }
    const Bytes& d = seg->data;
    for (std::size_t pos = 0; pos < d.size();) {
      dht_found.insert({d[pos] >> 4, d[pos] & 0x0F});
      std::size_t symbols = 0;
      // The 16 bytes after the table's first byte count the codes of each length, and their sum is
      // the number of symbols that follow. A table with 12 symbols therefore takes 17 + 12 = 29
      // bytes.
      for (std::size_t k = 1; k <= 16 && pos + k < d.size(); ++k) symbols += d[pos + k];
      pos += 17 + symbols;
    }
  }
  const std::map<std::pair<int, int>, ByteView> standard_dht_map{
      {{0, 0}, STANDARD_DHT_DC_LUMINANCE},
      {{0, 1}, STANDARD_DHT_DC_CHROMINANCE},
      {{1, 0}, STANDARD_DHT_AC_LUMINANCE},
      {{1, 1}, STANDARD_DHT_AC_CHROMINANCE}};
  // All four tables are ensured whether or not a scan refers to them. A table whose segment was
  // removed above is not in dht_found, so it is replaced here.
  for (const auto& [key, payload] : standard_dht_map) {
    if (dht_found.count(key)) continue;
    _insert_before_marker(MARKER_DHT,
                          make_segment(MARKER_DHT, Bytes(payload.begin(), payload.end()), 0));
    const std::string cls = key.first == 0 ? "DC" : "AC";
    const std::string id = std::to_string(key.second);
    sr.actions.push_back("Inserted standard DHT " + cls + " table " + id);
    _log("tables", "  + Inserted DHT " + cls + " table " + id);
  }

  sr.time_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  sr.status = sr.actions.empty() ? StageStatus::Skipped : StageStatus::Success;
  result.register_stage(std::move(sr));
}

// Works on the bytes of the file and leaves the segment list alone: it returns a copy of raw with
// the missing Huffman tables placed before the first scan, or nullopt if nothing is missing or the
// gap cannot be filled.
std::optional<Bytes> with_default_huffman_tables(ByteView raw, const SegmentList& segments) {
  std::set<std::pair<int, int>> defined, used;
  const JpegSegment* first_sos = nullptr;
  for (const SegmentPtr& seg : segments) {
    const Bytes& d = seg->data;
    // Frame types from 0xFFC9 up use arithmetic coding, where Huffman tables are of no help.
    if (SOF_MARKERS.contains(seg->marker) && seg->marker >= 0xFFC9) return std::nullopt;
    if (seg->marker == MARKER_DHT) {
      for (std::size_t pos = 0; pos < d.size();) {
        defined.insert({d[pos] >> 4, d[pos] & 0x0F});
        std::size_t symbols = 0;
        for (std::size_t k = 1; k <= 16 && pos + k < d.size(); ++k) symbols += d[pos + k];
        pos += 17 + symbols;
      }
    } else if (seg->marker == MARKER_SOS && !d.empty()) {
      if (!first_sos) first_sos = seg.get();
      const std::size_t ns = d[0];
      // A scan header is the component count, two bytes per component, then the first and last
      // coefficient and one more byte. With three components that is 10 bytes, with ss at index 7
      // and se at 8.
      if (d.size() < 1 + 2 * ns + 2) continue;
      const int ss = d[1 + 2 * ns], se = d[2 + 2 * ns];
      for (std::size_t k = 0; k < ns; ++k) {
        // Coefficient 0 needs a DC table and the others an AC table. A baseline scan, 0 to 63,
        // needs both; a progressive scan from 1 to 5 needs only AC. Selector 0x10 means DC table 1
        // and AC table 0.
        if (ss == 0) used.insert({0, d[2 + 2 * k] >> 4});
        if (se > 0) used.insert({1, d[2 + 2 * k] & 0x0F});
      }
    }
  }
  const std::map<std::pair<int, int>, ByteView> standard{{{0, 0}, STANDARD_DHT_DC_LUMINANCE},
                                                         {{0, 1}, STANDARD_DHT_DC_CHROMINANCE},
                                                         {{1, 0}, STANDARD_DHT_AC_LUMINANCE},
                                                         {{1, 1}, STANDARD_DHT_AC_CHROMINANCE}};
  Bytes payload;
  for (const auto& key : used) {
    if (defined.count(key)) continue;
    const auto it = standard.find(key);
    if (it == standard.end()) return std::nullopt;  // no table the decoder could have used
    // The missing tables are joined into one payload, since a single DHT segment can carry
    // several.
    payload.insert(payload.end(), it->second.begin(), it->second.end());
  }
  if (payload.empty() || !first_sos || first_sos->offset >= raw.size()) return std::nullopt;
  // The offset must be that of the SOS marker itself in raw, because the new segment is spliced in
  // exactly there.
  Bytes out(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(first_sos->offset));
  // The length includes its own two bytes. With all four tables it is 29 + 29 + 179 + 179 + 2 =
  // 418, written as 0x01 0xA2.
  const std::size_t len = payload.size() + 2;
  out.insert(out.end(),
             {0xFF, 0xC4, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(first_sos->offset), raw.end());
  return out;
}

}  // namespace tess::repair
