/*
 * Runs the cache actions and their helpers on real files in a temporary folder, then checks the
 * returned counts, the reports in their order, and what is left on disk and in the database. Cache
 * supplies the folders, the environment and the photos; Sink turns each report into a text and
 * stores it. Sink's on_event hook runs inside the report, so a test can request quit at an exact
 * point of a run. Several tests run actions one after another on the same Cache, and the later
 * checks depend on the state the earlier run left.
 */
#include "sync/cache_actions.h"

#include <gtest/gtest.h>

#include <thread>

#include "suite/imagecache/image_catalogue.h"
#include "suite/imagecache/metadata_cache.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using tess::testing::TempDir;
namespace st = tess::sync::testing;

namespace {

// Records what an action reports, as texts:
// "log[tag] text", "status text", "max meta 5", "meta 50 50 / 51", "end".
class Sink : public CacheSink {
 public:
  void log(const std::string& text, LineTag tag) override {
    add("log[" + std::string(tag_name(tag)) + "] " + text);
  }
  void status(const std::string& text) override { add("status " + text); }
  void bar_maximum(CacheBar bar, long maximum) override {
    add("max " + name(bar) + " " + std::to_string(maximum));
  }
  void progress(CacheBar bar, long value, std::optional<std::string> label) override {
    add(name(bar) + " " + std::to_string(value) + (label ? " " + *label : ""));
  }
  void end() override { add("end"); }

  // Returns a copy taken under the lock, so callers can walk it while further reports arrive.
  std::vector<std::string> events() {
    std::lock_guard lock(mu);
    return ev;
  }
  bool has(const std::string& e) {
    auto v = events();
    return std::find(v.begin(), v.end(), e) != v.end();
  }
  // The matches in report order; rfind from position 0 can match only at the start of the text.
  // Tests expect an empty result to show that a kind of line was not reported.
  std::vector<std::string> starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  // Called with the text of each report, on the thread that makes it. Set it before the run
  // starts, since add reads it without the lock.
  std::function<void(const std::string&)> on_event;

 private:
  static std::string name(CacheBar b) { return b == CacheBar::Meta ? "meta" : "thumb"; }
  void add(const std::string& e) {
    {
      std::lock_guard lock(mu);
      ev.push_back(e);
    }
    // Called after the lock is released: a hook that used events() or has() while mu was held
    // would lock the same mutex twice. The event is already stored by then.
    if (on_event) on_event(e);
  }
  std::mutex mu;
  std::vector<std::string> ev;
};

// A photo folder, a thumbnail folder and a database path under one temporary directory. The
// database file itself is not created here, so tests can check whether an action made it.
struct Cache {
  TempDir dir;
  CacheEnv env;
  explicit Cache(int workers = 2) {
    fs::create_directories(dir / "photos");
    fs::create_directories(dir / "thumbs");
    env.folder = (dir / "photos").string();
    env.db_file = dir / "imagecache.db";
    env.thumb_dir = dir / "thumbs";
    env.workers = workers;
    env.exiftool = st::EXIFTOOL;
  }
  fs::path photo(const std::string& name, int w = 64, int h = 48) {
    fs::path p = dir / "photos" / name;
    // The picture is made under a plain name and then copied, so the tools behind make_jpeg do not
    // have to cope with the odd names some tests use. copy_file refuses an existing target, so a
    // name can be used once per Cache.
    fs::path tmp = dir / "tmp.jpg";
    fs::remove(tmp);
    st::make_jpeg(tmp, w, h);
    fs::copy_file(tmp, p);
    return p;
  }
  // Where the thumbnail of this photo and width must lie: the key is derived from the photo's path
  // text, so a run that spelled the path differently would write to another file.
  fs::path thumb(const fs::path& photo, int width) {
    return dir / "thumbs" / tess::thumb_cache_key(photo.string(), width);
  }
};

}  // namespace

