// The viewer window in WebKitGTK with the real server: its page reports
// through a recording action added to the server's table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vips/vips8>

#include "browser/app/glimmerand_app.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/sqlite.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using tess::testing::TempDir;

namespace {

// Runs the app with its real server and viewer windows on a temporary folder of generated photos,
// and checks what the viewer page shows, how its windows close, how a slideshow steps and what a
// save writes. The fixture prepares folder, cache and options; start() then hooks in a report
// action and a window callback before the app loads. The tests read page state by evaluating
// script that calls the report action, so the host's loop must be pumped for an answer to arrive.
// The reports and opened windows are shared between threads under one mutex.
void make_photo(const fs::path& p, int w, int h, int shade) {
  ensure_vips();
  (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + shade)
      .cast(VIPS_FORMAT_UCHAR)
      .jpegsave(p.c_str());
}

struct ViewerFixture : ::testing::Test {
  TempDir data;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  fs::path photos = data / "photos";
  std::mutex mutex;
  std::vector<json> reports;
  std::vector<std::shared_ptr<tess::webview::Window>> opened;

  // The fixture's members are built before this runs, so LOCALAPPDATA already names the temporary
  // folder when the paths are set.
  void SetUp() override {
    tess::init_paths(data.path());
    fs::create_directories(photos);
  }

  // Writes to the same database file that options() hands to the app, so rows must be stored
  // before start(). The cache object is destroyed on return, ahead of the app's own use of the
  // file.
  void cache(const std::vector<std::pair<std::string, CachedMeta>>& rows) {
    MetadataCache c(data / "imagecache.db");
    c.store_batch(rows);
  }

  AppOptions options() {
    AppOptions o;
    o.folder = photos.string();
    o.imagecache_db = data / "imagecache.db";
    o.server.thumb_dir = data / "thumbs";
    fs::create_directories(o.server.thumb_dir);
    o.gallery.thumbcache_dir = data / "thumbs";
    // An hour is far longer than the waits in these tests, so what this setting delays does not
    // begin while they run.
    o.gallery.sleeps.before_start = std::chrono::hours(1);
    return o;
  }

  // Starts the app on the folder and waits until it holds `n` photos.
  void start(tess::webview::Host& host, GlimmerandApp& app, int n) {
    auto win = app.create_window(host, app.make_bridge());
    app.server().add_get_action("report", [this](const ApiRequest& r) {
      std::lock_guard g(mutex);
      // A request without the parameter s is recorded as a JSON null, since the default text
      // "null" parses to that.
      reports.push_back(json::parse(api_param(r.params, "s", "null")));
      return ApiReply{200, {{"ok", true}}};
    });
    // Set before start_deferred_init and before a viewer is requested, so that the first window is
    // recorded too.
    app.viewers()->on_opened = [this](std::shared_ptr<tess::webview::Window> w) {
      std::lock_guard g(mutex);
      opened.push_back(w);
    };
    app.start_deferred_init();
    // Both conditions are needed: the viewers are opened by index into the store, and their pages
    // talk to the server, whose port is zero until it is up.
    ASSERT_TRUE(host.pump_until([&] { return app.store().total() == n && app.server().port(); },
                                std::chrono::seconds(60)));
  }

  // n counts from 1 in order of opening, which need not be the order of the open_viewer calls.
  // Gives nullptr when fewer than n windows opened before the pump gave up.
  std::shared_ptr<tess::webview::Window> wait_opened(tess::webview::Host& host, std::size_t n) {
    host.pump_until([&] {
      std::lock_guard g(mutex);
      return opened.size() >= n;
    });
    std::lock_guard g(mutex);
    return opened.size() >= n ? opened[n - 1] : nullptr;
  }

  // Evaluates `expr` in the viewer until its JSON value satisfies `pred`.
  json poll(tess::webview::Host& host, tess::webview::Window& win, const std::string& expr,
            const std::function<bool(const json&)>& pred, int seconds = 30) {
    json last;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // The count from before the eval tells a new report from the ones already stored. The lock
      // is released before pumping, because the report action takes the same mutex.
      std::size_t before;
      {
        std::lock_guard g(mutex);
        before = reports.size();
      }
      win.eval("_apiGet('report', {s: JSON.stringify(" + expr + ")})");
      host.pump_until(
          [&] {
            std::lock_guard g(mutex);
            return reports.size() > before;
          },
          std::chrono::seconds(5));
      {
        std::lock_guard g(mutex);
        if (reports.size() > before) last = reports.back();
      }
      if (pred(last)) return last;
      // A predicate that stays false turns the pump into a pause during which the windows keep
      // working; a plain sleep would stall them.
      host.pump_until([] { return false; }, std::chrono::milliseconds(200));
    }
    // On timeout the last value seen is returned instead of a failure, so the caller's own checks
    // decide and can print it.
    return last;
  }

