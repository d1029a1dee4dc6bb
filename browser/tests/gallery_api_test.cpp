/*
 * Drives a GalleryApi over a MetadataCache and an ImageStore in a temporary folder, with the page
 * and ExifTool replaced by fakes. A test writes photo files, adjusts opts or store, and then calls
 * make_api(), which hands both over. open_folder() answers with a count and a generation, while
 * the records follow from the background through the window's call(). The tests wait for
 * "onLoadingComplete" and then compare the logged calls, whose generation ties them to one open.
 * The fake ExifTool counts its runs and files, which tells records read from photos from those
 * taken out of the cache.
 */
#include "browser/gallery_api.h"

#include <gtest/gtest.h>

#include <barrier>

#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using tess::browser::testing::make_jpeg;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

// args holds the call's arguments by position. For "onMetadataBatch" that is the records at 0, the
// percentage at 1 and the load's generation at 2.
struct Call {
  std::string fn;
  json args;
};

// Stands in for the page: calls are logged in the order they take the lock, and nothing is shown
// or closed.
struct RecordingWindow : PageWindow {
  // Calls arrive from load and worker threads while the test reads the log. It is mutable because
  // named() is const and still has to lock.
  mutable std::mutex mutex;
  std::vector<Call> calls;
  void call(const std::string& fn, const json& args) override {
    std::lock_guard g(mutex);
    calls.push_back({fn, args});
  }
  std::optional<std::string> choose_folder() override { return chosen; }
  void close_all() override {}
  void close_others() override {}
  // Returns copies, so a test can walk the result while background threads go on appending to
  // calls.
  std::vector<Call> named(const std::string& fn) const {
    std::lock_guard g(mutex);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.fn == fn) out.push_back(c);
    return out;
  }
  // What the folder dialog answers. Empty means that no folder was chosen, which browse_folder()
  // turns into an empty string.
  std::optional<std::string> chosen;
};

// Answers ExifTool runs with one object per file argument (after "-Error"),
// leaving out files named in `skip`.
struct FakeExif {
  std::mutex mutex;
  // File names, without their folder, as the runner compares the last part of each path.
  std::set<std::string> skip;
  std::set<std::string> private_names;  // labelled "Private"
  // runs counts calls of the runner and files_read the objects it answered with. A skipped file
  // adds to the first count but not to the second.
  int runs = 0;
  int files_read = 0;
  // Given to each photo. A test raises it between two reads to see whether a record was really
  // read again.
  int rating = 2;
  // The returned function keeps a pointer to this object, so the FakeExif must outlive the store
  // that holds the function. The fixture declares exif before store for that reason.
  EtRunFn fn() {
    return [this](const std::vector<std::string>& args, std::chrono::seconds) {
      std::lock_guard g(mutex);
      ++runs;
      json out = json::array();
      // The arguments must contain "-Error", since the loop's first step moves past the element
      // found here.
      auto it = std::find(args.begin(), args.end(), "-Error");
      for (++it; it != args.end(); ++it) {
        const std::string name = fs::path(*it).filename().string();
        // The answer then holds fewer objects than paths were asked for, so the reader has to
        // match them by SourceFile or cope with the gap.
        if (skip.count(name)) continue;
        ++files_read;
        // 300 by 200 gives the aspect 1.5 that a test expects, and the city has a letter outside
        // ASCII to carry UTF-8 through the whole way.
        out.push_back({{"SourceFile", *it},
                       {"ImageWidth", 300},
                       {"ImageHeight", 200},
                       {"Rating", rating},
                       {"City", "Zürich"}});
        if (private_names.count(name)) out.back()["Label"] = "Private";
      }
      return EtAnswer{true, 0, out.dump()};
    };
  }
};

// The order of the members matters, as C++ destroys them in reverse: api goes before store, store
// before cache, and the temporary folder last, when nothing has files open in it.
struct ApiFixture : ::testing::Test {
  TempDir data;
  // Built from data, so it must be declared after it. It points the per-user data folder at the
  // temporary one for the length of the test.
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  FakeExif exif;
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  std::unique_ptr<GalleryApi> api;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  GalleryOptions opts;

  void SetUp() override {
    tess::init_paths(data.path());
    cache = std::make_unique<MetadataCache>(data / "imagecache.db");
    // The store gets a plain pointer to the cache. Whoever replaces the cache has to drop the
    // store first.
    store = std::make_unique<ImageStore>(cache.get(), exif.fn());
    opts.sleeps = {.before_start = std::chrono::hours(1)};  // no maintenance unless a test asks
    opts.thumbcache_dir = data / "thumbcache";
    opts.worker_status_interval = {};  // every change pushed, unless a test asks
  }
  // Kept apart from SetUp() so that a test can change opts or swap the store beforehand. A second
  // call replaces the object, which gives a test a fresh one over the same store. The nullptr
  // means there is no thumbnail server.
  void make_api() {
    api = std::make_unique<GalleryApi>(*store, nullptr, opts);
    api->set_window(window);
  }
  // Ends the bridge object while the window, the store and the cache it works with still exist.
  void TearDown() override { api.reset(); }

