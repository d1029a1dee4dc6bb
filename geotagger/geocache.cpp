#include "geotagger/geocache.h"

#include "geotagger/distance.h"
#include "geotagger/geocache_tx.h"
#include "suite/log.h"

#include <cmath>
#include <string_view>

namespace tess::geotagger {
namespace {

constexpr std::string_view CREATE_GEOCACHE =
    "CREATE TABLE IF NOT EXISTS geocache ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL NOT NULL, lon REAL NOT NULL, "
    "country TEXT, state TEXT, city TEXT, sublocation TEXT, poi TEXT DEFAULT '', "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";
constexpr std::string_view CREATE_CUSTOM_POI =
    "CREATE TABLE IF NOT EXISTS custom_poi ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL NOT NULL, lon REAL NOT NULL, name TEXT NOT "
    "NULL, "
    "radius_m REAL DEFAULT 20, user_added INTEGER DEFAULT 0, "
    "last_verified TIMESTAMP DEFAULT CURRENT_TIMESTAMP, created_at TIMESTAMP DEFAULT "
    "CURRENT_TIMESTAMP)";
constexpr std::string_view CREATE_STATS_LOCATION =
    "CREATE TABLE IF NOT EXISTS stats_location ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, country TEXT, state TEXT, city TEXT, count INTEGER "
    "DEFAULT 1, "
    "UNIQUE(country, state, city))";
constexpr std::string_view CREATE_STATS_POI =
    "CREATE TABLE IF NOT EXISTS stats_poi ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, count INTEGER DEFAULT 1)";
constexpr std::string_view CREATE_GEONAMES_POI =
    "CREATE TABLE IF NOT EXISTS geonames_poi ("
    "id INTEGER PRIMARY KEY, name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, "
    "feature_class TEXT, feature_code TEXT, country_code TEXT, region_id TEXT DEFAULT '', "
    "state TEXT DEFAULT '', city TEXT DEFAULT '')";
constexpr std::string_view DOWNLOADS_COLUMNS =
    " (country_code TEXT NOT NULL, country_name TEXT, region_id TEXT DEFAULT '', region_name TEXT "
    "DEFAULT '', "
    "downloaded_at TIMESTAMP, file_size INTEGER, poi_count INTEGER, PRIMARY KEY (country_code, "
    "region_id))";

constexpr std::string_view GEOCACHE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_lat ON geocache(lat)",
    "CREATE INDEX IF NOT EXISTS idx_lon ON geocache(lon)",
};

// A one-row query of one column; false when the column or table is missing.
bool probe(sqlite::Database& db, std::string_view sql) {
  try {
    auto st = db.prepare(sql);
    st.step();
    return true;
  } catch (const sqlite::Error& e) {
    if (e.is_sql_error()) return false;
    throw;
  }
}

bool object_exists(sqlite::Database& db, std::string_view type, std::string_view name) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  st.bind_all(type, name);
  return st.step();
}

// Everything a current file has, checked without writing so an up-to-date
// file (also one we may only read) opens without taking a write lock.
bool schema_current(sqlite::Database& db) {
  for (auto table : {"geocache", "custom_poi", "stats_location", "stats_poi", "geonames_poi",
                     "geonames_downloads"})
    if (!object_exists(db, "table", table)) return false;
  for (auto index : {"idx_lat", "idx_lon", "idx_gn_lat", "idx_gn_lon", "idx_gn_cc", "idx_gn_region",
                     "idx_gn_state", "idx_gn_city"})
    if (!object_exists(db, "index", index)) return false;
  if (object_exists(db, "table", "geonames_downloads_new")) return false;
  return probe(db, "SELECT poi FROM geocache LIMIT 1") &&
         probe(db, "SELECT user_added FROM custom_poi LIMIT 1") &&
         probe(db, "SELECT last_verified FROM custom_poi LIMIT 1") &&
         probe(db, "SELECT region_id FROM geonames_poi LIMIT 1") &&
         probe(db, "SELECT state FROM geonames_poi LIMIT 1") &&
         probe(db, "SELECT city FROM geonames_poi LIMIT 1") &&
         probe(db, "SELECT region_id FROM geonames_downloads LIMIT 1");
}