  void screenshot(tess::webview::Host& host, const std::string& name) {
    const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
    if (!dir) return;
    host.pump_until([] { return false; }, std::chrono::milliseconds(1200));
    std::string cmd = "import -window root '" + std::string(dir) + "/" + name + ".png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

// A JavaScript object literal for poll(). main is the loaded image's width, 0 until it has loaded.
// pwned and strangers stay 0 as long as no value from the photo's metadata ran as script or became
// an img element.
constexpr const char* PANEL = R"JS({
  file: $('fileVal').textContent, fileCopy: $('fileVal').dataset.copy,
  path: $('pathVal').textContent, folderCopy: $('pathVal').dataset.copy,
  res: $('resVal').textContent, date: $('dateVal').textContent, gps: $('gpsVal').textContent,
  poi: $('fPOI').value, city: $('fCity').value, kw: $('fKeywords').value, desc: $('fDesc').value,
  stars: Array.prototype.map.call(document.querySelectorAll('#stars .s'), function (s) { return s.className; }),
  persons: $('personsRow').style.display, idx: _viewerIdx,
  main: $('mainImg').naturalWidth, pwned: window.pwned || 0,
  strangers: document.querySelectorAll('img[src="x"]').length
})JS";

TEST_F(ViewerFixture, HostileValuesShowLiterallyAndTheViewerClosesOnlyItself) {
  std::string name = "a&#39;'\"<b>\\ x.jpg";
  make_photo(photos / name, 640, 480, 90);
  make_photo(photos / "plain.jpg", 320, 200, 160);
  CachedMeta m;
  m.w = 640;
  m.h = 480;
  m.aspect = 640.0 / 480;
  // The two payloads set different numbers, 1 here and 2 for the city, so a failing check on pwned
  // hints at which field was run as markup.
  m.poi = "</script><script>window.pwned=1</script>";
  m.city = "<img src=x onerror=window.pwned=2>";
  m.keywords = {"a'b", "c\\d", "</script>"};
  // Holds a real line break, an entity that must not be decoded, and U+2028, which older
  // JavaScript treats as a line end inside a string literal.
  m.description = "line\nbreak &#39; \u2028 end";
  // 30 February does not exist; the page is expected to show it as 2023-02-30, reformatted but not
  // moved to a real day.
  m.date = "2023:02:30 10:00:00";
  m.rating = 3;
  m.gps_lat = 12.5;
  m.gps_lon = -3.25;
  m.persons = {"Ann <Lee>"};
  CachedMeta plain;
  plain.w = 320;
  plain.h = 200;
  plain.aspect = 1.6;
  cache({{(photos / name).string(), m}, {(photos / "plain.jpg").string(), plain}});

  // Declared before the app, so it is destroyed after it: the app can still reach the host while
  // shutting down.
  tess::webview::Host host;
  GlimmerandApp app(options());
  start(host, app, 2);
  // The store's order is not assumed. With two photos the indexes are 0 and 1, so 1 - hostile is
  // the other one.
  int hostile = app.store().get(0)->name == name ? 0 : 1;
  app.viewers()->open_viewer(hostile);
  app.viewers()->open_viewer(1 - hostile);
  app.viewers()->open_viewer(7);  // out of range: nothing opens
  auto first = wait_opened(host, 1);
  auto second = wait_opened(host, 2);
  ASSERT_TRUE(first && second);
  // Which window got which photo depends on the threads' order.
  json a = poll(host, *first, PANEL, [](const json& s) { return s.value("main", 0) > 0; });
  json b = poll(host, *second, PANEL, [](const json& s) { return s.value("main", 0) > 0; });
  json s = a.value("idx", -1) == hostile ? a : b;
  json p = a.value("idx", -1) == hostile ? b : a;
  auto hostile_win = a.value("idx", -1) == hostile ? first : second;
  EXPECT_EQ(s.at("file"), name);
  EXPECT_EQ(s.at("fileCopy"), (photos / name).string());
  EXPECT_EQ(s.at("folderCopy"), photos.string());
  EXPECT_EQ(s.at("poi"), m.poi);
  EXPECT_EQ(s.at("city"), m.city);
  EXPECT_EQ(s.at("kw"), "#a'b #c\\d #</script>");
  EXPECT_EQ(s.at("desc"), m.description);
  EXPECT_EQ(s.at("date"), "2023-02-30");
  EXPECT_EQ(s.at("gps"), "12.500000, -3.250000");
  EXPECT_EQ(s.at("res"), "640 x 480 px");
  // A rating of 3 lights the first three of five stars.
  EXPECT_EQ(s.at("stars"), json({"s on", "s on", "s on", "s", "s"}));
  EXPECT_EQ(s.at("persons"), "flex");
  EXPECT_EQ(s.at("pwned"), 0);
  EXPECT_EQ(s.at("strangers"), 0);
  EXPECT_EQ(p.at("gps"), "Not available");
  EXPECT_EQ(p.at("persons"), "none");
  EXPECT_EQ(p.at("stars"), json({"s", "s", "s", "s", "s"}));
  // Replacement goes by character, not by byte: the two bytes of the e with an accent and the
  // three of the euro sign each become one question mark.
  EXPECT_EQ(ascii_title("caf\xc3\xa9 \xe2\x82\xac.jpg"), "caf? ?.jpg");
  screenshot(host, "viewer_panel");

  hostile_win->eval("closeViewer()");
  EXPECT_TRUE(host.pump_until([&] { return hostile_win->closed(); }, std::chrono::seconds(10)));
  // Gives a wrongly closed second window time to go, so the check below means something.
  host.pump_until([] { return false; }, std::chrono::milliseconds(300));
  auto other = hostile_win == first ? second : first;
  EXPECT_FALSE(other->closed());
  // One viewer left also shows that index 7 added none to the count.
  EXPECT_EQ(app.viewers()->open_count(), 1u);
  if (std::getenv("TESS_SCREENSHOT_DIR")) {
    // The main page's menu and About box once the viewers are closed.
    other->destroy();
    auto main_win = host.windows().front();
    main_win->eval("document.querySelectorAll('.menu-title')[2].click()");
    screenshot(host, "menu_tools");
    main_win->eval("menuAction('about')");
    screenshot(host, "about");
  }
  app.shutdown();
}