  // n empty photo files (the fake ExifTool never opens them).
  fs::path folder(int n, const std::string& name = "photos") {
    // A second call with the same name writes into the folder that is already there, so p0.jpg and
    // the following ones are overwritten and other files stay.
    fs::path dir = data / name;
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) write_file(dir / ("p" + std::to_string(i) + ".jpg"), "x");
    return dir;
  }
  // folder(n) with every photo's record in the cache.
  fs::path cached_folder(int n) {
    fs::path dir = folder(n);
    // The rows are keyed by the path as text. It has to be spelled as the catalogue spells it, or
    // the photo counts as new and goes to ExifTool.
    std::vector<std::pair<std::string, CachedMeta>> rows;
    for (int i = 0; i < n; ++i)
      rows.emplace_back((dir / ("p" + std::to_string(i) + ".jpg")).string(),
                        CachedMeta{.w = 4, .h = 3});
    cache->store_batch(rows);
    return dir;
  }
  // Polls for at most 6000 times 5 ms, 30 s, and returns without failing; the checks after it then
  // fail. It counts the whole log, so a call left from an earlier load satisfies it at once unless
  // the log was cleared.
  void wait_for(const std::string& fn, std::size_t n = 1) {
    for (int i = 0; i < 6000 && window->named(fn).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reduces metadata batches to pairs of record count and percentage, which is enough to pin the
  // slicing without comparing the records.
  static std::vector<std::pair<std::size_t, int>> pushes(const std::vector<Call>& calls) {
    std::vector<std::pair<std::size_t, int>> out;
    for (const auto& c : calls) out.emplace_back(c.args[0].size(), c.args[1].get<int>());
    return out;
  }
};

TEST_F(ApiFixture, UncachedPhotosArriveInSlicesWithRisingPercentages) {
  make_api();
  auto dir = folder(1234);
  json answer = api->open_folder(dir.string(), false);
  EXPECT_EQ(answer.at("count"), 1234);
  // The load goes on after open_folder() has answered, so the log is complete only from this call
  // on.
  wait_for("onLoadingComplete");
  // The percentages are rounded down: after 200 of 1234 photos it is 16.2, so 16, and after 800 it
  // is 64.8, so 64. The last slice holds the remaining 34 and reaches 100.
  std::vector<std::pair<std::size_t, int>> want = {{200, 16}, {200, 32}, {200, 48}, {200, 64},
                                                   {200, 81}, {200, 97}, {34, 100}};
  auto batches = window->named("onMetadataBatch");
  EXPECT_EQ(pushes(batches), want);
  for (const auto& b : batches) EXPECT_EQ(b.args[2], answer.at("generation"));
  auto activity = window->named("setActivity");
  // Stops here when nothing was logged, since the next line reads the first element.
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity[0].args[0], "Reading metadata for 1234 new images...");
  EXPECT_EQ(window->named("onLoadingComplete").at(0).args[0], answer.at("generation"));
  EXPECT_EQ(exif.runs, 7);  // one run per slice of consecutive photos
  // Just the first and the last status are pinned, and at least two pushes are needed for them to
  // be different ones: the start of the reading and its end.
  auto status = window->named("setWorkerStatus");
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status.front().args, json({1, "Reading metadata"}));
  EXPECT_EQ(status.back().args, json({0, ""}));
  // A record carries the place fields and the position too.
  const json& rec = batches[0].args[0][0];
  for (const char* k : {"idx", "aspect", "country", "state", "city", "sublocation", "poi",
                        "keywords", "description", "rating", "date", "date_raw", "folder",
                        "personal", "persons", "gps_lat", "gps_lon"})
    EXPECT_TRUE(rec.contains(k)) << k;
  EXPECT_EQ(rec.at("city"), "Zürich");
  EXPECT_EQ(rec.at("aspect"), 1.5);
  EXPECT_EQ(rec.at("folder"), "photos");
}

TEST_F(ApiFixture, CachedPhotosArriveAtOnceInChunksOf500) {
  make_api();
  auto dir = cached_folder(1234);
  api->open_folder(dir.string(), false);
  wait_for("onLoadingComplete");
  // 1234 is 500 + 500 + 234. The full chunks carry 0, and the last cached chunk carries the cached
  // photos' share of the folder, here all of them, so 100.
  std::vector<std::pair<std::size_t, int>> want = {{500, 0}, {500, 0}, {234, 100}};
  EXPECT_EQ(pushes(window->named("onMetadataBatch")), want);
  // No run at all shows that the records came from the cache alone; for the same reason no text
  // about reading new images may appear below.
  EXPECT_EQ(exif.runs, 0);
  for (const auto& a : window->named("setActivity"))
    EXPECT_EQ(a.args[0].get<std::string>().find("Reading metadata for"), std::string::npos);
}

