/*
 * Moves place fields between a photo's metadata and the rows of an editor, with ExifTool doing the
 * file access. Reading runs one query for all tags of LOCATION_FIELDS plus the GPS position and
 * keeps the answer as JSON, from which the row and GPS texts are derived without touching the file
 * again. Saving goes the other way: the edited texts, in the order of LOCATION_FIELDS, become an
 * argument list for a run made by the caller, whose result is then turned into a status message.
 * Many rows can hold two copies of a value, so reading compares them and saving writes both.
 */
#include "geotagger/location_data.h"

#include <algorithm>

#include "suite/iptc_charset.h"
#include "suite/text.h"

namespace tess::geotagger {

namespace {

// The same tag serves as an ExifTool argument and as a JSON key: "-GPS:GPSLatitude" becomes
// "GPS:GPSLatitude". A tag without the dash passes unchanged.
std::string key_of(std::string_view tag) {
  while (!tag.empty() && tag.front() == '-') tag.remove_prefix(1);
  return std::string(tag);
}

// True for "0", "0.00" or "-0.0", but not for "10", nor for "-" or ".", which contain no zero
// digit.
bool is_zero_text(const std::string& s) {
  if (s == "false") return true;
  if (s.empty() || s.find_first_not_of("0.+-") != std::string::npos) return false;
  return s.find('0') != std::string::npos;
}

}  // namespace

LocationRead read_location_data(const std::filesystem::path& file, const EtRunOptions& run) {
  std::vector<std::string> args{"-json", "-G1"};
  for (const auto& row : LOCATION_FIELDS) {
    args.emplace_back(row.first_tag);
    if (!row.second_tag.empty()) args.emplace_back(row.second_tag);
  }
  args.emplace_back("-GPS:GPSLatitude");
  args.emplace_back("-GPS:GPSLongitude");
  args.emplace_back("-IPTC:CodedCharacterSet");
  args.push_back(et_file_arg(file));
  LocationRead read;
  const EtRunResult r = et_run(args, run);
  if (!r.ok()) {
    read.error = r.error;
    return read;
  }
  // No output from a successful run is not an error: the caller gets no data and an empty error
  // text.
  if (trim(r.out).empty()) return read;
  try {
    Json doc = parse_exiftool_json(r.out);
    if (!doc.is_array() || doc.empty() || !doc[0].is_object())
      throw std::runtime_error("unexpected answer");
    read.data = doc[0];
    // Phone apps store UTF-8 in IPTC without the marker.
    iptc_entry_as_utf8(read.data);
  } catch (const std::exception& e) {
    read.error = e.what();
  }
  return read;
}

// A missing or empty tag gives an empty string, and so does a single value that reads as zero or
// false. List items are joined with ", " and are not put to the zero test.
std::string location_value(const Json& data, std::string_view tag) {
  auto it = data.find(key_of(tag));
  if (it == data.end() || json_is_empty(&*it)) return {};
  if (it->is_array()) {
    std::string out;
    for (const auto& v : *it) out += (out.empty() ? "" : ", ") + json_text(v);
    return out;
  }
  std::string s = json_text(*it);
  return is_zero_text(s) ? std::string() : s;
}

namespace {

std::vector<std::string> location_items(const Json& data, std::string_view tag) {
  std::vector<std::string> out;
  auto it = data.find(key_of(tag));
  if (it == data.end() || json_is_empty(&*it)) return out;
  // ExifTool writes a list tag with a single item as a plain value, not as an array.
  if (!it->is_array()) return {location_value(data, tag)};
  for (const auto& v : *it) out.push_back(json_text(v));
  return out;
}

}  // namespace

RowState row_state(const Json& data, const LocationRow& row) {
  RowState st;
  st.first = location_value(data, row.first_tag);
  if (!row.second_tag.empty()) st.second = location_value(data, row.second_tag);
  const std::string iptc_tag = key_of(row.first_tag);
  if (row.label == "Keywords") {
    // Both lists whole: the IPTC keywords, then the XMP ones IPTC lacks, so a
    // save of the row keeps every keyword of either copy.
    const std::vector<std::string> xmp = location_items(data, row.second_tag);
    std::vector<std::string> all =
        iptc_whole_items(iptc_tag, location_items(data, row.first_tag), xmp);
    // Must be taken before the loop below, which appends XMP items to `all`. If iptc_whole_items
    // leaves IPTC a, b as it is and XMP has b, c, the value becomes a, b, c and the row counts as
    // a mismatch.
    const bool same = all == xmp;
    for (const auto& k : xmp)
      if (std::find(all.begin(), all.end(), k) == all.end()) all.push_back(k);
    st.value = json_text(Json(all));
    st.mismatch = !st.first.empty() && !st.second.empty() && !same;
    return st;
  }
  st.value = iptc_whole_text(iptc_tag, st.first, st.second);
  // Two copies differ only when both are filled; a difference that iptc_cut_of accepts is not
  // reported.
  st.mismatch = !row.second_tag.empty() && !st.first.empty() && !st.second.empty() &&
                st.first != st.second && !iptc_cut_of(iptc_tag, st.first, st.second);
  return st;
}

std::string gps_line(const Json& data) {
  const std::string lat = location_value(data, "GPS:GPSLatitude");
  const std::string lon = location_value(data, "GPS:GPSLongitude");
  if (lat.empty() || lon.empty()) return {};
  return "GPS: " + lat + ", " + lon;
}

std::optional<std::vector<std::string>> location_save_args(const std::vector<std::string>& texts,
                                                           const std::filesystem::path& file,
                                                           IptcBlockText block) {
  std::vector<std::string> args{"-overwrite_original", "-charset", "utf8"};
  // Number of options before the first assignment, used below to tell whether there is anything to
  // write and where the assignments begin.
  const std::size_t fixed = args.size();
  for (std::size_t i = 0; i < LOCATION_FIELDS.size() && i < texts.size(); ++i) {
    const LocationRow& row = LOCATION_FIELDS[i];
    const std::string text = trim_unicode(texts[i]);
    if (text.empty()) continue;  // an emptied field keeps the stored value
    if (row.label == "Keywords") {
      std::vector<std::string> pieces;
      std::size_t start = 0;
      // Empty pieces are dropped, so "a, ,b" gives a and b. The last piece sets `comma` to the
      // text length, which moves `start` past the end and stops the loop.
      while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = trim_unicode(std::string_view(text).substr(start, comma - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = comma + 1;
      }
      // One assignment per keyword: ExifTool collects repeated ones for a list tag into a new list
      // that replaces the stored one.
      for (const auto& p : pieces) args.push_back(std::string(row.first_tag) + "=" + p);
      for (const auto& p : pieces) args.push_back(std::string(row.second_tag) + "=" + p);
      continue;
    }
    args.push_back(std::string(row.first_tag) + "=" + text);
    if (!row.second_tag.empty()) args.push_back(std::string(row.second_tag) + "=" + text);
  }
  // All texts were blank or held only commas, so there is no save to run.
  if (args.size() == fixed) return std::nullopt;
  args = iptc_planned_args(args, fixed, block);
  // Added after the planning step, which therefore sees only options and assignments.
  args.push_back(et_file_arg(file));
  return args;
}

SaveStatus save_status(const EtRunResult& r) {
  if (!r.ok()) return {SaveTone::Error, "✗ Error: " + r.error};
  if (r.out.find("1 image files updated") != std::string::npos)
    return {SaveTone::Success, "✓ Saved successfully"};
  // The run succeeded without reporting an updated file, so whatever ExifTool said on either
  // stream is shown as a warning.
  std::string said = trim_unicode(r.out);
  const std::string err = trim_unicode(r.err);
  if (!err.empty()) said += (said.empty() ? "" : "\n") + err;
  return {SaveTone::Warn, "⚠ " + said};
}

}  // namespace tess::geotagger
