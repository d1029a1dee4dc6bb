/*
 * Exercises the photo catalogue: listing a folder, filling records from the cache, reading
 * metadata in batches, and filtering, sorting and grouping the result. Most tests hand the store a
 * runner that returns prepared text in place of an ExifTool run, so the answer can be changed
 * between two reads; one test uses the real program. The usual path is to write small files, scan
 * them, read a batch, and then compare the records, the indexes and the cache rows. Runners and
 * callbacks point back at objects of the test, so these are declared before the store.
 */
#include "suite/imagecache/image_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "suite/imagecache/browser_exiftool.h"
#include "suite/imagecache/exif_answer.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

// Reduces paths to sorted file names, since the order in which a directory is listed is not fixed.
std::vector<std::string> names(std::vector<std::string> paths) {
  for (auto& p : paths) p = fs::path(p).filename().string();
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Answers every ExifTool run with a fixed text and remembers the call.
struct FakeExif {
  // A valid answer that describes no photo.
  std::string out = "[]";
  // False stands for a run that did not start or timed out.
  bool ran = true;
  int calls = 0;
  std::vector<std::string> args;
  std::chrono::seconds timeout{0};
  // The runner reads out and ran at the moment of the call, so a test may change them between two
  // reads. It holds a pointer to this object, which therefore has to outlive the store. args and
  // timeout keep the latest call, calls counts them all.
  EtRunFn fn() {
    return [this](const std::vector<std::string>& a, std::chrono::seconds t) {
      ++calls;
      args = a;
      timeout = t;
      EtAnswer r;
      r.ran = ran;
      r.exit_code = 0;
      r.out = out;
      return r;
    };
  }
};

// Keeps every report in order, repeats included, so comparing the whole list also shows which
// photos were not reported.
struct Flags {
  std::vector<std::string> paths;
  CorruptFn fn() {
    return [this](const std::string& p) { paths.push_back(p); };
  }
};

// A folder of n empty photo files p0.jpg ... (scan opens none of them).
std::string photo_folder(const TempDir& dir, int n, const std::string& sub = "photos") {
  fs::create_directories(dir / sub);
  for (int i = 0; i < n; ++i) write_file(dir / sub / ("p" + std::to_string(i) + ".jpg"), "x");
  return (dir / sub).string();
}

// Must give exactly the text that the scan stores for the photo, because cache rows are found by
// exact path text.
std::string path_of(const std::string& folder, int i) {
  return folder + "/p" + std::to_string(i) + ".jpg";
}

}  // namespace