TEST(CacheReader, RecordsByTheCacheBuilderRulesUnderTheCallersPaths) {
  TempDir dir;
  // The names carry a leading dash, quotes, shell characters and a byte that is not UTF-8; the
  // rows must still come back under exactly these path texts.
  const fs::path a = dir / "-a \"q\" $(x).jpg", b = dir / "bad\xff name.jpg", heic = dir / "c.heic",
                 png = dir / "d.png";
  st::make_jpeg(dir / "base.jpg", 40, 30);
  fs::copy_file(dir / "base.jpg", a);
  fs::copy_file(dir / "base.jpg", b);
  // "-Orientation#=6" writes the raw number, a quarter turn, so the 40 x 30 picture counts as 30 x
  // 40 and its aspect is 30 / 40 = 0.75.
  st::exiftool({"-overwrite_original", "-Orientation#=6", "-IPTC:Keywords=2024", "-IPTC:Keywords=x",
                "-XMP-dc:Subject=x", "-XMP-dc:Subject=y", "-XMP-xmp:Label=Private",
                "-EXIF:DateTimeOriginal=2024:05:06 07:08:09", a.string()});
  ASSERT_TRUE(
      tess::platform::run_process({"vips", "copy", (dir / "base.jpg").string(), heic.string()})
          .ok());
  ASSERT_TRUE(
      tess::platform::run_process({"convert", "-size", "20x10", "xc:none", png.string()}).ok());

  auto rows = read_cache_metadata(
      {a.string(), b.string(), heic.string(), png.string(), (dir / "missing.jpg").string()},
      st::EXIFTOOL);
  std::map<std::string, tess::CachedMeta> by_path(rows.begin(), rows.end());
  // Five paths go in and four rows come out: the missing file yields no row and does not spoil the
  // others.
  ASSERT_EQ(by_path.size(), 4u);
  const auto& m = by_path.at(a.string());
  EXPECT_EQ(m.w, 30);  // turned by the orientation
  EXPECT_EQ(m.h, 40);
  EXPECT_DOUBLE_EQ(m.aspect, 0.75);
  // The IPTC keywords come first, then the XMP subjects, with the shared "x" kept once.
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"2024", "x", "y"}));
  EXPECT_EQ(m.personal, 1);
  EXPECT_EQ(m.date, "2024:05:06 07:08:09");
  EXPECT_EQ(by_path.at(b.string()).w, 40);
  EXPECT_EQ(by_path.at(heic.string()).w, 40);  // read without "-fast2"
  EXPECT_EQ(by_path.at(png.string()).w, 20);

  EXPECT_TRUE(read_cache_metadata({}, st::EXIFTOOL).empty());
  // With no ExifTool path, or one whose answer is not valid JSON, the reader returns an empty
  // result instead of throwing.
  EXPECT_TRUE(read_cache_metadata({a.string()}, "").empty());
  tess::testing::write_script(dir / "garbage", "#!/bin/sh\necho '[{not json'\n");
  EXPECT_TRUE(read_cache_metadata({a.string()}, (dir / "garbage").string()).empty());
}

TEST(CacheText, FreedSizesAndReadingStatus) {
  // 1024 is still shown in bytes and 1048576 still in KB, so a unit changes only above its limit.
  // The exact halves 1.5 and 2.5 both give 2, rounding to the even digit; 5505024 / 1048576 = 5.25
  // gives 5.2.
  const std::pair<long long, const char*> sizes[] = {{1, "1 bytes"},       {1024, "1024 bytes"},
                                                     {1536, "2 KB"},       {2560, "2 KB"},
                                                     {1048576, "1024 KB"}, {5505024, "5.2 MB"}};
  for (const auto& [b, text] : sizes) EXPECT_EQ(freed_str(b), text) << b;
  EXPECT_EQ(reading_metadata_text(1234, 1234, 0, 1234),
            "Reading metadata... 1,234 / 1,234  (0 new, 1,234 cached)");
}