// Moves an older downloads table (no region_id) to the composite key. Runs in
// a savepoint: a failure leaves the old table as it was and the open goes on.
void rebuild_downloads(sqlite::Database& db) {
  db.exec("SAVEPOINT rebuild_downloads");
  try {
    // A leftover from an interrupted rebuild would block every later attempt.
    db.exec("DROP TABLE IF EXISTS geonames_downloads_new");
    db.exec(std::string("CREATE TABLE geonames_downloads_new") + std::string(DOWNLOADS_COLUMNS));
    db.exec(
        "INSERT OR IGNORE INTO geonames_downloads_new "
        "(country_code, country_name, region_id, region_name, downloaded_at, file_size, poi_count) "
        "SELECT country_code, country_name, '', '', downloaded_at, file_size, poi_count FROM "
        "geonames_downloads");
    db.exec("DROP TABLE geonames_downloads");
    db.exec("ALTER TABLE geonames_downloads_new RENAME TO geonames_downloads");
    db.exec("RELEASE rebuild_downloads");
  } catch (const sqlite::Error& e) {
    db.exec("ROLLBACK TO rebuild_downloads");
    db.exec("RELEASE rebuild_downloads");
    if (!e.is_sql_error()) throw;
  }
}

}  // namespace

GeoCache::GeoCache(const std::filesystem::path& db_path, GeoSettings settings)
    : conn_(db_path), settings_(std::move(settings)) {
  // A run commits cache rows, custom POIs and statistics cluster by cluster; with a
  // write-ahead log a commit no longer waits for the disk (a program crash still
  // loses nothing committed, and the file stays whole after a power cut).
  try {
    conn_.exec("PRAGMA journal_mode=WAL");
    conn_.exec("PRAGMA synchronous=NORMAL");
  } catch (const sqlite::Error& e) {
    // A file that is no database fails again below; a read-only place keeps its journal.
    log::warning(std::string("geocache.db journal unchanged: ") + e.what());
  }
  init_tables();
  load_mem_cache();
}

void GeoCache::close() { conn_.close(); }

void GeoCache::init_tables() {
  if (schema_current(conn_)) return;
  // One write transaction, taken at once, so two programs opening an older
  // file together migrate it one after the other instead of both failing.
  sqlite::Transaction tx(conn_, sqlite::Transaction::Mode::Immediate);
  conn_.exec(CREATE_GEOCACHE);
  for (auto sql : GEOCACHE_INDEXES) conn_.exec(sql);
  if (!probe(conn_, "SELECT poi FROM geocache LIMIT 1"))
    conn_.exec("ALTER TABLE geocache ADD COLUMN poi TEXT DEFAULT ''");
  conn_.exec(CREATE_CUSTOM_POI);
  if (!probe(conn_, "SELECT user_added FROM custom_poi LIMIT 1"))
    conn_.exec("ALTER TABLE custom_poi ADD COLUMN user_added INTEGER DEFAULT 0");
  if (!probe(conn_, "SELECT last_verified FROM custom_poi LIMIT 1")) {
    conn_.exec("ALTER TABLE custom_poi ADD COLUMN last_verified TIMESTAMP DEFAULT NULL");
    conn_.exec(
        "UPDATE custom_poi SET last_verified = CURRENT_TIMESTAMP WHERE last_verified IS NULL");
  }
  conn_.exec(CREATE_STATS_LOCATION);
  conn_.exec(CREATE_STATS_POI);
  conn_.exec(CREATE_GEONAMES_POI);
  if (!probe(conn_, "SELECT region_id FROM geonames_poi LIMIT 1"))
    conn_.exec("ALTER TABLE geonames_poi ADD COLUMN region_id TEXT DEFAULT ''");
  if (!probe(conn_, "SELECT state FROM geonames_poi LIMIT 1")) {
    conn_.exec("ALTER TABLE geonames_poi ADD COLUMN state TEXT DEFAULT ''");
    conn_.exec("ALTER TABLE geonames_poi ADD COLUMN city TEXT DEFAULT ''");
  }
  for (const auto& index : GEONAMES_POI_INDEXES) conn_.exec(index.create);
  if (!object_exists(conn_, "table", "geonames_downloads") &&
      object_exists(conn_, "table", "geonames_downloads_new")) {
    // An older rebuild stopped between dropping the old table and renaming
    // the new one: the rows live in the new table.
    conn_.exec("ALTER TABLE geonames_downloads_new RENAME TO geonames_downloads");
  }
  if (object_exists(conn_, "table", "geonames_downloads") &&
      !probe(conn_, "SELECT region_id FROM geonames_downloads LIMIT 1"))
    rebuild_downloads(conn_);
  conn_.exec(std::string("CREATE TABLE IF NOT EXISTS geonames_downloads") +
             std::string(DOWNLOADS_COLUMNS));
  // A leftover of an older, interrupted rebuild of the downloads table.
  conn_.exec("DROP TABLE IF EXISTS geonames_downloads_new");
  tx.commit();
}

