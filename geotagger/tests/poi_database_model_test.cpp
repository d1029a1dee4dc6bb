/*
 * Checks the texts and rows shown for downloaded POI data. The first two tests call plain
 * functions on small values; the last one fills a database and follows it through the tree, the
 * selection and the list of entries to verify. A count is judged against the expected number in
 * the same way in the single texts and in the tree.
 */
#include "geotagger/poi_database_model.h"

#include "geotagger/tests/geostore_support.h"

#include <gtest/gtest.h>

using namespace tess::geotagger;
using namespace tess::geotagger::testing;

TEST(PoiDatabaseModel, ChooserLinesFilterAndCodes) {
  std::vector<CountryEntry> list = {{"AT", "Austria", "a"}, {"DE", "Germany", "d"}};
  // Austria is dropped because its code is in the last argument, and Mars because it is not in the
  // country list. That leaves one suggestion, the separator and the two countries.
  auto sugg = suggest_countries(list, {{"Germany", 120}, {"Austria", 3}, {"Mars", 9}}, {"AT"});
  auto lines = chooser_lines(list, sugg);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\u2605 Germany (DE) \u2014 120 images");
  EXPECT_EQ(lines[1], CHOOSER_SEPARATOR);
  EXPECT_EQ(lines[3], "Germany (DE)");

  EXPECT_FALSE(filter_lines({}, "ger"));
  // The typed text is trimmed and compared without case. The separator does not match and
  // disappears, and a text without a match gives back the full list with `open` false.
  auto f = filter_lines(lines, "  GER ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lines, (std::vector<std::string>{lines[0], lines[3]}));
  EXPECT_TRUE(f->open);
  EXPECT_EQ(filter_lines(lines, "zzz")->lines, lines);
  EXPECT_FALSE(filter_lines(lines, "zzz")->open);

  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  // Only a final pair of capital letters in parentheses is a code, so "(Brazzaville)" is passed
  // over and "(de)" is refused.
  for (auto& c : std::vector<Case>{{lines[0], "DE"},
                                   {"Congo (Brazzaville) (CG)", "CG"},
                                   {CHOOSER_SEPARATOR, std::nullopt},
                                   {"Germany", std::nullopt},
                                   {"x (de)", std::nullopt}})
    EXPECT_EQ(parse_country_code(c.text), c.code) << c.text;
  EXPECT_EQ(bare_country_name(lines[0]), "Germany");
}

TEST(PoiDatabaseModel, SizeAndPoiTexts) {
  struct Case {
    std::optional<std::int64_t> size;
    std::string text;
  };
  // Units are 1024-based, but the switch to MB comes at 1,000,000 bytes: 999999 / 1024 gives 977
  // KB. An exact half rounds to the even number, so 1.5 and 2.5 both become 2 KB.
  for (auto& c : std::vector<Case>{{std::nullopt, "?"},
                                   {0, "?"},
                                   {500000, "488 KB"},
                                   {999999, "977 KB"},
                                   {1000000, "1.0 MB"},
                                   {3670016, "3.5 MB"},
                                   {1536, "2 KB"},
                                   {2560, "2 KB"}})
    EXPECT_EQ(fmt_size(c.size), c.text);
  // The tick needs 90 percent of the expected number: 9,000 of 10,000 passes and 8,999 does not.
  EXPECT_EQ(poi_display(10000, 8999), "\u26a0 8,999 / 10,000");
  EXPECT_EQ(poi_display(10000, 9000), "\u2713 9,000");
  EXPECT_EQ(poi_display(10000, 0), "\u2717 0 / 10,000");
  EXPECT_EQ(poi_display(std::nullopt, 0), "\u2717 0");
  EXPECT_EQ(verify_end_text({3, 1, 1, 1}), "Done. Updated 1 of 3 entries (1 skipped, 1 failed).");
  EXPECT_EQ(verify_end_text({2, 2, 0, 0}), "Done. Updated 2 entries.");
}

class PoiTreeTest : public StoreTest {};

TEST_F(PoiTreeTest, TreeRowsNoticeAndWorkList) {
  GeoCache cache(db_path());
  cache.conn().exec(
      "INSERT INTO geonames_downloads VALUES "
      "('DE','Germany','','','2024-03-01T10:00:00',1000000,3),"
      "('DE','Germany','bayern','Bayern','2025-01-15T08:30:00.123456',500000,10),"
      "('AT','Austria','','',NULL,0,2)");
  cache.conn().exec(
      "INSERT INTO geonames_poi (name, lat, lon, country_code, region_id, city) VALUES "
      "('a',1,1,'DE','','Berlin'),('b',1,1,'DE','bayern','M\u00fcnchen'),('c',1,1,'DE','',''),"
      "('d',1,1,'AT','','')");
  auto tree = build_download_tree(cache);
  std::vector<std::string> labels;
  for (auto& r : tree.rows) labels.push_back(r.label + "|" + r.pois + "|" + r.downloaded);
  // Germany expects 3 + 10 = 13 and has 3. The full-country row counts the region's POI too, hence
  // 3 of 3.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "  Austria (AT)|\u26a0 1 / 2|?", "  Germany (DE)|\u26a0 3 / 13|2025-01-15",
                        "  \u25a3 (full country)|\u2713 3|2024-03-01",
                        "  \u25a3 Bayern|\u26a0 1 / 10|2025-01-15", "  Berlin|1 POIs|",
                        "  M\u00fcnchen|1 POIs|", "  (unknown city)|1 POIs|"}));
  EXPECT_EQ(tree.rows[3].tags, (std::vector<std::string>{"region", "DE", "bayern"}));
  EXPECT_EQ(tree.notice, REDOWNLOAD_NOTICE);  // Austria has no city
  auto sel = selected_info(tree.rows[3].tags, tree.rows[3].label);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->name, "\u25a3 Bayern");
  EXPECT_EQ(sel->region_id, "bayern");
  EXPECT_FALSE(selected_info(tree.rows[4].tags, tree.rows[4].label));

  std::vector<std::string> work;
  for (auto& d : verify_work_list(cache)) work.push_back(entry_label(d));
  // Germany's full entry has reached its number and is left out.
  EXPECT_EQ(work, (std::vector<std::string>{"Austria", "Germany/Bayern"}));
}
