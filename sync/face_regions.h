// Face regions as photo programs store them in XMP, and the readers that turn
// one photo's ExifTool entry into them. Coordinates are the centre and size of
// a region as fractions (0..1) of the image width and height.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "suite/exiftool_json.h"
#include "suite/text.h"

namespace tess::sync {

// The format a region was read from; None for a region made without one. The merge
// tells formats apart by it; IPTC names carry no region, so Iptc only has a label.
enum class FaceSource { None, Mwg, Mp, Acdsee, Iptc };
// Writes the format's short key ("mwg", "mp", ...; nothing for None), for test output.
std::ostream& operator<<(std::ostream& out, FaceSource source);

struct FaceRegion {
  std::string name;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  std::string type = "Face";
  FaceSource source = FaceSource::None;

  FaceRegion() = default;
  explicit FaceRegion(std::string name, double x = 0.0, double y = 0.0, double w = 0.0,
                      double h = 0.0, std::string type = "Face",
                      FaceSource source = FaceSource::None)
      : name(std::move(name)), x(x), y(y), w(w), h(h), type(std::move(type)), source(source) {}

  bool has_coords() const { return w > 0 && h > 0; }
  bool operator==(const FaceRegion&) const = default;
};

struct ImageFaceTags {
  std::string filepath;
  long long image_w = 0;
  long long image_h = 0;
  // The MWG regions name the size they apply to (image_w, image_h).
  bool applied_dimensions = false;
  std::vector<FaceRegion> mwg_regions;
  std::vector<FaceRegion> mp_regions;
  std::vector<FaceRegion> acdsee_regions;
  std::vector<std::string> iptc_names;
  std::vector<std::string> dc_subjects;    // never a source of faces
  std::vector<std::string> iptc_keywords;  // neither

  bool has_any_faces() const {
    return !mwg_regions.empty() || !mp_regions.empty() || !acdsee_regions.empty() ||
           !iptc_names.empty();
  }
};

// The readers take one photo's entry whose member names are already reduced to
// bare tag names ("RegionInfo", not "XMP-mwg-rs:RegionInfo"). They throw
// std::runtime_error for values of the wrong kind (a coordinate that is not a
// number, a region that is not an object, a list where an object belongs).
std::pair<std::vector<FaceRegion>, Json> _parse_mwg_regions(const Json& entry);
std::vector<FaceRegion> _parse_mp_regions(const Json& entry);
std::vector<FaceRegion> _parse_acdsee_regions(const Json& entry);
std::vector<std::string> _parse_iptc_person_in_image(const Json& entry);

// A text or a list of texts, each trimmed, empty ones dropped (PersonInImage,
// Subject).
std::vector<std::string> json_name_list(const Json* v);

}  // namespace tess::sync