void GeoCache::load_mem_cache() {
  std::vector<CacheEntry> rows;
  auto st = conn_.prepare("SELECT lat, lon, country, state, city, sublocation, poi FROM geocache");
  while (st.step()) {
    rows.push_back(CacheEntry{st.column_double(0), st.column_double(1), st.column_text(2),
                              st.column_text(3), st.column_text(4), st.column_text(5),
                              st.column_text(6)});
  }
  mem_cache_ = std::move(rows);
  grid_.clear();
}

namespace {

Location location_of(const CacheEntry& e) {
  Location loc;
  loc.country = e.country;
  loc.state = e.state;
  loc.city = e.city;
  loc.sublocation = e.sublocation;
  loc.poi = e.poi;
  return loc;
}

// The cache's test for one entry: the box, then the great-circle distance.
bool entry_in_reach(const CacheEntry& e, double lat, double lon, double degree_offset,
                    double radius_m) {
  if (!(std::fabs(e.lat - lat) <= degree_offset)) return false;
  if (!(std::fabs(e.lon - lon) <= degree_offset)) return false;
  return haversine(lat, lon, e.lat, e.lon) <= radius_m;
}

}  // namespace

std::optional<Location> GeoCache::lookup_linear(double lat, double lon, double degree_offset,
                                                double radius_m) const {
  for (const auto& e : mem_cache_)
    if (entry_in_reach(e, lat, lon, degree_offset, radius_m)) return location_of(e);
  return std::nullopt;
}

std::optional<Location> GeoCache::lookup(double lat, double lon) {
  std::lock_guard guard(lock_);
  const double radius_m = settings_.cache_radius_m();
  const double degree_offset = radius_m / METERS_PER_DEGREE;
  bool served = false;
  auto hit = grid_.first_match(
      mem_cache_, lat, lon, degree_offset,
      [&](std::uint32_t i) {
        return entry_in_reach(mem_cache_[i], lat, lon, degree_offset, radius_m);
      },
      served);
  if (!served) return lookup_linear(lat, lon, degree_offset, radius_m);
  if (!hit) return std::nullopt;
  return location_of(mem_cache_[*hit]);
}

void GeoCache::store(double lat, double lon, const std::string& country, const std::string& state,
                     const std::string& city, const std::string& sublocation,
                     const std::string& poi) {
  std::lock_guard guard(lock_);
  // The memory list takes the answer even if the insert fails, so this run
  // does not ask the geocoder again for the same place.
  mem_cache_.push_back(CacheEntry{lat, lon, country, state, city, sublocation, poi});
  grid_.add(lat, lon, static_cast<std::uint32_t>(mem_cache_.size() - 1));
  WriteScope tx(conn_);
  conn_
      .prepare(
          "INSERT INTO geocache (lat, lon, country, state, city, sublocation, poi) VALUES (?, ?, "
          "?, ?, ?, ?, ?)")
      .bind_all(lat, lon, country, state, city, sublocation, poi)
      .run();
  tx.commit();
}

std::size_t GeoCache::cached_count() {
  std::lock_guard guard(lock_);
  return mem_cache_.size();
}

}  // namespace tess::geotagger
