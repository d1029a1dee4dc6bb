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
  if (inter == 0) return false;
  double uni = a.w * a.h + b.w * b.h - inter;
  if (uni == 0) return false;
  return inter / uni >= iou_threshold;
}

std::string fold_name(const std::string& name) { return trim_unicode(utf8_lower(name)); }

FaceMergeResult merge_face_tags(const ImageFaceTags& face_data, double threshold) {
  FaceMergeResult res;
  for (const FaceRegion& r : face_data.mwg_regions)
    res.merged.emplace_back(r.name, r.x, r.y, r.w, r.h, r.type, FaceSource::Mwg);

  auto visit = [&](const FaceRegion& sr) {
    if (!sr.has_coords()) return;
    const FaceRegion* mr = nullptr;
    for (const FaceRegion& cand : res.merged) {
      if (cand.source != sr.source && regions_match(sr, cand, threshold)) {
        mr = &cand;
        break;
      }
    }
    if (!mr) {
      res.merged.push_back(sr);
      return;
    }
    if (fold_name(mr->name) == fold_name(sr.name)) return;
    std::pair<std::string, FaceSource> option{sr.name, sr.source};
    for (FaceConflict& c : res.conflicts) {
      FaceRegion area("", c.region_area[0], c.region_area[1], c.region_area[2], c.region_area[3]);
      if (regions_match(area, sr, threshold)) {
        if (std::find(c.options.begin(), c.options.end(), option) == c.options.end())
          c.options.push_back(std::move(option));
        return;
      }
    }
    FaceConflict c;
    c.region_area = {mr->x, mr->y, mr->w, mr->h};
    c.options = {{mr->name, mr->source}, std::move(option)};
    res.conflicts.push_back(std::move(c));
  };
  for (const FaceRegion& r : face_data.mp_regions) visit(r);
  for (const FaceRegion& r : face_data.acdsee_regions) visit(r);

  std::set<std::string> known;
  for (const FaceRegion& r : res.merged) known.insert(fold_name(r.name));
  for (const std::string& n : face_data.iptc_names)
    if (!known.count(fold_name(n))) res.orphan_names.push_back(n);
  return res;
}

}  // namespace tess::sync
