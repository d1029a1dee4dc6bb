/*
 * Checks the metadata cache against real SQLite files in temporary directories. Records go in
 * through store_batch or, where a test needs rows that it wouldn't write, through raw SQL on the
 * cache's own connection; they come back through get_batch, get_cached_meta or a one-value query.
 * Raw access holds the cache's lock in a block that ends before the next cache call. The takeover
 * tests prepare an older database first, because the MetadataCache constructor does the renaming
 * or merging.
 */
#include "suite/imagecache/metadata_cache.h"

#include <gtest/gtest.h>

#include <set>

#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using tess::CachedMeta;
using tess::CacheUser;
using tess::MetadataCache;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

// The quote, the line break and the non-ASCII names make an equality check after a round trip
// cover escaping and encoding too. The aspect matches the size: 3000 / 4000 = 0.75.
CachedMeta sample() {
  CachedMeta m;
  m.w = 3000;
  m.h = 4000;
  m.aspect = 0.75;
  m.country = "Schweiz";
  m.city = "Zürich";
  m.poi = "Grossmünster";
  m.description = "Quote \" and\nline";
  m.keywords = {"Zürich", "old town"};
  m.rating = 4;
  m.date = "2019:07:14 10:00:00";
  m.gps_lat = 47.37;
  m.gps_lon = -8.54;
  m.personal = 1;
  m.persons = {"Anna"};
  return m;
}

// Returns the first column of the first row; no row and a NULL value both give "<null>". It takes
// the lock itself, so call it without holding it. The statement is declared after the guard and is
// therefore finalized while the lock is still held.
std::string column_text(MetadataCache& c, const std::string& sql) {
  std::lock_guard g(c.lock());
  auto st = c.conn().prepare(sql);
  return st.step() && !st.is_null(0) ? st.column_text(0) : "<null>";
}

}  // namespace

