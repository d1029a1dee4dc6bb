/*
 * Runs the POI manager against real SQLite files and real photos, checking both the JSON it
 * returns and what ends up in the image_meta rows and photo tags. The fixture seeds rows, the API
 * object lists, edits or renames, and the helpers then read the rows back over a fresh connection.
 * A rename returns its total at once and does the writing on a worker, which reports through the
 * window callback. So tests that start one must call wait_for_renames() before looking at calls_,
 * rows or files.
 */
#include "geotagger/poi_manager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "geostore_support.h"
#include "photo_fixtures.h"
#include "suite/paths.h"
#include "suite/sqlite.h"

namespace tess::geotagger {
namespace {

using nlohmann::json;

class PoiManager : public testing::StoreTest {
 protected:
  // SQLite creates a missing database file but not a missing folder, so the data folder is made
  // before a test opens anything.
  PoiManager() { std::filesystem::create_directories(paths().user_data_dir); }

  // Opening creates the file, so a test for a missing cache must not call this, or poi_of(),
  // beforehand. Passing false gives a database that exists but lacks image_meta unless an earlier
  // call made it.
  sqlite::Database imagecache(bool with_table = true) {
    sqlite::Database db(paths().imagecache_db);
    if (with_table)
      db.exec("CREATE TABLE IF NOT EXISTS image_meta (filepath TEXT PRIMARY KEY, poi TEXT)");
    return db;
  }
  void add_row(sqlite::Database& db, const std::string& file, const std::string& poi) {
    db.prepare("INSERT INTO image_meta (filepath, poi) VALUES (?, ?)").bind_all(file, poi).run();
  }
  std::string poi_of(const std::string& file) {
    auto db = imagecache();
    auto st = db.prepare("SELECT poi FROM image_meta WHERE filepath = ?");
    st.bind(1, file);
    return st.step() ? st.column_text(0) : "<none>";
  }
  PoiManagerOptions options() {
    PoiManagerOptions o;
    o.exiftool = "/usr/bin/exiftool";
    return o;
  }
  // The page calls a rename's worker makes, read once the rename is waited for.
  void record_calls(CustomPOIManagerAPI& api) {
    // The callback captures the fixture and runs on the rename's worker, hence the lock. The tests
    // read calls_ without it because by then the worker has been waited for.
    api.set_window([this](const std::string& s) {
      std::lock_guard lock(calls_mu_);
      calls_.push_back(s);
    });
  }
  std::mutex calls_mu_;
  std::vector<std::string> calls_;
};

TEST_F(PoiManager, ListsAddsChangesAndDeletesWithPlaceParts) {
  CustomPOIManagerAPI api(options());
  {
    // The inner scope closes this store before the next API object is built.
    GeoCache store(db_path());
    store.store(48.2082, 16.3738, "Austria", "Vienna", "Vienna", "");
  }
  CustomPOIManagerAPI fresh(options());  // sees the cached place
  // The radius is clamped to 1 to 5000 m: 99999 becomes 5000 here, and -3 becomes 1 in the next
  // call.
  json all = fresh.add_poi(48.2082, 16.3738, "b stephansdom", 99999);
  all = fresh.add_poi(10, 10, "A nowhere", -3);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "A nowhere");  // by name, ignoring case
  EXPECT_EQ(all[0]["country"], "");
  EXPECT_EQ(all[0]["radius_m"], 1.0);  // clamped
  EXPECT_EQ(all[1]["city"], "Vienna");
  EXPECT_EQ(all[1]["radius_m"], 5000.0);
  EXPECT_EQ(all[1]["user_added"], true);
  // Index 1 is the Vienna entry, because "A nowhere" sorts before "b stephansdom".
  const auto id = all[1]["id"].get<std::int64_t>();
  EXPECT_TRUE(fresh.update_poi(id, 48.2, 16.3, "<script>x</script>", 0));
  all = fresh.get_all_pois();
  // The new name starts with "<", which sorts before letters, so the changed entry moves from
  // index 1 to 0. The markup is stored and returned unaltered.
  EXPECT_EQ(all[0]["name"], "<script>x</script>");
  EXPECT_EQ(all[0]["radius_m"], 1.0);
  EXPECT_TRUE(fresh.delete_poi(id));
  EXPECT_EQ(fresh.get_all_pois().size(), 1u);
}

TEST_F(PoiManager, CountsByExactNameAndMissingCaches) {
  CustomPOIManagerAPI api(options());
  // These calls come first because the helpers below would create the file. A missing cache gives
  // empty counts, and a rename gives an error object instead of throwing.
  EXPECT_EQ(api.get_image_counts(), json::object());
  EXPECT_EQ(api.rename_poi_on_images("x", "y"),
            (json{{"total", 0}, {"error", "imagecache.db not found"}}));
  EXPECT_FALSE(std::filesystem::exists(paths().imagecache_db));  // never created
  {
    // The file now exists without image_meta: counting still gives an empty object, but a rename
    // throws.
    auto db = imagecache(false);
    db.exec("CREATE TABLE other (x)");
  }
  EXPECT_EQ(api.get_image_counts(), json::object());
  EXPECT_THROW(api.rename_poi_on_images("x", "y"), std::exception);  // the page's call fails
  auto db = imagecache();
  add_row(db, "/a.jpg", "Opera");
  add_row(db, "/b.jpg", "opera");
  add_row(db, "/c.jpg", "Opera");
  add_row(db, "/d.jpg", "");
  // Names are compared by exact case, so "Opera" and "opera" are counted apart, and the empty POI
  // of d.jpg gets no entry.
  EXPECT_EQ(api.get_image_counts(), (json{{"Opera", 2}, {"opera", 1}}));
  // Rows whose files are gone are not counted for a rename.
  EXPECT_EQ(api.rename_poi_on_images("Opera", "Oper"), (json{{"total", 0}}));
}

TEST_F(PoiManager, RenameReportsEachPhotoAndKeepsTheFailedRow) {
  const auto dir = dir_.path() / "photos";
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  // The names hold quotes, a leading dash, shell characters and a line break, each of which could
  // be misread if passed on carelessly as an argument or list line.
  for (const std::string name : {"one \"q\".jpg", "-two $(x).jpg", "three\nlines.jpg"}) {
    testing::make_photo(dir / name);
    files.push_back((dir / name).string());
  }
  // The damaged photo still exists, so it counts towards the total and fails only when its tag is
  // written.
  tess::testing::write_file(files[1], "damaged, not a JPEG");
  {
    auto db = imagecache();
    for (const auto& f : files) add_row(db, f, "Old");
    // This row has no file behind it, so the total is 3 and not 4, and its POI stays "Old".
    add_row(db, (dir / "gone.jpg").string(), "Old");
  }
  CustomPOIManagerAPI api(options());
  record_calls(api);
  EXPECT_EQ(api.rename_poi_on_images("Old", "New <b>"), (json{{"total", 3}}));
  api.wait_for_renames();
  // The arguments are photos finished, total and errors so far. The second photo fails, so the
  // error count goes 0, 1, 1.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "updateRenameProgress(1, 3, 0)", "updateRenameProgress(2, 3, 1)",
                        "updateRenameProgress(3, 3, 1)", "renameComplete(3, 1)"}));
  EXPECT_EQ(poi_of(files[0]), "New <b>");
  EXPECT_EQ(poi_of(files[1]), "Old");
  EXPECT_EQ(poi_of(files[2]), "New <b>");
  EXPECT_EQ(poi_of((dir / "gone.jpg").string()), "Old");
  EXPECT_EQ(testing::read_tag(files[0], "XMP-iptcExt:LocationShownLocationName"), "New <b>");
}

