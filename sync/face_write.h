// The ExifTool arguments that write a photo's master list of face regions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/face_regions.h"

namespace tess::sync {

struct FaceWriteTargets {
  bool write_mp = true;
  bool write_acdsee = true;
  bool write_iptc_person = false;
  bool write_dc_subject = false;
};

// What the photo holds that a write keeps.
struct FaceWriteKeep {
  // PersonInImage names that no region carries: written after the regions' names.
  std::vector<std::string> orphan_names;
  // dc:Subject as read: a region's name already there (in any letter case) is
  // not added again.
  std::vector<std::string> subjects;
  // IPTC Keywords as read: where there are any, the names go there too, so
  // both copies of the keywords stay alike.
  std::vector<std::string> keywords;
};

// (arguments, description); no arguments and "no regions" for an empty list.
// Structures are written in ExifTool's own structure syntax, so any name
// (braces, commas, brackets included) stays a name.
std::pair<std::optional<std::vector<std::string>>, std::string> build_face_write_args(
    const std::string& filepath, const std::vector<FaceRegion>& regions, long long image_w,
    long long image_h, const FaceWriteTargets& targets = {}, const FaceWriteKeep& keep = {});

// True when the photo already holds what build_face_write_args would write
// for `regions` (as its readers give it back): such a photo is left alone.
bool face_tags_hold(const ImageFaceTags& tags, const std::vector<FaceRegion>& regions,
                    const FaceWriteTargets& targets = {}, const FaceWriteKeep& keep = {});

// A value inside an ExifTool structure: "|" before "|", ",", "}" and "]", and
// before a leading "{", "[" or blank.
std::string escape_struct_value(const std::string& v);

// Shortest text that reads back as `v`, ".0" kept on whole numbers, exponent
// form below 1e-4 and from 1e16 ("0.5", "4.0", "1e-06").
std::string shortest_real(double v);

// `v` rounded to `places` decimals, halfway cases to even.
double round_places(double v, int places);

}  // namespace tess::sync