TEST(CacheBuild, BuildsWhatTheBrowserLooksForAndSkipsItNextTime) {
  Cache c;
  std::vector<fs::path> photos;
  for (int i = 0; i < 21; ++i) photos.push_back(c.photo("p" + std::to_string(i) + ".jpg"));
  // With 21 photos at two widths there are 42 thumbnails; this one exists already, which leaves 41
  // to make. Its text is not a picture, so reading "kept" later proves it was not overwritten.
  tess::testing::write_file(c.thumb(photos[0], 600), "kept");  // present: not remade
  Sink first;
  CacheRunResult r = cache_build(c.env, RunControl(), first);
  EXPECT_EQ(r.meta_new, 21);
  EXPECT_EQ(r.thumb_total, 41);
  EXPECT_TRUE(first.has("log[bold] Found 21 images."));
  EXPECT_TRUE(first.has("status Reading metadata... 21 / 21  (21 new, 0 cached)"));
  EXPECT_TRUE(first.has("log[dim] Generating 41 thumbnails (2 workers)..."));
  // The status appears after every 20 thumbnails and once more at the end, so 41 gives three
  // lines.
  EXPECT_EQ(first.starting("status Generating"),
            (std::vector<std::string>{"status Generating thumbnails... 20 / 41  (2 workers)",
                                      "status Generating thumbnails... 40 / 41  (2 workers)",
                                      "status Generating thumbnails... 41 / 41  (2 workers)"}));
  EXPECT_TRUE(first.has("log[ok] \u2713 Thumbnails: 41 generated"));
  EXPECT_TRUE(first.has("status Done: 21 new, 0 cached, 21 total."));
  EXPECT_EQ(tess::testing::read_file(c.thumb(photos[0], 600)), "kept");
  EXPECT_EQ(first.events().back(), "end");

  // The browser opens the folder from the cache alone.
  {
    tess::MetadataCache browser_db(c.env.db_file);
    tess::ImageStore store(&browser_db);
    ASSERT_EQ(store.scan(c.env.folder, true), 21);
    // No stale index means the rows written by the build match the paths and file states that the
    // store's own scan finds.
    EXPECT_TRUE(store.stale_indices().empty());
    for (const auto& e : store.images())
      for (int w : {300, 600}) EXPECT_TRUE(fs::exists(c.thumb(e.path, w))) << e.path << " " << w;
    EXPECT_EQ(browser_db.count_thumbs(), 42);  // the file found without its row is recorded
  }

  // The second run works on the same database and folders, so nothing is left to read or draw.
  Sink second;
  r = cache_build(c.env, RunControl(), second);
  EXPECT_EQ(r.meta_new, 0);
  EXPECT_EQ(r.meta_skipped, 21);
  EXPECT_TRUE(second.has("log[ok] \u2713 Metadata: 0 new, 21 already cached"));
  EXPECT_TRUE(second.has("log[ok] \u2713 All thumbnails already exist"));
}

TEST(CacheBuild, NoImagesAndQuitInTheMetadataPhase) {
  Cache c;
  Sink none;
  cache_build(c.env, RunControl(), none);
  EXPECT_EQ(none.events(), (std::vector<std::string>{"status Scanning images...",
                                                     "log[warn] No images found.", "end"}));
  // An empty folder ends the run before the database is opened, so no file appears.
  EXPECT_FALSE(fs::exists(c.env.db_file));

  c.photo("a.jpg");
  RunControl control;
  // The control starts paused and the action takes it as const, so it cannot resume it itself. The
  // quit in the hook sets the event as well as the flag; without that the worker would block at
  // its first wait and the test would hang.
  control.pause();
  Sink sink;
  sink.on_event = [&](const std::string& e) {
    if (e == "max meta 1") control.quit();  // before the first batch
  };
  CacheRunResult r = cache_build(c.env, control, sink);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(sink.has("log[warn]   Cancelled by user."));
  EXPECT_TRUE(sink.starting("log[ok]").empty());
  // The closing status is still sent after a quit, with the counts reached so far.
  EXPECT_TRUE(sink.has("status Done: 0 new, 0 cached, 1 total."));
}