TEST(MetadataCache, StoresAndLoadsRecordsWithTheirJsonLists) {
  TempDir dir;
  // The environment and init_paths() must be set before the default constructor runs, since that
  // cache opens the database named by tess::paths().
  tess::testing::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  tess::init_paths(dir.path());
  const fs::path photo = dir / "a.jpg";
  write_file(photo, "x");
  MetadataCache cache;
  EXPECT_TRUE(fs::exists(tess::paths().imagecache_db));
  EXPECT_EQ(column_text(cache, "PRAGMA journal_mode"), "wal");

  CachedMeta first = sample();
  first.rating = 1;
  // The same photo appears twice, with rating 1 and then with sample()'s rating 4, so the full
  // comparison below fails if the first record survives.
  cache.store_batch(
      {{photo.string(), first}, {(dir / "gone.jpg").string(), first}, {photo.string(), sample()}});
  EXPECT_EQ(cache.count_cached(), 1);  // missing file skipped, later write wins
  EXPECT_EQ(column_text(cache, "SELECT keywords FROM image_meta"), "[\"Zürich\", \"old town\"]");
  EXPECT_EQ(column_text(cache, "SELECT persons FROM image_meta"), "[\"Anna\"]");

  // Asking twice for one path gives one map entry, and an unknown path gives none.
  auto got = cache.get_batch({photo.string(), photo.string(), "/nowhere.jpg"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(photo.string()), sample());

  // A record without lists stores empty JSON arrays.
  CachedMeta bare;
  // The aspect is left at its default on purpose of the check below: 10 / 5 would be 2, yet 1.333
  // is stored, so store_batch keeps the given aspect and doesn't derive it from the size.
  bare.w = 10;
  bare.h = 5;
  cache.store_batch({{photo.string(), bare}});
  EXPECT_EQ(
      column_text(cache, "SELECT keywords || '|' || persons || '|' || aspect FROM image_meta"),
      "[]|[]|1.333");
}

TEST(MetadataCache, LoadingRulesForOldOrOddRows) {
  TempDir dir;
  MetadataCache cache(dir / "imagecache.db");
  {
    std::lock_guard g(cache.lock());
    // Raw SQL, because these rows hold NULLs, empty strings and broken JSON. A NULL width loads as
    // 0, a NULL or zero aspect as 1.333, and NULL or empty list text as an empty list.
    cache.conn().exec(
        "INSERT INTO image_meta (filepath, mtime, width, height, aspect, keywords, rating, "
        "personal, persons) VALUES "
        "('/a.jpg', 1, NULL, 7, NULL, NULL, NULL, 0, NULL),"
        "('/b.jpg', 1, 4, 3, 0, '', 2, 1, ''),"
        "('/c.jpg', 1, 4, 3, 1.3, '[2024, \"x\"]', 2, 0, '[\"\"]'),"
        "('/bad.jpg', 1, 4, 3, 1.3, '[not json', 2, 0, '[]')");
  }
  auto got = cache.get_batch({"/a.jpg", "/b.jpg", "/c.jpg", "/bad.jpg"});
  ASSERT_EQ(got.size(), 3u);  // the damaged row counts as not cached
  EXPECT_EQ(got["/a.jpg"].w, 0);
  EXPECT_EQ(got["/a.jpg"].h, 7);
  EXPECT_DOUBLE_EQ(got["/a.jpg"].aspect, 1.333);
  EXPECT_TRUE(got["/a.jpg"].keywords.empty());
  EXPECT_TRUE(got["/a.jpg"].persons.empty());
  EXPECT_DOUBLE_EQ(got["/b.jpg"].aspect, 1.333);
  EXPECT_EQ(got["/b.jpg"].personal, 1);
  // A JSON number in the list loads as its text, and an empty string stays an element instead of
  // being dropped.
  EXPECT_EQ(got["/c.jpg"].keywords, (std::vector<std::string>{"2024", "x"}));
  EXPECT_EQ(got["/c.jpg"].persons, (std::vector<std::string>{""}));
}

TEST(MetadataCache, BatchLookupCrossesChunkBoundaries) {
  TempDir dir;
  MetadataCache cache(dir / "imagecache.db");
  std::vector<std::string> paths;
  {
    std::lock_guard g(cache.lock());
    tess::sqlite::Transaction tx(cache.conn());
    auto st =
        cache.conn().prepare("INSERT INTO image_meta (filepath, mtime, width) VALUES (?, 1, ?)");
    // Each path is added before the skip, so the lookup also asks for the uncached ones. Odd i
    // from 1 to 1799 are stored, which makes 900 rows out of 1801 paths.
    for (int i = 0; i < 1801; ++i) {
      paths.push_back("/p/" + std::to_string(i) + ".jpg");
      if (i % 2 == 0) continue;  // every other path cached
      st.reset();
      st.bind(1, paths.back()).bind(2, i).run();
    }
    tx.commit();
  }
  auto got = cache.get_batch(paths);
  EXPECT_EQ(got.size(), 900u);
  // The width equals the index, so these checks show that rows late in the list come back under
  // their own path.
  EXPECT_EQ(got.at("/p/1799.jpg").w, 1799);
  EXPECT_EQ(got.at("/p/901.jpg").w, 901);
  EXPECT_TRUE(cache.get_batch({}).empty());
}

TEST(MetadataCache, FreshnessByFileTime) {
  TempDir dir;
  const fs::path photo = dir / "a.jpg";
  write_file(photo, "x");
  MetadataCache cache(dir / "imagecache.db");
  cache.store_batch({{photo.string(), sample()}});
  const double stored = *tess::file_mtime(photo);
  // A record counts as fresh when the given time is near the stored one: 0.5 s off passes, while
  // 1.0 s later and 1.5 s earlier both fail.
  auto fresh = cache.get_cached_meta(photo.string(), stored + 0.5);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->keywords, sample().keywords);
  EXPECT_EQ(fresh->w, 3000);
  EXPECT_DOUBLE_EQ(fresh->aspect, 1.333);  // not part of the freshness record
  EXPECT_TRUE(fresh->persons.empty());
  EXPECT_FALSE(cache.get_cached_meta(photo.string(), stored + 1.0));
  EXPECT_FALSE(cache.get_cached_meta(photo.string(), stored - 1.5));
  EXPECT_FALSE(cache.get_cached_meta("/nowhere.jpg", stored));
}

