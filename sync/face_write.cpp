/*
 * Formats a merged region list as ExifTool arguments and decides whether a photo already holds it.
 * Both jobs build their region values with the same functions, so comparing two texts means
 * comparing what would be written, after rounding and escaping. The MWG regions are part of every
 * write and every comparison, while the other formats follow the targets. Nothing is run here: the
 * caller asks face_tags_hold first, then passes the same targets and `keep` to
 * build_face_write_args and hands the arguments to ExifTool.
 */
#include "sync/face_write.h"

#include "suite/exiftool_run.h"
#include "suite/text.h"
#include "sync/face_merge.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tess::sync {

std::string escape_struct_value(const std::string& v) {
  std::string out;
  out.reserve(v.size() + 4);
  // In ExifTool's structure syntax "|" escapes the next character. An opening bracket or blank
  // matters only at the start of a value, the other characters anywhere: "Lee, Jr" becomes "Lee|,
  // Jr" and "[x]" becomes "|[x|]". The test for '\0' is needed because strchr also finds the
  // terminator.
  if (!v.empty() && v[0] != '\0' && std::strchr("{[ \t\n\r\f\v", v[0])) out += '|';
  for (char c : v) {
    if (c == '|' || c == ',' || c == '}' || c == ']') out += '|';
    out += c;
  }
  return out;
}

double round_places(double v, int places) {
  if (!std::isfinite(v)) return v;
  // printf rounds the exact binary value, ties to even.
  char buf[512];
  // Going through text gives the double nearest to the rounded decimal, which shortest_real can
  // then print briefly: 0.30000000000000004 at six places becomes 0.3. The buffer holds the
  // largest double, 309 digits before the point, with the six places used here.
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return std::strtod(buf, nullptr);
}

