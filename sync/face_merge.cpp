/*
 * Builds one master list of faces from the regions that a photo stores in several formats. MWG
 * regions seed the list; the MP list and then the ACDSee list are paired with it by box overlap,
 * and their unmatched regions are appended. ACDSee is thus also compared with what MP added, so
 * the order of the lists matters. Conflicts refer to master regions by index, which stays valid
 * because the list only grows at its end.
 */
#include "sync/face_merge.h"

#include <algorithm>
#include <set>

#include "suite/text.h"

namespace tess::sync {

bool regions_match(const FaceRegion& a, const FaceRegion& b, double iou_threshold) {
  if (!a.has_coords() || !b.has_coords()) return false;
  double al = a.x - a.w / 2, at = a.y - a.h / 2, ar = a.x + a.w / 2, ab = a.y + a.h / 2;
  double bl = b.x - b.w / 2, bt = b.y - b.h / 2, br = b.x + b.w / 2, bb = b.y + b.h / 2;
  double iw = std::max(0.0, std::min(ar, br) - std::max(al, bl));
  double ih = std::max(0.0, std::min(ab, bb) - std::max(at, bt));
  double inter = iw * ih;
  // Boxes that are apart or only touch never match, even with a threshold of 0.
  if (inter == 0) return false;
  double uni = a.w * a.h + b.w * b.h - inter;
  if (uni == 0) return false;
  return inter / uni >= iou_threshold;
}

std::string fold_name(const std::string& name) { return trim_unicode(utf8_lower(name)); }

namespace {

double iou(const FaceRegion& a, const FaceRegion& b) {
  double al = a.x - a.w / 2, at = a.y - a.h / 2, ar = a.x + a.w / 2, ab = a.y + a.h / 2;
  double bl = b.x - b.w / 2, bt = b.y - b.h / 2, br = b.x + b.w / 2, bb = b.y + b.h / 2;
  double inter = std::max(0.0, std::min(ar, br) - std::max(al, bl)) *
                 std::max(0.0, std::min(ab, bb) - std::max(at, bt));
  double uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0 ? inter / uni : 0.0;
}

// For each region of `list`, its partner in `merged` (NO_REGION for none):
// pairs taken by falling overlap, each side used once.
std::vector<std::size_t> pair_one_to_one(const std::vector<FaceRegion>& list,
                                         const std::vector<FaceRegion>& merged, double threshold) {
  struct Pair {
    double overlap;
    std::size_t s, m;
  };
  std::vector<Pair> pairs;
  for (std::size_t s = 0; s < list.size(); ++s)
    for (std::size_t m = 0; m < merged.size(); ++m)
      if (merged[m].source != list[s].source && regions_match(list[s], merged[m], threshold))
        pairs.push_back({iou(list[s], merged[m]), s, m});
  // With overlaps s0-m0 0.9, s0-m1 0.3, s1-m0 0.4 and s1-m1 0.8, the first two taken are s0-m0 and
  // s1-m1; the others then find a side used. The stable sort settles ties by list order, then
  // master order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
  std::vector<std::size_t> partner(list.size(), NO_REGION);
  std::vector<bool> taken(merged.size(), false);
  for (const Pair& p : pairs) {
    if (partner[p.s] != NO_REGION || taken[p.m]) continue;
    partner[p.s] = p.m;
    taken[p.m] = true;
  }
  return partner;
}

}  // namespace

FaceMergeResult merge_face_tags(const ImageFaceTags& face_data, double threshold) {
  FaceMergeResult res;
  // MWG regions enter even without coordinates; such a region can match nothing, but its name
  // still counts against the orphans below.
  for (const FaceRegion& r : face_data.mwg_regions)
    res.merged.emplace_back(r.name, r.x, r.y, r.w, r.h, r.type, FaceSource::Mwg);

  auto visit = [&](const FaceRegion& sr, std::size_t partner) {
    if (!sr.has_coords()) return;
    if (partner == NO_REGION) {
      for (std::size_t m = 0; m < res.merged.size() && partner == NO_REGION; ++m)
        if (res.merged[m].source != sr.source && regions_match(sr, res.merged[m], threshold))
          partner = m;
    }
    if (partner == NO_REGION) {
      res.merged.push_back(sr);
      return;
    }
    const FaceRegion& mr = res.merged[partner];
    if (fold_name(mr.name) == fold_name(sr.name)) return;
    std::pair<std::string, FaceSource> option{sr.name, sr.source};
    // Each master region has at most one conflict, so a further clash adds an option to it. The
    // source is part of the comparison: the same name from two formats is listed twice.
    for (FaceConflict& c : res.conflicts) {
      if (c.region != partner) continue;
      if (std::find(c.options.begin(), c.options.end(), option) == c.options.end())
        c.options.push_back(std::move(option));
      return;
    }
    FaceConflict c;
    c.region_area = {mr.x, mr.y, mr.w, mr.h};
    c.region = partner;
    c.options = {{mr.name, mr.source}, std::move(option)};
    res.conflicts.push_back(std::move(c));
  };
  for (const auto* list : {&face_data.mp_regions, &face_data.acdsee_regions}) {
    // Partners are computed before any region of this list is appended, so they index only earlier
    // entries.
    const std::vector<std::size_t> partners = pair_one_to_one(*list, res.merged, threshold);
    for (std::size_t i = 0; i < list->size(); ++i) visit((*list)[i], partners[i]);
  }

  std::set<std::string> known;
  // Only master names count as known; an IPTC name found solely among conflict options is still an
  // orphan.
  for (const FaceRegion& r : res.merged) known.insert(fold_name(r.name));
  for (const std::string& n : face_data.iptc_names)
    if (!known.count(fold_name(n))) res.orphan_names.push_back(n);
  return res;
}

}  // namespace tess::sync