// Suffixes match in any case, and the last one decides for x.tar.jpg. The name .jpg is refused: a
// leading dot makes it a name without a suffix.
TEST(ScanImages, KeepsPhotoSuffixesOnly) {
  TempDir dir;
  for (const char* n : {"a.JPG", "b.jpeg", "c.HEIC", "notes.txt", ".jpg", "x.tar.jpg"})
    write_file(dir / n, "x");
  // A directory with a photo suffix is not a photo itself, but the recursive listing looks inside
  // it.
  fs::create_directories(dir / "d.jpg");
  write_file(dir / "d.jpg" / "e.png", "x");
  EXPECT_EQ(names(scan_images(dir.path().string())),
            (std::vector<std::string>{"a.JPG", "b.jpeg", "c.HEIC", "x.tar.jpg"}));
  EXPECT_EQ(names(scan_images(dir.path().string(), true)),
            (std::vector<std::string>{"a.JPG", "b.jpeg", "c.HEIC", "e.png", "x.tar.jpg"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(scan_images((dir / "missing").string()).empty());
  // The folder text is kept in its normal form.
  auto listed = scan_images(dir.path().string() + "//./", false);
  ASSERT_FALSE(listed.empty());
  // The appended "//./" has to vanish, or the same photo would have two path texts and miss its
  // cache row.
  EXPECT_EQ(fs::path(listed[0]).parent_path(), dir.path());
  EXPECT_EQ(listed[0].find("//"), std::string::npos);
}

TEST(ImageStore, ScanFillsWhatTheCacheKnowsAndIndexesIt) {
  TempDir dir;
  const std::string folder = photo_folder(dir, 5);
  MetadataCache cache(dir / "imagecache.db");
  CachedMeta a;
  a.keywords = {"Beach", "Zürich"};
  a.country = "France";
  a.rating = 3;
  a.date = "2019:07:14 10:00:00";
  CachedMeta b;
  b.keywords = {"beach"};
  b.date = "abcd:01:01";
  // The files must exist by now: this cache belongs to the browser, which skips entries whose file
  // time cannot be read.
  cache.store_batch({{path_of(folder, 1), a}, {path_of(folder, 3), b}});

  FakeExif et;
  ImageStore store(&cache, et.fn());
  ASSERT_EQ(store.scan(folder, false), 5);
  EXPECT_EQ(store.total(), 5);
  EXPECT_TRUE(store.scan_done());
  EXPECT_EQ(store.metadata_loaded(), 2);
  const int i1 = *store.index_of(path_of(folder, 1));
  const int i3 = *store.index_of(path_of(folder, 3));
  std::vector<int> stale;
  for (int i = 0; i < 5; ++i)
    if (i != i1 && i != i3) stale.push_back(i);
  // The photos without a cache row, in ascending order.
  EXPECT_EQ(store.stale_indices(), stale);
  auto e1 = *store.get(i1);
  EXPECT_TRUE(e1.meta_loaded);
  EXPECT_EQ(e1.name, "p1.jpg");
  EXPECT_EQ(e1.folder, folder);
  EXPECT_FALSE(store.get(stale[0])->meta_loaded);
  // 1.333 is the aspect of a photo whose size is not known yet.
  EXPECT_DOUBLE_EQ(store.get(stale[0])->aspect, 1.333);

  auto ix = store.indexes();
  // Keyword keys are in lower case, so Beach and beach share one, while the country keeps its
  // spelling.
  EXPECT_EQ(ix.keyword["beach"], (std::set<int>{i1, i3}));
  EXPECT_EQ(ix.keyword["zürich"], (std::set<int>{i1}));
  EXPECT_EQ(ix.country["France"], (std::set<int>{i1}));
  EXPECT_EQ(ix.country.size(), 1u);
  EXPECT_EQ(ix.rating[3], (std::set<int>{i1}));
  // A rating of 0 gets a key of its own, whereas the empty country of the second record adds none.
  EXPECT_EQ(ix.rating[0], (std::set<int>{i3}));
  // The date abcd:01:01 has no year to index. The size is checked first because operator[] could
  // add a key.
  EXPECT_EQ(ix.year.size(), 1u);
  EXPECT_EQ(ix.year[2019], (std::set<int>{i1}));
  // The key is the name of the last folder, not its path. The three photos without metadata are
  // missing here: an index holds loaded records.
  EXPECT_EQ(ix.folder["photos"], (std::set<int>{i1, i3}));
  EXPECT_EQ(et.calls, 0);

  // A second folder replaces everything of the first.
  const std::string other = photo_folder(dir, 2, "other");
  ASSERT_EQ(store.scan(other, false), 2);
  EXPECT_TRUE(store.get_all_keywords().empty());
  EXPECT_TRUE(store.indexes().folder.empty());
  EXPECT_EQ(store.stale_indices(), (std::vector<int>{0, 1}));

  // A failed listing also clears the records of the folder before it.
  EXPECT_EQ(store.scan((dir / "missing").string(), false), 0);
  EXPECT_TRUE(store.stale_indices().empty());
  EXPECT_EQ(store.metadata_loaded(), 0);

  // A store works without a cache; every photo is then stale and nothing is indexed.
  ImageStore no_cache(nullptr, et.fn());
  EXPECT_EQ(no_cache.scan(folder, false), 5);
  EXPECT_EQ(no_cache.stale_indices().size(), 5u);
  EXPECT_TRUE(no_cache.indexes().rating.empty());
}

// Rows come in batches from a reader of their own: all of a large folder
// arrive, and a cache that cannot be read leaves every photo listed, none
// filled, and the error told.
TEST(ImageStore, ScanReadsEveryRowInBatchesAndSurvivesAFailingCache) {
  TempDir dir;
  const int n = 7000;
  const std::string folder = photo_folder(dir, n);
  MetadataCache cache(dir / "imagecache.db");
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (int i = 0; i < n; ++i) {
    CachedMeta m;
    // Ratings run from 0 to 5 and each city is unique, so a row that lands on the wrong photo is
    // noticed.
    m.rating = i % 6;
    m.city = "City " + std::to_string(i);
    m.keywords = {"k" + std::to_string(i % 50)};
    rows.emplace_back(path_of(folder, i), m);
  }
  cache.store_batch(rows);
  FakeExif et;
  ImageStore store(&cache, et.fn());
  ASSERT_EQ(store.scan(folder, false), n);
  EXPECT_EQ(store.metadata_loaded(), n);
  EXPECT_TRUE(store.stale_indices().empty());
  // Photo 2047, for example, must show City 2047 and the rating 2047 % 6 = 1.
  for (int i : {0, 2047, 2048, 6999}) {
    const auto e = store.get(*store.index_of(path_of(folder, i)));
    EXPECT_EQ(e->city, "City " + std::to_string(i));
    EXPECT_EQ(e->rating, i % 6);
  }
  // Photos 7, 57, 107 and so on carry k7: 7000 / 50 = 140 of them.
  EXPECT_EQ(store.indexes().keyword["k7"].size(), static_cast<std::size_t>(n / 50));

  {
    // Statements on conn() need the lock, and the lock is not reentrant. The braces release it
    // before the scan below, whose reading of the cache takes it again.
    std::lock_guard g(cache.lock());
    cache.conn().exec("DROP TABLE image_meta");
  }
  EXPECT_ANY_THROW(store.scan(folder, false));
  // The listing is kept although the scan threw, so the photos can still be shown and read later.
  EXPECT_EQ(store.total(), n);
  EXPECT_EQ(store.metadata_loaded(), 0);
  EXPECT_EQ(store.stale_indices().size(), static_cast<std::size_t>(n));
}

TEST(ImageStore, ScanTakesExactlyTheFoldersRowsWhateverElseTheCacheHolds) {
  // The rows of neighbours that share the folder's text as a prefix, of its
  // sub-folders, of a path differing in case, and a damaged list: each
  // record gets what the cache's own lookup by path gives, whether the rows
  // are read through the key (many other rows) or the whole table.
  for (int others : {0, 100}) {
    // A new folder and cache for each pass, so that the rows of the first do not affect how the
    // second is read.
    TempDir dir;
    const std::string folder = photo_folder(dir, 5);
    fs::create_directories(dir / "photos" / "sub");
    write_file(dir / "photos" / "sub" / "q.jpg", "x");
    MetadataCache cache(dir / "imagecache.db");
    // Writes rows by hand to get list texts that a normal store would not produce. The binding
    // follows the column order, with city before keywords, unlike the parameters. The time 1 does
    // not match the files, yet the scan uses the rows: it does not compare times.
    auto insert = [&](const std::string& path, const std::string& keywords,
                      const std::string& persons, const std::string& city) {
      std::lock_guard g(cache.lock());
      cache.conn()
          .prepare(
              "INSERT INTO image_meta (filepath, mtime, width, height, aspect, city, keywords, "
              "rating, date_taken, persons) VALUES (?, 1, 40, 30, 0, ?, ?, 2, '2020:01:01', ?)")
          .bind_all(path, city, keywords, persons)
          .run();
    };
    // Escaped and plain letters must read alike, and an empty persons text counts as an empty
    // list, not as damage.
    insert(path_of(folder, 0), R"(["a\"b", "\u00e9t\u00e9", "Zürich",  "x"])", "", "Bern");
    insert(path_of(folder, 1), R"([ "sea" ,"sea", 7, null ])", R"(["Anna"])", "");
    // One damaged list makes the whole row count as unknown, so the city Lost must not appear
    // anywhere.
    insert(path_of(folder, 2), "[not json", "[]", "Lost");
    insert(folder + "/sub/q.jpg", "[]", "[]", "Sub");
    // The folder has a p3.jpg without a row of its own. If this row or the next were matched too
    // loosely, that photo would wrongly count as loaded.
    insert(folder + "2/p3.jpg", "[]", "[]", "Neighbour");
    insert((dir / "Photos" / "p3.jpg").string(), "[]", "[]", "Case");
    for (int i = 0; i < others; ++i)
      insert("/elsewhere/" + std::to_string(i) + ".jpg", "[]", "", "");

    ImageStore store(&cache);
    for (bool deep : {false, true}) {
      ASSERT_EQ(store.scan(folder, deep), deep ? 6 : 5);
      std::vector<std::string> paths;
      for (const auto& e : store.images()) paths.push_back(e.path);
      const auto want = cache.get_batch(paths);
      EXPECT_EQ(store.metadata_loaded(), static_cast<int>(want.size()));
      // Photos 0 and 1 have usable rows; the deep scan adds sub/q.jpg.
      EXPECT_EQ(want.size(), deep ? 3u : 2u);
      for (const auto& e : store.images()) {
        auto it = want.find(e.path);
        EXPECT_EQ(e.meta_loaded, it != want.end()) << e.path;
        const CachedMeta blank;
        // Compares just the cached part of the record. A photo without a usable row must equal a
        // default record, so nothing of a damaged row may be left in it.
        EXPECT_EQ(static_cast<const CachedMeta&>(e), it != want.end() ? it->second : blank)
            << e.path;
      }
      const auto e0 = *store.get(*store.index_of(path_of(folder, 0)));
      EXPECT_EQ(e0.keywords, (std::vector<std::string>{"a\"b", "été", "Zürich", "x"}));
      // The stored aspect is 0 and gives way to the default. It is not worked out from 40 x 30,
      // which would be 1.3333...
      EXPECT_DOUBLE_EQ(e0.aspect, 1.333);
      // The number becomes text and null is dropped. Repeated keywords stay, as merging belongs to
      // the ExifTool read, not to the cache.
      EXPECT_EQ(store.get(*store.index_of(path_of(folder, 1)))->keywords,
                (std::vector<std::string>{"sea", "sea", "7"}));
      // In lower case, without repeats and sorted by bytes, which puts été after zürich because é
      // begins with a byte above the ASCII letters.
      EXPECT_EQ(store.get_all_keywords(),
                (std::vector<std::string>{"7", "a\"b", "sea", "x", "zürich", "été"}));
      const std::vector<std::string> places =
          deep ? std::vector<std::string>{"Bern", "Sub"} : std::vector<std::string>{"Bern"};
      EXPECT_EQ(store.get_all_locations(), places);
    }
  }
}

TEST(ImageStore, BatchReadAppliesTheReadingRules) {
  TempDir dir;
  const std::string folder = photo_folder(dir, 6);
  MetadataCache cache(dir / "imagecache.db");
  FakeExif et;
  Flags flags;
  ImageStore store(&cache, et.fn(), flags.fn());
  store.scan(folder, false);
  std::vector<std::string> p;
  // Taken from the store, so that p[i] belongs to record i whatever the order of the listing.
  for (int i = 0; i < 6; ++i) p.push_back(store.get(i)->path);

  nlohmann::json answer = nlohmann::json::array();
  // Listed out of order: matched by SourceFile.
  answer.push_back({{"SourceFile", p[1]},
                    {"ImageWidth", 4000},
                    {"ImageHeight", 3000},
                    {"Orientation", "Rotate 270 CW"},
                    {"Keywords", {"beach", "sea_side", 2024}},
                    {"Subject", {"sea_side", "Beach", ""}},
                    {"Rating", -1},
                    {"Label", "PriVate"},
                    {"RegionName", {"Anna", "", "Ben"}},
                    {"GPSLatitude", -47.5},
                    {"GPSLongitude", 8.25},
                    {"DateTimeOriginal", "2019:07:14 10:00:00"},
                    {"City", "Paris"},
                    {"Country-PrimaryLocationName", "France"}});
  // ExifTool prints a list of one element as a plain value, so Keywords and RegionName must be
  // accepted in that form too.
  answer.push_back({{"SourceFile", p[0]},
                    {"ImageWidth", 4000},
                    {"ImageHeight", 3000},
                    {"Orientation", "Horizontal (normal)"},
                    {"Keywords", "holiday"},
                    {"RegionName", "Carla"},
                    {"Rating", 4.7},
                    {"Label", "public"}});
  answer.push_back({{"SourceFile", p[2]},
                    {"ImageWidth", 4000},
                    {"ImageHeight", 3000},
                    {"Orientation", 8},
                    {"Error", "File format error"}});
  answer.push_back({{"SourceFile", p[3]}, {"Warning", "odd"}});  // no size at all
  answer.push_back(
      {{"SourceFile", p[4]}, {"ImageWidth", 40}, {"ImageHeight", 30}, {"Orientation", 3}});
  // Caption and keyword numbers keep the text ExifTool printed.
  et.out = answer.dump();
  // Added as text because dump() would print 1.50 as 1.5. The position just before the last
  // character puts the object inside the closing bracket.
  et.out.insert(et.out.size() - 1,
                ",{\"SourceFile\":\"" + p[5] + "\",\"Caption-Abstract\":1.50,\"Keywords\":0.10}");

  ASSERT_EQ(store.read_metadata_batch(0, 50), 6);
  // The time limit follows the number asked for, not the six photos present: 50 gives 100 s here,
  // and further down 200 gives 400 s and 1 gives 30 s.
  EXPECT_EQ(et.timeout, std::chrono::seconds(100));
  // Position of the first photo path, after the fixed options and the tags.
  const std::size_t files = 4 + metadata_tag_args().size();  // "-json", "-fast2", ..., "-Error"
  ASSERT_GE(et.args.size(), files);
  EXPECT_EQ(et.args[0], "-json");
  EXPECT_EQ(et.args[files - 1], "-Error");
  EXPECT_EQ(std::vector<std::string>(et.args.begin() + files, et.args.end()), p);

  auto e1 = *store.get(1);
  // A turn by 270 degrees swaps the sides: 4000 x 3000 becomes 3000 x 4000, with aspect 0.75.
  EXPECT_EQ(e1.w, 3000);
  EXPECT_EQ(e1.h, 4000);
  EXPECT_DOUBLE_EQ(e1.aspect, 0.75);
  // Keywords come first, then what Subject adds: sea_side is a repeat once its underscore is a
  // blank, Beach differs in case and stays, and the empty text is dropped.
  EXPECT_EQ(e1.keywords, (std::vector<std::string>{"beach", "sea side", "2024", "Beach"}));
  EXPECT_EQ(e1.rating, -1);
  // The label PriVate counts whatever its case.
  EXPECT_EQ(e1.personal, 1);
  EXPECT_EQ(e1.persons, (std::vector<std::string>{"Anna", "Ben"}));
  EXPECT_DOUBLE_EQ(e1.gps_lat, -47.5);
  EXPECT_EQ(e1.date, "2019:07:14 10:00:00");
  EXPECT_TRUE(e1.meta_loaded);

  auto e0 = *store.get(0);
  EXPECT_EQ(e0.w, 4000);
  EXPECT_NEAR(e0.aspect, 4000.0 / 3000.0, 1e-12);
  EXPECT_EQ(e0.keywords, std::vector<std::string>{"holiday"});
  EXPECT_EQ(e0.persons, std::vector<std::string>{"Carla"});
  // 4.7 is cut, not rounded.
  EXPECT_EQ(e0.rating, 4);
  EXPECT_EQ(e0.personal, 0);

  EXPECT_EQ(store.get(2)->w, 3000);  // the number 8 swaps too
  EXPECT_EQ(store.get(3)->w, 0);
  EXPECT_DOUBLE_EQ(store.get(3)->aspect, 1.333);
  // A photo without a size still counts as read, so it does not stay stale.
  EXPECT_TRUE(store.get(3)->meta_loaded);
  EXPECT_EQ(store.get(4)->w, 40);  // the number 3 does not swap
  EXPECT_EQ(store.get(5)->description, "1.50");
  EXPECT_EQ(store.get(5)->keywords, std::vector<std::string>{"0.10"});
  // p[2] is reported for its Error although it has a size. p[5] has neither Error nor Warning, so
  // the missing size alone is enough.
  EXPECT_EQ(flags.paths, (std::vector<std::string>{p[2], p[3], p[5]}));

  auto ix = store.indexes();
  EXPECT_EQ(ix.keyword["sea side"], (std::set<int>{1}));
  // A rating of -1 is kept as a key of its own, not folded into 0.
  EXPECT_EQ(ix.rating[-1], (std::set<int>{1}));

  // Stored: a new catalogue opens them from the cache.
  ImageStore again(&cache, et.fn(), flags.fn());
  again.scan(folder, false);
  // The three reported photos were cached as well.
  EXPECT_EQ(again.metadata_loaded(), 6);
  EXPECT_EQ(again.get(1)->keywords, e1.keywords);

  // Re-reading a record moves it off its old index keys.
  et.out = nlohmann::json::array({{{"SourceFile", p[1]}, {"Keywords", "dune"}}}).dump();
  // The new answer holds one keyword, so beach, sea side and 2024 must leave the index; no other
  // photo has them.
  ASSERT_EQ(store.read_metadata_batch(1, 1), 1);
  EXPECT_EQ(et.timeout, std::chrono::seconds(30));
  EXPECT_EQ(store.get_all_keywords(), (std::vector<std::string>{"0.10", "dune", "holiday"}));
}

// A name no argument file can carry ("$" with a line break) is never sent to
// ExifTool; its photo is shown without metadata (and never cached), so its card
// still gets a picture, while the rest of the batch is read.
TEST(ImageStore, AnUncarriableNameIsShownWithoutMetadata) {
  TempDir dir;
  const std::string folder = photo_folder(dir, 2);
  const std::string odd = folder + "/a$b\nc.jpg";
  write_file(odd, "x");
  MetadataCache cache(dir / "imagecache.db");
  FakeExif et;
  ImageStore store(&cache, et.fn());
  store.scan(folder, false);
  ASSERT_EQ(store.total(), 3);
  // The count includes the photo that was left out of the call.
  EXPECT_EQ(store.read_metadata_batch(0, 3), 3);
  EXPECT_EQ(et.calls, 1);
  for (const auto& a : et.args) EXPECT_EQ(a.find('\n'), std::string::npos) << a;
  int odd_idx = -1;
  for (int i = 0; i < 3; ++i)
    if (store.get(i)->path == odd) odd_idx = i;
  ASSERT_GE(odd_idx, 0);
  // The answer is empty, and an empty answer does not mark a photo as loaded, so this photo got
  // its state without ExifTool.
  EXPECT_TRUE(store.get(odd_idx)->meta_loaded);
  EXPECT_EQ(cache.count_cached(), 0);  // the fake answer held no photo, so none is cached
}

TEST(ImageStore, BatchReadBoundsAndFailures) {
  TempDir dir;
  const std::string folder = photo_folder(dir, 10);
  MetadataCache cache(dir / "imagecache.db");
  FakeExif et;
  ImageStore store(&cache, et.fn());
  store.scan(folder, false);

  // A start at the end of the list or below zero returns 0 before ExifTool is run.
  EXPECT_EQ(store.read_metadata_batch(10, 50), 0);
  EXPECT_EQ(store.read_metadata_batch(-1, 5), 0);
  EXPECT_EQ(et.calls, 0);

  et.out = "[]";
  // Asking for 50 from 8 is cut to photos 8 and 9, which the argument count below confirms.
  EXPECT_EQ(store.read_metadata_batch(8, 50), 2);  // an empty answer covers the range
  EXPECT_EQ(et.args.size(), 4 + metadata_tag_args().size() + 2);
  EXPECT_EQ(et.timeout, std::chrono::seconds(100));
  EXPECT_EQ(cache.count_cached(), 0);
  EXPECT_EQ(store.read_metadata_batch(0, 200), 10);
  EXPECT_EQ(et.timeout, std::chrono::seconds(400));

  int progress_end = -1, progress_total = -1;
  EXPECT_EQ(
      store.read_metadata_batch(2, 3, [&](int e, int t) { progress_end = e, progress_total = t; }),
      3);
  // The callback gets the end of the range, 2 + 3 = 5, and the number of photos in the folder.
  EXPECT_EQ(progress_end, 5);
  EXPECT_EQ(progress_total, 10);

  // Empty, blank, broken, and an object in place of an array: each makes the read fail as a whole
  // and return 0.
  for (const char* bad : {"", "  \n", "not json", "{\"SourceFile\": 1}"}) {
    et.out = bad;
    EXPECT_EQ(store.read_metadata_batch(0, 5), 0) << bad;
  }
  et.out = "[]";
  et.ran = false;  // not started, or timed out
  EXPECT_EQ(store.read_metadata_batch(0, 5), 0);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(store.get(i)->meta_loaded);

  // Answers without SourceFile land by position; a missing object leaves
  // its photo unread and out of the cache.
  et.ran = true;
  et.out = R"([{"ImageWidth": 10, "ImageHeight": 5}, {"ImageWidth": 20, "ImageHeight": 5}])";
  // The count covers the range of three, although just two objects came back.
  EXPECT_EQ(store.read_metadata_batch(4, 3), 3);
  EXPECT_EQ(store.get(4)->w, 10);
  EXPECT_EQ(store.get(5)->w, 20);
  EXPECT_FALSE(store.get(6)->meta_loaded);
  EXPECT_EQ(cache.count_cached(), 2);

  // An answer naming a file that is not in the batch lands on no photo.
  et.out = R"([{"SourceFile": "/elsewhere/x.jpg", "ImageWidth": 30, "ImageHeight": 5}])";
  // A SourceFile that matches nothing must not fall back to the position, or photo 7 would get the
  // size of a strange file.
  store.read_metadata_batch(7, 1);
  EXPECT_FALSE(store.get(7)->meta_loaded);
  EXPECT_EQ(cache.count_cached(), 2);
}

TEST(ImageStore, BatchReadStartedBeforeARescanIsDropped) {
  TempDir dir;
  const std::string folder = photo_folder(dir, 3);
  const std::string other = photo_folder(dir, 3, "other");
  MetadataCache cache(dir / "imagecache.db");
  // The runner is needed to construct the store and also has to call it, so it goes through a
  // pointer that is set afterwards.
  ImageStore* self = nullptr;
  EtRunFn rescanning = [&](const std::vector<std::string>&, std::chrono::seconds) {
    // Scanning from inside the runner works only if the store holds no lock that scan needs while
    // ExifTool runs.
    self->scan(other, false);  // the user opened another folder meanwhile
    EtAnswer a;
    a.ran = true;
    a.out = R"([{"ImageWidth": 10, "ImageHeight": 5}])";
    return a;
  };
  ImageStore store(&cache, rescanning);
  self = &store;
  store.scan(folder, false);
  // The answer has no SourceFile and would land by position on photo 0 of the other folder. Both
  // folders hold three photos, so the number of records cannot reveal the change.
  EXPECT_EQ(store.read_metadata_batch(0, 1), 0);
  EXPECT_FALSE(store.get(0)->meta_loaded);
  EXPECT_EQ(cache.count_cached(), 0);
}

TEST(ImageStore, AReadThatBeganBeforeAUserEditLeavesTheEditedFields) {
  TempDir dir;
  fs::create_directories(dir / "photos");
  const fs::path photo = dir / "photos" / "p0.jpg";
  // A real JPEG, since the answer comes from the real ExifTool in this test.
  tess::browser::testing::make_jpeg(photo, 64, 48);
  tess::browser::testing::exiftool({"-IPTC:City=Tønder", "-IPTC:Caption-Abstract=From the file",
                                    "-XMP-xmp:Rating=2", "-codedcharacterset=utf8",
                                    photo.string()});
  MetadataCache cache(dir / "imagecache.db");
  ImageStore* self = nullptr;
  bool edit_while_reading = true;
  EtRunFn run = [&](const std::vector<std::string>& args, std::chrono::seconds timeout) {
    // The user marks the photo private and types a city while ExifTool reads.
    if (edit_while_reading)
      self->update(0, [](ImageEntry& e) {
        // Both values differ from what the file holds, so the result shows which side won for each
        // field.
        e.personal = 1;
        e.city = "Edited";
      });
    // Runs after the edit, yet the answer still holds Tønder, because update changes the record
    // and not the file.
    return browser_et_run(args, timeout);
  };
  ImageStore store(&cache, run);
  self = &store;
  store.scan((dir / "photos").string(), false);
  ASSERT_EQ(store.read_metadata_batch(0, 1), 1);
  auto e = store.get(0);
  EXPECT_TRUE(e->meta_loaded);
  EXPECT_EQ(e->personal, 1);
  EXPECT_EQ(e->city, "Edited");
  EXPECT_EQ(e->description, "From the file");  // fields the user left come from the read
  EXPECT_EQ(e->rating, 2);
  EXPECT_EQ(e->w, 64);
  // A read that began after the edit takes the file as it is.
  edit_while_reading = false;
  ASSERT_EQ(store.read_metadata_batch(0, 1), 1);
  e = store.get(0);
  // The edit is protected against the read it overlapped, not for good: a later read brings back
  // what the file holds.
  EXPECT_EQ(e->personal, 0);
  EXPECT_EQ(e->city, "Tønder");
}

namespace {

// A catalogue of hand-made records for the query tables.
struct QueryFixture {
  TempDir dir;
  FakeExif et;
  // Declared after et, whose address the runner keeps. Without a cache, the records hold just what
  // the edits put there.
  ImageStore store{nullptr, et.fn()};
  // Edit i fills the record of file n<i>.jpg; even numbers lie in folder a, odd ones in b. The
  // scan must therefore go into sub-folders.
  explicit QueryFixture(const std::vector<std::function<void(ImageEntry&)>>& edits) {
    for (std::size_t i = 0; i < edits.size(); ++i) {
      const std::string sub = i % 2 ? "b" : "a";
      fs::create_directories(dir / "f" / sub);
      write_file(dir / "f" / sub / ("n" + std::to_string(i) + ".jpg"), "x");
    }
    store.scan((dir / "f").string(), true);
    // Listing order is the file system's; address records by file name.
    for (int i = 0; i < store.total(); ++i) {
      const std::string name = fs::path(store.get(i)->path).filename().string();
      // For n2.jpg the text from position 1 is 2.jpg, and stoi stops at the dot, giving 2.
      const int k = std::stoi(name.substr(1));
      store.update(i, [&](ImageEntry& e) {
        e.meta_loaded = true;
        edits[k](e);
      });
      // Comes after the edit, because the index keys are taken from the fields it sets.
      store.build_indexes_for(i);
    }
  }
  // Finds the index of file k by its path, as the edits replace the name of the record. Returns -1
  // when there is no such file.
  int at(int k) const {
    for (int i = 0; i < store.total(); ++i)
      if (fs::path(store.get(i)->path).filename() == "n" + std::to_string(k) + ".jpg") return i;
    return -1;
  }
  std::vector<int> at(std::initializer_list<int> ks) const {
    std::vector<int> out;
    for (int k : ks) out.push_back(at(k));
    return out;
  }
};

}  // namespace

TEST(CatalogueQueries, FilterSortAndGroupTables) {
  // Records 0 and 2 share a city and a name, 1 has a country but no city, and 3 has no place, date
  // or keyword. This gives ties and empty fields for the tables below.
  QueryFixture f({
      [](ImageEntry& e) {
        e.city = "Paris", e.country = "France", e.rating = 5, e.keywords = {"sea", "sunset"},
        e.date = "2019:01:01 00:00:00", e.name = "IMG_2.jpg", e.poi = "Eiffel";
      },
      [](ImageEntry& e) {
        e.country = "France", e.rating = 3, e.keywords = {"North Sea"},
        e.date = "2018:05:05 12:00:00", e.name = "img_3.jpg";
      },
      [](ImageEntry& e) {
        e.city = "Paris", e.country = "France", e.rating = 2, e.keywords = {"Sunset"},
        e.name = "IMG_2.jpg";
      },
      [](ImageEntry& e) { e.rating = 0, e.name = "a.jpg"; },
  });
  auto& s = f.store;
  const std::vector<int> all = {0, 1, 2, 3};
  EXPECT_EQ(s.apply_filters(), all);
  // Filters return ascending indexes, while f.at follows the file numbers, so the expected lists
  // are sorted first.
  auto sorted = [](std::vector<int> v) { return std::sort(v.begin(), v.end()), v; };

  // Filters.
  EXPECT_EQ(s.apply_filters("paris"), sorted(f.at({0, 2})));
  EXPECT_EQ(s.apply_filters("FRANCE"), sorted(f.at({0, 1, 2})));
  // A comma and a blank alone exclude nothing, not even the record without a place.
  EXPECT_EQ(s.apply_filters(", "), all);
  EXPECT_TRUE(s.apply_filters("France Eiffel").empty());  // two blanks: empty sublocation
  EXPECT_EQ(s.apply_filters("France  Eiffel"), sorted(f.at({0})));
  EXPECT_EQ(s.apply_filters("", 3), sorted(f.at({0, 1})));
  EXPECT_TRUE(s.apply_filters("", 6).empty());
  // A minimum below zero does not filter.
  EXPECT_EQ(s.apply_filters("", -2), all);
  // All the given keywords must be found: record 2 has Sunset but no sea.
  EXPECT_EQ(s.apply_filters("", 0, std::vector<std::string>{"sea", "sunset"}), sorted(f.at({0})));
  // Case is ignored and a part is enough, so North Sea matches too.
  EXPECT_EQ(s.apply_filters("", 0, std::vector<std::string>{"SEA"}), sorted(f.at({0, 1})));
  EXPECT_EQ(s.apply_filters("", 0, std::vector<std::string>{}), all);

  // Sorts (stable, descending is not the reverse).
  const std::vector<int> order = f.at({0, 1, 2, 3});
  // Records without a date come last when ascending and first when descending.
  EXPECT_EQ(s.apply_sort(order, SortKey::Date), f.at({1, 0, 2, 3}));
  // Records 2 and 3 tie and keep their order; a plain reversal would give 3, 2, 0, 1.
  EXPECT_EQ(s.apply_sort(order, SortKey::Date, false), f.at({2, 3, 0, 1}));
  // Case is ignored: otherwise IMG_2.jpg would come before a.jpg.
  EXPECT_EQ(s.apply_sort(order, SortKey::Name), f.at({3, 0, 2, 1}));
  EXPECT_EQ(s.apply_sort(order, SortKey::Rating, false), f.at({0, 1, 2, 3}));
  EXPECT_EQ(s.apply_sort(order, SortKey::Location), f.at({0, 2, 1, 3}));  // "|" sorts after letters
  // An unknown sort name leaves the order as it was given.
  EXPECT_EQ(s.apply_sort(order, parse_sort_key("bogus")), order);

  // Groups.
  auto g = s.apply_grouping(order, GroupKey::Year);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], (Group{"2018", f.at({1})}));
  EXPECT_EQ(g[1], (Group{"2019", f.at({0})}));
  EXPECT_EQ(g[2], (Group{"Unknown", f.at({2, 3})}));
  g = s.apply_grouping(order, GroupKey::Keyword);
  // Record 0 appears under both of its keywords. The labels keep their case, so Sunset and sunset
  // are separate groups, and capitals sort before small letters.
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0], (Group{"No keywords", f.at({3})}));
  EXPECT_EQ(g[1], (Group{"North Sea", f.at({1})}));
  EXPECT_EQ(g[2], (Group{"Sunset", f.at({2})}));
  EXPECT_EQ(g[3], (Group{"sea", f.at({0})}));
  EXPECT_EQ(g[4], (Group{"sunset", f.at({0})}));
  g = s.apply_grouping(order, GroupKey::Poi);
  EXPECT_EQ(g[0].label, "Eiffel");
  EXPECT_EQ(g[1], (Group{"No POI", f.at({1, 2, 3})}));
  g = s.apply_grouping(order, GroupKey::Folder);
  EXPECT_EQ(g[0], (Group{"a", f.at({0, 2})}));
  EXPECT_EQ(s.apply_grouping(order, GroupKey::Country)[1], (Group{"Unknown", f.at({3})}));
  // No grouping still gives one group, with an empty label and the order unchanged.
  EXPECT_EQ(s.apply_grouping(order, GroupKey::None), (std::vector<Group>{Group{"", order}}));
  // Unlike an unknown sort name, an unknown group name has a visible effect: everything goes under
  // Unknown.
  EXPECT_EQ(s.apply_grouping(order, parse_group_key("weird")),
            (std::vector<Group>{Group{"Unknown", order}}));

  // City and country are joined by a comma, a missing city leaves the country alone, and the
  // record without a place adds nothing.
  EXPECT_EQ(s.get_all_locations(), (std::vector<std::string>{"France", "Paris, France"}));
  // Here Sunset and sunset are one entry, unlike in the groups above.
  EXPECT_EQ(s.get_all_keywords(), (std::vector<std::string>{"north sea", "sea", "sunset"}));
}

