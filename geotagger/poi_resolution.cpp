/*
 * Picks one POI name for a cluster, or an empty string for none. resolve_cluster_poi logs the
 * cluster and then takes the quick path, the full path or the geocoder's own POI. The full path
 * tries stored and remembered answers first, then gathers offline candidates, starts an Overpass
 * query on a detached thread and asks the chooser while that query may still be running. Named
 * answers go into PoiMemory and the cache, so later clusters nearby can settle without a question.
 * gather_offline has to run before the query is started, because an empty osm_pois_ is what calls
 * for one.
 */
#include "geotagger/poi_resolution.h"

#include <cstdio>
#include <set>
#include <thread>
#include <unordered_set>

#include "geotagger/distance.h"
#include "geotagger/settings.h"
#include "suite/log.h"

namespace tess::geotagger {

namespace {

// Rounds for the log only: 48.85837 with 4 decimals becomes "48.8584".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

double setting(const char* key) { return S().number(key); }

// Cancels the cluster's background query when the step is left, whichever way.
struct CancelOnExit {
  // Shared with the query thread, so cancelling works even after that thread has finished.
  std::shared_ptr<OverpassHandoff> handoff;
  ~CancelOnExit() { handoff->cancel(); }
};

// Holds references to the caller's cluster, memory and run, so it must not outlive the
// resolve_cluster_poi call that builds it.
class PoiStep {
 public:
  PoiStep(const PoiCluster& c, PoiMemory& m, const PoiRunContext& r)
      : c_(c), m_(m), r_(r), geo_(*c.geo_result) {}

  std::string quick_path();
  std::string full_path();

 private:
  void log(LogLevel level, const std::string& text) const {
    if (r_.callbacks->log) r_.callbacks->log(level, text);
  }
  void add_candidates(const std::vector<GeonamesPoi>& found, bool skip_known);
  std::optional<std::string> settled_early();
  void gather_offline();
  std::shared_ptr<OverpassHandoff> start_background_query();
  std::string ask_user(const std::shared_ptr<OverpassHandoff>& handoff);