TEST(CacheBuild, StoreThatCannotOpenIsReportedAndClosed) {
  Cache c;
  c.photo("a.jpg");
  fs::create_directories(c.env.db_file);  // a folder where the file belongs
  Sink sink;
  CacheRunResult r = cache_build(c.env, RunControl(), sink);
  EXPECT_TRUE(r.failed);
  // The failure reaches the page as one error line and one status, and end still comes last, so
  // the page is released even when the run could not begin.
  EXPECT_EQ(sink.starting("log[err] Error: ").size(), 1u);
  EXPECT_EQ(sink.starting("status Build failed: ").size(), 1u);
  EXPECT_TRUE(sink.starting("status Done").empty());
  EXPECT_EQ(sink.events().back(), "end");
}

TEST(CacheBuild, CountsOnlyThumbnailsWrittenAndRecordsFilesLeftWithoutTheirRow) {
  Cache c;
  const fs::path blocked = c.photo("a.jpg"), left = c.photo("b.jpg");
  c.photo("c.jpg");
  // Something the writer cannot replace stands at both of a's names.
  for (int w : {300, 600}) {
    fs::create_directories(c.thumb(blocked, w));
    // A file inside keeps the directory from being empty, so a rename over it or a plain removal
    // fails.
    tess::testing::write_file(c.thumb(blocked, w) / "x", "");
  }
  // A build killed between a file and its row.
  tess::testing::write_file(c.thumb(left, 300), "whole thumbnail");
  Sink sink;
  CacheRunResult r = cache_build(c.env, RunControl(), sink);
  // Three photos at two widths make 6; b's 300 file exists, so 5 remain. Both of a's are blocked,
  // which gives 3 written and 2 failed.
  EXPECT_EQ(r.thumb_total, 5);
  EXPECT_EQ(r.thumb_done, 3);
  EXPECT_EQ(r.thumb_failed, 2);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(
      sink.starting("log[err] Could not write the thumbnail of " + blocked.string() + ": ").size(),
      2u);
  EXPECT_TRUE(sink.has("log[err] Thumbnails: 3 generated, 2 failed"));
  EXPECT_TRUE(sink.starting("log[ok] \u2713 Thumbnails").empty());
  // The bar counts thumbnails written, so it stops at 3 of 5 and the failures do not move it.
  EXPECT_TRUE(sink.has("thumb 3 3 / 5"));
  EXPECT_TRUE(sink.has("log[dim] Recorded 1 thumbnails an interrupted build had left"));
  EXPECT_TRUE(sink.has("status Build failed: 2 of 5 thumbnails could not be written."));
  tess::MetadataCache db(c.env.db_file);
  // Three rows for the new files and one for b's file found without a row; the failed ones get
  // none.
  EXPECT_EQ(db.count_thumbs(), 4);
  EXPECT_EQ(tess::testing::read_file(c.thumb(left, 300)), "whole thumbnail");
}

TEST(CacheRefresh, NothingStaleThenOneEditedPhoto) {
  Cache c;
  std::vector<fs::path> photos;
  for (int i = 0; i < 3; ++i) photos.push_back(c.photo("p" + std::to_string(i) + ".jpg"));
  Sink build;
  cache_build(c.env, RunControl(), build);

  Sink clean;
  cache_refresh(c.env, RunControl(), clean);
  // The whole list is compared, so a refresh with nothing to do must not touch the bars or start
  // the thumbnail phase.
  EXPECT_EQ(clean.events(),
            (std::vector<std::string>{"status Scanning images and checking for changes...",
                                      "log[bold] Found 0 stale / uncached images out of 3.",
                                      "log[ok] \u2713 All metadata up to date.",
                                      "status All metadata up to date.", "end"}));

  // Edited after caching: its row and both pictures are made again.
  st::exiftool({"-overwrite_original", "-IPTC:City=Paris", photos[1].string()});
  // Moved five seconds on so that the changed time shows even if the edit fell within the same
  // clock tick as the caching.
  fs::last_write_time(photos[1], fs::last_write_time(photos[1]) + std::chrono::seconds(5));
  // Marks the cached thumbnail, so that the later check can tell a remade file from one left in
  // place.
  tess::testing::write_file(c.thumb(photos[1], 300), "old");
  Sink refresh;
  CacheRunResult r = cache_refresh(c.env, RunControl(), refresh);
  EXPECT_EQ(r.refreshed, 1);
  EXPECT_TRUE(refresh.has("log[bold] Found 1 stale / uncached images out of 3."));
  EXPECT_TRUE(refresh.has("status Refreshing metadata... 1 / 1"));
  // One stale photo at the widths 300 and 600 gives two thumbnails.
  EXPECT_TRUE(refresh.has("log[dim] Regenerating 2 thumbnails..."));
  EXPECT_TRUE(refresh.has("thumb 2 2 / 2"));
  EXPECT_TRUE(refresh.has("log[ok] \u2713 Thumbnails regenerated for 1 images"));
  EXPECT_TRUE(refresh.has("status Done: 1 refreshed out of 3 images."));
  EXPECT_NE(tess::testing::read_file(c.thumb(photos[1], 300)), "old");
  tess::MetadataCache db(c.env.db_file);
  EXPECT_EQ(db.get_batch({photos[1].string()}).at(photos[1].string()).city, "Paris");
}

