/*
 * Checks the offline side of GeoCache: finding stored places near a point, deciding whether a
 * country or position has been downloaded, listing old downloads and deleting them. Rows are
 * inserted straight into geonames_poi and geonames_downloads, so each test knows the exact
 * contents. The two tables work together: a download row says what was fetched and when, while for
 * a region the place rows decide how far its coverage reaches.
 */
#include "geotagger/distance.h"
#include "geotagger/geocache.h"
#include "geotagger/tests/geostore_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace tess::geotagger {
namespace {

using testing::east;
using testing::north;
using testing::query_int;

class OfflinePois : public testing::StoreTest {
 protected:
  void poi(GeoCache& c, const std::string& name, double lat, double lon,
           const std::string& cls = "amenity",
           const std::optional<std::string>& code = std::string("cafe"),
           const std::string& cc = "DE", const std::string& region = "") {
    c.conn()
        .prepare(
            "INSERT INTO geonames_poi (name, lat, lon, feature_class, feature_code, country_code, "
            "region_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind_all(name, lat, lon, cls, code, cc, region)
        .run();
  }
  // The region string serves as both id and name, and an empty one stands for the whole country.
  void download(GeoCache& c, const std::string& cc, const std::string& name,
                const std::string& region, const std::optional<std::string>& when) {
    c.conn()
        .prepare(
            "INSERT OR REPLACE INTO geonames_downloads (country_code, country_name, region_id, "
            "region_name, "
            "downloaded_at, file_size, poi_count) VALUES (?, ?, ?, ?, ?, 1, 1)")
        .bind_all(cc, name, region, region, when)
        .run();
  }
};

TEST_F(OfflinePois, LookupFiltersByDistanceAndSortsStably) {
  GeoCache c(db_path());
  EXPECT_TRUE(c.lookup_geonames(47, 8).empty());

  poi(c, "Twelve-a", north(47, 12.4), 8);
  // This place is nearer than the first, 11.6 m against 12.4, yet comes second: sorting uses the
  // rounded metres. Its missing code makes the type fall back to the class.
  poi(c, "Twelve-b", north(47, 11.6), 8, "shop", std::nullopt);
  // 240 m north and 240 m east make about 339 m along the diagonal.
  poi(c, "Corner", north(0, 240), east(0, 30, 240));  // inside the box, beyond 250 m
  EXPECT_TRUE(c.lookup_geonames(0, 30).empty());
  const double edge_lat = north(47, 100);
  poi(c, "Edge", edge_lat, 8, "tourism", std::string(""));
  // The limit equals the computed distance exactly, so the bound is inclusive.
  auto r = c.lookup_geonames(47, 8, haversine(47, 8, edge_lat, 8));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].name, "Twelve-a");  // both round to 12 and keep query order
  EXPECT_EQ(r[0].distance_m, 12);
  EXPECT_EQ(r[0].type, "GN:cafe");
  EXPECT_EQ(r[1].name, "Twelve-b");
  EXPECT_EQ(r[1].type, "GN:shop");
  EXPECT_EQ(r[1].feature_code, "");
  EXPECT_EQ(r[2].name, "Edge");
  EXPECT_EQ(r[2].type, "GN:tourism");
  EXPECT_EQ(c.lookup_geonames(47, 8).size(), 3u);

  // At 60 degrees the box is narrower than the circle east and west.
  poi(c, "East", 60, east(60, 10, 200));
  poi(c, "North", north(60, 200), 10);
  // 250 m turned into degrees without regard to latitude spans only 250 * cos 60 = 125 m east and
  // west, so the place 200 m east is left out while the one 200 m north is found.
  auto far = c.lookup_geonames(60, 10);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].name, "North");

  // Distances run from 100 m for P0 down to 80 m for P20. The cap of 20 drops P0, the farthest
  // though first inserted, so sorting precedes the cut.
  for (int i = 0; i < 21; ++i) poi(c, "P" + std::to_string(i), north(-10, 100 - i), 20);
  auto limited = c.lookup_geonames(-10, 20);
  ASSERT_EQ(limited.size(), 20u);
  EXPECT_EQ(limited.front().name, "P20");
  EXPECT_EQ(limited.back().name, "P1");
}