TEST(ImageStore, ReadersWritersAndRescansRunTogether) {
  TempDir dir;
  const std::string first = photo_folder(dir, 60, "one");
  const std::string second = photo_folder(dir, 40, "two");
  MetadataCache cache(dir / "imagecache.db");
  // Captures nothing, so several threads may run it at once. Arguments from index 21 on are
  // answered as photos; a shorter call gets an empty array.
  EtRunFn answer_all = [](const std::vector<std::string>& args, std::chrono::seconds) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 21; i < args.size(); ++i)
      out.push_back({{"SourceFile", args[i]},
                     {"ImageWidth", 40},
                     {"ImageHeight", 30},
                     {"Keywords", {"k", "x"}},
                     {"Rating", 4}});
    EtAnswer a;
    a.ran = true;
    a.out = out.dump();
    return a;
  };
  ImageStore store(&cache, answer_all);
  store.scan(first, false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Even rounds open the folder of 40 and odd rounds the one of 60, so the number of photos
    // keeps changing under the other threads, which run until stop is set.
    for (int round = 0; round < 20; ++round) store.scan(round % 2 ? first : second, false);
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop)
      for (int s = 0; s < 60; s += 10) store.read_metadata_batch(s, 10);
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto idx = store.apply_filters("", 3, std::vector<std::string>{"k"});
      // idx may come from before a rescan and name photos that are gone; sorting and grouping must
      // cope with such indexes.
      auto sorted = store.apply_sort(idx, SortKey::Name);
      store.apply_grouping(sorted, GroupKey::Keyword);
      store.get_all_keywords();
      store.write_rating(0, 2);  // the fake answer reports no update: false
    }
  });
  // All threads must have ended before the state is examined, or a scan could still change it
  // between two checks.
  for (auto& t : threads) t.join();
  // Whatever interleaving happened, the catalogue is whole.
  const int total = store.total();
  EXPECT_TRUE(total == 60 || total == 40);
  // An index such as 45, left over from the larger folder, would point past the end of the smaller
  // one.
  for (const auto& [key, set] : store.indexes().keyword)
    for (int i : set) EXPECT_LT(i, total) << key;
}