TEST(MetadataCache, TakesOverTheOlderFile) {
  // This layout has no personal or persons column, so a cache that opens it must add them before
  // get_batch can read the rows.
  const char* old_schema =
      "CREATE TABLE image_meta (filepath TEXT PRIMARY KEY, mtime REAL, width INTEGER, height "
      "INTEGER, aspect REAL, "
      "country TEXT, state TEXT, city TEXT, sublocation TEXT, poi TEXT, description TEXT, keywords "
      "TEXT, "
      "rating INTEGER, date_taken TEXT, gps_lat REAL, gps_lon REAL, cached_at REAL)";
  {  // only the older file: renamed, then gains the newer columns and tables
    TempDir dir;
    {
      // The inner block closes the older database before the cache takes the file over.
      tess::sqlite::Database old(dir / "glimmerand_cache.db");
      old.exec(old_schema);
      old.exec("INSERT INTO image_meta (filepath, width, city) VALUES ('/a.jpg', 5, 'Bern')");
    }
    MetadataCache cache(dir / "imagecache.db");
    EXPECT_FALSE(fs::exists(dir / "glimmerand_cache.db"));
    auto got = cache.get_batch({"/a.jpg"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got["/a.jpg"].city, "Bern");
    EXPECT_EQ(got["/a.jpg"].personal, 0);
    EXPECT_FALSE(cache.has_migration("x"));
  }
  {  // only the older file, left with rows still in its write-ahead log
    TempDir dir, crashed;
    {
      tess::sqlite::Database old(crashed / "glimmerand_cache.db");
      old.exec("PRAGMA journal_mode=WAL");
      // Without automatic checkpoints the inserted row stays in the -wal file. The copy is made
      // while the connection is open, because closing the last connection would checkpoint the log
      // into the database and delete it.
      old.exec("PRAGMA wal_autocheckpoint=0");
      old.exec(old_schema);
      old.exec("INSERT INTO image_meta (filepath, city) VALUES ('/w.jpg', 'Sion')");
      // The files as a killed program leaves them.
      for (const char* suffix : {"", "-wal"})
        fs::copy_file(crashed / (std::string("glimmerand_cache.db") + suffix),
                      dir / (std::string("glimmerand_cache.db") + suffix));
    }
    MetadataCache cache(dir / "imagecache.db");
    EXPECT_FALSE(fs::exists(dir / "glimmerand_cache.db"));
    EXPECT_FALSE(fs::exists(dir / "glimmerand_cache.db-wal"));
    auto got = cache.get_batch({"/w.jpg"});
    ASSERT_EQ(got.size(), 1u);
    // The city is found only if the log was taken over along with the database file.
    EXPECT_EQ(got["/w.jpg"].city, "Sion");
  }
  {  // both: older rows of other paths merged by column name, current rows win
    TempDir dir;
    {
      // The current file must exist before the cache under test opens, or the older one would
      // simply be renamed. The guard is declared after the cache, so it unlocks before the cache
      // is destroyed.
      MetadataCache current(dir / "imagecache.db");
      std::lock_guard g(current.lock());
      current.conn().exec(
          "INSERT INTO image_meta (filepath, city, personal) VALUES ('/a.jpg', 'Basel', 1)");
    }
    {
      tess::sqlite::Database old(dir / "glimmerand_cache.db");
      old.exec(old_schema);
      old.exec(
          "INSERT INTO image_meta (filepath, city) VALUES ('/a.jpg', 'Bern'), ('/b.jpg', 'Chur')");
    }
    MetadataCache cache(dir / "imagecache.db");
    EXPECT_FALSE(fs::exists(dir / "glimmerand_cache.db"));
    auto got = cache.get_batch({"/a.jpg", "/b.jpg"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got["/a.jpg"].city, "Basel");
    EXPECT_EQ(got["/a.jpg"].personal, 1);
    EXPECT_EQ(got["/b.jpg"].city, "Chur");
  }
}

TEST(MetadataCache, MigrationsThumbRowsAndDeletes) {
  TempDir dir;
  MetadataCache cache(dir / "imagecache.db");
  EXPECT_FALSE(cache.has_migration("thumbs-v2"));
  cache.mark_migration("thumbs-v2");
  const std::string first = column_text(cache, "SELECT applied_at FROM _migrations");
  // Marking again must leave the first applied_at in place.
  cache.mark_migration("thumbs-v2");
  EXPECT_TRUE(cache.has_migration("thumbs-v2"));
  EXPECT_EQ(column_text(cache, "SELECT applied_at FROM _migrations"), first);

  cache.store_thumb_path("/a.jpg", 300, "/t/1.jpg");
  cache.store_thumb_path("/a.jpg", 600, "/t/2.jpg");
  // Path and size together form the key, so this replaces /t/1.jpg and two rows remain; deleting
  // size 300 then leaves just the 600 row.
  cache.store_thumb_path("/a.jpg", 300, "/t/3.jpg");
  EXPECT_EQ(cache.count_thumbs(), 2);
  cache.delete_thumbs({{"/a.jpg", 300}});
  auto rows = cache.all_thumb_entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], std::make_tuple(std::string("/a.jpg"), 600, std::string("/t/2.jpg")));
  // Empty lists are accepted and must not throw.
  cache.delete_thumbs({});
  cache.delete_meta({});
}

TEST(MetadataCache, CacheBuilderKeepsRowsOfUnreadableFilesAndNoMigrations) {
  TempDir dir;
  MetadataCache cache(dir / "imagecache.db", CacheUser::CacheBuilder);
  // The file doesn't exist. The default user skips such a record, but CacheBuilder stores it with
  // an mtime of 0.0.
  cache.store_batch({{"/gone.jpg", sample()}});
  EXPECT_EQ(column_text(cache, "SELECT mtime FROM image_meta"), "0.0");
  EXPECT_EQ(column_text(cache, "SELECT count(*) FROM sqlite_master WHERE name = '_migrations'"),
            "0");
  EXPECT_EQ(cache.all_meta_paths(), std::vector<std::string>{"/gone.jpg"});
  cache.delete_meta({"/gone.jpg"});
  EXPECT_EQ(cache.count_cached(), 0);
  cache.close();
  // After close() a query throws instead of reopening the database or returning 0.
  EXPECT_THROW(cache.count_cached(), tess::sqlite::Error);
}
