// Custom POIs of the geocode store: the user's named places and no-POI markers.
#include "geotagger/distance.h"
#include "geotagger/geocache.h"
#include "geotagger/geocache_tx.h"

namespace tess::geotagger {

// Narrows the table with a latitude and longitude box, then measures the great-circle distance to
// each row left. The first row in reach wins, not the nearest, and the query sets no order.
std::optional<std::string> GeoCache::lookup_custom_poi(double lat, double lon,
                                                       double range_multiplier) {
  std::lock_guard guard(lock_);
  // The box comes from the setting, but the test below from the row's own radius: with a setting
  // of 50, a multiplier of 2 and a row radius of 20, the box reaches 100 / METERS_PER_DEGREE
  // degrees each way and the row matches up to 40 m.
  const double half = settings_.custom_poi_radius_m() * range_multiplier / METERS_PER_DEGREE;
  auto st = conn_.prepare(
      "SELECT lat, lon, name, radius_m FROM custom_poi WHERE lat BETWEEN ? AND ? AND lon BETWEEN ? "
      "AND ?");
  st.bind_all(lat - half, lat + half, lon - half, lon + half);
  while (st.step()) {
    const double d = haversine(lat, lon, st.column_double(0), st.column_double(1));
    if (d <= st.column_double(3) * range_multiplier) return st.column_text(2);
  }
  return std::nullopt;
}

std::vector<std::string> GeoCache::all_custom_poi_names() {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  // DISTINCT compares exactly while the sort ignores ASCII case, so "Cafe" and "cafe" both appear,
  // next to each other.
  auto st = conn_.prepare("SELECT DISTINCT name FROM custom_poi ORDER BY name COLLATE NOCASE");
  while (st.step()) names.push_back(st.column_text(0));
  return names;
}

// Takes one of three paths: refresh when the name found is the same, rename when another name
// covers the spot, insert otherwise.
void GeoCache::add_custom_poi(double lat, double lon, const std::string& name, double radius_m,
                              bool user_added) {
  // lookup_custom_poi and update_poi_verified take lock_ again on this thread, so it must be a
  // recursive mutex.
  std::lock_guard guard(lock_);
  const auto existing = lookup_custom_poi(lat, lon);
  if (existing && *existing == name) {
    update_poi_verified(lat, lon, radius_m, user_added);
    return;
  }
  if (existing) {
    // Another name covers the spot: the first row within radius_m takes the new name.
    if (const auto target = first_custom_poi_within(lat, lon, radius_m)) {
      WriteScope tx(conn_);
      // Without user_added the flag keeps its value, so such a call does not clear the mark on a
      // place the user added.
      conn_
          .prepare(user_added ? "UPDATE custom_poi SET name = ?, last_verified = "
                                "CURRENT_TIMESTAMP, user_added = 1 WHERE id = ?"
                              : "UPDATE custom_poi SET name = ?, last_verified = CURRENT_TIMESTAMP "
                                "WHERE id = ?")
          .bind_all(name, *target)
          .run();
      tx.commit();
      return;
    }
  }
  // Reached when no name was found, or when the row found lies beyond radius_m: at 30 m away with
  // radius_m 20, the old row stays and a new one joins it.
  WriteScope tx(conn_);
  conn_
      .prepare(
          "INSERT INTO custom_poi (lat, lon, name, radius_m, user_added, last_verified) "
          "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)")
      .bind_all(lat, lon, name, radius_m, user_added ? 1 : 0)
      .run();
  tx.commit();
}

// The first row, in table order, within radius_m of the position (every row is read).
std::optional<std::int64_t> GeoCache::first_custom_poi_within(double lat, double lon,
                                                              double radius_m) {
  // Takes no lock itself; the callers here already hold lock_.
  auto st = conn_.prepare("SELECT id, lat, lon FROM custom_poi");
  while (st.step())
    if (haversine(lat, lon, st.column_double(1), st.column_double(2)) <= radius_m)
      return st.column_int64(0);
  return std::nullopt;
}

void GeoCache::update_poi_verified(double lat, double lon, double radius_m, bool user_added) {
  std::lock_guard guard(lock_);
  const auto target = first_custom_poi_within(lat, lon, radius_m);
  // Nothing in reach is no error: the call ends without a write.
  if (!target) return;
  WriteScope tx(conn_);
  conn_
      .prepare(user_added ? "UPDATE custom_poi SET last_verified = CURRENT_TIMESTAMP, user_added = "
                            "1 WHERE id = ?"
                          : "UPDATE custom_poi SET last_verified = CURRENT_TIMESTAMP WHERE id = ?")
      .bind_all(*target)
      .run();
  tx.commit();
}

std::vector<CustomPoi> GeoCache::list_custom_pois(bool user_added_only) {
  std::lock_guard guard(lock_);
  std::vector<CustomPoi> out;
  auto st = conn_.prepare(
      user_added_only
          ? "SELECT id, lat, lon, name, radius_m, user_added, last_verified FROM custom_poi "
            "WHERE user_added = 1 ORDER BY name COLLATE NOCASE"
          : "SELECT id, lat, lon, name, radius_m, user_added, last_verified FROM custom_poi "
            "ORDER BY name COLLATE NOCASE");
  while (st.step()) {
    out.push_back(CustomPoi{st.column_int64(0), st.column_double(1), st.column_double(2),
                            st.column_text(3), st.column_double(4), st.column_int64(5) != 0,
                            st.column_optional_text(6)});
  }
  return out;
}

void GeoCache::delete_custom_poi(std::int64_t poi_id) {
  std::lock_guard guard(lock_);
  WriteScope tx(conn_);
  // An unknown id deletes nothing and raises no error; AUTOINCREMENT keeps the ids of deleted rows
  // from being given out again.
  conn_.prepare("DELETE FROM custom_poi WHERE id = ?").bind_all(poi_id).run();
  tx.commit();
}

void GeoCache::rename_custom_poi(std::int64_t poi_id, const std::string& new_name) {
  std::lock_guard guard(lock_);
  WriteScope tx(conn_);
  // Only the name changes; last_verified keeps its time, unlike in update_custom_poi.
  conn_.prepare("UPDATE custom_poi SET name = ? WHERE id = ?").bind_all(new_name, poi_id).run();
  tx.commit();
}

void GeoCache::update_custom_poi(std::int64_t poi_id, double lat, double lon,
                                 const std::string& name, double radius_m) {
  std::lock_guard guard(lock_);
  WriteScope tx(conn_);
  // Replaces position, name and radius together and refreshes last_verified; user_added and
  // created_at stay as they were.
  conn_
      .prepare(
          "UPDATE custom_poi SET lat=?, lon=?, name=?, radius_m=?, last_verified=CURRENT_TIMESTAMP "
          "WHERE id=?")
      .bind_all(lat, lon, name, radius_m, poi_id)
      .run();
  tx.commit();
}

}  // namespace tess::geotagger
