// Merging the face regions of all formats of one photo into one master list.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sync/face_regions.h"

namespace tess::sync {

inline constexpr std::size_t NO_REGION = static_cast<std::size_t>(-1);

struct FaceConflict {
  std::array<double, 4> region_area{};  // x, y, w, h of the master-list region
  std::size_t region = NO_REGION;       // that region's place in the master list
  std::vector<std::pair<std::string, FaceSource>> options;  // (name, source)
  std::string resolved_name;                                // empty: unresolved
};

struct FaceMergeResult {
  std::vector<FaceRegion> merged;
  std::vector<FaceConflict> conflicts;
  std::vector<std::string> orphan_names;
};

// True when both regions have a size and the intersection over union of their
// boxes is at least `iou_threshold`.
bool regions_match(const FaceRegion& a, const FaceRegion& b, double iou_threshold = 0.2);

// MWG regions first, then unmatched MP and ACDSee regions; name clashes on one
// face become conflicts; IPTC names no master region carries are orphans.
// Each MP (then ACDSee) region pairs with one master region at most, and each
// master region with one region of that format: the pairs of highest overlap
// first, so two overlapping faces stored alike in every format pair with
// themselves and never conflict. A region left without a partner that still
// overlaps a master region (a second box on one face) goes with the first such
// region, as a same name or a conflict; one overlapping none is added.
FaceMergeResult merge_face_tags(const ImageFaceTags& face_data, double threshold = 0.2);

// Lower-cased (full Unicode mapping) and trimmed of Unicode white space: the
// form in which two names count as the same person.
std::string fold_name(const std::string& name);

}  // namespace tess::sync