// Quit after the metadata phase: the edited photo has its new row, and its
// old pictures are gone rather than kept for ever.
TEST(CacheRefresh, QuitBeforeThePicturesLeavesNoOldPicture) {
  Cache c;
  fs::path p = c.photo("a.jpg");
  Sink build;
  cache_build(c.env, RunControl(), build);
  // The new time alone makes the photo stale; its content is unchanged.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  RunControl control;
  Sink sink;
  sink.on_event = [&](const std::string& e) {
    // This report closes the metadata phase for the single photo, so the quit lands before any
    // thumbnail is remade.
    if (e == "status Refreshing metadata... 1 / 1") control.quit();
  };
  CacheRunResult r = cache_refresh(c.env, control, sink);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(sink.has("log[warn]   Cancelled by user."));
  EXPECT_FALSE(fs::exists(c.thumb(p, 300)));
  EXPECT_FALSE(fs::exists(c.thumb(p, 600)));
  // The next build makes them.
  Sink again;
  // A fresh RunControl is passed because the flag in control is still set. The photo's row is
  // current now, so the build has to notice the missing files by themselves.
  cache_build(c.env, RunControl(), again);
  EXPECT_TRUE(fs::exists(c.thumb(p, 300)));
}

TEST(CacheCleanup, EmptyTablesOrphansAndForeignPaths) {
  Cache c;
  Sink empty;
  cache_cleanup(c.env, RunControl(), empty);
  EXPECT_TRUE(empty.has("log[dim] Checking 0 thumbnail entries..."));
  // With zero entries the bar still gets a maximum of 1, not 0.
  EXPECT_TRUE(empty.has("max meta 1"));
  EXPECT_TRUE(empty.has("log[ok]   No orphan entries found. Cache is clean."));
  EXPECT_TRUE(empty.has("status Cleanup done: 0 thumbnails, 0 metadata entries removed."));

  fs::path kept = c.photo("kept.jpg");
  const fs::path outside = c.dir / "precious.jpg";
  tess::testing::write_file(outside, "do not delete");
  {
    tess::MetadataCache db(c.env.db_file, tess::CacheUser::CacheBuilder);
    // 249 rows here, one for the outside file and one for the kept photo make 251. Only the first
    // two have a file, of 1536 bytes each, so 3072 bytes are freed, shown as 3 KB.
    for (int i = 0; i < 249; ++i) {
      std::string gone = (c.dir / ("gone" + std::to_string(i) + ".jpg")).string();
      fs::path file = *c.env.thumb_dir / tess::thumb_cache_key(gone, 300);
      if (i < 2) tess::testing::write_file(file, std::string(1536, 'x'));
      db.store_thumb_path(gone, 300, file.string());
    }
    // The photo is gone, so this row is an orphan, but its file lies outside the thumbnail folder:
    // the row must go and the file must stay.
    db.store_thumb_path((c.dir / "gone-too.jpg").string(), 300, outside.string());
    // This thumbnail file is not created. The row stays all the same, because what counts is
    // whether the photo exists.
    db.store_thumb_path(kept.string(), 300, c.thumb(kept, 300).string());
    tess::CachedMeta m;
    db.store_batch({{kept.string(), m}, {(c.dir / "gone0.jpg").string(), m}});
  }
  Sink sink;
  CacheRunResult r = cache_cleanup(c.env, RunControl(), sink);
  // Counts deleted files, not rows: 250 orphan rows go, but just two of them had a file that could
  // be deleted.
  EXPECT_EQ(r.removed_thumbs, 2);
  EXPECT_EQ(r.freed_bytes, 3072);
  EXPECT_EQ(r.removed_meta, 1);
  // Progress is reported at each full hundred, with no closing report at 251.
  EXPECT_EQ(sink.starting("meta "),
            (std::vector<std::string>{"meta 100 100 / 251", "meta 200 200 / 251"}));
  EXPECT_TRUE(sink.has("log[ok] \u2713 Removed 2 orphan thumbnails"));
  EXPECT_TRUE(sink.has("log[dim]   2 thumbnails removed (3 KB freed)"));
  EXPECT_TRUE(sink.has("log[dim]   1 metadata entries removed"));
  EXPECT_EQ(tess::testing::read_file(outside), "do not delete");
  tess::MetadataCache db(c.env.db_file);
  EXPECT_EQ(db.count_thumbs(), 1);  // the row of the photo that still exists
  EXPECT_EQ(db.all_meta_paths(), std::vector<std::string>{kept.string()});
}

