// Greedy grid clustering of photo positions, so each place is geocoded and written once.
#pragma once

#include <filesystem>
#include <vector>

#include "geotagger/position.h"

namespace tess::geotagger {

// One photo with a usable position (as the pipeline builds it from extract_gps).
struct PhotoPosition {
  std::filesystem::path path;
  double lat = 0.0;
  double lon = 0.0;
};

struct Cluster {
  Position center;  // mean of the members' positions
  // The member records themselves (pointers into the caller's input), seed first.
  std::vector<const PhotoPosition*> images;
};

// Groups the photos around seeds taken in input order: each seed collects every unassigned
// photo of its own and the eight neighbouring grid cells (radius_m / 111000 degrees wide)
// within radius_m metres of the seed. Clusters come in seed order; every record is in
// exactly one cluster. A radius that is not greater than zero, and a record whose
// coordinates are not finite, give one cluster per photo.
std::vector<Cluster> cluster_images(const std::vector<PhotoPosition>& images_with_gps,
                                    double radius_m);
// With the current cluster_radius_m setting (CLUSTER_RADIUS_M), read at the call.
std::vector<Cluster> cluster_images(const std::vector<PhotoPosition>& images_with_gps);

// The result points into the input, so it must outlive the clusters.
std::vector<Cluster> cluster_images(std::vector<PhotoPosition>&&, double) = delete;
std::vector<Cluster> cluster_images(std::vector<PhotoPosition>&&) = delete;

}  // namespace tess::geotagger
