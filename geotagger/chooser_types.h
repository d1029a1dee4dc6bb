// What a geotagging run shares with the POI chooser while it waits for it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "geotagger/overpass.h"

namespace tess::geotagger {

// A POI the user chose earlier in the run, at the cluster centre where it was chosen.
struct SessionPoi {
  double lat = 0;
  double lon = 0;
  std::string name;
};

// The background Overpass query of one cluster: `result` is complete before
// `done` is set, and read by others only after they have seen it set.
struct BackgroundPois {
  std::vector<PoiCandidate> result;
  std::atomic<bool> done{false};
  std::atomic<bool> cancel{false};
};

}  // namespace tess::geotagger