// While the page notes that it scrolls, cached records come at the slower
// pace; the records and their chunks are the same.
TEST_F(ApiFixture, CachedPhotosComeSlowerWhileThePageScrolls) {
  opts.scrolling_batch_pause = std::chrono::milliseconds(300);
  // With an hour of quiet needed, the single note below keeps the page counted as scrolling for
  // the whole test, however slow the machine is.
  opts.scrolling_quiet = std::chrono::hours(1);
  make_api();
  auto dir = cached_folder(1234);
  api->note_scrolling();
  // Taken before the open so that both pauses fall inside the measured time. There is a lower
  // bound only, 2 times 300 ms, so a busy machine cannot fail the test.
  const auto t0 = std::chrono::steady_clock::now();
  api->open_folder(dir.string(), false);
  wait_for("onLoadingComplete");
  // Two pauses follow the two full chunks.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
  std::vector<std::pair<std::size_t, int>> want = {{500, 0}, {500, 0}, {234, 100}};
  EXPECT_EQ(pushes(window->named("onMetadataBatch")), want);
}

TEST_F(ApiFixture, APhotoExifToolSkipsIsLeftOutAndLoadingStillCompletes) {
  make_api();
  auto dir = folder(7);
  // p3 is one of the four photos without a cached record, so ExifTool is asked for four and
  // answers for three.
  exif.skip = {"p3.jpg"};
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (int i : {0, 1, 2})
    rows.emplace_back((dir / ("p" + std::to_string(i) + ".jpg")).string(), CachedMeta{});
  cache->store_batch(rows);
  api->open_folder(dir.string(), false);
  wait_for("onLoadingComplete");
  // The three cached photos of 7 are 42.8 percent, so 42. Three of the other four arrive, and 6 of
  // 7 is 85.7, so 85. The percentage never reaches 100 here, so the page has to go by
  // onLoadingComplete.
  std::vector<std::pair<std::size_t, int>> want = {{3, 42}, {3, 85}};
  EXPECT_EQ(pushes(window->named("onMetadataBatch")), want);
}

TEST_F(ApiFixture, AFailingSliceIsReportedAndLoadingCompletes) {
  // Replaced before make_api(), because the bridge object keeps working with the store it was
  // built on.
  store = std::make_unique<ImageStore>(
      cache.get(), [](const std::vector<std::string>&, std::chrono::seconds) -> EtAnswer {
        throw std::runtime_error("exiftool not found");
      });
  make_api();
  api->open_folder(folder(3).string(), false);
  wait_for("onLoadingComplete");
  // The exception ends the slice but not the load: completion is still told, and told once.
  EXPECT_EQ(window->named("onLoadingComplete").size(), 1u);
  // The error may be followed by other texts, so it is looked for in the whole list rather than at
  // its end.
  bool reported = false;
  for (const auto& a : window->named("setActivity"))
    reported |= a.args[0].get<std::string>().find("exiftool not found") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(ApiFixture, ANewerFolderStopsTheOlderLoadsPushes) {
  // While true, the runner stays inside its read. It is captured by reference, so the first load
  // must be out of the runner before the test returns.
  std::atomic<bool> slow{true};
  store = std::make_unique<ImageStore>(
      cache.get(), [&](const std::vector<std::string>& a, std::chrono::seconds t) {
        while (slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return exif.fn()(a, t);
      });
  // Shorter than the 300 ms for which the read is held below. The second open therefore gives up
  // waiting and goes on while the first load is still reading.
  opts.old_load_wait = std::chrono::milliseconds(100);
  make_api();
  // Without cached records, so that the first load has to enter the blocked runner. 450 photos
  // would make several slices, each of which could wrongly be pushed.
  auto a = folder(450, "a");
  auto b = folder(5, "b");
  json first = api->open_folder(a.string(), false);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slow = false;
  });
  json second = api->open_folder(b.string(), false);  // the old load is inside a read
  // Must come before any ASSERT that returns early: destroying a thread that was not joined ends
  // the program.
  release.join();
  wait_for("onLoadingComplete");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the old load's read has ended
  auto done = window->named("onLoadingComplete");
  // The wait above gave the older load time to push something late. One completion means that it
  // stayed silent about its end as well.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].args[0], second.at("generation"));
  for (const auto& c : window->named("onMetadataBatch"))
    EXPECT_EQ(c.args[2], second.at("generation"));
  EXPECT_EQ(pushes(window->named("onMetadataBatch")),
            (std::vector<std::pair<std::size_t, int>>{{5, 100}}));
  EXPECT_EQ(api->load_generation(), second.at("generation").get<std::uint64_t>());
  // An empty folder: no load at all.
  fs::create_directories(data / "empty");
  // The generation goes up even though there is nothing to load, so whatever still runs for the
  // folder before no longer matches.
  json none = api->open_folder((data / "empty").string(), false);
  EXPECT_EQ(none.at("count"), 0);
  EXPECT_GT(none.at("generation"), second.at("generation"));
}