// The app goes while viewers are still being made and refreshed: nothing of
// theirs may run on what it freed, and no window appears after it.
TEST_F(ViewerFixture, ClosingTheAppWhileViewersOpenLeavesNoThreadOnWhatItFreed) {
  for (int i = 0; i < 4; ++i)
    make_photo(photos / ("v" + std::to_string(i) + ".jpg"), 900, 600, 40 * i);
  tess::webview::Host host;
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard g(mutex);
      // The list outlives each round's app; a window left from the last round would satisfy
      // wait_opened at once.
      opened.clear();
    }
    auto app = std::make_unique<GlimmerandApp>(options());
    start(host, *app, 4);
    for (int i = 0; i < 4; ++i) app->viewers()->open_viewer(i);
    // One window made (its refresh runs); the others at any stage.
    ASSERT_TRUE(wait_opened(host, 1));
    app.reset();
    std::size_t at_close;
    {
      std::lock_guard g(mutex);
      // Counted after the app is gone, so a larger number later means a window was reported after
      // the close.
      at_close = opened.size();
    }
    // Posted in order: once this runs, every window request posted before the
    // close was answered.
    std::atomic<bool> marker{false};
    ASSERT_TRUE(host.post([&] { marker = true; }));
    ASSERT_TRUE(host.pump_until([&] { return marker.load(); }, std::chrono::seconds(60)));
    std::lock_guard g(mutex);
    EXPECT_EQ(opened.size(), at_close);
    // The list still holds these windows after the app has gone, so they are destroyed by hand
    // before the next round.
    for (auto& w : opened) w->destroy();
  }
}

TEST_F(ViewerFixture, SlideshowStepsPastASlideThatFailsToLoad) {
  make_photo(photos / "p0.jpg", 400, 300, 60);
  { std::ofstream(photos / "p1.jpg") << "not a photo at all"; }
  make_photo(photos / "p2.jpg", 400, 300, 200);
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (const char* n : {"p0.jpg", "p1.jpg", "p2.jpg"}) {
    CachedMeta c;
    c.w = 400;
    c.h = 300;
    c.aspect = 400.0 / 300;
    // The description repeats the file name, so the panel's text tells which slide's record it
    // shows. p1.jpg gets a normal size here although its content is no image.
    c.description = n;
    rows.emplace_back((photos / n).string(), c);
  }
  cache(rows);
  tess::webview::Host host;
  GlimmerandApp app(options());
  start(host, app, 3);
  int p0 = -1, p2 = -1;
  for (int i = 0; i < 3; ++i) {
    if (app.store().get(i)->name == "p0.jpg") p0 = i;
    if (app.store().get(i)->name == "p2.jpg") p2 = i;
  }
  app.viewers()->start_slideshow(p0);
  auto win = wait_opened(host, 1);
  ASSERT_TRUE(win);
  json s = poll(
      host, *win,
      "{idx: _viewerIdx, desc: $('fDesc').value, counter: $('slideCounter').textContent}",
      // The counter and fields follow the slide once its record arrives.
      [&](const json& s) {
        // Index, description and counter must agree before the wait ends: at index 2 the counter
        // has to read "3 / 3".
        return !s.is_null() && s.value("idx", -1) != p0 && !s.value("desc", "").empty() &&
               s.value("counter", "") == std::to_string(s.value("idx", -1) + 1) + " / 3";
      },
      40);
  // The wait accepts any slide but p0, so it could also end on p1; this check rules that out.
  EXPECT_EQ(s.at("idx"), p2) << s.dump();
  EXPECT_EQ(s.at("desc"), "p2.jpg");
  EXPECT_EQ(s.at("counter"), std::to_string(p2 + 1) + " / 3");
  screenshot(host, "viewer_slideshow");
  app.shutdown();
}

}  // namespace

