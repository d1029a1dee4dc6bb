/*
 * Checks a parsed segment list in two stages: first the order and presence of the main markers,
 * then the payload of each DQT, DHT and SOF segment. Findings gather in issues, and a payload
 * check may also clear the segment's valid flag, which nothing here sets back. validate_all
 * ignores the checks' return values, so one bad segment does not stop the rest.
 */
#include "repair/jpeg_validator.h"

#include <algorithm>

namespace tess::repair {

const char* severity_word(Severity severity) {
  return severity == Severity::Error ? "error" : "warn";
}
namespace {

std::string n(std::size_t v) { return std::to_string(v); }

}  // namespace

std::vector<ValidationIssue>& JpegValidator::validate_all() {
  // Without this a second run would report each finding twice. The returned reference is to this
  // same list, so a later run changes what an earlier caller holds.
  issues.clear();
  _check_structure();
  for (const auto& seg : *segments) {
    if (!seg) continue;
    if (seg->marker == MARKER_DQT) {
      validate_dqt(*seg);
    } else if (seg->marker == MARKER_DHT) {
      validate_dht(*seg);
    } else if (SOF_MARKERS.contains(seg->marker)) {
      validate_sof(*seg);
    }
  }
  return issues;
}

void JpegValidator::_check_structure() {
  const SegmentList& list = *segments;
  if (list.empty()) {
    issues.push_back({Severity::Error, "No segments found"});
    // Leaving here matters, as front() and back() below must not be called on an empty list.
    return;
  }
  // A null entry counts as marker 0, so a null first entry is reported as a missing SOI instead of
  // being dereferenced.
  auto marker_of = [](const SegmentPtr& s) { return s ? s->marker : std::uint16_t{0}; };
  if (marker_of(list.front()) != MARKER_SOI)
    issues.push_back({Severity::Error, "First segment is not SOI"});
  if (marker_of(list.back()) != MARKER_EOI)
    issues.push_back({Severity::Warn, "Last segment is not EOI"});
  const bool has_sof = std::any_of(list.begin(), list.end(), [&](const SegmentPtr& s) {
    return SOF_MARKERS.contains(marker_of(s));
  });
  const bool has_sos = std::any_of(list.begin(), list.end(),
                                   [&](const SegmentPtr& s) { return marker_of(s) == MARKER_SOS; });
  if (!has_sof) issues.push_back({Severity::Error, "No SOF marker found"});
  if (!has_sos) issues.push_back({Severity::Error, "No SOS marker found"});
}

bool JpegValidator::validate_dqt(JpegSegment& seg) {
  const Bytes& d = seg.data;
  bool valid = true;
  std::size_t pos = 0;
  while (pos < d.size()) {
    const unsigned precision = d[pos] >> 4;
    const unsigned table_id = d[pos] & 0x0F;
    if (precision != 0 && precision != 1) {
      issues.push_back({Severity::Error, "DQT: invalid precision " + n(precision)});
      seg.valid = false;
      return false;
    }
    if (table_id > 3) {
      issues.push_back({Severity::Error, "DQT: invalid table ID " + n(table_id)});
      seg.valid = false;
      return false;
    }
    // One payload may hold several tables, each a header byte and 64 values of one or two bytes. A
    // header of 0x10 means table 0 with 128 bytes, so the next header is 129 bytes on.
    const std::size_t table_size = precision == 0 ? 64 : 128;
    if (pos + 1 + table_size > d.size()) {
      issues.push_back({Severity::Warn, "DQT: table " + n(table_id) + " truncated"});
      seg.valid = false;
      return false;
    }
    const auto first = d.begin() + static_cast<std::ptrdiff_t>(pos + 1);
    if (std::all_of(first, first + static_cast<std::ptrdiff_t>(table_size),
                    [](std::uint8_t b) { return b == 0; })) {
      issues.push_back({Severity::Error, "DQT: table " + n(table_id) + " is all zeros"});
      seg.valid = false;
      // The table's size is still known, so the walk goes on to the tables after it. The failures
      // above return at once.
      valid = false;
    }
    pos += 1 + table_size;
  }
  return valid;
}

bool JpegValidator::validate_dht(JpegSegment& seg) {
  const Bytes& d = seg.data;
  std::size_t pos = 0;
  auto fail = [&](Severity severity, std::string text) {
    issues.push_back({severity, std::move(text)});
    seg.valid = false;
    return false;
  };
  while (pos < d.size()) {
    const unsigned tc = d[pos] >> 4;
    const unsigned th = d[pos] & 0x0F;
    if (tc > 1) return fail(Severity::Error, "DHT: invalid class " + n(tc));
    if (th > 3) return fail(Severity::Error, "DHT: invalid table ID " + n(th));
    if (pos + 17 > d.size()) return fail(Severity::Warn, "DHT: table truncated at counts");
    std::size_t num_symbols = 0;
    // The 16 counts give the number of codes of each length, and their sum is the number of symbol
    // bytes that follow. With 12 symbols a table takes 17 + 12 = 29 bytes. A symbol is one byte,
    // so more than 256 cannot be distinct.
    for (std::size_t i = 1; i <= 16; ++i) num_symbols += d[pos + i];
    if (num_symbols > 256)
      return fail(Severity::Error, "DHT: too many symbols (" + n(num_symbols) + ")");
    if (pos + 17 + num_symbols > d.size())
      return fail(Severity::Warn, "DHT: table truncated at symbols");
    pos += 17 + num_symbols;
  }
  return true;
}

bool JpegValidator::validate_sof(JpegSegment& seg) {
  const Bytes& d = seg.data;
  // The fixed fields take six bytes, and the reads below rely on this check.
  if (d.size() < 6) {
    issues.push_back({Severity::Error, "SOF: too short"});
    seg.valid = false;
    return false;
  }
  const unsigned precision = d[0];
  const unsigned height = (d[1] << 8) | d[2];
  const unsigned width = (d[3] << 8) | d[4];
  const unsigned num_comp = d[5];
  bool valid = true;
  if (precision != 8 && precision != 12)
    issues.push_back({Severity::Warn, "SOF: unusual precision " + n(precision)});
  if (width == 0 || height == 0) {
    issues.push_back(
        {Severity::Error, "SOF: zero dimensions (" + n(width) + "x" + n(height) + ")"});
    valid = false;
  }
  if (num_comp != 1 && num_comp != 3 && num_comp != 4) {
    issues.push_back({Severity::Error, "SOF: unusual component count " + n(num_comp)});
    valid = false;
  }
  // Each component takes three bytes, so three components need 15 in all. This runs even after a
  // bad count or zero size, so one header can raise several issues.
  if (d.size() < 6 + 3 * static_cast<std::size_t>(num_comp)) {
    issues.push_back({Severity::Error, "SOF: truncated component data"});
    seg.valid = false;
    valid = false;
  }
  return valid;
}

}  // namespace tess::repair