TEST_F(ApiFixture, WorkerStatusTextsAndPushes) {
  make_api();
  EXPECT_EQ(api->worker_status(), std::make_pair(0, std::string()));
  // Five parties: the four workers and the test thread. The first meeting holds the workers active
  // until all are counted, the second lets them end after the checks.
  std::barrier sync(5);
  std::vector<std::thread> threads;
  std::vector<std::string> acts = {"Reading metadata", "Thumbnails", "Thumbnails", "Thumbnails"};
  for (const auto& act : acts)
    threads.emplace_back([&, act] {
      api->worker_start(act);
      sync.arrive_and_wait();  // all registered
      sync.arrive_and_wait();  // checked
      api->worker_end();
    });
  sync.arrive_and_wait();
  // The threads register in no fixed order, so the text may not depend on who came first. An
  // activity running more than once is named once with its count, here (3), and a single one
  // stands bare.
  EXPECT_EQ(api->worker_status(),
            std::make_pair(4, std::string("Reading metadata, Thumbnails (3)")));
  EXPECT_EQ(window->named("setWorkerStatus").back().args,
            json({4, "Reading metadata, Thumbnails (3)"}));
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  // With all workers joined and no push interval set, the state of zero workers must already be
  // the last one logged.
  EXPECT_EQ(window->named("setWorkerStatus").back().args, json({0, ""}));

  // worker_end() takes no activity, so each nested activity gets a thread of its own. The inner
  // one is joined before the outer one ends, which keeps both active during the check.
  std::thread([&] {
    api->worker_start("AI analysis");
    std::thread([&] {
      api->worker_start("Applying POI");
      EXPECT_EQ(api->worker_status().second, "AI analysis, Applying POI");
      api->worker_end();
    }).join();
    api->worker_end();
  }).join();
  std::thread([&] {
    // A worker without an activity counts but has no name. Alone it gives "1 active"; next to a
    // named one the count is 2 while the text shows the named one alone.
    api->worker_start();
    EXPECT_EQ(api->worker_status(), std::make_pair(1, std::string("1 active")));
    std::thread([&] {
      api->worker_start("Geocoding");
      EXPECT_EQ(api->worker_status(), std::make_pair(2, std::string("Geocoding")));
      api->worker_end();
    }).join();
    api->worker_end();
  }).join();
  api->worker_end();  // without a start: stays at 0 and still pushes
  EXPECT_EQ(window->named("setWorkerStatus").back().args, json({0, ""}));
  // Texts reach the page as JSON values, whatever they hold.
  api->set_activity("it's a \\ 'test'\n\u2028");
  EXPECT_EQ(window->named("setActivity").back().args[0], "it's a \\ 'test'\n\u2028");
}

TEST_F(ApiFixture, StartupArgumentsFromTheCommandLineOrTheHandOffFile) {
  make_api();
  fs::path handoff = tess::paths().user_data_dir / ".glimmerand_open";
  // A folder from the command line wins over the hand-off file, which is then neither read nor
  // removed, as the next checks show.
  api->set_startup("/photos/x", true);
  write_file(handoff, R"({"folder": "/y", "subfolders": false})");
  EXPECT_EQ(api->get_startup_args(), json({{"folder", "/photos/x"}, {"subfolders", true}}));
  EXPECT_TRUE(fs::exists(handoff));  // not read with a command-line folder
  // An empty folder is what makes get_startup_args() turn to the hand-off file from here on.
  api->set_startup("", false);
  struct Case {
    std::string text;
    json want;
    // A hand-off that could be used is consumed, even one that names no folder. Broken JSON, an
    // array and a raw byte that is not UTF-8 give the defaults and leave the file in place.
    bool file_stays;
  } cases[] = {
      {R"({"folder": "/y", "subfolders": true})", {{"folder", "/y"}, {"subfolders", true}}, false},
      {R"({"subfolders": true})", {{"folder", ""}, {"subfolders", true}}, false},
      {R"({"folder": "/y", )", {{"folder", ""}, {"subfolders", false}}, true},
      {R"(["/y"])", {{"folder", ""}, {"subfolders", false}}, true},
      {"{\"folder\": \"\xff\"}", {{"folder", ""}, {"subfolders", false}}, true},
      // A byte that is not UTF-8, as the hand-off writer escapes it; an escaped
      // backslash before "udc" stays text.
      {R"({"folder": "/caf\udce9/\\udce9", "subfolders": true})",
       {{"folder", "/caf\uFFFD/\\udce9"}, {"subfolders", true}},
       false},
  };
  for (const auto& c : cases) {
    write_file(handoff, c.text);
    EXPECT_EQ(api->get_startup_args(), c.want) << c.text;
    EXPECT_EQ(fs::exists(handoff), c.file_stays) << c.text;
    // Clears a file that was left, so that the next case starts clean. Removing one that is
    // already gone is no error.
    fs::remove(handoff);
  }
  EXPECT_EQ(api->get_startup_args(), json({{"folder", ""}, {"subfolders", false}}));
  window->chosen = "/chosen";
  EXPECT_EQ(api->browse_folder(), "/chosen");
  window->chosen.reset();
  EXPECT_EQ(api->browse_folder(), "");
}