  const PoiCluster& c_;
  PoiMemory& m_;
  const PoiRunContext& r_;
  const Location& geo_;
  std::vector<PoiCandidate> all_pois_;
  // Names already in all_pois_; kept in step with it so that later sources can skip duplicates.
  std::unordered_set<std::string> existing_names_;
  // Offline matches only. The geocoder's POI never enters this list, so that POI alone stops
  // neither the download offer nor the Overpass query.
  std::vector<GeonamesPoi> osm_pois_;
};

// The custom lookup has three outcomes: no value means nothing is stored, an empty string means
// "no POI here", and anything else is the name. A single offline match is accepted, but two or
// more give no POI, since nobody is asked on this path.
std::string PoiStep::quick_path() {
  const auto custom_poi = r_.cache->lookup_custom_poi(c_.lat, c_.lon);
  if (custom_poi && custom_poi->empty()) {
    log(LogLevel::Skip, "  Quick POI: location marked as no POI");
    return {};
  }
  if (custom_poi) {
    log(LogLevel::Info, "  Quick POI (custom): " + *custom_poi);
    return *custom_poi;
  }
  const auto found = r_.cache->lookup_geonames(c_.lat, c_.lon, setting("geonames_search_radius_m"));
  if (found.size() == 1) {
    log(LogLevel::Info, "  Quick POI (local DB): " + found.front().name);
    return found.front().name;
  }
  if (found.size() > 1)
    log(LogLevel::Skip,
        "  Quick POI: " + std::to_string(found.size()) + " candidates, skipping (ambiguous)");
  else
    log(LogLevel::Skip, "  Quick POI: no match in local DB");
  return {};
}

void PoiStep::add_candidates(const std::vector<GeonamesPoi>& found, bool skip_known) {
  for (const auto& poi : found) {
    // The set grows inside the loop, so with skip_known a name repeated within `found` is also
    // added just once.
    if (skip_known && existing_names_.count(poi.name)) continue;
    all_pois_.push_back({poi.name, "OSM (" + std::to_string(poi.distance_m) + "m)"});
    existing_names_.insert(poi.name);
  }
}

// Steps that settle the cluster without asking: a stored custom POI, a place
// skipped earlier in the run, a POI chosen nearby earlier in the run.
std::optional<std::string> PoiStep::settled_early() {
  // Here nullopt means "go on", while an empty string is a final answer of no POI. full_path
  // relies on that difference.
  const auto custom_poi = r_.cache->lookup_custom_poi(c_.lat, c_.lon);
  if (custom_poi && custom_poi->empty()) {
    log(LogLevel::Skip, "  Location marked as no POI (saved)");
    return std::string();
  }
  if (custom_poi) {
    log(LogLevel::Info, "  Custom POI: " + *custom_poi);
    return *custom_poi;
  }
  // Skipped places are tested before chosen ones, so a cluster in reach of both gets no POI.
  const double skip_radius = CUSTOM_POI_RADIUS_M();
  for (const auto& s : m_.skipped_poi_locations)
    if (haversine(c_.lat, c_.lon, s.lat, s.lon) <= skip_radius) return std::string();
  const double match_radius = setting("auto_match_radius_m");
  // The earliest choice in range wins, not the nearest: with a 50 m radius, a first choice 40 m
  // away beats a later one 10 m away.
  for (const auto& p : m_.chosen_pois) {
    if (haversine(c_.lat, c_.lon, p.lat, p.lon) <= match_radius) {
      log(LogLevel::Info, "  Auto-matched POI: " + p.name);
      return p.name;
    }
  }
  return std::nullopt;
}

void PoiStep::gather_offline() {
  osm_pois_ = r_.cache->lookup_geonames(c_.lat, c_.lon, setting("geonames_search_radius_m"));
  add_candidates(osm_pois_, false);  // two offline records of one name both stay

  const std::string& cc = geo_.country_code;
  const bool country_has_data = !cc.empty() && r_.cache->is_country_downloaded(cc);
  const bool location_covered = !cc.empty() && r_.cache->is_location_covered(cc, c_.lat, c_.lon);

  // With the default radii of 40 m and 100 m, a place 70 m away is missed by the first search and
  // found by this one. If this also finds nothing, osm_pois_ stays empty and the online steps
  // remain open.
  if (osm_pois_.empty() && country_has_data) {
    auto wide = r_.cache->lookup_geonames(c_.lat, c_.lon, setting("geonames_wide_radius_m"));
    add_candidates(wide, true);
    if (!wide.empty()) osm_pois_ = std::move(wide);
  }

  if (!geo_.poi.empty() && !existing_names_.count(geo_.poi)) {
    all_pois_.insert(all_pois_.begin(), PoiCandidate{geo_.poi, "nominatim"});
    existing_names_.insert(geo_.poi);
  }

  // The offer is made only when the offline search was empty, the spot is not covered, Overpass is
  // unavailable and the country code is known. The callback blocks the worker; after a download
  // the wide radius is used directly, and known names are skipped so the geocoder's POI is not
  // listed twice.
  if (osm_pois_.empty() && !location_covered && r_.pool->overpass_unavailable() && !cc.empty() &&
      r_.callbacks->auto_download) {
    log(LogLevel::Warn,
        "  Overpass APIs unavailable \u2014 downloading " + geo_.country + " local POI data...");
    if (r_.callbacks->auto_download(cc, geo_.country, c_.lat, c_.lon)) {
      osm_pois_ = r_.cache->lookup_geonames(c_.lat, c_.lon, setting("geonames_wide_radius_m"));
      add_candidates(osm_pois_, true);
    }
  }
}

// Starts the cluster's Overpass query on a thread of its own, or marks the
// hand-off done at once when no query is wanted.
std::shared_ptr<OverpassHandoff> PoiStep::start_background_query() {
  auto handoff = std::make_shared<OverpassHandoff>();
  const bool need_overpass = osm_pois_.empty() && !r_.pool->all_overpass_down();
  if (!need_overpass) {
    handoff->mark_done();
    return handoff;
  }
  // The thread holds everything it touches: it may outlive the cluster and the run.
  std::thread([handoff, callbacks = r_.callbacks, flags = r_.flags, pool = r_.pool, lat = c_.lat,
               lon = c_.lon, radius = setting("overpass_fallback_radius_m"), cc = geo_.country_code,
               continue_on_fail = r_.options->continue_on_fail] {
    std::vector<PoiCandidate> pois;
    try {
      if (!handoff->cancelled()) {
        OverpassQuery q;
        q.lat = lat;
        q.lon = lon;
        q.radius_m = radius;
        q.status_callback = [callbacks](const std::string& text) {
          if (callbacks->log) callbacks->log(LogLevel::Info, "  " + text);
        };
        q.pause_flag = &flags->pause;
        q.cancel_flag = handoff->cancel_flag();
        q.cooldown_callback = callbacks->cooldown;
        q.continue_on_fail = continue_on_fail;
        q.country_code = cc;
        pois = query_overpass_pois(q, *pool);
      }
    } catch (const std::exception& e) {
      // The chooser simply gets no online candidates; the log file keeps why.
      log::warning(std::string("Background Overpass query failed: ") + e.what());
      pois.clear();
    }
    // Reached after success, failure and early cancellation alike; without it done() would stay
    // false for the chooser.
    handoff->finish(std::move(pois));
  }).detach();
  return handoff;
}

std::string PoiStep::ask_user(const std::shared_ptr<OverpassHandoff>& handoff) {
  ChooserRequest req;
  req.filepaths = c_.filepaths;
  req.poi_list = all_pois_;
  req.lat = c_.lat;
  req.lon = c_.lon;
  req.cache = r_.cache;
  req.geo_info = geo_;
  // The names are a filtered copy, while session_pois below is the run's own list, so the
  // chooser's removals carry over to later clusters.
  req.session_names = nearby_session_names(*m_.session_pois, c_.lat, c_.lon,
                                           setting("session_poi_filter_radius_m"));
  req.session_pois = m_.session_pois;
  req.cluster_size = static_cast<int>(c_.filepaths.size());
  req.country_code = geo_.country_code;
  req.overpass_bg = handoff;
  req.flags = r_.flags;

  ChooserAnswer chosen;
  // Without a chooser the answer stays Kind::None, which returns no POI and remembers nothing, so
  // a nearby cluster can be asked about again.
  if (r_.callbacks->poi_chooser) chosen = r_.callbacks->poi_chooser(req);
  handoff->cancel();

  if (chosen.is_skip()) {
    // Both kinds of skip are remembered here for the run.
    m_.skipped_poi_locations.push_back({c_.lat, c_.lon});
    return {};
  }
  if (chosen.kind != ChooserAnswer::Kind::Name || chosen.name.empty()) return {};
  // chosen_pois drives auto-matching and session_pois feeds the chooser's suggestions. Both are
  // updated before the store, so the run still knows the choice if add_custom_poi throws.
  m_.chosen_pois.push_back({c_.lat, c_.lon, chosen.name});
  m_.session_pois->push_back({c_.lat, c_.lon, chosen.name});
  r_.cache->add_custom_poi(c_.lat, c_.lon, chosen.name);
  return chosen.name;
}

std::string PoiStep::full_path() {
  if (auto early = settled_early()) return *early;
  gather_offline();
  auto handoff = start_background_query();
  // Covers the case where the chooser throws before ask_user reaches its own cancel; cancelling
  // twice does no harm.
  CancelOnExit guard{handoff};
  return ask_user(handoff);
}

}  // namespace

std::vector<std::string> nearby_session_names(const SessionPois& session_pois, double lat,
                                              double lon, double radius_m) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  if (session_pois.empty()) return names;
  // The latest choice skips the distance test. For a near, b far, a near, c far, the result is c,
  // a.
  names.push_back(session_pois.back().name);
  seen.insert(session_pois.back().name);
  for (const auto& s : session_pois) {
    if (seen.count(s.name) || haversine(lat, lon, s.lat, s.lon) > radius_m) continue;
    names.push_back(s.name);
    seen.insert(s.name);
  }
  return names;
}

std::string resolve_cluster_poi(const PoiCluster& cluster, PoiMemory& memory,
                                const PoiRunContext& run) {
  const RunOptions& o = *run.options;
  log::info("Cluster center=" + fixed(cluster.lat, 4) + "," + fixed(cluster.lon, 4) +
            " needs_poi=" + py_bool(cluster.needs_poi) + " poi_sweep=" + py_bool(o.poi_sweep) +
            " quick_poi=" + py_bool(o.quick_poi));
  PoiStep step(cluster, memory, run);
  // Quick mode wins when both options are set. A cluster that needs no POI, or a run with neither
  // option, keeps the geocoder's POI.
  if (o.quick_poi && cluster.needs_poi) return step.quick_path();
  if (o.poi_sweep && cluster.needs_poi) return step.full_path();
  return cluster.geo_result->poi;
}

}  // namespace tess::geotagger
