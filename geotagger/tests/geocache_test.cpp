/*
 * Runs the geocode store against real SQLite files in a fresh data folder per test. One group
 * opens new, older, shared and broken files and inspects the result through the store's own
 * connection or a second one. The other group stores positions and looks them up by distance, with
 * a radius that can change while the store stays open. Lookups answer from a list each instance
 * holds in memory, so a row written through another connection becomes visible only to an instance
 * opened afterwards.
 */
#include "geotagger/geocache.h"
#include "geotagger/distance.h"
#include "geotagger/settings.h"
#include "geotagger/tests/geostore_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace tess::geotagger {
namespace {

using testing::column_names;
using testing::east;
using testing::north;
using testing::query_int;
using testing::query_text;

class GeoCacheFile : public testing::StoreTest {};

// Gives "type:name" entries in sorted order, so indexes come before tables. SQLite's own objects,
// such as the automatic index behind a composite primary key, are filtered out because their names
// start with "sqlite_".
std::vector<std::string> schema_names(sqlite::Database& db) {
  std::vector<std::string> out;
  auto st = db.prepare(
      "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

TEST_F(GeoCacheFile, NewFileGetsSixTablesAndEightIndexesAndReopeningChangesNothing) {
  {
    GeoCache cache(db_path());
    EXPECT_EQ(cache.cached_count(), 0u);
    EXPECT_EQ(schema_names(cache.conn()),
              (std::vector<std::string>{
                  "index:idx_gn_cc", "index:idx_gn_city", "index:idx_gn_lat", "index:idx_gn_lon",
                  "index:idx_gn_region", "index:idx_gn_state", "index:idx_lat", "index:idx_lon",
                  "table:custom_poi", "table:geocache", "table:geonames_downloads",
                  "table:geonames_poi", "table:stats_location", "table:stats_poi"}));
    EXPECT_EQ(column_names(cache.conn(), "geonames_downloads"),
              (std::vector<std::string>{"country_code", "country_name", "region_id", "region_name",
                                        "downloaded_at", "file_size", "poi_count"}));
    EXPECT_EQ(query_text(cache.conn(), "PRAGMA journal_mode"), "wal");
    // One stored row gives the reopened store something to count and makes the byte comparison
    // below cover data as well as schema.
    cache.store(1, 2, "C", "S", "Ci", "Sub", "P");
    // In WAL mode recent commits can sit in a side file. Closing the last connection moves them
    // into the main file, so the bytes read next are complete.
    cache.close();
  }
  const std::string before = tess::testing::read_file(db_path());
  {
    GeoCache again(db_path());
    EXPECT_EQ(again.cached_count(), 1u);
  }
  // Comparing whole files catches any write on reopening, even one that leaves the schema and the
  // rows looking the same.
  EXPECT_EQ(tess::testing::read_file(db_path()), before);
}

TEST_F(GeoCacheFile, MigratesEveryOlderLayout) {
  {
    // The block closes this connection before the store opens the file. The tables lack poi,
    // user_added, last_verified, the region columns and others, so each of the four needs its own
    // upgrade.
    sqlite::Database old(db_path());
    old.exec(
        "CREATE TABLE geocache (id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL NOT NULL, lon REAL "
        "NOT NULL, "
        "country TEXT, state TEXT, city TEXT, sublocation TEXT, created_at TIMESTAMP DEFAULT "
        "CURRENT_TIMESTAMP);"
        "INSERT INTO geocache (lat, lon, country, state, city, sublocation) VALUES (10, 20, 'A', "
        "'B', 'C', 'D');"
        "INSERT INTO geocache (lat, lon, country) VALUES (11, 21, 'E');"
        "CREATE TABLE custom_poi (id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL NOT NULL, lon "
        "REAL NOT NULL, "
        "name TEXT NOT NULL, radius_m REAL DEFAULT 20, created_at TIMESTAMP DEFAULT "
        "CURRENT_TIMESTAMP);"
        "INSERT INTO custom_poi (lat, lon, name) VALUES (1, 1, 'Old');"
        "CREATE TABLE geonames_poi (id INTEGER PRIMARY KEY, name TEXT NOT NULL, lat REAL NOT NULL, "
        "lon REAL NOT NULL, feature_class TEXT, feature_code TEXT, country_code TEXT);"
        "INSERT INTO geonames_poi (name, lat, lon, country_code) VALUES ('Museum', 5, 5, 'DE');"
        "CREATE TABLE geonames_downloads (country_code TEXT PRIMARY KEY, country_name TEXT, "
        "downloaded_at TIMESTAMP, file_size INTEGER, poi_count INTEGER);"
        "INSERT INTO geonames_downloads VALUES ('DE', 'Germany', '2024-01-02T03:04:05', 100, 7);"
        "INSERT INTO geonames_downloads VALUES ('FR', 'France', '2024-02-02T03:04:05', 200, 8);"
        // A leftover of an interrupted rebuild must not block this one.
        "CREATE TABLE geonames_downloads_new (x TEXT);");
  }
  GeoCache cache(db_path());
  auto& db = cache.conn();
  EXPECT_EQ(cache.cached_count(), 2u);
  // Counts both old rows. A NULL poi would not equal '' and would leave the count at 0.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM geocache WHERE poi = ''"), 2);
  EXPECT_EQ(cache.lookup(11, 21)->poi, "");
  EXPECT_EQ(query_int(db, "SELECT user_added FROM custom_poi"), 0);
  // The comparison yields 1 only if the migration filled in a time and that time is not in the
  // future.
  EXPECT_EQ(query_text(db,
                       "SELECT last_verified IS NOT NULL AND last_verified <= CURRENT_TIMESTAMP "
                       "FROM custom_poi"),
            "1");
  // In SQL, joining with a NULL gives NULL, so the text "||" proves that all three added columns
  // hold empty text.
  EXPECT_EQ(query_text(db, "SELECT region_id || '|' || state || '|' || city FROM geonames_poi"),
            "||");
  auto downloads = cache.get_geonames_downloads();
  ASSERT_EQ(downloads.size(), 2u);
  // France is first although DE was inserted earlier and sorts earlier by code, so neither
  // insertion nor code order would pass.
  EXPECT_EQ(downloads[0].country_name, "France");
  EXPECT_EQ(downloads[1].country_code, "DE");
  EXPECT_EQ(downloads[1].region_id, "");
  EXPECT_EQ(downloads[1].region_name, "");
  EXPECT_EQ(downloads[1].downloaded_at, "2024-01-02T03:04:05");
  EXPECT_EQ(downloads[1].poi_count, 7);
  // SQLite reports pk as the 1-based place of a column in the primary key and 0 for other columns,
  // so this lists the key's columns.
  EXPECT_EQ(
      query_text(
          db,
          "SELECT group_concat(name) FROM pragma_table_info('geonames_downloads') WHERE pk > 0"),
      "country_code,region_id");
  EXPECT_EQ(
      query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'geonames_downloads_new'"), 0);
  // The composite key now lets a region sit beside the whole country.
  db.exec("INSERT INTO geonames_downloads (country_code, region_id) VALUES ('DE', 'bayern')");
}

TEST_F(GeoCacheFile, SeveralOpenersOfAnOlderFileMigrateItOnce) {
  {
    sqlite::Database old(db_path());
    old.exec(
        "CREATE TABLE geocache (id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL NOT NULL, lon REAL "
        "NOT NULL, "
        "country TEXT, state TEXT, city TEXT, sublocation TEXT, created_at TIMESTAMP DEFAULT "
        "CURRENT_TIMESTAMP);"
        "CREATE TABLE custom_poi (id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL NOT NULL, lon "
        "REAL NOT NULL, "
        "name TEXT NOT NULL, radius_m REAL DEFAULT 20, created_at TIMESTAMP DEFAULT "
        "CURRENT_TIMESTAMP);");
  }
  // An exception leaving a thread's function would end the whole test program, so the count
  // reaches six only if each constructor returned normally.
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      GeoCache c(db_path());
      ++opened;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 6);
  GeoCache c(db_path());
  // The old table has six columns. With user_added and last_verified it has eight, however many
  // openers raced to add them.
  EXPECT_EQ(column_names(c.conn(), "custom_poi").size(), 8u);
}

TEST_F(GeoCacheFile, AFileThatIsNotADatabaseGivesNoInstance) {
  // The bytes carry no SQLite header. SQLite reads a file only when first used, so the constructor
  // itself has to touch the database for the error to surface here.
  tess::testing::write_file(db_path(), std::string(4096, 'x'));
  EXPECT_THROW(GeoCache{db_path()}, sqlite::Error);
}

TEST_F(GeoCacheFile, TwoInstancesShareRowsButNotMemoryLists) {
  GeoCache a(db_path());
  GeoCache b(db_path());
  a.store(40, 8, "X", "", "", "", "");
  EXPECT_EQ(query_int(b.conn(), "SELECT COUNT(*) FROM geocache"), 1);
  // The row is already in the shared file, yet b misses it because its list was filled when it
  // opened. Instance c opens later and finds it.
  EXPECT_FALSE(b.lookup(40, 8));
  EXPECT_TRUE(a.lookup(40, 8));
  b.close();
  GeoCache c(db_path());
  EXPECT_TRUE(c.lookup(40, 8));
}

// Hands the store a callback instead of a fixed number: changing radius_, in metres, takes effect
// at the next lookup. The callback captures the fixture, so a store must not outlive the test.
class ReverseCache : public testing::StoreTest {
 protected:
  double radius_ = 100;
  GeoSettings settings() {
    auto s = fixed_geo_settings();
    s.cache_radius_m = [this] { return radius_; };
    return s;
  }
};

TEST_F(ReverseCache, FirstStoredAnswerInReachWinsAndBoundsAreInclusive) {
  GeoCache cache(db_path(), settings());
  EXPECT_FALSE(cache.lookup(47, 8));
  const double far_lat = north(47, 90);
  // This row is about 90 m from the query and the next one is exactly on it. The earlier row still
  // wins, so lookup returns the first match in storage order, not the nearest.
  cache.store(far_lat, 8, "Old", "", "", "", "");
  cache.store(47, 8, "Near", "", "", "", "");
  EXPECT_EQ(cache.lookup(47, 8)->country, "Old");
  EXPECT_EQ(cache.lookup(47, 8)->country_code, "");

  // Exactly at the radius is a hit.
  radius_ = haversine(47, 8, far_lat, 8);
  EXPECT_EQ(cache.lookup(47, 8)->country, "Old");
  // The next smaller double is enough to put the 90 m row out of reach, leaving the one at
  // distance zero.
  radius_ = std::nextafter(radius_, 0.0);
  EXPECT_EQ(cache.lookup(47, 8)->country, "Near");
  radius_ = 100;

  // Box of equal degrees: at 60 degrees 80 m east is outside it, 80 m north is not.
  cache.store(60, 10, "North", "", "", "", "");
  // With a radius of 100 the box reaches 100 / 111000 = 0.00090 degrees each way. At this latitude
  // 80 m east is about 0.00144 degrees and falls outside, while 80 m south is about 0.00072 and
  // stays inside. A radius of 200 widens the box to 0.00180.
  EXPECT_FALSE(cache.lookup(60, east(60, 10, 80)));
  EXPECT_EQ(cache.lookup(north(60, -80), 10)->country, "North");
  // A wider radius reaches the eastern point at the next lookup.
  radius_ = 200;
  EXPECT_EQ(cache.lookup(60, east(60, 10, 80))->country, "North");
}

TEST_F(ReverseCache, SavedSettingReachesAnOpenStoreAtItsNextLookup) {
  // No settings are passed, so the radius comes from the application's settings. The 150 m query
  // misses at the default, hits at 200 and misses again after the reset.
  GeoCache cache(db_path());
  cache.store(47, 8, "Here", "", "", "", "");
  const double lat = north(47, 150);
  EXPECT_FALSE(cache.lookup(lat, 8));
  tess::S().set("cache_radius_m", 200);
  tess::_apply_settings();
  EXPECT_EQ(cache.lookup(lat, 8)->country, "Here");
  tess::S().reset();
  tess::_apply_settings();
  EXPECT_FALSE(cache.lookup(lat, 8));
}

TEST_F(ReverseCache, NullPlaceColumnsReadAsEmptyText) {
  {
    sqlite::Database db(db_path());
    // Opening a store creates the tables that the plain connection then fills. The columns left
    // out of the insert become NULL, like poi.
    GeoCache init(db_path());
    db.exec("INSERT INTO geocache (lat, lon, country, poi) VALUES (1, 1, 'X', NULL)");
  }
  // A new instance is needed because init filled its list before the row existed.
  GeoCache cache(db_path());
  auto hit = cache.lookup(1, 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (Location{"X", "", "", "", "", ""}));
}

// The grid behind lookup must give what a scan from the start gives, for any
// radius, including queries near cell edges and duplicates.
TEST_F(ReverseCache, IndexedLookupMatchesTheLinearScan) {
  GeoCache cache(db_path(), settings());
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> jitter(-0.01, 0.01);
  struct P {
    double lat, lon;
  };
  std::vector<P> stored;
  // One transaction around all the inserts spares a separate commit for each of the 3000 rows.
  cache.conn().exec("BEGIN");
  for (int i = 0; i < 3000; ++i) {
    P p{60 + jitter(rng), 10 + jitter(rng)};
    // Repeated spots check that the lowest index wins when several rows share a position.
    if (i % 50 == 0 && !stored.empty()) p = stored[rng() % stored.size()];  // same spot again
    stored.push_back(p);
    cache.store(p.lat, p.lon, std::to_string(i), "", "", "", "");
  }
  cache.conn().exec("COMMIT");
  // The radius grows, shrinks and returns to 100 on one open store, so a grid built for one radius
  // must not give wrong answers for another. At 0 only exact positions match.
  for (double radius : {100.0, 0.0, 7.5, 450.0, 3000.0, 100.0}) {
    radius_ = radius;
    const double deg = radius / 111000.0;
    for (int q = 0; q < 400; ++q) {
      P at{60 + jitter(rng), 10 + jitter(rng)};
      if (q % 4 == 0) at = stored[rng() % stored.size()];
      // Shifting by exactly the box size puts the query on the box edge of a stored latitude and a
      // stored longitude, usually from two different rows, where rounding could pick the wrong
      // cell.
      if (q % 4 == 1)
        at = P{stored[rng() % stored.size()].lat + deg, stored[rng() % stored.size()].lon - deg};
      std::string expected;
      // The reference scan applies the box first, then the distance, and stops at the first match.
      // Each row's country is its index, so comparing text identifies the row, and empty text
      // stands for a miss.
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (std::fabs(stored[i].lat - at.lat) <= deg && std::fabs(stored[i].lon - at.lon) <= deg &&
            haversine(at.lat, at.lon, stored[i].lat, stored[i].lon) <= radius) {
          expected = std::to_string(i);
          break;
        }
      }
      auto got = cache.lookup(at.lat, at.lon);
      ASSERT_EQ(got ? got->country : std::string(), expected)
          << "radius " << radius << " query " << q;
    }
  }
}

}  // namespace
}  // namespace tess::geotagger
