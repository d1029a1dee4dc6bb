/*
 * Fills GeoSettings with functions rather than numbers, so the code that uses them asks for a
 * value at the moment it needs one. live_geo_settings() goes back to the program's settings on
 * each call; fixed_geo_settings() answers with the same numbers for good.
 */
#include "geotagger/geo_settings.h"

#include "geotagger/settings.h"

namespace tess::geotagger {

GeoSettings live_geo_settings() {
  GeoSettings s;
  s.cache_radius_m = [] { return tess::CACHE_RADIUS_METERS(); };
  s.custom_poi_radius_m = [] { return tess::CUSTOM_POI_RADIUS_M(); };
  s.overpass_cooldown_sec = [] { return tess::S().number("overpass_cooldown_sec"); };
  s.overpass_recheck_interval = [] { return tess::S().number("overpass_recheck_interval"); };
  s.overpass_search10x_radius_m = [] { return tess::S().number("overpass_search10x_radius_m"); };
  return s;
}

GeoSettings fixed_geo_settings(double cache_radius_m, double custom_poi_radius_m,
                               double overpass_cooldown_sec, double overpass_recheck_interval,
                               double overpass_search10x_radius_m) {
  GeoSettings s;
  // v is a copy inside the lambda; a reference to the parameter would dangle once this returns.
  s.cache_radius_m = [v = cache_radius_m] { return v; };
  s.custom_poi_radius_m = [v = custom_poi_radius_m] { return v; };
  s.overpass_cooldown_sec = [v = overpass_cooldown_sec] { return v; };
  s.overpass_recheck_interval = [v = overpass_recheck_interval] { return v; };
  s.overpass_search10x_radius_m = [v = overpass_search10x_radius_m] { return v; };
  return s;
}

}  // namespace tess::geotagger