TEST_F(OfflinePois, DownloadAndCoverageTests) {
  GeoCache c(db_path());
  EXPECT_FALSE(c.is_country_downloaded(""));
  EXPECT_FALSE(c.is_country_downloaded("de"));
  EXPECT_FALSE(c.is_location_covered("", 0, 0));

  download(c, "FR", "France", "", "2024-01-01T00:00:00");
  EXPECT_TRUE(c.is_country_downloaded("fr"));
  EXPECT_TRUE(c.is_location_covered("fr", -40, 170));  // whole country: anywhere

  download(c, "DE", "Germany", "bayern", "2024-01-01T00:00:00");
  poi(c, "Munich", 48.14, 11.58, "amenity", std::string("cafe"), "DE", "bayern");
  EXPECT_TRUE(c.is_country_downloaded("de"));
  // Coverage is a box around a stored place: 0.18 degrees off on both axes passes although the
  // diagonal is about 0.25, while 0.19 on one axis alone fails.
  EXPECT_TRUE(c.is_location_covered("de", 48.14 + 0.18, 11.58 - 0.18));
  EXPECT_FALSE(c.is_location_covered("de", 48.14 + 0.19, 11.58));
  EXPECT_FALSE(c.is_location_covered("it", 48.14, 11.58));
}

std::string days_ago(int days, int seconds = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime carries day or second values outside their range into the neighbouring fields, and -1
  // makes it work out daylight saving for the target date.
  tm.tm_mday -= days;  // calendar days back in local time, whatever the daylight-saving state
  tm.tm_sec -= seconds;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST_F(OfflinePois, ExpiryAgesAndUnreadableDates) {
  GeoCache c(db_path());
  download(c, "AA", "Year", "", days_ago(365));
  // 366 days and one second, less the quarter second, is still over 366 whole days, so the age
  // cannot drop to 365.
  download(c, "BB", "Year and a day", "", days_ago(366, 1) + ".25");
  download(c, "CC", "Garbage", "", std::string("last tuesday"));
  download(c, "DD", "Zoned", "", std::string("2020-01-01T00:00:00+02:00"));
  download(c, "EE", "Empty", "", std::string(""));
  download(c, "FF", "Null", "", std::nullopt);
  download(c, "GG", "Date only", "", std::string("2001-02-03"));
  download(c, "HH", "Future", "", days_ago(-3));
  // 365 days is not yet over the limit. Empty and null dates are left out, unreadable ones are
  // listed with age 9999, and a zone offset makes a date unreadable here.
  auto expired = c.get_expired_geonames(365);
  ASSERT_EQ(expired.size(), 4u);
  EXPECT_EQ(expired[0].code, "BB");
  EXPECT_EQ(expired[0].age_days, 366);
  EXPECT_EQ(expired[1].code, "CC");
  EXPECT_EQ(expired[1].age_days, 9999);
  EXPECT_EQ(expired[1].downloaded, "last tuesday");
  EXPECT_EQ(expired[2].code, "DD");
  EXPECT_EQ(expired[2].age_days, 9999);
  EXPECT_EQ(expired[3].code, "GG");
  EXPECT_GT(expired[3].age_days, 8000);
  EXPECT_TRUE(c.get_expired_geonames(10000).size() == 2u);  // the two unreadable dates only
}

TEST_F(OfflinePois, DeleteCountryOrOneRegion) {
  GeoCache c(db_path());
  download(c, "DE", "Germany", "", "2024-01-01T00:00:00");
  download(c, "DE", "Germany", "bayern", "2024-01-01T00:00:00");
  download(c, "DE", "Germany", "berlin", "2024-01-01T00:00:00");
  download(c, "AT", "Austria", "", "2024-01-01T00:00:00");
  poi(c, "A", 1, 1, "amenity", std::string("cafe"), "DE", "");
  poi(c, "B", 1, 1, "amenity", std::string("cafe"), "DE", "bayern");
  poi(c, "C", 1, 1, "amenity", std::string("cafe"), "DE", "berlin");
  poi(c, "D", 1, 1, "amenity", std::string("cafe"), "AT", "");

  auto rows = c.get_geonames_downloads();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].country_name, "Austria");
  EXPECT_EQ(rows[1].region_name, "");
  EXPECT_EQ(rows[2].region_id, "bayern");

  c.delete_geonames_country("DE", std::string("bayern"));
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM geonames_poi"), 3);
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM geonames_downloads"), 3);
  // Without a region the remaining German rows go, the whole-country one and berlin alike.
  c.delete_geonames_country("DE");
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM geonames_poi"), 1);
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM geonames_downloads"), 1);
}

}  // namespace
}  // namespace tess::geotagger