namespace {

TEST_F(ViewerFixture, SaveWritesTheFieldsThroughTheServerAndFillsThemFromACustomPoi) {
  make_photo(photos / "p.jpg", 400, 300, 90);
  {
    // The point and the place row share the coordinates -33.5, 151.25, which is how the name Quay
    // leads to Sydney. The block closes this connection before the app starts.
    tess::sqlite::Database db(tess::paths().geocache_db);
    db.exec(
        "CREATE TABLE custom_poi (name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL);"
        "CREATE TABLE geocache (lat REAL, lon REAL, country TEXT, state TEXT, city TEXT, "
        "  sublocation TEXT);"
        "INSERT INTO custom_poi VALUES ('Quay', -33.5, 151.25);"
        "INSERT INTO geocache VALUES (-33.5, 151.25, 'Australia', 'NSW', 'Sydney', '');");
  }
  tess::webview::Host host;
  GlimmerandApp app(options());
  start(host, app, 1);
  app.viewers()->open_viewer(0);
  auto win = wait_opened(host, 1);
  ASSERT_TRUE(win);
  poll(host, *win, "{main: $('mainImg').naturalWidth}",
       [](const json& s) { return s.value("main", 0) > 0; });
  win->eval(
      "$('fPOI').value = 'Quay'; $('fCity').value = ''; $('fCountry').value = 'Oz';"
      "$('fKeywords').value = '#one, two <b>'; $('fDesc').value = ' it\\'s \"x\" ';"
      "markDirty(); saveEdits();");
  json s = poll(host, *win, "{status: $('statusMsg').textContent}",
                [](const json& s) { return s.value("status", "") == "Saved"; });
  EXPECT_EQ(s.value("status", ""), "Saved") << s.dump();
  auto rec = app.store().get(0);
  // The empty city is filled from the place row, while the typed country Oz is kept over
  // Australia.
  EXPECT_EQ(rec->city, "Sydney");
  EXPECT_EQ(rec->country, "Oz");
  EXPECT_DOUBLE_EQ(rec->gps_lat, -33.5);
  // Typed text is split at the comma and at blanks, and a leading # is dropped: "#one, two <b>"
  // gives three keywords.
  EXPECT_EQ(rec->keywords, (std::vector<std::string>{"one", "two", "<b>"}));
  EXPECT_EQ(rec->description, "it's \"x\"");
  // The viewer's POI suggestions come from the same store.
  json pois = poll(host, *win, "{n: _customPOIs.length}",
                   [](const json& s) { return s.value("n", 0) == 1; });
  EXPECT_EQ(pois.value("n", 0), 1);

  // Keywords the user did not touch are written back as they were read, even
  // when they hold blanks, "#" or what looks like markup.
  win->eval(
      "refreshFields({keywords: ['New York', '&#39;', '#tag']}); $('fDesc').value = 'new';"
      "markDirty(); saveEdits();");
  s = poll(host, *win, "{status: $('statusMsg').textContent}",
           [](const json& s) { return s.value("status", "") == "Saved"; });
  EXPECT_EQ(app.store().get(0)->keywords, (std::vector<std::string>{"New York", "&#39;", "#tag"}));
  // Reads the photo itself, not the store. The two expected lines are the IPTC and the XMP list,
  // which must hold the same keywords in the same order.
  EXPECT_EQ(tess::platform::run_process({"exiftool", "-s3", "-sep", "|", "-IPTC:Keywords",
                                         "-XMP-dc:Subject", (photos / "p.jpg").string()})
                .out,
            "New York|&#39;|#tag\nNew York|&#39;|#tag\n");

  // An index beyond the catalogue: 400 with the server's text, named.
  win->eval("_viewerIdx = 5; markDirty(); saveEdits();");
  const std::string refused = "Not saved: p.jpg: invalid idx";
  s = poll(host, *win, "{status: $('statusMsg').textContent}",
           [&](const json& s) { return s.value("status", "") == refused; });
  EXPECT_EQ(s.value("status", ""), refused);
  app.shutdown();
}

}  // namespace