TEST(CacheCleanup, DeletableThumbPaths) {
  TempDir dir;
  const fs::path thumbs = dir / "thumbs";
  fs::create_directories(thumbs);
  const std::string key = tess::thumb_cache_key("/x.jpg", 300);
  tess::testing::write_file(thumbs / key, "t");
  tess::testing::write_file(dir / key, "t");
  // A link to the thumbnail folder, so the same file can also be reached by a path that does not
  // lie in it.
  fs::create_directory_symlink(thumbs, dir / "link");
  tess::testing::write_file(thumbs / "notes.txt", "t");
  struct Case {
    fs::path path;
    bool ok;
  };
  // Only a thumbnail key directly inside the folder passes. The same name elsewhere, through the
  // link or spelled with ".." is refused, even where the path would lead to the first case's file,
  // and so are names that are not keys.
  for (const Case& k : std::vector<Case>{{thumbs / key, true},
                                         {dir / key, false},
                                         {dir / "link" / key, false},
                                         {thumbs / "sub" / ".." / key, false},
                                         {thumbs / "notes.txt", false},
                                         {thumbs / "missing.jpg", false}})
    EXPECT_EQ(deletable_thumb_path(k.path, thumbs), k.ok) << k.path;
}

TEST(CacheRefresh, ManyStalePhotosInBatches) {
  Cache c(3);
  // No build ran before, so all 120 photos are uncached and count as stale. Batches of 50 give
  // reports at 50, 100 and 120, and two widths give 240 thumbnails.
  for (int i = 0; i < 120; ++i) c.photo("p" + std::to_string(i) + ".jpg", 32, 24);
  Sink sink;
  CacheRunResult r = cache_refresh(c.env, RunControl(), sink);
  EXPECT_EQ(r.refreshed, 120);
  EXPECT_EQ(
      sink.starting("meta "),
      (std::vector<std::string>{"meta 50 50 / 120", "meta 100 100 / 120", "meta 120 120 / 120"}));
  EXPECT_TRUE(sink.has("log[dim] Regenerating 240 thumbnails..."));
  EXPECT_TRUE(sink.has("thumb 240 240 / 240"));
  EXPECT_TRUE(sink.has("log[ok]   120 images refreshed"));
}

