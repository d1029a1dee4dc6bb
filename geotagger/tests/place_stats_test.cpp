/*
 * Checks the place and POI tallies kept in the GeoCache database: written values are recorded
 * through one or two instances and then read back as lists or totals. Counts are added to the
 * existing row for the same name, so the order of the record calls does not matter.
 */
#include "geotagger/geocache.h"
#include "geotagger/tests/geostore_support.h"

#include <gtest/gtest.h>

namespace tess::geotagger {
namespace {

using testing::query_int;

class PlaceStats : public testing::StoreTest {};

TEST_F(PlaceStats, TalliesCountPlacesAndPois) {
  GeoCache c(db_path());
  EXPECT_TRUE(c.get_top_countries().empty());
  EXPECT_TRUE(c.get_stats_locations().empty());
  EXPECT_TRUE(c.get_stats_pois().empty());

  c.record_location("Germany", "", "Munich");
  c.record_location("Germany", "", "Munich", 3);  // a batch of three photos
  // Munich comes to 1 + 3 + 0 = 4; a count of zero adds nothing.
  c.record_location("Germany", "", "Munich", 0);
  c.record_location("", "Bavaria", "");  // a state alone is not counted
  c.record_location("", "", "Munich");
  c.record_poi("");
  c.record_poi("Dom");
  c.record_poi("Dom", 4);
  // Names are compared by case, so "dom" gets its own row, while "Dom" reaches 1 + 4 + 2 = 7.
  c.record_poi("dom");
  c.record_written("", "", "", "Dom", 2);  // no place, still the POI

  auto places = c.get_stats_locations();
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].country, "Germany");
  EXPECT_EQ(places[0].city, "Munich");
  EXPECT_EQ(places[0].count, 4);
  EXPECT_EQ(places[1].country, "");
  EXPECT_EQ(query_int(c.conn(), "SELECT COUNT(*) FROM stats_location WHERE state IS NULL"), 0);

  auto pois = c.get_stats_pois();
  ASSERT_EQ(pois.size(), 2u);
  EXPECT_EQ(pois[0].name, "Dom");
  EXPECT_EQ(pois[0].count, 7);

  auto top = c.get_top_countries();
  ASSERT_EQ(top.size(), 1u);  // the empty country is left out
  EXPECT_EQ(top[0].first, "Germany");
}

TEST_F(PlaceStats, TopCountriesSumAllCitiesAndCountsAddUpAcrossInstances) {
  GeoCache a(db_path());
  GeoCache b(db_path());
  for (int i = 0; i < 3; ++i) a.record_location("France", "", "Paris");
  for (int i = 0; i < 2; ++i) b.record_location("France", "", "Lyon");
  // Odd turns go to `a` and even ones to `b`, two each. The total of 4 shows that neither instance
  // overwrites the other's count.
  for (int i = 0; i < 4; ++i) (i % 2 ? a : b).record_location("Italy", "", "Rome");
  auto top = a.get_top_countries(50);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0], (std::pair<std::string, std::int64_t>{"France", 5}));
  EXPECT_EQ(top[1], (std::pair<std::string, std::int64_t>{"Italy", 4}));
  EXPECT_EQ(a.get_top_countries(1).size(), 1u);
}

}  // namespace
}  // namespace tess::geotagger