// The start-up folder listed while the page starts: the page's open of it
// takes that catalogue once; a photo added later shows at the next open.
TEST_F(ApiFixture, TheStartupFolderIsScannedBeforeThePageOpensIt) {
  const fs::path dir = folder(3);
  make_api();
  api->set_startup(dir.string(), false);
  api->prescan_startup();
  // The generation given by the listing ahead. An open that answers with the same number has taken
  // that catalogue instead of listing again.
  const auto scanned = store->generation();
  EXPECT_EQ(store->total(), 3);
  // Written between the listing and the open: a count of 3 can only come from the listing made
  // ahead.
  write_file(dir / "late.jpg", "x");
  json r = api->open_folder(dir.string(), false);
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["generation"], scanned);  // no second listing
  // The catalogue made ahead serves one open. This one lists the folder itself, so it finds the
  // fourth photo and moves the generation on.
  r = api->open_folder(dir.string(), false);
  EXPECT_EQ(r["count"], 4);
  EXPECT_GT(r["generation"].get<std::uint64_t>(), scanned);

  // The same folder with its subfolders is listed afresh.
  make_api();
  // Noted without subfolders but opened with them below, so the listing made ahead does not fit
  // the request and a higher generation must come back.
  api->set_startup(dir.string(), false);
  api->prescan_startup();
  const auto again = store->generation();
  EXPECT_GT(api->open_folder(dir.string(), true)["generation"].get<std::uint64_t>(), again);

  // A folder the page opened first is not replaced behind it.
  const fs::path other = folder(2, "other");
  make_api();
  api->set_startup(dir.string(), false);
  // The page is quicker than the scan here. The later prescan_startup() must leave the catalogue
  // alone, so the total stays at the other folder's 2 rather than 3.
  api->open_folder(other.string(), false);
  api->prescan_startup();
  EXPECT_EQ(store->total(), 2);
}

