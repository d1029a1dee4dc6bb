// The geocode store geocache.db: reverse-geocode cache, custom POIs, offline
// POI tables and place statistics. One connection per instance; every
// operation holds the instance's re-entrant lock. Glimmerand and the offline
// importer share the file, so its schema is fixed.
#pragma once

#include "geotagger/geo_settings.h"
#include "geotagger/geocache_grid.h"
#include "suite/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess::geotagger {

// Place fields of one answer. `country_code` is empty for answers served from
// the cache, which does not keep the code.
struct Location {
  std::string country;
  std::string country_code;
  std::string state;
  std::string city;
  std::string sublocation;
  std::string poi;
  bool operator==(const Location&) const = default;
};

// One row of table geocache as held in memory (NULL columns read as empty).
struct CacheEntry {
  double lat = 0;
  double lon = 0;
  std::string country;
  std::string state;
  std::string city;
  std::string sublocation;
  std::string poi;
};

struct CustomPoi {
  std::int64_t id = 0;
  double lat = 0;
  double lon = 0;
  std::string name;
  double radius_m = 0;
  bool user_added = false;
  std::optional<std::string> last_verified;
};

struct GeonamesPoi {
  std::string name;
  std::string type;  // "GN:" + feature_code, or + feature_class when the code is empty
  std::int64_t distance_m = 0;
  std::string feature_code;
};

struct GeonamesDownload {
  std::string country_code;
  std::string country_name;
  std::string region_id;
  std::string region_name;
  std::optional<std::string> downloaded_at;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> poi_count;
};

struct ExpiredDownload {
  std::string code;
  std::string name;
  std::string downloaded;
  std::int64_t age_days = 0;  // 9999 when the date cannot be read
};

struct LocationTally {
  std::string country;
  std::string state;
  std::string city;
  std::int64_t count = 0;
};

struct PoiTally {
  std::string name;
  std::int64_t count = 0;
};

// Metres per degree used by every search box, for latitude and longitude alike.
inline constexpr double METERS_PER_DEGREE = 111000.0;
// Half-width in degrees of the window that counts a sub-region download as covering a position.
inline constexpr double COVERAGE_WINDOW_DEG = 20.0 / 111.0;

// The secondary indexes of table geonames_poi, by name. The offline importer
// drops and rebuilds them around an import that outweighs the rows it keeps.
struct IndexDefinition {
  std::string_view name;
  std::string_view create;
};
inline constexpr IndexDefinition GEONAMES_POI_INDEXES[] = {
    {"idx_gn_lat", "CREATE INDEX IF NOT EXISTS idx_gn_lat ON geonames_poi(lat)"},
    {"idx_gn_lon", "CREATE INDEX IF NOT EXISTS idx_gn_lon ON geonames_poi(lon)"},
    {"idx_gn_cc", "CREATE INDEX IF NOT EXISTS idx_gn_cc ON geonames_poi(country_code)"},
    {"idx_gn_region", "CREATE INDEX IF NOT EXISTS idx_gn_region ON geonames_poi(region_id)"},
    {"idx_gn_state",
     "CREATE INDEX IF NOT EXISTS idx_gn_state ON geonames_poi(country_code, state)"},
    {"idx_gn_city",
     "CREATE INDEX IF NOT EXISTS idx_gn_city ON geonames_poi(country_code, state, city)"},
};

class GeoCache {
 public:
  // Opens (creating when missing) and migrates the file; throws sqlite::Error
  // when the file cannot be opened or migrated.
  explicit GeoCache(const std::filesystem::path& db_path,
                    GeoSettings settings = live_geo_settings());
  GeoCache(const GeoCache&) = delete;
  GeoCache& operator=(const GeoCache&) = delete;

  // The connection, for the offline importer and the POI database screens.
  sqlite::Database& conn() { return conn_; }
  // Ends the instance's use of the file; uncommitted changes are lost.
  void close();

  // Reverse-geocode cache: the oldest stored answer within the cache radius.
  std::optional<Location> lookup(double lat, double lon);
  void store(double lat, double lon, const std::string& country, const std::string& state,
             const std::string& city, const std::string& sublocation, const std::string& poi = "");
  std::size_t cached_count();

  // Custom POIs. An empty name is the no-POI marker.
  std::optional<std::string> lookup_custom_poi(double lat, double lon,
                                               double range_multiplier = 10);
  std::vector<std::string> all_custom_poi_names();
  void add_custom_poi(double lat, double lon, const std::string& name, double radius_m = 25,
                      bool user_added = false);
  std::vector<CustomPoi> list_custom_pois(bool user_added_only = false);
  void delete_custom_poi(std::int64_t poi_id);
  void rename_custom_poi(std::int64_t poi_id, const std::string& new_name);
  void update_custom_poi(std::int64_t poi_id, double lat, double lon, const std::string& name,
                         double radius_m);

  // Offline POIs imported from map extracts.
  std::vector<GeonamesPoi> lookup_geonames(double lat, double lon, double radius_m = 250,
                                           std::size_t limit = 20);
  bool is_country_downloaded(const std::string& country_code);
  bool is_location_covered(const std::string& country_code, double lat, double lon);
  std::vector<GeonamesDownload> get_geonames_downloads();
  std::vector<ExpiredDownload> get_expired_geonames(std::int64_t max_age_days = 365);
  // Without a region: the whole country and all its regions.
  void delete_geonames_country(const std::string& country_code,
                               const std::optional<std::string>& region_id = std::nullopt);

  // Place statistics. `times` photos at once (one commit, however many).
  void record_location(const std::string& country, const std::string& state,
                       const std::string& city, int times = 1);
  void record_poi(const std::string& name, int times = 1);
  // Both of the above for photos just written, with one commit.
  void record_written(const std::string& country, const std::string& state, const std::string& city,
                      const std::string& poi, int times = 1);
  std::vector<std::pair<std::string, std::int64_t>> get_top_countries(int limit = 10);
  std::vector<LocationTally> get_stats_locations();
  std::vector<PoiTally> get_stats_pois();

 private:
  void init_tables();
  void load_mem_cache();
  void update_poi_verified(double lat, double lon, double radius_m, bool user_added);
  std::optional<std::int64_t> first_custom_poi_within(double lat, double lon, double radius_m);
  std::optional<Location> lookup_linear(double lat, double lon, double degree_offset,
                                        double radius_m) const;

  sqlite::Database conn_;
  std::recursive_mutex lock_;
  std::vector<CacheEntry> mem_cache_;
  CacheGrid grid_;
  GeoSettings settings_;
};

}  // namespace tess::geotagger