// Quit in the later phases: the thumbnail workers stop, and a cleanup that
// stops in its first phase deletes no row.
TEST(CacheActions, QuitInTheThumbnailAndCleanupPhases) {
  Cache c;
  for (int i = 0; i < 4; ++i) c.photo("p" + std::to_string(i) + ".jpg");
  RunControl control;
  Sink build;
  build.on_event = [&](const std::string& e) {
    // This line is logged before the workers begin, so no thumbnail may be finished once quit is
    // set.
    if (e.rfind("log[dim] Generating", 0) == 0) control.quit();
  };
  CacheRunResult r = cache_build(c.env, control, build);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.thumb_done, 0);
  EXPECT_TRUE(build.starting("log[ok] \u2713 Thumbnails").empty());
  EXPECT_TRUE(build.has("log[warn]   Cancelled by user."));

  {
    tess::MetadataCache db(c.env.db_file, tess::CacheUser::CacheBuilder);
    // The cancelled build left no thumbnail rows, so these 150 are the whole table, and the quit
    // at 100 falls in the middle of the check.
    for (int i = 0; i < 150; ++i) {
      std::string gone = (c.dir / ("gone" + std::to_string(i) + ".jpg")).string();
      db.store_thumb_path(gone, 300, (*c.env.thumb_dir / "x.jpg").string());
    }
  }
  // Clears the quit flag left by the build; otherwise the cleanup would stop at its first wait and
  // not reach the report at 100.
  control.start_run();
  Sink cleanup;
  cleanup.on_event = [&](const std::string& e) {
    if (e == "meta 100 100 / 150") control.quit();
  };
  r = cache_cleanup(c.env, control, cleanup);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(cleanup.starting("log[ok]").empty());
  EXPECT_TRUE(cleanup.has("status Cleanup done: 0 thumbnails, 0 metadata entries removed."));
  tess::MetadataCache db(c.env.db_file);
  // Orphans are collected first and deleted later, so stopping during the check leaves even the
  // 100 rows already examined.
  EXPECT_EQ(db.count_thumbs(), 150);
}

TEST(CacheBuild, HostileNamesAreCachedUnderTheBrowsersKeys) {
  Cache c;
  // Quotes, a command substitution, a leading dash, a line feed, a byte that is not UTF-8 and
  // brackets: each could break a command line, a line-based file list or a JSON answer.
  for (const char* name : {"a \"q\" 'x'.jpg", "$(touch pwned).jpg", "-lead.jpg", "line\nfeed.jpg",
                           "bad\xff.jpg", "[x] {y}.jpg"})
    c.photo(name);
  Sink sink;
  CacheRunResult r = cache_build(c.env, RunControl(), sink);
  EXPECT_EQ(r.meta_new, 6);
  EXPECT_EQ(r.thumb_total, 12);
  tess::MetadataCache db(c.env.db_file);
  tess::ImageStore store(&db);
  ASSERT_EQ(store.scan(c.env.folder, true), 6);
  // The store looks rows up by the paths of its own scan, so one name stored under a different
  // spelling would show up here as stale.
  EXPECT_TRUE(store.stale_indices().empty());
  for (const auto& e : store.images()) EXPECT_TRUE(fs::exists(c.thumb(e.path, 600))) << e.path;
  EXPECT_FALSE(fs::exists(c.dir / "photos" / "pwned"));
}

TEST(CacheBuild, RelativeFolderIsCachedUnderAbsolutePaths) {
  Cache c;
  c.photo("a.jpg");
  const fs::path old = fs::current_path();
  // A relative folder is resolved against the working directory, which belongs to the whole
  // process, so it is put back right after the run and before the checks.
  fs::current_path(c.dir.path());
  CacheEnv env = c.env;
  env.folder = "./photos/";
  Sink sink;
  cache_build(env, RunControl(), sink);
  fs::current_path(old);
  tess::MetadataCache db(c.env.db_file);
  // The stored path has lost the "./" and the trailing slash, and so equals the one a scan of the
  // absolute folder gives.
  EXPECT_EQ(db.all_meta_paths(), std::vector<std::string>{(c.dir / "photos" / "a.jpg").string()});
}