std::string shortest_real(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value. The
  // code below only moves the point.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is "[-]d[.ddd]e[+-]XX"
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out;
  // Very small and very large values keep an exponent of at least two digits: 0.00001 gives
  // "1e-05" and 1e16 gives "1e+16".
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  } else if (exp < 0) {
    // For 0.05 the digits are "5" and the exponent is -2, so one zero goes between the point and
    // the digits.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // 12.5 has digits "125" and exponent 1, so two digits stand before the point. 100 has the
    // single digit "1" and exponent 2, is filled up with two zeros and ends as "100.0".
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

namespace {

std::string coord(double v) { return shortest_real(round_places(v, 6)); }

std::string fixed6(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// An empty type is written as "Face", so a region stored with an empty type compares equal to one
// with "Face".
std::string region_type(const FaceRegion& r) { return r.type.empty() ? "Face" : r.type; }

std::string dimensions(long long w, long long h) {
  return "AppliedToDimensions={W=" + std::to_string(w) + ",H=" + std::to_string(h) + ",Unit=pixel}";
}

std::string area(const FaceRegion& r, bool with_unit) {
  std::string s = "X=" + coord(r.x) + ",Y=" + coord(r.y) + ",W=" + coord(r.w) + ",H=" + coord(r.h);
  if (with_unit) s += ",Unit=normalized";
  return "{" + s + "}";
}

// The MWG and ACDSee structures: the image size, then per region its area
// (under `area_key`), name and type.
std::string region_info(const std::vector<FaceRegion>& regions, long long image_w,
                        long long image_h, const char* area_key, bool area_unit) {
  std::string out = "{" + dimensions(image_w, image_h) + ",RegionList=[";
  for (size_t i = 0; i < regions.size(); ++i) {
    const FaceRegion& r = regions[i];
    if (i) out += ",";
    out += std::string("{") + area_key + "=" + area(r, area_unit) +
           ",Name=" + escape_struct_value(r.name) + ",Type=" + escape_struct_value(region_type(r)) +
           "}";
  }
  return out + "]}";
}

std::string mwg_value(const std::vector<FaceRegion>& regions, long long w, long long h) {
  return region_info(regions, w, h, "Area", true);
}

std::string acdsee_value(const std::vector<FaceRegion>& regions, long long w, long long h) {
  return region_info(regions, w, h, "DLYArea", false);
}

std::string mp_value(const std::vector<FaceRegion>& regions) {
  std::string mp = "{Regions=[";
  for (size_t i = 0; i < regions.size(); ++i) {
    const FaceRegion& r = regions[i];
    if (i) mp += ",";
    // Back from the centre to the corner MP stores: x 0.25 with w 0.1 gives left 0.200000. The
    // commas in this text are escaped below, as they would otherwise end the Rectangle field.
    std::string rect = fixed6(r.x - r.w / 2) + ", " + fixed6(r.y - r.h / 2) + ", " + fixed6(r.w) +
                       ", " + fixed6(r.h);
    mp += "{PersonDisplayName=" + escape_struct_value(r.name) +
          ",Rectangle=" + escape_struct_value(rect) + "}";
  }
  return mp + "]}";
}

// PersonInImage as written: the regions' names, then the names without one.
std::vector<std::string> person_names(const std::vector<FaceRegion>& regions,
                                      const FaceWriteKeep& keep) {
  // A name on two regions appears twice. The order, regions first and then orphans, is part of
  // what face_tags_hold compares.
  std::vector<std::string> out;
  for (const FaceRegion& r : regions) out.push_back(line_breaks_to_blanks(r.name));
  for (const std::string& name : keep.orphan_names) out.push_back(line_breaks_to_blanks(name));
  return out;
}

// The regions' names a keyword list lacks, each once.
std::vector<std::string> name_additions(const std::vector<FaceRegion>& regions,
                                        const std::vector<std::string>& list) {
  // Names are matched in folded form but added in their own spelling. Each added name joins
  // `present`, so a second region of the same person adds nothing.
  std::set<std::string> present;
  for (const std::string& s : list) present.insert(fold_name(s));
  std::vector<std::string> out;
  for (const FaceRegion& r : regions) {
    std::string name = line_breaks_to_blanks(r.name);
    if (present.insert(fold_name(name)).second) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

bool face_tags_hold(const ImageFaceTags& tags, const std::vector<FaceRegion>& regions,
                    const FaceWriteTargets& targets, const FaceWriteKeep& keep) {
  const long long w = tags.image_w, h = tags.image_h;
  // Both sides use the photo's own size, so a missing stored size can't show up in the texts; the
  // flag catches it and makes the photo be written.
  if (!tags.applied_dimensions || mwg_value(tags.mwg_regions, w, h) != mwg_value(regions, w, h))
    return false;
  // A format that isn't a target is not compared, so differences there never cause a write.
  if (targets.write_mp && mp_value(tags.mp_regions) != mp_value(regions)) return false;
  if (targets.write_acdsee &&
      acdsee_value(tags.acdsee_regions, w, h) != acdsee_value(regions, w, h))
    return false;
  if (targets.write_iptc_person) {
    // As read back: trimmed, empty ones gone.
    std::vector<std::string> written;
    // Trims as json_name_list did when the tags were read. Otherwise a name with a blank at its
    // end would never match, and the photo would be rewritten on every run.
    for (const auto& n : person_names(regions, keep))
      if (!trim(n).empty()) written.push_back(trim(n));
    if (written != tags.iptc_names) return false;
  }
  return !targets.write_dc_subject ||
         (name_additions(regions, keep.subjects).empty() &&
          (keep.keywords.empty() || name_additions(regions, keep.keywords).empty()));
}

std::pair<std::optional<std::vector<std::string>>, std::string> build_face_write_args(
    const std::string& filepath, const std::vector<FaceRegion>& regions, long long image_w,
    long long image_h, const FaceWriteTargets& targets, const FaceWriteKeep& keep) {
  // An empty list would replace the stored regions with an empty structure, so no arguments are
  // made.
  if (regions.empty()) return {std::nullopt, "no regions"};
  const std::string n = std::to_string(regions.size());
  // write_photo depends on this layout: these three options first, then the tag assignments, and
  // the file path last.
  std::vector<std::string> args{"-overwrite_original", "-charset", "utf8"};
  std::vector<std::string> parts;

  args.push_back("-XMP-mwg-rs:RegionInfo=" + mwg_value(regions, image_w, image_h));
  parts.push_back("MWG: " + n + " regions");

  if (targets.write_mp) {
    args.push_back("-XMP-MP:RegionInfoMP=" + mp_value(regions));
    parts.push_back("MP: " + n + " regions");
  }

  if (targets.write_acdsee) {
    args.push_back("-XMP-acdsee-rs:Regions=" + acdsee_value(regions, image_w, image_h));
    parts.push_back("ACDSee: " + n + " regions");
  }

  if (targets.write_iptc_person) {
    const auto names = person_names(regions, keep);
    // The empty assignment clears the list and the names then fill it anew. Orphan names survive
    // only because person_names includes them.
    args.push_back("-XMP-iptcExt:PersonInImage=");
    for (const std::string& name : names) args.push_back("-XMP-iptcExt:PersonInImage=" + name);
    parts.push_back("IPTC PersonInImage: " + std::to_string(names.size()) + " names");
  }
  if (targets.write_dc_subject) {
    const auto added = name_additions(regions, keep.subjects);
    // Here "+=" adds to the stored list, so existing subjects stay and only missing names are
    // passed.
    for (const std::string& name : added) args.push_back("-XMP-dc:Subject+=" + name);
    parts.push_back("dc:Subject: +" + std::to_string(added.size()) + " names");
    // The whole list, so the write can plan the IPTC block's encoding.
    if (const auto to_iptc = keep.keywords.empty() ? std::vector<std::string>{}
                                                   : name_additions(regions, keep.keywords);
        !to_iptc.empty()) {
      // Stored keywords "Trip" and a region "Ann" give an empty assignment, then "Trip", then
      // "Ann". A photo without IPTC keywords gets none, which is why face_tags_hold ignores an
      // empty keyword list too.
      args.push_back("-IPTC:Keywords=");
      for (const auto& k : keep.keywords) args.push_back("-IPTC:Keywords=" + k);
      for (const auto& k : to_iptc) args.push_back("-IPTC:Keywords=" + k);
      parts.push_back("IPTC Keywords: +" + std::to_string(to_iptc.size()) + " names");
    }
  }
  args.push_back(et_file_arg(filepath));  // absolute: never read as an option

  std::string desc;
  for (size_t i = 0; i < parts.size(); ++i) desc += (i ? "; " : "") + parts[i];
  return {std::move(args), desc};
}

}  // namespace tess::sync