// The page's first screen at the last start is made ahead at the next, while
// the web view starts, and the options' guess of it at a first start: its
// photos' records are read first, private ones are left out, and the page's
// load then reads every photo once. Photos with cached records are made
// before ExifTool is even found.
TEST_F(ApiFixture, TheFirstScreenTheLastStartAskedIsMadeAheadWithoutPrivatePhotos) {
  const fs::path dir = data / "photos";
  fs::create_directories(dir);
  for (int i = 0; i < 8; ++i)
    tess::browser::testing::make_jpeg(dir / ("p" + std::to_string(i) + ".jpg"), 400, 300);
  // The second photo of the listing, which the catalogue's order follows.
  std::vector<std::string> listed;
  // The files' names alone do not give this order. It is taken from the same kind of directory
  // walk, and checked against the catalogue further down.
  for (const auto& e : fs::directory_iterator(dir)) listed.push_back(e.path().filename().string());
  exif.private_names = {listed.at(1)};
  const fs::path note = tess::paths().user_data_dir / "gallery_first_screen.json";
  struct Case {
    const char* what;
    // Empty when no earlier start left a note; the guess is used then.
    std::optional<FirstScreen> noted;
    FirstScreen guess;
    bool cached = false;  // the records are in the cache
  };
  // In the first case the guess differs from the note. If it were used, thumbnails 200 wide would
  // be made and the checks, which look for 160, would fail.
  const Case cases[] = {
      {"noted at the last start", FirstScreen{160, 4}, {200, 2}},
      {"a first start", std::nullopt, {160, 4}},
      {"cached records", std::nullopt, {160, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, since a thumbnail left by the one before would count as made.
    fs::remove_all(data / "thumbcache");
    fs::create_directories(data / "thumbcache");
    fs::remove(note);
    // The store points into the cache that the next line replaces, so it goes first. The bridge
    // object of the case before was already dropped at that case's end.
    store.reset();
    // The distance from the array's start, 0 to 2, gives each case a database of its own, so
    // records cached by one case do not help the next.
    cache = std::make_unique<MetadataCache>(data / ("imagecache_" + std::to_string(&c - cases)));
    if (c.cached) {
      std::vector<std::pair<std::string, CachedMeta>> rows;
      // With cached records the fake ExifTool is not asked, so its "Private" label never arrives
      // and the mark has to be in the row.
      for (const auto& name : listed)
        rows.emplace_back((dir / name).string(),
                          CachedMeta{.w = 400, .h = 300, .personal = name == listed[1]});
      cache->store_batch(rows);
    }
    store = std::make_unique<ImageStore>(cache.get(), exif.fn());
    exif.files_read = 0;
    // It is not started: it makes thumbnails ahead without answering requests. It lives for one
    // pass of the loop, so the bridge object pointing to it must be gone by the end.
    ThumbnailServer server(*store, ServerOptions{.thumb_dir = data / "thumbcache"});
    opts.first_start_screen = c.guess;
    api = std::make_unique<GalleryApi>(*store, &server, opts);
    api->set_window(window);
    {
      // Without this the second case's wait would be satisfied by the first case's
      // onLoadingComplete.
      std::lock_guard g(window->mutex);
      window->calls.clear();
    }
    if (c.noted) {
      api->note_first_screen(c.noted->width, c.noted->count);
      ASSERT_TRUE(fs::exists(note));
      // The note is readable and writable by its owner and by nobody else.
      EXPECT_EQ(fs::status(note).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }

    // Looks for the file under the key of the photo's path and the width 160. It needs the
    // catalogue, so it is of use only once the folder has been scanned.
    auto made = [&](int i) {
      return fs::exists(data / "thumbcache" / thumb_cache_key(store->get(i)->path, 160));
    };
    // Waits up to 3000 times 10 ms, 30 s, for the photos 0, 2 and 3: the first four of the listing
    // without the private second one.
    auto screen_made = [&] {
      for (int k = 0; k < 3000 && !(made(0) && made(2) && made(3)); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return made(0) && made(2) && made(3);
    };
    api->set_startup(dir.string(), false);
    bool made_before_exiftool = false;
    // In the cached case the callback itself waits for the files, so they have to be made while
    // prescan_startup() is still inside it. In the others the && skips that wait.
    api->prescan_startup([&] { made_before_exiftool = c.cached && screen_made(); });
    EXPECT_EQ(made_before_exiftool, c.cached);
    // The rest of the test takes index 1 for the private photo, which holds only if the catalogue
    // kept the directory's order.
    ASSERT_EQ(store->get(1)->name, listed[1]);
    screen_made();
    server.shutdown();  // what was being made is done
    // The private photo leaves a gap: the count of 4 covers the first four places, and photo 4 is
    // not made in its stead.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(made(i), i == 0 || i == 2 || i == 3) << i;
    // Exactly three files also rules out other widths and leftovers from writing.
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "thumbcache"), {}), 3);

    json r = api->open_folder(dir.string(), false);
    EXPECT_EQ(r["count"], 8);
    wait_for("onLoadingComplete");
    // Records read ahead must still be pushed with the page's own load. A set of indices shows
    // that all eight came, in whatever batches.
    std::set<int> pushed;
    for (const auto& call : window->named("onMetadataBatch"))
      for (const auto& rec : call.args[0]) pushed.insert(rec["idx"].get<int>());
    EXPECT_EQ(pushed.size(), 8u);
    api.reset();  // before the server it points to
    std::lock_guard g(exif.mutex);
    // Eight files for eight photos: those read ahead are not read again by the load. Cached photos
    // need none.
    EXPECT_EQ(exif.files_read, c.cached ? 0 : 8);  // none read twice
  }
}

// A folder whose name is not UTF-8 goes to the page as text and comes back as
// that text; it opens the real folder, also one chosen in the dialog.
TEST_F(ApiFixture, AFolderNameThatIsNotUtf8SurvivesThePagesRoundTrip) {
  make_api();
  const std::string raw = (data / "caf\xe9 \xff").string();
  fs::path dir = folder(2, "caf\xe9 \xff");
  // Makes sure that the path kept the bytes as they are, since the rest would prove nothing after
  // a silent conversion.
  ASSERT_EQ(dir.string(), raw);
  // It holds one photo and the real folder two, so the counts below tell which of them was opened.
  folder(1, "caf\xef\xbf\xbd \xef\xbf\xbd");  // the text's own spelling, a different folder
  auto through_page = [](const json& v) {
    return json::parse(v.dump()).get<std::string>();  // dump() refuses text that is not UTF-8
  };
  api->set_startup(raw, false);
  // Each byte that is not UTF-8 becomes one U+FFFD. That text alone does not name the folder, so
  // the bridge has to remember the real path behind it.
  const std::string text = through_page(api->get_startup_args().at("folder"));
  EXPECT_EQ(text, (data / "caf\uFFFD \uFFFD").string());
  EXPECT_EQ(api->open_folder(text).at("count"), 2);
  window->chosen = raw;
  EXPECT_EQ(api->open_folder(through_page(api->browse_folder())).at("count"), 2);
  // A UTF-8 name is handed on as it is.
  EXPECT_EQ(api->open_folder((data / "photos2").string()).at("count"), 0);
  folder(3, "photos2");
  EXPECT_EQ(api->open_folder((data / "photos2").string()).at("count"), 3);
}

TEST_F(ApiFixture, RecordsForThePage) {
  make_api();
  ImageEntry e;
  // Rounded to three decimals, so 1.7777 goes out as 1.778.
  e.aspect = 1.7777;
  // The date splits into date_raw, the day with dashes, and a date for display without leading
  // zeros; the time of day appears in neither.
  e.date = "2024:07:15 14:30:22";
  e.folder = "/a/b/Holiday";
  e.keywords = {"<script>alert(1)</script>"};
  json rec = api->img_to_js(3, e);
  EXPECT_EQ(rec.at("aspect"), 1.778);
  EXPECT_EQ(rec.at("date_raw"), "2024-07-15");
  EXPECT_EQ(rec.at("date"), "15.7.2024");
  EXPECT_EQ(rec.at("folder"), "Holiday");
  EXPECT_EQ(rec.at("personal"), false);
  EXPECT_EQ(rec.at("keywords")[0], "<script>alert(1)</script>");
  // An entry with nothing read yet still gets an aspect of 1.333, so the page has a shape to lay
  // out, and empty texts for the rest.
  ImageEntry none;
  json empty = api->img_to_js(0, none);
  EXPECT_EQ(empty.at("aspect"), 1.333);
  EXPECT_EQ(empty.at("date"), "");
  EXPECT_EQ(empty.at("date_raw"), "");
  EXPECT_EQ(empty.at("folder"), "");
  // No folder open: nothing to show, and a push of another generation evaluates nothing.
  EXPECT_TRUE(api->get_image_info(0).is_null());
  EXPECT_TRUE(api->get_image_info(-1).is_null());
  // 5 is the percentage and 99 a generation that is not the current one, so the batch is dropped
  // before it reaches the window.
  api->push_to_js(json::array({rec}), 5, 99);
  EXPECT_TRUE(window->named("onMetadataBatch").empty());
}

TEST_F(ApiFixture, WorkerStatusPushesArePacedAndTheLastStateFollows) {
  // Short enough to pass several times while the threads run, and long compared with a single
  // start and end.
  opts.worker_status_interval = std::chrono::milliseconds(100);
  make_api();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        api->worker_start("Thumbnails");
        api->worker_end();
      }
    });
  for (auto& t : threads) t.join();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The last state may still be waiting for its interval when the threads are done, so it is
  // polled for, 10 s at most. The first change was pushed at once, so back() has an element.
  for (int i = 0; i < 2000 && window->named("setWorkerStatus").back().args != json({0, ""}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto pushes = window->named("setWorkerStatus");
  EXPECT_EQ(pushes.back().args, json({0, ""}));
  // 800 changes: one push at once, then at most one per interval.
  EXPECT_LE(pushes.size(), static_cast<std::size_t>(ms / 100) + 3);
  // Waits for the bridge's own threads, so a push still to come would be in the log when it is
  // counted again.
  api->join_background();
  EXPECT_EQ(window->named("setWorkerStatus").size(), pushes.size());  // nothing after the last
}

TEST_F(ApiFixture, CleanUpRemovesEntriesOfGonePhotosAndOnlyThumbnailFolderFiles) {
  make_api();
  fs::path thumbs = data / "thumbcache";
  fs::create_directories(thumbs);
  fs::path kept_photo = data / "kept.jpg";
  write_file(kept_photo, "x");
  std::string gone = (data / "gone.jpg").string();
  // Two widths of one missing photo, each with a file and a row, make the "2 orphan thumbnails" of
  // the summary.
  for (int w : {300, 600}) {
    write_file(thumbs / thumb_cache_key(gone, w), "t");
    cache->store_thumb_path(gone, w, (thumbs / thumb_cache_key(gone, w)).string());
  }
  fs::path outside = data / "not-a-thumbnail.jpg";
  write_file(outside, "precious");
  std::string gone2 = (data / "gone2.jpg").string();
  // A row may name any path. This one points outside the thumbnail folder: the row has to go, but
  // the file it names must survive.
  cache->store_thumb_path(gone2, 300, outside.string());
  write_file(data / "meta.jpg", "x");
  cache->store_batch(
      {{(data / "meta.jpg").string(), CachedMeta{}}, {kept_photo.string(), CachedMeta{}}});
  fs::remove(data / "meta.jpg");
  api->cleanup_orphan_thumbs();
  std::vector<std::string> texts;
  for (const auto& a : window->named("setActivity")) texts.push_back(a.args[0]);
  // The summary counts deleted files, not rows: three thumbnail rows go, but two files. The empty
  // text at the end clears the page's activity line.
  std::vector<std::string> want = {"Verifying thumbnail cache...", "Verifying metadata cache...",
                                   "Removing 1 stale metadata entries...",
                                   "2 orphan thumbnails removed; 1 stale metadata entries removed",
                                   ""};
  EXPECT_EQ(texts, want);
  EXPECT_TRUE(cache->all_thumb_entries().empty());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(cache->all_meta_paths(), std::vector<std::string>{kept_photo.string()});
}

TEST_F(ApiFixture, MigrationPurgesOtherNamesOnceAndMaintenanceRefreshesChangedPhotos) {
  // No waiting between the steps, so the maintenance that follows the load runs through before
  // join_background() returns.
  opts.sleeps = {.before_start = std::chrono::milliseconds(0),
                 .every_hundred = {},
                 .after_refreshed = {},
                 .after_up_to_date = {},
                 .summary = {},
                 .migration_step = {}};
  make_api();
  fs::path thumbs = data / "thumbcache";
  fs::create_directories(thumbs);
  fs::path dir = data / "photos";
  fs::create_directories(dir);
  make_jpeg(dir / "a.jpg", 800, 600);
  std::string a = (dir / "a.jpg").string();
  api->open_folder(dir.string(), false);
  wait_for("onLoadingComplete");
  api->join_background();  // the load and its maintenance
  // The first maintenance has recorded the purge as done. The test deletes that record later to
  // have it run again over prepared files.
  ASSERT_TRUE(cache->has_migration("001_purge_orphan_thumbs"));
  // The photo changes on disk after it was cached.
  write_file(thumbs / thumb_cache_key(a, 300), "stale picture");
  // Leftovers of the older naming are old; the page's wider thumbnails keep
  // their files while their rows name them, and one being written now (its
  // row not stored yet) is left alone.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  write_file(thumbs / "unknown.jpg", "x");
  write_file(thumbs / thumb_cache_key(a, 660), "wide");
  cache->store_thumb_path(a, 660, (thumbs / thumb_cache_key(a, 660)).string());
  write_file(thumbs / "renamed.jpg", "named by its row");
  cache->store_thumb_path(a, 1200, (thumbs / "renamed.jpg").string());
  for (const char* old : {"unknown.jpg", "renamed.jpg"})
    fs::last_write_time(thumbs / old, long_ago);
  fs::last_write_time(thumbs / thumb_cache_key(a, 660), long_ago);
  write_file(thumbs / thumb_cache_key(a, 990), "in flight");
  cache->conn().exec("DELETE FROM _migrations");
  auto t = fs::last_write_time(a);
  // Moves the time stamp on by hand, so the change is seen whatever the resolution of the file
  // system's clock.
  fs::last_write_time(a, t + std::chrono::seconds(5));
  exif.rating = 5;
  // Done without the lock, as join_background() has ended the threads that would write to the log.
  window->calls.clear();
  // Called directly, so it has finished when it returns. It is given the current generation, as
  // for a folder that is still open.
  api->background_maintenance(api->load_generation());
  EXPECT_FALSE(fs::exists(thumbs / "unknown.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / thumb_cache_key(a, 660)));
  EXPECT_TRUE(fs::exists(thumbs / "renamed.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / thumb_cache_key(a, 990)));
  EXPECT_EQ(store->get(0)->rating, 5);
  // The thumbnail of the changed photo was made again at the one width that had a file.
  EXPECT_NE(tess::testing::read_file(thumbs / thumb_cache_key(a, 300)), "stale picture");
  EXPECT_FALSE(fs::exists(thumbs / thumb_cache_key(a, 600)));  // never cached: not made
  std::vector<std::string> texts;
  for (const auto& c : window->named("setActivity")) texts.push_back(c.args[0]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Refreshed 1 updated images"), texts.end());
}

// Rows read before the readers took the whole XMP text of a cut IPTC value
// (or XMP alone, for a HEIC) are read again; the others stay.
TEST_F(ApiFixture, RowsThatMayHoldACutAreReadAgainOnce) {
  opts.sleeps = {};
  make_api();
  fs::path dir = data / "elsewhere";
  fs::create_directories(dir);
  // Writes the file as well, since a row whose photo is missing could be dropped for that reason
  // and would prove nothing about its texts.
  const auto row = [&](const std::string& name, CachedMeta m) {
    write_file(dir / name, "x");
    return std::pair{(dir / name).string(), std::move(m)};
  };
  CachedMeta cut, whole, long_keyword, below_limit;
  cut.city = "Sankt Peter-Ording an der Nordse";  // 32 bytes, IPTC's limit
  whole.city = "Paris";
  // 64 bytes, the IPTC limit for a keyword, so it may have been cut just like the city.
  long_keyword.keywords = {"Naturschutzgebiet Schleswig-Holsteinisches Wattenmeer und Hallig"};
  // The limit for a caption is 2000 bytes, so 1990 cannot be the result of a cut and the row
  // stays.
  below_limit.description = std::string(1990, 'a');
  cache->store_batch({row("cut.jpg", cut), row("whole.jpg", whole), row("kw.jpg", long_keyword),
                      row("caption.jpg", below_limit), row("phone.heic", CachedMeta{}),
                      row("plain.jpg", CachedMeta{})});
  cache->conn().exec("DELETE FROM _migrations");
  api->background_maintenance(api->load_generation());
  EXPECT_TRUE(cache->has_migration("002_reread_whole_texts"));
  auto left = cache->all_meta_paths();
  // The cache promises no order, so the paths are sorted before they are compared. The city,
  // keyword and HEIC rows are gone, the last one though its record was empty.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{(dir / "caption.jpg").string(), (dir / "plain.jpg").string(),
                                      (dir / "whole.jpg").string()}));
}

}  // namespace

// While personal images are locked the back end's view, its groups and its
// count leave private photos out; failures name their photo for the page.
TEST_F(ApiFixture, PrivatePhotosLeaveTheViewWhileLockedAndFailuresNameTheirPhoto) {
  make_api();
  // Listed through the store and not opened through the bridge, so no load is started that could
  // read the files over the mark set below.
  ASSERT_EQ(store->scan(folder(3).string(), false), 3);
  const int hidden = *store->index_of((data / "photos" / "p1.jpg").string());
  store->update(hidden, [](ImageEntry& e) { e.personal = 1; });
  // Asks again with the same arguments each time, so the two totals differ through the lock alone.
  auto view = [&] { return api->apply_view("", 0, std::nullopt, "name", true, "folder"); };
  json locked = view();
  EXPECT_EQ(locked["total"], 2);
  // The photos share one folder, so grouping by folder gives one group; the next check reads it by
  // index.
  ASSERT_EQ(locked["groups"].size(), 1u);
  EXPECT_EQ(std::count(locked["groups"][0]["indices"].begin(), locked["groups"][0]["indices"].end(),
                       hidden),
            0);
  EXPECT_TRUE(api->hidden_as_private(hidden));
  api->set_private_shown(true);
  EXPECT_EQ(view()["total"], 3);
  EXPECT_FALSE(api->hidden_as_private(hidden));

  // A failure with an index gets its photo's name added. One without an index belongs to no photo
  // and passes through as it is.
  const json named = api->name_failures(
      {{"updated", 0},
       {"errors", {{{"idx", hidden}, {"error", "disk full"}}, {{"error", "no run"}}}}});
  EXPECT_EQ(named["errors"][0],
            json({{"idx", hidden}, {"error", "disk full"}, {"name", "p1.jpg"}}));
  EXPECT_EQ(named["errors"][1], json({{"error", "no run"}}));
}
