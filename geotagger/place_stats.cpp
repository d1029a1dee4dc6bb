// Running tallies of the places and POIs written into photos.
#include "geotagger/geocache.h"
#include "geotagger/geocache_tx.h"

namespace tess::geotagger {

// The first record of a place inserts a row with times as its count, and later ones add to it: two
// calls with 3 leave 6. The parameter ?4 appears twice in the statement but is bound once.
void GeoCache::record_location(const std::string& country, const std::string& state,
                               const std::string& city, int times) {
  if (country.empty() && city.empty()) return;  // a state alone is not counted
  if (times < 1) return;
  std::lock_guard guard(lock_);
  WriteScope tx(conn_);
  // Absent parts are stored as '' (never NULL) so the unique key matches on the next call.
  conn_
      .prepare(
          "INSERT INTO stats_location (country, state, city, count) VALUES (?, ?, ?, ?4) "
          "ON CONFLICT(country, state, city) DO UPDATE SET count = count + ?4")
      .bind_all(country, state, city, times)
      .run();
  tx.commit();
}

// Works like record_location, with the name as the unique key. An empty name is ignored, so
// record_written can pass on a photo's fields without checking for a POI.
void GeoCache::record_poi(const std::string& name, int times) {
  if (name.empty() || times < 1) return;
  std::lock_guard guard(lock_);
  WriteScope tx(conn_);
  conn_
      .prepare(
          "INSERT INTO stats_poi (name, count) VALUES (?, ?2) ON CONFLICT(name) DO UPDATE SET "
          "count "
          "= count + ?2")
      .bind_all(name, times)
      .run();
  tx.commit();
}

void GeoCache::record_written(const std::string& country, const std::string& state,
                              const std::string& city, const std::string& poi, int times) {
  // The lock is held across both calls, and each of them takes it again on this thread, so lock_
  // has to be a recursive mutex. Holding it keeps readers from seeing the place counted without
  // its POI.
  std::lock_guard guard(lock_);
  WriteScope tx(conn_);  // the two tallies below become savepoints of this one commit
  record_location(country, state, city, times);
  record_poi(poi, times);
  tx.commit();
}

// Sums over states and cities: rows for one country with counts 3 and 2 give 5. Rows with a city
// but no country are left out. SQLite reads a negative limit as no limit.
std::vector<std::pair<std::string, std::int64_t>> GeoCache::get_top_countries(int limit) {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto st = conn_.prepare(
      "SELECT country, SUM(count) as total FROM stats_location WHERE country != '' "
      "GROUP BY country ORDER BY total DESC LIMIT ?");
  st.bind_all(limit);
  while (st.step()) out.emplace_back(st.column_text(0), st.column_int64(1));
  return out;
}

std::vector<LocationTally> GeoCache::get_stats_locations() {
  std::lock_guard guard(lock_);
  std::vector<LocationTally> out;
  auto st =
      conn_.prepare("SELECT country, state, city, count FROM stats_location ORDER BY count DESC");
  // Rows are copied into the result while the lock is held, so the caller gets a list independent
  // of the statement.
  while (st.step())
    out.push_back(
        LocationTally{st.column_text(0), st.column_text(1), st.column_text(2), st.column_int64(3)});
  return out;
}

std::vector<PoiTally> GeoCache::get_stats_pois() {
  std::lock_guard guard(lock_);
  std::vector<PoiTally> out;
  auto st = conn_.prepare("SELECT name, count FROM stats_poi ORDER BY count DESC");
  while (st.step()) out.push_back(PoiTally{st.column_text(0), st.column_int64(1)});
  return out;
}

}  // namespace tess::geotagger
