// The settings the place-lookup code reads at each use, so a change saved in
// the settings dialog applies at once to open stores, pools and queries.
#pragma once

#include <functional>

namespace tess::geotagger {

struct GeoSettings {
  std::function<double()> cache_radius_m;               // reverse-geocode cache reach
  std::function<double()> custom_poi_radius_m;          // base of the custom POI search box
  std::function<double()> overpass_cooldown_sec;        // pause after an endpoint failed
  std::function<double()> overpass_recheck_interval;    // skipped queries between re-checks
  std::function<double()> overpass_search10x_radius_m;  // empty answers at this radius are logged
};

// Reads the program's live settings map (tess::S() and its derived values).
GeoSettings live_geo_settings();

// Fixed values, for tools and tests; unset members take the defaults.
GeoSettings fixed_geo_settings(double cache_radius_m = 100, double custom_poi_radius_m = 50,
                               double overpass_cooldown_sec = 60,
                               double overpass_recheck_interval = 20,
                               double overpass_search10x_radius_m = 250);

}  // namespace tess::geotagger
