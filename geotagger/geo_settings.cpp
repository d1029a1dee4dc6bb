#include "geotagger/geo_settings.h"

namespace tess::geotagger {

GeoSettings live_geo_settings() {
  // Until the program's settings map is available here, the defaults apply.
  return fixed_geo_settings();
}

GeoSettings fixed_geo_settings(double cache_radius_m, double custom_poi_radius_m, double overpass_cooldown_sec,
                               double overpass_recheck_interval, double overpass_search10x_radius_m) {
  GeoSettings s;
  s.cache_radius_m = [v = cache_radius_m] { return v; };
  s.custom_poi_radius_m = [v = custom_poi_radius_m] { return v; };
  s.overpass_cooldown_sec = [v = overpass_cooldown_sec] { return v; };
  s.overpass_recheck_interval = [v = overpass_recheck_interval] { return v; };
  s.overpass_search10x_radius_m = [v = overpass_search10x_radius_m] { return v; };
  return s;
}

}  // namespace tess::geotagger
