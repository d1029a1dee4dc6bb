#include "geotagger/distance.h"
#include "geotagger/geocache.h"
#include "geotagger/tests/geostore_support.h"

#include <gtest/gtest.h>

namespace tess::geotagger {
namespace {

using testing::north;
using testing::query_int;
using testing::query_text;

class CustomPois : public testing::StoreTest {
 protected:
  double base_radius_ = 50;
  GeoCache open() {
    auto s = fixed_geo_settings();
    s.custom_poi_radius_m = [this] { return base_radius_; };
    return GeoCache(db_path(), s);
  }
  void insert(GeoCache& c, double lat, double lon, const std::string& name, double radius,
              int user_added = 0) {
    c.conn()
        .prepare(
            "INSERT INTO custom_poi (lat, lon, name, radius_m, user_added) VALUES (?, ?, ?, ?, ?)")
        .bind_all(lat, lon, name, radius, user_added)
        .run();
  }
};

TEST_F(CustomPois, LookupTakesTheFirstCoveringRowInsideTheBox) {
  GeoCache c = open();
  EXPECT_FALSE(c.lookup_custom_poi(47, 8));
  EXPECT_TRUE(c.all_custom_poi_names().empty());
  EXPECT_TRUE(c.list_custom_pois().empty());

  insert(c, north(47, 100), 8, "Far but first", 20);  // reach 200 m with the multiplier
  insert(c, 47, 8, "Near", 20);
  EXPECT_EQ(c.lookup_custom_poi(47, 8), "Far but first");
  EXPECT_EQ(c.lookup_custom_poi(47, 8, 1), "Near");

  // Exactly at radius times multiplier is covered.
  const double lat = north(50, 30);
  insert(c, lat, 8, "Edge", haversine(50, 8, lat, 8) / 10);
  EXPECT_EQ(c.lookup_custom_poi(50, 8), "Edge");

  // The box (50 m x 10 = 500 m) hides a row 600 m away whatever its own reach.
  insert(c, north(52, 600), 8, "Big", 100);
  EXPECT_FALSE(c.lookup_custom_poi(52, 8));
  base_radius_ = 70;  // a changed setting applies at once
  EXPECT_EQ(c.lookup_custom_poi(52, 8), "Big");

  // The no-POI marker answers with the empty name, not with nothing.
  insert(c, 10, 10, "", 25);
  EXPECT_EQ(c.lookup_custom_poi(10, 10), std::optional<std::string>(""));
}

TEST_F(CustomPois, AddReconfirmsRenamesOrInserts) {
  GeoCache c = open();
  c.add_custom_poi(47, 8, "Cafe");
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM custom_poi"), 1);
  EXPECT_EQ(query_int(c.conn(), "SELECT user_added FROM custom_poi"), 0);
  EXPECT_EQ(query_int(c.conn(), "SELECT radius_m FROM custom_poi"), 25);

  // Same name again: only re-confirmed, and user_added only ever goes up.
  c.conn().exec("UPDATE custom_poi SET last_verified = '2000-01-01 00:00:00'");
  c.add_custom_poi(north(47, 5), 8, "Cafe", 25, true);
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM custom_poi"), 1);
  EXPECT_EQ(query_int(c.conn(), "SELECT user_added FROM custom_poi"), 1);
  EXPECT_NE(query_text(c.conn(), "SELECT last_verified FROM custom_poi"), "2000-01-01 00:00:00");
  c.add_custom_poi(47, 8, "Cafe", 25, false);
  EXPECT_EQ(query_int(c.conn(), "SELECT user_added FROM custom_poi"), 1);

  // Same name, covering row farther than radius_m from the given point: nothing written.
  c.conn().exec("UPDATE custom_poi SET last_verified = '2000-01-01 00:00:00'");
  c.add_custom_poi(north(47, 200), 8, "Cafe");
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM custom_poi"), 1);
  EXPECT_EQ(query_text(c.conn(), "SELECT last_verified FROM custom_poi"), "2000-01-01 00:00:00");

  // Another name within radius_m renames that row (here into the no-POI marker).
  c.add_custom_poi(north(47, 10), 8, "", 25, true);
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM custom_poi"), 1);
  EXPECT_EQ(c.lookup_custom_poi(47, 8), std::optional<std::string>(""));

  // Another name where the covering row lies beyond radius_m: a second row.
  c.add_custom_poi(north(47, 150), 8, "Bakery");
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM custom_poi"), 2);
  EXPECT_EQ(c.lookup_custom_poi(47, 8), std::optional<std::string>(""));
  EXPECT_EQ(c.lookup_custom_poi(north(47, 150), 8, 1), "Bakery");
}

TEST_F(CustomPois, ListingsEditsAndNamesThatLookLikeSql) {
  GeoCache c = open();
  c.add_custom_poi(1, 1, "cafe", 25, true);
  c.add_custom_poi(2, 2, "Cafe");
  c.add_custom_poi(3, 3, "Bakery", 40, true);
  c.add_custom_poi(4, 4, "", 25, true);
  c.add_custom_poi(5, 5, "x'); DROP TABLE custom_poi; --", 25, true);

  auto names = c.all_custom_poi_names();
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "");
  EXPECT_EQ(names[1], "Bakery");
  EXPECT_EQ(names.back(), "x'); DROP TABLE custom_poi; --");

  auto mine = c.list_custom_pois(true);
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0].name, "");
  EXPECT_TRUE(mine[0].user_added);
  EXPECT_EQ(mine[1].name, "Bakery");
  EXPECT_EQ(mine[1].radius_m, 40);
  EXPECT_TRUE(mine[1].last_verified.has_value());
  EXPECT_EQ(c.list_custom_pois().size(), 5u);

  const auto id = mine[1].id;
  c.conn().exec("UPDATE custom_poi SET last_verified = '2000-01-01 00:00:00'");
  c.rename_custom_poi(id, "Baker's");
  EXPECT_EQ(query_text(c.conn(), "SELECT name || '|' || last_verified FROM custom_poi WHERE id = " +
                                     std::to_string(id)),
            "Baker's|2000-01-01 00:00:00");
  c.update_custom_poi(id, 9, 9, "Moved", 60);
  auto row = c.list_custom_pois(true)[2];
  EXPECT_EQ(row.name, "Moved");
  EXPECT_EQ(row.lat, 9);
  EXPECT_EQ(row.radius_m, 60);
  EXPECT_TRUE(row.user_added);
  EXPECT_NE(row.last_verified, "2000-01-01 00:00:00");

  c.delete_custom_poi(id);
  c.delete_custom_poi(987654);  // unknown ids change nothing
  EXPECT_EQ(c.list_custom_pois().size(), 4u);
}

}  // namespace
}  // namespace tess::geotagger
