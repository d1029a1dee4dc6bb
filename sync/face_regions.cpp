/*
 * Turns one photo's ExifTool entry, a JSON object, into lists of named regions and of names. Each
 * reader looks up its own structure, takes a missing or empty value as "nothing stored", and
 * throws when a filled value has the wrong kind, so a photo without faces differs from one that
 * can't be understood. Whatever a format stores, regions leave here as centre and size, in stored
 * order, and those without a name are dropped. The helpers pass pointers and references into the
 * entry, which must stay alive and unchanged while a reader runs.
 */
#include "sync/face_regions.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

namespace tess::sync {

std::ostream& operator<<(std::ostream& out, FaceSource source) {
  switch (source) {
    case FaceSource::Mwg:
      return out << "mwg";
    case FaceSource::Mp:
      return out << "mp";
    case FaceSource::Acdsee:
      return out << "acdsee";
    case FaceSource::Iptc:
      return out << "iptc";
    case FaceSource::None:
      break;
  }
  return out;
}

namespace {

// Gives null both for an absent key and for an `obj` that is no object, so lookups can be chained
// without checks in between. The pointer leads into `obj`; nothing is copied.
const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// `v`, or a new empty object when `v` is empty; a non-empty non-object fails.
const Json& object_or_empty(const Json* v, const char* what) {
  // Static because a reference to it is returned and must outlive the call. The emptiness test
  // comes first and has to cover a null `v`, which is dereferenced right after it.
  static const Json empty_object = Json::object();
  if (json_is_empty(v)) return empty_object;
  if (!v->is_object()) throw std::runtime_error(std::string(what) + " is not an object");
  return *v;
}

const Json& list_or_empty(const Json* v, const char* what) {
  static const Json empty_list = Json::array();
  if (json_is_empty(v)) return empty_list;
  if (!v->is_array()) throw std::runtime_error(std::string(what) + " is not a list");
  return *v;
}

// The whole trimmed text must be one number: " 0.5 " gives 0.5, while "0.5px" is refused because
// strtod stops before the "p". `out` may be overwritten even when the result is false.
bool parse_real(const std::string& text, double& out) {
  std::string t = trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  // strtod also takes hex, "inf" and "nan"; a stored coordinate is decimal.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E'))
      return false;
  return true;
}

// Accepts a coordinate as a JSON number or as text. A missing one becomes 0, so a region without a
// stored size is kept but has_coords() is false for it.
double number_value(const Json* v, const char* what) {
  if (json_is_empty(v)) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    double d;
    if (parse_real(v->get<std::string>(), d)) return d;
    throw std::runtime_error(std::string(what) + " is not a number: " + v->get<std::string>());
  }
  throw std::runtime_error(std::string(what) + " is not a number");
}

std::string name_of(const Json& item, const char* key) {
  const Json* v = member(item, key);
  if (!v || v->is_null()) return std::string();
  return trim(json_scalar_text(*v));
}

// Only an absent Type becomes "Face" here. A stored one is kept as its text, even if empty;
// region_type in the writer fills that in.
std::string type_of(const Json& item) {
  const Json* v = member(item, "Type");
  if (!v) return "Face";
  return json_scalar_text(*v);
}

// A region stored as its centre and size (MWG, ACDSee); an item without a
// name gives none.
void add_centred_region(const Json& item, const Json& area, FaceSource source,
                        std::vector<FaceRegion>& out) {
  // The name is checked before the numbers are read, so a bad coordinate in a nameless region is
  // passed over instead of throwing.
  std::string name = name_of(item, "Name");
  if (name.empty()) return;
  FaceRegion r(std::move(name));
  r.x = number_value(member(area, "X"), "X");
  r.y = number_value(member(area, "Y"), "Y");
  r.w = number_value(member(area, "W"), "W");
  r.h = number_value(member(area, "H"), "H");
  r.type = type_of(item);
  r.source = source;
  out.push_back(std::move(r));
}

// Hands its argument back so that the check fits into the initialisation of a reference. One item
// of the wrong kind ends the whole reader, with no partial list returned.
const Json& require_object(const Json& item, const char* what) {
  if (!item.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
  return item;
}

}  // namespace

std::pair<std::vector<FaceRegion>, Json> _parse_mwg_regions(const Json& entry) {
  const Json& info = object_or_empty(member(entry, "RegionInfo"), "RegionInfo");
  const Json& list = list_or_empty(member(info, "RegionList"), "RegionList");
  // A copy, unlike `info` and `list`, because it is returned. It is an empty object when the photo
  // names no dimensions.
  Json applied = object_or_empty(member(info, "AppliedToDimensions"), "AppliedToDimensions");
  std::vector<FaceRegion> out;
  for (const Json& raw : list) {
    const Json& item = require_object(raw, "region");
    add_centred_region(item, object_or_empty(member(item, "Area"), "Area"), FaceSource::Mwg, out);
  }
  return {std::move(out), std::move(applied)};
}

std::vector<FaceRegion> _parse_mp_regions(const Json& entry) {
  const Json* info_v = member(entry, "RegionInfoMP");
  // With the group prefixes gone, RegionInfo may be the MWG structure. That one keeps its items
  // under RegionList, so the lookup of Regions below finds nothing and no MWG region is taken for
  // an MP one.
  if (json_is_empty(info_v)) info_v = member(entry, "RegionInfo");
  const Json& info = object_or_empty(info_v, "RegionInfoMP");
  const Json& list = list_or_empty(member(info, "Regions"), "Regions");
  std::vector<FaceRegion> out;
  for (const Json& raw : list) {
    const Json& item = require_object(raw, "region");
    std::string name = name_of(item, "PersonDisplayName");
    if (name.empty()) continue;
    const Json* rect_v = member(item, "Rectangle");
    std::string rect = (rect_v && !rect_v->is_null()) ? json_scalar_text(*rect_v) : std::string();
    if (rect.empty()) continue;
    std::string packed;
    for (char c : rect)
      if (c != ' ') packed += c;
    std::vector<double> nums;
    bool bad = false;
    size_t start = 0;
    // Splits at the commas. An empty part, as in "0.1,,0.3,0.4", fails parse_real, and a rectangle
    // that is malformed or lacks exactly four numbers drops just this region, where the centred
    // formats throw for a bad coordinate.
    while (true) {
      size_t comma = packed.find(',', start);
      std::string part =
          packed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      double d;
      if (!parse_real(part, d)) {
        bad = true;
        break;
      }
      nums.push_back(d);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (bad || nums.size() != 4) continue;
    // MP stores the top left corner, so half the size is added to reach the centre: "0.2, 0.3,
    // 0.1, 0.2" becomes x 0.25, y 0.4, w 0.1, h 0.2. mp_value does the reverse.
    double left = nums[0], top = nums[1], w = nums[2], h = nums[3];
    out.emplace_back(std::move(name), left + w / 2, top + h / 2, w, h, "Face", FaceSource::Mp);
  }
  return out;
}

std::vector<FaceRegion> _parse_acdsee_regions(const Json& entry) {
  const Json* info_v = member(entry, "RegionInfoACDSee");
  if (json_is_empty(info_v)) info_v = member(entry, "Regions");
  const Json& info = object_or_empty(info_v, "Regions");
  const Json& list = list_or_empty(member(info, "RegionList"), "RegionList");
  std::vector<FaceRegion> out;
  for (const Json& raw : list) {
    const Json& item = require_object(raw, "region");
    const Json* area_v = nullptr;
    // The first area that isn't empty wins, so the order matters. DLYArea leads, and it is also
    // the key acdsee_value writes. If none is filled, the region stays with all coordinates 0.
    for (const char* k : {"DLYArea", "ALYArea", "Area"}) {
      const Json* v = member(item, k);
      if (!json_is_empty(v)) {
        area_v = v;
        break;
      }
    }
    add_centred_region(item, object_or_empty(area_v, "area"), FaceSource::Acdsee, out);
  }
  return out;
}

// A bare value counts as a list of one, which is how ExifTool's JSON shows a list with a single
// item. Order and duplicates are kept; face_tags_hold relies on both when it compares names.
std::vector<std::string> json_name_list(const Json* v) {
  std::vector<std::string> out;
  if (json_is_empty(v)) return out;
  auto add = [&](const Json& item) {
    if (item.is_null()) return;
    std::string t = trim(json_scalar_text(item));
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (v->is_array()) {
    for (const Json& item : *v) add(item);
  } else {
    add(*v);
  }
  return out;
}

std::vector<std::string> _parse_iptc_person_in_image(const Json& entry) {
  return json_name_list(member(entry, "PersonInImage"));
}

}  // namespace tess::sync