// Photos go to ExifTool in groups; a failed photo in a group is named and kept,
// the rest of its group is written, and every photo is reported in order.
TEST_F(PoiManager, RenameInGroupsKeepsEachFailedPhotoAndWritesTheRest) {
  const auto dir = dir_.path() / "photos";
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    // A failed name no list line can carry must still be judged alone.
    const std::string name = i == 17 ? "bad\nname.jpg" : "p" + std::to_string(i) + ".jpg";
    testing::make_photo(dir / name);
    files.push_back((dir / name).string());
  }
  // Failures at the very start, in the middle and near the end, the last with a line break in its
  // name.
  const std::set<int> damaged{0, 5, 17};
  for (int i : damaged) tess::testing::write_file(files[i], "damaged, not a JPEG");
  {
    auto db = imagecache();
    for (const auto& f : files) add_row(db, f, "Old");
  }
  CustomPOIManagerAPI api(options());
  record_calls(api);
  EXPECT_EQ(api.rename_poi_on_images("Old", "New"), (json{{"total", 20}}));
  api.wait_for_renames();
  std::vector<std::string> want;
  int errors = 0;
  for (int i = 0; i < 20; ++i) {
    // Errors are added before the line is built, so a failed photo counts in its own report: i = 5
    // gives "updateRenameProgress(6, 20, 2)".
    errors += damaged.count(i);
    want.push_back("updateRenameProgress(" + std::to_string(i + 1) + ", 20, " +
                   std::to_string(errors) + ")");
  }
  want.push_back("renameComplete(20, 3)");
  EXPECT_EQ(calls_, want);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(poi_of(files[i]), damaged.count(i) ? "Old" : "New");
    if (!damaged.count(i)) {
      EXPECT_EQ(testing::read_tag(files[i], "XMP-iptcExt:LocationShownLocationName"), "New");
    }
  }
}

// No ExifTool anywhere the search looks: the page gets the count and the
// reason, no progress calls follow, and the photo and its row stay as they were.
TEST_F(PoiManager, RenameWithoutExiftoolSaysSoAndChangesNothing) {
  const auto photo = dir_.path() / "a.jpg";
  testing::make_photo(photo);
  const std::string before = tess::testing::read_file(photo);
  {
    auto db = imagecache();
    add_row(db, photo.string(), "Old");
  }
  tess::testing::TempDir empty;
  // PATH points to an empty folder and the locator has no places of its own, so the search cannot
  // find a tool installed on the machine.
  tess::testing::ScopedEnv path("PATH", empty.path().string());
  ExiftoolLocator nowhere(ProgramId::Marrowick, ExiftoolPlaces{});
  PoiManagerOptions o;
  o.locator = &nowhere;
  CustomPOIManagerAPI api(o);
  record_calls(api);
  EXPECT_EQ(api.rename_poi_on_images("Old", "New"),
            (json{{"total", 1}, {"error", "exiftool not found"}}));
  api.wait_for_renames();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(poi_of(photo.string()), "Old");
  // The whole file is compared byte for byte, so even a rewrite that kept the tags the same would
  // show.
  EXPECT_EQ(tess::testing::read_file(photo), before);
}

}  // namespace
}  // namespace tess::geotagger
