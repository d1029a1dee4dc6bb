// Settling the POI of one location cluster during a run: a stored custom POI,
// a place skipped or chosen earlier in the run, offline POIs (with a wider
// search and an offer to download a country's data), the geocoder's own POI,
// a background Overpass query, and finally the user's answer in the chooser.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "geotagger/geocache.h"
#include "geotagger/overpass.h"
#include "geotagger/position.h"
#include "geotagger/run_context.h"

namespace tess::geotagger {

// What the run remembers between clusters. Dropped with the run.
struct PoiMemory {
  std::vector<Position> skipped_poi_locations;  // centres whose question was skipped
  std::vector<SessionPoi> chosen_pois;          // every chosen name, in choice order
  std::shared_ptr<SessionPois> session_pois = std::make_shared<SessionPois>();  // chooser edits it
};

// One cluster as the run hands it over.
struct PoiCluster {
  double lat = 0;  // centre
  double lon = 0;
  const Location* geo_result = nullptr;  // never null
  bool needs_poi = false;
  std::vector<std::filesystem::path> filepaths;
};

// The run's side of the step.
struct PoiRunContext {
  const RunOptions* options = nullptr;
  std::shared_ptr<const RunCallbacks> callbacks;
  std::shared_ptr<RunFlags> flags;
  std::shared_ptr<GeoCache> cache;
  std::shared_ptr<OverpassPool> pool;
};

// The cluster's POI, empty for none. Throws what the store or a callback
// throws (the run's cluster guard catches it); the cluster's background query
// is told to stop on every way out.
std::string resolve_cluster_poi(const PoiCluster& cluster, PoiMemory& memory,
                                const PoiRunContext& run);

// The session names offered for a cluster: the latest choice wherever it lies,
// then every other name within `radius_m`, each once, in list order.
std::vector<std::string> nearby_session_names(const SessionPois& session_pois, double lat,
                                              double lon, double radius_m);

}  // namespace tess::geotagger
