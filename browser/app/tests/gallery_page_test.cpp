// The gallery page in WebKitGTK through the real bridge and server, on
// folders the tests generate.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <vips/vips8>

#include "browser/app/glimmerand_app.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using tess::testing::TempDir;

namespace {

// A photo of one hue (so the screenshots tell them apart).
void make_photo(const fs::path& p, int w, int h, int hue) {
  ensure_vips();
  vips::VImage x = vips::VImage::xyz(w, h);
  vips::VImage l = (x.extract_band(1) * (40.0 / h) + 45).cast(VIPS_FORMAT_FLOAT);
  vips::VImage a = (x.extract_band(0) * 0 + 50 * std::cos(hue * 0.0174533)).cast(VIPS_FORMAT_FLOAT);
  vips::VImage b = (x.extract_band(0) * 0 + 50 * std::sin(hue * 0.0174533)).cast(VIPS_FORMAT_FLOAT);
  l.bandjoin(a)
      .bandjoin(b)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_LAB))
      .colourspace(VIPS_INTERPRETATION_sRGB)
      .jpegsave(p.c_str(), vips::VImage::option()->set("Q", 85));
}

struct PageFixture : ::testing::Test {
  TempDir data;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  fs::path photos = data / "photos";
  std::mutex mutex;
  json last;
  int reports = 0;

  void SetUp() override {
    tess::init_paths(data.path());
    fs::create_directories(photos);
  }

  AppOptions options() {
    AppOptions o;
    o.folder = photos.string();
    o.imagecache_db = data / "imagecache.db";
    o.server.thumb_dir = data / "thumbs";
    fs::create_directories(o.server.thumb_dir);
    o.gallery.thumbcache_dir = data / "thumbs";
    o.gallery.sleeps.before_start = std::chrono::hours(1);
    return o;
  }

  // Photo number `i` of the folder, `w` x `h`, and its record as a visit
  // reads it.
  std::pair<std::string, CachedMeta> cached_photo(int i, int w, int h) {
    fs::path p = photos / ("photo_" + std::to_string(100 + i) + ".jpg");
    make_photo(p, w, h, (i * 37) % 360);
    CachedMeta m{.w = w, .h = h};
    m.aspect = static_cast<double>(w) / h;
    return {p.string(), m};
  }

  // The folder's records as an earlier visit left them in the cache.
  void cache(const std::vector<std::pair<std::string, CachedMeta>>& rows) {
    MetadataCache cache(data / "imagecache.db");
    cache.store_batch(rows);
  }

  // 200 photos of 64 by 48 in six hues, none in the cache.
  void two_hundred_new_photos() {
    for (int i = 0; i < 6; ++i)
      make_photo(photos / ("photo_" + std::to_string(i) + ".jpg"), 64, 48, i * 60);
    for (int i = 6; i < 200; ++i)
      fs::copy_file(photos / ("photo_" + std::to_string(i % 6) + ".jpg"),
                    photos / ("photo_" + std::to_string(i) + ".jpg"));
  }

  // 40 photos of 64 by 48, every fifth private, with their records cached.
  void cache_forty_with_private() {
    std::vector<std::pair<std::string, CachedMeta>> rows;
    for (int i = 0; i < 40; ++i) {
      auto [path, m] = cached_photo(i, 64, 48);
      m.personal = i % 5 == 4;
      rows.emplace_back(path, m);
    }
    cache(rows);
  }

  struct Running {
    explicit Running(const AppOptions& o) : app(o) {}
    tess::webview::Host host;
    GlimmerandApp app;
    std::shared_ptr<tess::webview::Window> win;
  };

  // The program with its page up and no folder opened.
  std::unique_ptr<Running> start_without_folder() {
    AppOptions o = options();
    o.folder.clear();
    auto r = std::make_unique<Running>(o);
    r->win = r->app.create_window(r->host, bridge(r->app));
    r->app.start_deferred_init();
    return r;
  }

  // The program on the cached folder, once its `records` are in and the
  // cards on screen are placed and show their thumbnails; `s` is the page's
  // state then.
  std::unique_ptr<Running> start_shown(int records, json& s) {
    auto r = std::make_unique<Running>(options());
    r->win = r->app.create_window(r->host, bridge(r->app));
    r->app.start_deferred_init();
    s = until(r->host, *r->win, [records](const json& s) {
      return s.value("records", 0) == records && s.value("cards", 0) > 0 &&
             s.value("loaded", -1) == s.value("cards", 0) && s.value("missing", -1) == 0;
    });
    return r;
  }

  // 40 photos cached, the tall ones in the second half (an estimate of the
  // view's height from the first half is short), shown as start_shown does,
  // then one card a row: a few screens hold a few photos and the rest of the
  // view is placed in slices, as a large folder's is.
  std::unique_ptr<Running> start_one_card_a_row(json& s) {
    std::vector<std::pair<std::string, CachedMeta>> rows;
    for (int i = 0; i < 40; ++i) {
      const bool tall = i >= 20 && i % 2;
      rows.push_back(cached_photo(i, tall ? 36 : 64, tall ? 64 : 36));
    }
    cache(rows);
    auto r = start_shown(40, s);
    r->win->eval(R"JS(
WHOLE_LAYOUT_MAX = 0;
document.getElementById('zoomSlider').value = 2000;
document.getElementById('zoomSlider').dispatchEvent(new Event('input'));)JS");
    return r;
  }

  // The forty photos of cache_forty_with_private, shown as start_shown does.
  std::unique_ptr<Running> start_shown_forty_with_private(json& s) {
    cache_forty_with_private();
    return start_shown(40, s);
  }

  // 160 photos of 64 by 48 cached, several screens of them, and the program
  // on them once the cards on screen show their thumbnails.
  std::unique_ptr<Running> start_screens_shown() {
    std::vector<std::pair<std::string, CachedMeta>> rows;
    for (int i = 0; i < 160; ++i) rows.push_back(cached_photo(i, 64, 48));
    cache(rows);
    json s;
    auto r = start_shown(160, s);
    EXPECT_EQ(s.value("records", 0), 160) << s.dump();
    return r;
  }

  // The forty photos of cache_forty_with_private cached and the program on
  // them, once the cards on screen show their thumbnails.
  std::unique_ptr<Running> start_forty_shown() {
    json s;
    auto r = start_shown_forty_with_private(s);
    EXPECT_EQ(s.value("loaded", -1), s.value("cards", 0)) << s.dump();
    return r;
  }

  // The forty photos of cache_forty_with_private cached, the program's page
  // up and reporting, no folder opened.
  std::unique_ptr<Running> start_with_forty_cached() {
    cache_forty_with_private();
    auto run = start_without_folder();
    EXPECT_FALSE(
        until(run->host, *run->win, [](const json& s) { return s.contains("records"); }).is_null());
    return run;
  }

  std::shared_ptr<tess::webview::Bridge> bridge(GlimmerandApp& app) {
    auto b = app.make_bridge();
    b->add("report", [this](const json& args) {
      std::lock_guard g(mutex);
      last = args.at(0);
      ++reports;
      return json();
    });
    return b;
  }

  // The page's visible state, reported through the bridge.
  static constexpr const char* STATE = R"JS(
(function () {
  var cards = Array.prototype.filter.call(document.querySelectorAll('#galleryScroll .card'),
      function (c) { return c.style.display !== 'none'; });
  var heads = Array.prototype.filter.call(document.querySelectorAll('#galleryScroll .group-header'),
      function (c) { return c.style.display !== 'none'; });
  tessavane.api.report({
    count: document.getElementById('statusCount').textContent,
    activity: document.getElementById('statusActivity').textContent,
    cards: cards.length,
    loaded: cards.filter(function (c) { var i = c.querySelector('img');
      return i && i.classList.contains('loaded') && i.naturalWidth > 0; }).length,
    // Loaded thumbnails not yet fully shown by their fade-in.
    covered: cards.filter(function (c) { var i = c.querySelector('img');
      var st = i && getComputedStyle(i);
      return i && i.classList.contains('loaded') &&
        (st.opacity !== '1' || (st.transform !== 'none' && st.transform !== 'matrix(1, 0, 0, 1, 0, 0)')); }).length,
    keywords: cards.map(function (c) { return c.querySelector('.keywords').textContent; }),
    locations: cards.map(function (c) { return c.querySelector('.location').textContent; }),
    // Top to bottom: pooled elements stand in the document in any order.
    headers: heads.sort(function (a, b) { return parseFloat(a.style.top) - parseFloat(b.style.top); })
      .map(function (h) { return h.textContent; }),
    widths: cards.map(function (c) { return parseInt(c.style.width, 10); }),
    records: Object.keys(S.metadata).length,
    // Cards kept or built for a layout stand where their position says and
    // show its photo; the whole card range gets its cards.
    misplaced: Array.from(S.visibleCards).filter(function (e) {
      var p = S.positions[e[0]], c = e[1];
      return !p || c.style.display === 'none' || parseFloat(c.style.top) !== p.y ||
        parseFloat(c.style.left) !== p.x || (p.idx >= 0 && c.getAttribute('data-idx') !== String(p.idx));
    }).length,
    missing: cardRange(S.galleryEl.scrollTop, S.galleryEl.clientHeight).length -
             S.visibleCards.size,
    pwned: window.pwned || 0,
    strangers: document.querySelectorAll('#galleryScroll img[src="x"], #galleryScroll script').length
  });
})();)JS";

  // Runs a script that reports once and answers that report; null when none
  // came within `limit`.
  json eval_report(tess::webview::Host& host, tess::webview::Window& win, const std::string& script,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int before;
    {
      std::lock_guard g(mutex);
      before = reports;
    }
    win.eval(script);
    bool reported = host.pump_until(
        [&] {
          std::lock_guard g(mutex);
          return reports > before;
        },
        limit);
    std::lock_guard g(mutex);
    return reported ? last : json();
  }

  json state(tess::webview::Host& host, tess::webview::Window& win,
             std::chrono::milliseconds limit) {
    return eval_report(host, win, STATE, limit);
  }

  // Pumps until `pred(state)` holds; the last state either way. Each report
  // is waited for only until the end, so the whole wait keeps its limit.
  json until(tess::webview::Host& host, tess::webview::Window& win,
             const std::function<bool(const json&)>& pred, int seconds = 60) {
    json s;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (json now = state(host, win, std::max(left, std::chrono::milliseconds(1))); !now.is_null())
        s = std::move(now);
      if (!s.is_null() && pred(s)) return s;
      host.pump_until([] { return false; }, std::chrono::milliseconds(200));
    }
    return s;
  }

  // The state once the render range has its cards and they show their
  // thumbnails; the cards stand where their positions say.
  json placed_and_loaded(tess::webview::Host& host, tess::webview::Window& win) {
    json s = until(host, win, [](const json& s) {
      return s.value("missing", -1) == 0 && s.value("loaded", -1) == s.value("cards", 0);
    });
    EXPECT_EQ(s.at("misplaced"), 0) << s.dump();
    EXPECT_EQ(s.at("missing"), 0) << s.dump();
    EXPECT_EQ(s.value("loaded", -1), s.value("cards", 0)) << s.dump();
    return s;
  }

  void screenshot(tess::webview::Host& host, const std::string& name) {
    const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
    if (!dir) return;
    host.pump_until([] { return false; }, std::chrono::milliseconds(800));
    std::string cmd = "import -window root '" + std::string(dir) + "/" + name + ".png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

TEST_F(PageFixture, HostileNamesAndMetadataShowAsTextWithTheirThumbnails) {
  std::vector<std::string> names = {"quote'\"name.jpg",   "[bracket]{brace}.jpg",
                                    "$(touch pwned).jpg", "-leading.jpg",
                                    "line\nbreak.jpg",    "caf\xe9.jpg"};
  for (std::size_t i = 0; i < names.size(); ++i) make_photo(photos / names[i], 320, 240, 40 * i);
  tess::browser::testing::exiftool({"-Keywords=<script>window.pwned=1</script>",
                                    "-City=<img src=x onerror=pwned=2>",
                                    (photos / names[0]).string()});
  tess::browser::testing::exiftool({"-Keywords=<img src=x onerror=\"window.pwned=3\">",
                                    "-IPTC:Country-PrimaryLocationName=$(id)", "--",
                                    (photos / names[3]).string()});
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = app.create_window(host, bridge(app));
  app.start_deferred_init();
  json s = until(host, *win, [](const json& s) {
    return s.value("loaded", 0) == 6 && s.value("records", 0) >= 4 && s.value("covered", 1) == 0;
  });
  EXPECT_EQ(s.at("cards"), 6) << s.dump();
  EXPECT_EQ(s.at("loaded"), 6) << s.dump();
  EXPECT_EQ(s.at("covered"), 0) << s.dump();
  EXPECT_EQ(s.at("pwned"), 0);
  EXPECT_EQ(s.at("strangers"), 0);
  std::string all = s.at("keywords").dump() + s.at("locations").dump();
  EXPECT_NE(all.find("#<script>window.pwned=1</script>"), std::string::npos) << all;
  EXPECT_NE(all.find("#<img src=x onerror=\\\"window.pwned=3\\\">"), std::string::npos) << all;
  EXPECT_NE(all.find("<img src=x onerror=pwned=2>"), std::string::npos) << all;
  EXPECT_NE(all.find("$(id)"), std::string::npos) << all;
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(photos / "pwned"));
  screenshot(host, "gallery_hostile_names");

  // A fade slowed down is seen midway, on the image itself; the card reused
  // for another photo meanwhile shows that photo whole, and the old fade
  // writes no more.
  json f = eval_report(host, *win, R"JS((function () {
  var cards = document.querySelectorAll('#galleryScroll .card');
  var img = cards[0].querySelector('img'), other = cards[1];
  FADE_MS = 60000;
  fadeIn(img);
  function frames(n, then) { requestAnimationFrame(function () { n > 1 ? frames(n - 1, then) : then(); }); }
  frames(5, function () {
    var st = getComputedStyle(img), r = {opacity: parseFloat(st.opacity), transform: st.transform};
    var p = S.positions.find(function (q) { return q.idx === +other.getAttribute('data-idx'); });
    ensureCardImage(cards[0], p);
    frames(5, function () {
      FADE_MS = 350;
      var after = getComputedStyle(img);
      r.afterOpacity = after.opacity;
      r.afterTransform = after.transform;
      r.afterLoaded = img.classList.contains('loaded');
      r.inline = img.style.opacity + img.style.transform;
      tessavane.api.report(r);
    });
  });
})())JS");
  ASSERT_FALSE(f.is_null());
  EXPECT_GT(f.at("opacity").get<double>(), 0) << f.dump();
  EXPECT_LT(f.at("opacity").get<double>(), 0.5) << f.dump();
  EXPECT_EQ(f.at("transform").get<std::string>().rfind("matrix(0.9", 0), 0) << f.dump();
  EXPECT_EQ(f.at("afterOpacity"), "1") << f.dump();
  EXPECT_EQ(f.at("afterTransform"), "none") << f.dump();
  EXPECT_EQ(f.at("afterLoaded"), true) << f.dump();
  EXPECT_EQ(f.at("inline"), "") << f.dump();
  app.shutdown();
}

// A scroll of the user's is noted to the program a few times a second, so
// it pushes records more slowly meanwhile; the page's own return to the top
// when a folder opens is not.
TEST_F(PageFixture, AUserScrollIsNotedAndThePagesOwnIsNot) {
  auto run = start_screens_shown();
  auto& [host, app, win] = *run;
  json r = eval_report(host, *win, R"JS((function () {
  var notes = 0, real = tessavane.api.note_scrolling;
  tessavane.api.note_scrolling = function () { notes++; return real.apply(this, arguments); };
  var steps = 0, t0 = performance.now();
  (function step() {
    S.galleryEl.scrollTop += 40;
    if (++steps < 30) { requestAnimationFrame(step); return; }
    var top = S.galleryEl.scrollTop;
    // Past the notes' interval, so a note of the return would be sent. The
    // last step's scroll event may come a frame late: count once it is in.
    setTimeout(function () {
      var took = performance.now() - t0, scrolled = notes;
      openFolder(document.getElementById('folderPath').value).then(function () {
        setTimeout(function () { requestAnimationFrame(function () { requestAnimationFrame(function () {
          tessavane.api.report({scrolled: scrolled, took: took, top: top, after: notes,
                                topAfter: S.galleryEl.scrollTop});
        }); }); }, 200);
      });
    }, 2 * SCROLL_NOTE_MS);
  })();
})())JS");
  ASSERT_FALSE(r.is_null());
  EXPECT_GT(r.at("top").get<double>(), 0) << r.dump();
  EXPECT_GE(r.at("scrolled").get<int>(), 1) << r.dump();
  EXPECT_LE(r.at("scrolled").get<double>(), r.at("took").get<double>() / 200 + 1) << r.dump();
  EXPECT_EQ(r.at("topAfter"), 0) << r.dump();
  EXPECT_EQ(r.at("after"), r.at("scrolled")) << r.dump();
  app.shutdown();
}

// A folder opened in index order shows its first screen from the first push,
// so it asks for the rest more slowly while it builds that screen; one whose
// sort needs every record first does not.
TEST_F(PageFixture, AFirstScreenInIndexOrderIsNotedBusyAndASortedOneIsNot) {
  auto run = start_screens_shown();
  auto& [host, app, win] = *run;
  json r = eval_report(host, *win, R"JS((function () {
  var notes = 0, real = tessavane.api.note_busy;
  tessavane.api.note_busy = function () { notes++; return real.apply(this, arguments); };
  var folder = document.getElementById('folderPath').value, counts = [];
  function open(sort, then) {
    document.getElementById('sortBy').value = sort;
    var before = notes;
    openFolder(folder).then(function () {
      setTimeout(function () { requestAnimationFrame(function () {
        counts.push(notes - before);
        then();
      }); }, 100);
    });
  }
  open('none', function () {
    open('date_desc', function () { tessavane.api.report({counts: counts}); });
  });
})())JS");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r.at("counts"), json::array({1, 0})) << r.dump();
  app.shutdown();
}

// A new view laid out between frames (here the zoom's) is painted by the
// next frame with only its screen's cards: the margin's come a frame later.
TEST_F(PageFixture, ANewViewsMarginIsBuiltAfterTheFrameThatPaintsItsScreen) {
  auto run = start_screens_shown();
  auto& [host, app, win] = *run;
  json r = eval_report(host, *win, R"JS((function () {
  var built = 0, show = showCard;
  showCard = function () { built++; return show.apply(this, arguments); };
  var zoom = document.getElementById('zoomSlider');
  zoom.value = '180';
  zoom.dispatchEvent(new Event('input'));
  var screen = built;
  requestAnimationFrame(function () {
    var first = built - screen;
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      showCard = show;
      tessavane.api.report({screen: screen, first: first, after: built - screen - first});
    }); });
  });
})())JS");
  ASSERT_FALSE(r.is_null());
  EXPECT_GT(r.value("screen", 0), 0) << r.dump();
  EXPECT_EQ(r.value("first", -1), 0) << r.dump();
  EXPECT_GT(r.value("after", 0), 0) << r.dump();
  app.shutdown();
}

// This build has no update endpoint, so every check fails: the start-up
// check stays silent and the Help dialog says it could not check.
TEST_F(PageFixture, AnUpdateCheckThatFailsSaysSoOnlyInTheDialog) {
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = app.create_window(host, bridge(app));
  app.start_deferred_init();
  until(host, *win, [](const json& s) { return s.contains("count"); });
  host.pump_until([] { return false; }, std::chrono::milliseconds(2600));  // the start-up check
  win->eval("openUpdateDialog()");
  json s;
  for (int i = 0; i < 100; ++i) {
    s = eval_report(host, *win, R"JS(tessavane.api.report({
      dialog: (document.querySelector('#updateOverlay .update-box p') || {}).textContent || '',
      toasts: document.querySelectorAll('.update-toast').length}))JS");
    if (s.value("dialog", "") != "Checking...") break;
    host.pump_until([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(s.value("dialog", ""), "Could not check for updates.");
  EXPECT_EQ(s.value("toasts", -1), 0);
  screenshot(host, "update_could_not_check");
}

TEST_F(PageFixture, LayoutsAndGroupsOfACachedFolder) {
  const char* cities[] = {"Lisbon", "Kyoto", "Quito", "Oslo"};
  const char* countries[] = {"Portugal", "Japan", "Ecuador", "Norway"};
  const int sizes[][2] = {{640, 427}, {427, 640}, {640, 360}, {500, 500}, {640, 480}, {360, 640}};
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (int i = 0; i < 36; ++i) {
    auto [w, h] = sizes[i % 6];
    auto [path, m] = cached_photo(i, w, h);
    m.city = cities[i % 4];
    m.country = countries[i % 4];
    m.rating = i % 6;
    m.keywords = {i % 2 ? "sunset" : "street", i % 3 ? "family" : "travel"};
    m.date = std::to_string(2021 + i % 3) + ":0" + std::to_string(1 + i % 9) + ":1" +
             std::to_string(i % 10) + " 10:00:00";
    if (i == 7) m.date.clear();
    rows.emplace_back(path, m);
  }
  cache(rows);
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = app.create_window(host, bridge(app));
  app.start_deferred_init();
  json s = until(host, *win, [](const json& s) {
    return s.value("records", 0) == 36 && s.value("count", "") == "36 / 36 images" &&
           s.value("cards", 0) > 0 && s.value("loaded", -1) == s.value("cards", 0) &&
           s.value("activity", "x").empty();
  });
  ASSERT_EQ(s.at("records"), 36) << s.dump();
  EXPECT_EQ(s.at("count"), "36 / 36 images");
  screenshot(host, "gallery_masonry");
  for (const char* layout : {"justified", "grid"}) {
    win->eval(std::string("document.querySelector('[data-layout=") + layout + "]').click()");
    s = until(host, *win, [](const json& s) {
      return s.value("cards", 0) > 0 && s.value("loaded", -1) == s.value("cards", 0) &&
             s.value("missing", -1) == 0;
    });
    EXPECT_GT(s.at("cards"), 0);
    EXPECT_EQ(s.at("misplaced"), 0) << s.dump();
    EXPECT_EQ(s.at("missing"), 0) << s.dump();
    screenshot(host, std::string("gallery_") + layout);
  }
  auto widths = s.at("widths").get<std::vector<int>>();
  EXPECT_TRUE(std::all_of(widths.begin(), widths.end(), [&](int w) { return w == widths[0]; }));
  win->eval(
      "var g = document.getElementById('groupBy'); g.value = 'year';"
      "g.dispatchEvent(new Event('change'));"
      "document.querySelector('[data-layout=masonry]').click();");
  s = until(host, *win, [](const json& s) {
    return !s.at("headers").empty() && s.at("headers").at(0) == "2021" &&
           s.value("loaded", -1) == s.value("cards", 0);
  });
  EXPECT_EQ(s.at("headers").at(0), "2021") << s.dump();
  EXPECT_EQ(s.at("misplaced"), 0) << s.dump();
  // Scrolled to the end, then back: cards kept, moved and built in slices.
  win->eval("S.galleryEl.scrollTop = 1e6; reLayout();");
  s = until(host, *win, [](const json& s) { return s.value("missing", -1) == 0; });
  EXPECT_EQ(s.at("misplaced"), 0) << s.dump();
  win->eval("S.galleryEl.scrollTop = 0; reLayout();");
  s = until(host, *win, [](const json& s) { return s.value("missing", -1) == 0; });
  EXPECT_EQ(s.at("misplaced"), 0) << s.dump();
  screenshot(host, "gallery_by_year");
  // Rating filter: exactly 3 stars.
  win->eval("document.querySelector('#ratingFilter .star[data-r=\"3\"]').click()");
  s = until(host, *win, [](const json& s) { return s.value("count", "") == "6 / 36 images"; });
  EXPECT_EQ(s.at("count"), "6 / 36 images");
  app.shutdown();
}

// Pushes of records that hide or show private photos, many in one task as
// a loading folder sends them: none rebuilds the view there and then, the
// next frame lays it out once, as a full filter would build it, and no
// private photo is on screen at any point.
TEST_F(PageFixture, PushesWithPrivatePhotosAreTakenInOnceAFrame) {
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (int i = 0; i < 40; ++i) {
    auto [path, m] = cached_photo(i, i % 3 ? 64 : 48, i % 3 ? 48 : 64);
    m.personal = i % 5 == 4;
    rows.emplace_back(path, m);
  }
  cache(rows);
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = app.create_window(host, bridge(app));
  app.start_deferred_init();
  json s = until(host, *win, [](const json& s) {
    return s.value("records", 0) == 40 && s.value("count", "") == "32 / 40 images" &&
           s.value("cards", 0) > 0 && s.value("loaded", -1) == s.value("cards", 0);
  });
  ASSERT_EQ(s.value("count", ""), "32 / 40 images") << s.dump();
  s = eval_report(host, *win, R"JS(
(function () {
  var layouts = 0, inner = computeLayout;
  computeLayout = function () { layouts++; return inner.apply(this, arguments); };
  function privateOnScreen() {
    return Array.from(S.visibleCards.values()).filter(function (c) {
      var idx = c.getAttribute('data-idx');
      return c.style.display !== 'none' && idx !== null && S.metadata[idx].personal;
    }).length;
  }
  // Twenty pushes: each hides one more photo and shows one that was private.
  var seen = 0;
  for (var k = 0; k < 20; k++) {
    var hide = Object.assign({}, S.metadata[k * 2], {personal: true});
    var show = Object.assign({}, S.metadata[(k % 8) * 5 + 4], {personal: false});
    onMetadataBatch([hide, show], -1, S.generation);
    seen = Math.max(seen, privateOnScreen());
  }
  var inBurst = layouts;
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    var full = filterView(S.metadata, {count: S.images.length, showPersonal: false,
                                       sortKey: 'none', groupKey: 'none'});
    tessavane.api.report({inBurst: inBurst, layouts: layouts, seen: seen,
                          after: privateOnScreen(),
                          same: JSON.stringify(full.viewIndices) === JSON.stringify(S.viewIndices),
                          kept: full.kept.length,
                          count: document.getElementById('statusCount').textContent});
  }); });
})();)JS");
  EXPECT_EQ(s.value("inBurst", -1), 0) << s.dump();
  EXPECT_EQ(s.value("layouts", -1), 1) << s.dump();
  EXPECT_EQ(s.value("seen", -1), 0) << s.dump();
  EXPECT_EQ(s.value("after", -1), 0) << s.dump();
  EXPECT_TRUE(s.value("same", false)) << s.dump();
  EXPECT_EQ(s.value("count", ""), std::to_string(s.value("kept", 0)) + " / 40 images");
  s = placed_and_loaded(host, *win);
  screenshot(host, "gallery_private_hidden");
  app.shutdown();
}

// A large view placed again and again while its records keep coming keeps
// the height estimated for it: each change of the scroll body's height has
// every card on screen painted again. Placed whole, it gets its exact
// height, and the cards on screen are where the layout put them.
TEST_F(PageFixture, AViewPlacedAgainKeepsItsHeightUntilItIsPlacedWhole) {
  json s;
  auto running = start_one_card_a_row(s);
  auto& [host, app, win] = *running;
  ASSERT_EQ(s.value("records", 0), 40) << s.dump();
  s = eval_report(host, *win, R"JS(
(function () {
  function placed() {
    if (!_layoutNow.done) { setTimeout(placed, 20); return; }
    var exact = S.scrollEl._height, writes = [];
    new MutationObserver(function () { writes.push(S.scrollEl.style.height); })
        .observe(S.scrollEl, {attributes: true, attributeFilter: ['style']});
    // Records pushed one after another, each placing the view again from
    // a photo on.
    for (var k = 1; k <= 12; k++) _reLayoutFrom(k);
    var partly = !_layoutNow.done;
    setTimeout(function () {
      var during = writes.slice();
      function whole() {
        if (!_layoutNow.done) { setTimeout(whole, 20); return; }
        tessavane.api.report({partly: partly, during: during, exact: exact,
                              height: S.scrollEl._height, finalHeight: _layoutNow.height});
      }
      whole();
    }, 0);
  }
  placed();
})();)JS");
  ASSERT_FALSE(s.is_null());
  ASSERT_TRUE(s.value("partly", false)) << s.dump();
  EXPECT_TRUE(s.at("during").empty()) << s.dump();
  EXPECT_EQ(s.value("height", -1), s.value("finalHeight", -2)) << s.dump();
  placed_and_loaded(host, *win);
  app.shutdown();
}

// A view rebuilt from the controls (here grouped, which adds a header) is
// placed whole before it is shown: the scroll height is written once, with
// the new view, and no slices follow that would write it again.
TEST_F(PageFixture, ARebuiltViewIsShownPlacedWholeWithItsHeightWrittenOnce) {
  json s;
  auto running = start_one_card_a_row(s);
  auto& [host, app, win] = *running;
  ASSERT_EQ(s.value("records", 0), 40) << s.dump();
  s = eval_report(host, *win, R"JS(
(function () {
  function settled() { return !_build && !_layoutTimer && _layoutNow.done; }
  function placed() {
    if (!settled()) { setTimeout(placed, 20); return; }
    var writes = [], before = S.scrollEl._height;
    new MutationObserver(function () {
      if (S.scrollEl.style.height !== writes[writes.length - 1])
        writes.push(S.scrollEl.style.height, _layoutNow.done);
    }).observe(S.scrollEl, {attributes: true, attributeFilter: ['style']});
    var g = document.getElementById('groupBy');
    g.value = 'folder';
    g.dispatchEvent(new Event('change'));
    (function done() {
      if (!settled()) { setTimeout(done, 20); return; }
      setTimeout(function () {
        var exact = computePositions(S.groups, S.images, S.layout,
                                     S.galleryEl.clientWidth - 20, S.thumbWidth).height;
        tessavane.api.report({writes: writes, before: before, exact: exact + 'px',
                              headers: S.groups.length});
      }, 100);
    })();
  }
  placed();
})();)JS");
  ASSERT_FALSE(s.is_null());
  ASSERT_EQ(s.value("headers", 0), 1) << s.dump();
  // [height, placed whole when written]
  EXPECT_EQ(s.at("writes"), json::array({s.at("exact"), true})) << s.dump();
  s = placed_and_loaded(host, *win);
  EXPECT_EQ(s.at("headers").size(), 1u) << s.dump();
  screenshot(host, "gallery_rebuilt_grouped");
  app.shutdown();
}

// Private photos hidden again leave the screen in the click's own task,
// also when the new view is still being placed for the next slices.
TEST_F(PageFixture, PrivatePhotosLeaveTheScreenAtOnceWhileTheNewViewIsPlaced) {
  json s;
  auto running = start_shown_forty_with_private(s);
  auto& [host, app, win] = *running;
  s = eval_report(host, *win, R"JS(
(function () {
  function privateShown() {
    return Array.from(S.visibleCards.values()).filter(function (c) {
      var idx = c.getAttribute('data-idx');
      return c.style.display !== 'none' && idx !== null && S.metadata[idx].personal;
    }).length;
  }
  S.showPersonal = true;
  applyFilters();
  (function shown() {
    if (_build || _layoutTimer || !privateShown()) { setTimeout(shown, 20); return; }
    var before = privateShown();
    // A slice of one step: the view is found in it, its placing is left for later.
    BUILD_SLICE_MS = 0;
    WHOLE_LAYOUT_MAX = 0;
    togglePersonalFilter();
    tessavane.api.report({before: before, building: !!_build, after: privateShown()});
  })();
})();)JS");
  ASSERT_FALSE(s.is_null());
  ASSERT_GT(s.value("before", 0), 0) << s.dump();
  ASSERT_TRUE(s.value("building", false)) << s.dump();
  EXPECT_EQ(s.value("after", -1), 0) << s.dump();
  s = until(host, *win, [](const json& s) { return s.value("missing", -1) == 0; });
  EXPECT_EQ(s.at("misplaced"), 0) << s.dump();
  app.shutdown();
}

// A click's new view has every card on screen at once, in the click's own
// task; the cards above and below the screen follow a few a frame, and all
// of them in the end. So too after a zoom whose layout is placed in slices
// while they are built.
TEST_F(PageFixture, ANewViewShowsItsScreenAtOnceAndTheCardsBeyondItAFewAFrame) {
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (int i = 0; i < 120; ++i) rows.push_back(cached_photo(i, 64, 36));
  cache(rows);
  json s;
  auto running = start_shown(120, s);
  auto& [host, app, win] = *running;
  ASSERT_EQ(s.value("records", 0), 120) << s.dump();
  // Cards built by each pass of renderVisible from the pass that shows the
  // view `isNew` tells, and the screen's positions without a card at the end
  // of its task. Records the program pushes again may bring another view:
  // the passes counted end there.
  win->eval(R"JS(
var __watch = null;
(function () {
  var show = showCard, render = renderVisible, relayout = _reLayoutFrom;
  showCard = function () { if (__watch) __watch.built++; return show.apply(this, arguments); };
  renderVisible = function () {
    var w = __watch, b = w && w.built, r = render.apply(this, arguments);
    if (w) w.passes.push(w.built - b);
    return r;
  };
  _reLayoutFrom = function () {
    var w = __watch;
    if (w && w.shown >= 0 && !w.ended) w.ended = w.passes.length;
    var r = relayout.apply(this, arguments);
    if (w && w.shown < 0 && w.isNew()) {
      w.shown = w.passes.length - 1;
      var top = S.galleryEl.scrollTop, v = S.galleryEl.clientHeight;
      var on = positionsOverlapping(S.positions, top, top + v, S.maxCardH);
      w.screen = on.length;
      w.bare = on.filter(function (i) { return !S.visibleCards.has(i); }).length;
      w.range = cardRange(top, v).length;
    }
    return r;
  };
})();
function watchNewView(click, isNew) {
  var w = __watch = {built: 0, passes: [], shown: -1, ended: 0, isNew: isNew};
  click();
  (function wait() {
    if (w.shown < 0 || (!w.ended && (S.visibleCards.size < w.range || _renderMoreFrame ||
                                     _layoutTimer))) {
      setTimeout(wait, 20);
      return;
    }
    __watch = null;
    tessavane.api.report({screen: w.screen, bare: w.bare, range: w.range, whole: !w.ended,
                          passes: w.passes.slice(w.shown, w.ended || w.passes.length)});
  })();
})JS");
  // Each pass after the one that shows the view builds a few cards.
  auto a_few_a_frame = [](const json& s) {
    EXPECT_EQ(s.value("bare", -1), 0) << s.dump();
    const auto passes = s.at("passes").get<std::vector<int>>();
    EXPECT_FALSE(passes.empty()) << s.dump();
    for (std::size_t k = 1; k < passes.size(); ++k) EXPECT_LE(passes[k], 6) << s.dump();
    return passes;
  };
  // Newest first is the folder's order turned round: no card of the old
  // range stays in the new one.
  s = eval_report(host, *win, R"JS(
Object.keys(S.metadata).forEach(function (i) {
  S.metadata[i].date_raw = '2020-' + String(1000 + Number(i)).slice(1);
});
watchNewView(function () {
  var sort = document.getElementById('sortBy');
  sort.value = 'date_desc';
  sort.dispatchEvent(new Event('change'));
}, function () { return S.positions[0].idx === 119; });)JS");
  ASSERT_FALSE(s.is_null());
  const auto passes = a_few_a_frame(s);
  ASSERT_FALSE(passes.empty());
  EXPECT_EQ(passes[0], s.value("screen", -1)) << s.dump();
  ASSERT_GT(s.value("range", 0), s.value("screen", 0) + 6) << s.dump();
  if (s.value("whole", false)) {
    int total = 0;
    for (int n : passes) total += n;
    EXPECT_EQ(total, s.value("range", -1)) << s.dump();
  }
  s = placed_and_loaded(host, *win);
  screenshot(host, "gallery_sorted_newest_first");
  s = eval_report(host, *win, R"JS(
WHOLE_LAYOUT_MAX = 0;
watchNewView(function () {
  var z = document.getElementById('zoomSlider');
  z.value = 200;
  z.dispatchEvent(new Event('input'));
}, function () { return S.thumbWidth === 200; });)JS");
  ASSERT_FALSE(s.is_null());
  a_few_a_frame(s);
  // (The columns stand at fractions of a pixel here, which the cards' styles
  // round: only whether every card came is asked.)
  s = until(host, *win, [](const json& s) { return s.value("missing", -1) == 0; });
  EXPECT_EQ(s.value("missing", -1), 0) << s.dump();
  screenshot(host, "gallery_zoomed_in_slices");
  app.shutdown();
}

// Thumbnails that finish loading together (a click's new view, a fast
// scroll) are shown a few a frame, those on screen before those beyond it,
// and every one in the end: one frame drawing them all would hold the page.
TEST_F(PageFixture, ABurstOfLoadedThumbnailsIsShownAFewAFrame) {
  auto running = start_forty_shown();
  auto& [host, app, win] = *running;
  json s = eval_report(host, *win, R"JS(
(function () {
  var top = S.galleryEl.scrollTop, bottom = top + S.galleryEl.clientHeight;
  var imgs = Array.from(S.visibleCards.values()).filter(function (c) {
    return c.classList.contains('card');
  }).map(function (c) { return c.querySelector('img'); });
  function onScreen(img) {
    var y = parseFloat(img.parentNode.style.top);
    return y <= bottom && y + parseFloat(img.parentNode.style.height) >= top;
  }
  imgs.forEach(function (i) { stopFade(i); i.classList.remove('loaded'); });
  // Off screen first, so an order kept as they came would show those first.
  imgs.sort(function (a, b) { return onScreen(a) - onScreen(b); }).forEach(revealLater);
  var shownAt = new Map(), frames = [], frame = 0;
  (function count() {
    frame++;
    var n = 0;
    imgs.forEach(function (i) {
      if (!i.classList.contains('loaded')) return;
      n++;
      if (!shownAt.has(i)) shownAt.set(i, frame);
    });
    frames.push(n);
    if (n < imgs.length && frame < 200) { requestAnimationFrame(count); return; }
    var lastOn = 0, firstOff = Infinity;
    imgs.forEach(function (i) {
      if (onScreen(i)) lastOn = Math.max(lastOn, shownAt.get(i) || Infinity);
      else firstOff = Math.min(firstOff, shownAt.get(i) || Infinity);
    });
    var most = 0;
    frames.forEach(function (n, k) { most = Math.max(most, n - (k ? frames[k - 1] : 0)); });
    tessavane.api.report({images: imgs.length, shown: n, most: most,
                          onFirst: lastOn <= firstOff, onScreen: imgs.filter(onScreen).length});
  })();
})();)JS");
  ASSERT_FALSE(s.is_null());
  ASSERT_GT(s.value("images", 0), 8) << s.dump();
  EXPECT_EQ(s.value("shown", -1), s.value("images", 0)) << s.dump();
  EXPECT_LE(s.value("most", 99), 8) << s.dump();
  EXPECT_GT(s.value("onScreen", 0), 0) << s.dump();
  EXPECT_TRUE(s.value("onFirst", false)) << s.dump();
  app.shutdown();
}

// A card whose thumbnail came from the server before the page's own copy of
// it keeps that picture when the view is laid out again or its record comes
// again: swapping in the copy would load and decode a screenful of the same
// pictures in one frame.
TEST_F(PageFixture, ACardDrawnFromTheServerKeepsItsPictureWhenLaidOutAgain) {
  auto running = start_forty_shown();
  auto& [host, app, win] = *running;
  json s = eval_report(host, *win, R"JS(
(function () {
  var cards = [];
  S.visibleCards.forEach(function (c, posIdx) {
    if (c.classList.contains('card')) cards.push([c, S.positions[posIdx]]);
  });
  function when(ready, then) {
    (function wait() { if (ready()) then(); else setTimeout(wait, 20); })();
  }
  // Each photo's copy fetched, while its card shows it from the server.
  when(function () {
    return cards.every(function (e) {
      return S.thumbCache.has(e[1].idx) && !S.thumbPending.has(e[1].idx); });
  }, function () {
    cards.forEach(function (e) {
      e[0].querySelector('img').src = thumbUrl(e[1].idx, requestedWidth(e[1].w));
    });
    when(function () {
      return cards.every(function (e) {
        var i = e[0].querySelector('img'); return i.complete && i.naturalWidth > 0; });
    }, function () {
      var swaps = [];
      new MutationObserver(function (m) {
        m.forEach(function (r) { swaps.push(r.target.getAttribute('src')); });
      }).observe(S.scrollEl, {subtree: true, attributes: true, attributeFilter: ['src']});
      reLayout();
      onMetadataBatch(cards.map(function (e) {
        return Object.assign({}, S.metadata[e[1].idx]); }), 100, S.generation);
      requestAnimationFrame(function () { requestAnimationFrame(function () {
        tessavane.api.report({cards: cards.length, swaps: swaps});
      }); });
    });
  });
})();)JS");
  ASSERT_FALSE(s.is_null());
  ASSERT_GT(s.value("cards", 0), 8) << s.dump();
  EXPECT_TRUE(s.at("swaps").empty()) << s.dump();
  placed_and_loaded(host, *win);
  app.shutdown();
}

// Cards are built from half a screen above the screen to half a screen below
// it, while the thumbnails of a whole screen above and below are asked for,
// the screen's first: a card scrolled to comes with its picture fetched.
TEST_F(PageFixture, CardsNearTheScreenAreBuiltAndAScreenAroundItIsFetched) {
  auto running = start_screens_shown();
  auto& [host, app, win] = *running;
  json s = eval_report(host, *win, R"JS(
(function () {
  var v = S.galleryEl.clientHeight;
  S.galleryEl.scrollTop = 2 * v;
  function settled(then) {
    (function wait() {
      if (S.scrollRAF || _renderMoreFrame) { requestAnimationFrame(wait); return; }
      requestAnimationFrame(function () { requestAnimationFrame(then); });
    })();
  }
  settled(function () {
    var vp = _viewport(), s = vp.s;
    var beyond = 0, built = 0;
    S.visibleCards.forEach(function (c, posIdx) {
      var p = S.positions[posIdx];
      if (p.idx < 0) return;
      built++;
      if (p.y > s + 1.5 * v || p.y + p.h < s - v / 2) beyond++;
    });
    // The photos of a screen above and below, none of them fetched yet.
    var around = positionsOverlapping(S.positions, s - v, s + 2 * v, S.maxCardH).map(function (i) {
      return S.positions[i]; }).filter(function (p) { return p.idx >= 0; });
    _cancelAllPrefetch();
    around.forEach(function (p) { S.thumbCache.delete(p.idx); S.thumbFailed.delete(p.idx); });
    prefetchAhead(vp);
    var asked = around.filter(function (p) { return S.thumbPending.has(p.idx); });
    var outsideCards = around.filter(function (p) {
      return p.y > s + 1.5 * v || p.y + p.h < s - v / 2; }).length;
    // Fetches of the screen's photos come before the others'.
    var onScreen = function (idx) {
      var p = around.find(function (q) { return q.idx === idx; });
      return !!p && p.y + p.h >= s && p.y <= s + v;
    };
    var order = Array.from(_fetchControllers.keys()).concat(
      _fetchQueue.map(function (j) { return j.imgIdx; })).map(onScreen);
    tessavane.api.report({built: built, beyond: beyond, around: around.length,
                          outsideCards: outsideCards, asked: asked.length,
                          screenFirst: order.indexOf(false) < 0 ||
                            order.lastIndexOf(true) < order.indexOf(false)});
  });
})();)JS");
  ASSERT_FALSE(s.is_null());
  ASSERT_GT(s.value("built", 0), 8) << s.dump();
  ASSERT_GT(s.value("outsideCards", 0), 0) << s.dump();
  EXPECT_EQ(s.value("beyond", -1), 0) << s.dump();
  EXPECT_EQ(s.value("asked", -1), s.value("around", 0)) << s.dump();
  EXPECT_TRUE(s.value("screenFirst", false)) << s.dump();
  placed_and_loaded(host, *win);
  app.shutdown();
}

// Records that arrive before the folder's answer (a cached folder pushes
// them at once) are taken in without a full filter, and no private photo
// reaches the screen on the way.
TEST_F(PageFixture, RecordsBeforeTheAnswerHidePrivatePhotosWithoutAFullFilter) {
  auto run = start_with_forty_cached();
  auto& [host, app, win] = *run;
  // The answer is held until every record is in; then each frame is watched
  // for a private photo's card.
  json r = eval_report(host, *win,
                       R"JS(
(function () {
  var filters = 0, seen = 0, frames = 0, inner = applyFilters;
  applyFilters = function () { filters++; return inner.apply(this, arguments); };
  var a = api(), open = a.open_folder;
  a.open_folder = function () {
    return open.apply(a, arguments).then(function (r) {
      return new Promise(function (done) {
        (function wait() {
          if (Object.keys(S.metadata).length >= 40) done(r); else setTimeout(wait, 5);
        })();
      });
    });
  };
  function privateOnScreen() {
    return Array.from(S.visibleCards.values()).filter(function (c) {
      var idx = c.getAttribute('data-idx');
      return c.style.display !== 'none' && idx !== null && S.metadata[idx] && S.metadata[idx].personal;
    }).length;
  }
  openFolder()JS" + json(photos.string()).dump() +
                           R"JS().then(function () {
    seen = Math.max(seen, privateOnScreen());
    (function frame() {
      seen = Math.max(seen, privateOnScreen());
      // The count settles once the load's end is in, which a slow run may see
      // some frames later.
      var counting = /counting/.test(document.getElementById('statusCount').textContent);
      if (++frames < 3 || (counting && frames < 600)) { requestAnimationFrame(frame); return; }
      var full = filterView(S.metadata, {count: S.images.length, showPersonal: false,
                                         sortKey: 'none', groupKey: 'none'});
      tessavane.api.report({filters: filters, seen: seen,
                            same: JSON.stringify(full.viewIndices) === JSON.stringify(S.viewIndices),
                            count: document.getElementById('statusCount').textContent});
    })();
  });
})();)JS");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r.value("filters", -1), 0) << r.dump();
  EXPECT_EQ(r.value("seen", -1), 0) << r.dump();
  EXPECT_TRUE(r.value("same", false)) << r.dump();
  EXPECT_EQ(r.value("count", ""), "32 / 40 images") << r.dump();
  app.shutdown();
}

// While a folder's records still arrive, each private one lowers the number
// of photos shown: the count says it is still counting, and shows the
// number once, when the records are all in.
TEST_F(PageFixture, TheCountSettlesOnceTheRecordsAreIn) {
  auto run = start_with_forty_cached();
  auto& [host, app, win] = *run;
  // The end of the load is held while three more photos turn out private,
  // each in a push of its own, as a large folder's records come.
  json r = eval_report(host, *win,
                       R"JS(
(function () {
  var texts = [], held = null, inner = onLoadingComplete;
  onLoadingComplete = function (gen) { held = gen; };
  new MutationObserver(function () { texts.push($('statusCount').textContent); })
    .observe($('statusCount'), {childList: true, characterData: true, subtree: true});
  openFolder()JS" + json(photos.string()).dump() +
                           R"JS().then(function () {
    var k = 0;
    (function push() {
      if (Object.keys(S.metadata).length < 40 || held === null) { setTimeout(push, 20); return; }
      if (k < 3) {
        var i = 0;
        while (S.metadata[i].personal) i++;
        onMetadataBatch([Object.assign({}, S.metadata[i], {personal: true})], -1, S.generation);
        k++;
        setTimeout(push, 100);
        return;
      }
      inner(held);
      setTimeout(function () {
        tessavane.api.report({texts: texts, now: $('statusCount').textContent});
      }, 1500);
    })();
  });
})();)JS");
  ASSERT_FALSE(r.is_null());
  std::set<std::string> shown;
  for (const auto& t : r.at("texts"))
    if (t.get<std::string>().find(" / ") != std::string::npos) shown.insert(t.get<std::string>());
  EXPECT_EQ(shown, std::set<std::string>{"29 / 40 images"}) << r.dump();
  EXPECT_EQ(r.value("now", ""), "29 / 40 images") << r.dump();
  app.shutdown();
}

// While the records arrive, a push that moves the view's end by less than a
// screen leaves the scroll body's height alone (each change has the whole
// screen painted again); it never falls short of the cards, and the end of
// the load makes it exact.
TEST_F(PageFixture, TheScrollHeightWaitsForTheEndOfTheLoad) {
  auto run = start_with_forty_cached();
  auto& [host, app, win] = *run;
  json r = eval_report(host, *win,
                       R"JS(
(function () {
  var held = null, inner = onLoadingComplete, out = {};
  onLoadingComplete = function (gen) { held = gen; };
  function heights() {
    var exact = computePositions(S.groups, S.images, S.layout, S.galleryEl.clientWidth - 20,
                                 S.thumbWidth).height;
    return {body: S.scrollEl._height, exact: exact};
  }
  function frames(then) { requestAnimationFrame(function () { requestAnimationFrame(then); }); }
  function push(recs, then) {
    onMetadataBatch(recs, -1, S.generation);
    frames(then);
  }
  openFolder()JS" + json(photos.string()).dump() +
                           R"JS().then(function () {
    (function wait() {
      if (Object.keys(S.metadata).length < 40 || held === null || _build || _refreshTimer ||
          _viewFrame !== null) {
        setTimeout(wait, 20);
        return;
      }
      inner(held);
      frames(function () {
        out.loaded = heights();
        _loaded = -1;  // as while the records of the folder's next read arrive
        // Two rows of photos turn out private, then every photo is shown, upright.
        push(S.viewIndices.slice(0, 8).map(function (i) {
          return Object.assign({}, S.metadata[i], {personal: true});
        }), function () {
          out.shrunk = heights();
          push(Object.keys(S.metadata).map(function (i) {
            return Object.assign({}, S.metadata[i], {personal: false, aspect: 0.75});
          }), function () {
            out.grown = heights();
            inner(held);
            frames(function () {
              out.done = heights();
              tessavane.api.report(out);
            });
          });
        });
      });
    })();
  });
})();)JS");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["loaded"]["body"], r["loaded"]["exact"]) << r.dump();
  EXPECT_LT(r["shrunk"]["exact"], r["loaded"]["exact"]) << r.dump();
  EXPECT_EQ(r["shrunk"]["body"], r["loaded"]["body"]) << r.dump();
  EXPECT_GT(r["grown"]["exact"], r["loaded"]["exact"]) << r.dump();
  EXPECT_GE(r["grown"]["body"], r["grown"]["exact"]) << r.dump();
  EXPECT_EQ(r["done"]["body"], r["done"]["exact"]) << r.dump();
  app.shutdown();
}

// While a new folder's records are read, the photos on screen are already
// being made on the server; none is fetched before its record shows it may
// be seen, and each then loads from what was made.
// Beyond the screen, the photos next in the prefetch order are made too, up
// to a bound, and no more: the rest waits for the records.
TEST_F(PageFixture, TheFirstScreenIsMadeWhileItsRecordsAreRead) {
  two_hundred_new_photos();
  AppOptions o = options();
  o.folder.clear();
  tess::webview::Host host;
  GlimmerandApp app(o);
  auto win = app.create_window(host, bridge(app));
  app.start_deferred_init();
  json s = until(host, *win, [](const json& s) { return s.contains("records"); });
  ASSERT_FALSE(s.is_null());
  // The records are held back until the test lets them in.
  win->eval(
      "window.__held = []; window.__fetches = 0; var __push = onMetadataBatch;"
      "onMetadataBatch = function () { window.__held.push(arguments); };"
      "var __fetch = window.fetch;"
      "window.fetch = function () { window.__fetches++; return __fetch.apply(this, arguments); };"
      "window.__heights = []; new MutationObserver(function () {"
      "  window.__heights.push(S.scrollEl.style.height); })"
      ".observe(S.scrollEl, {attributes: true, attributeFilter: ['style']});"
      "openFolder(" +
      json(photos.string()).dump() + ");");
  auto made = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(data / "thumbs")) n += e.is_regular_file();
    return n;
  };
  const char* screen =
      "var v = _viewport(); tessavane.api.report({screen: positionsOverlapping(S.positions, v.s, "
      "v.s + v.v, S.maxCardH).length, fetches: window.__fetches, records: "
      "Object.keys(S.metadata).length, heights: window.__heights});";
  s = until(host, *win, [](const json& s) { return s.value("count", "").starts_with("200"); });
  s = eval_report(host, *win, screen);
  const int on_screen = s.value("screen", 0);
  ASSERT_GT(on_screen, 0) << s.dump();
  ASSERT_LT(on_screen + 48, 200) << s.dump();
  EXPECT_TRUE(host.pump_until([&] { return made() >= on_screen + 48; }, std::chrono::seconds(60)))
      << made() << " of " << on_screen << " + 48";
  host.pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(made(), on_screen + 48);
  s = eval_report(host, *win, screen);
  EXPECT_EQ(s.value("fetches", -1), 0) << s.dump();
  EXPECT_EQ(s.value("records", -1), 0) << s.dump();
  // Placed whole at once, the view's height is written once, not estimated
  // from the first screens and then corrected.
  EXPECT_EQ(s["heights"].size(), 1u) << s.dump();
  win->eval(
      "onMetadataBatch = __push; window.__held.forEach(function (a) { __push.apply(null, a); });");
  s = until(host, *win, [&](const json& s) {
    return s.value("records", 0) == 200 && s.value("loaded", 0) >= on_screen;
  });
  EXPECT_GE(s.value("loaded", 0), on_screen) << s.dump();
  EXPECT_TRUE(host.pump_until([&] { return made() == 200; }, std::chrono::seconds(60))) << made();
  // Nothing made twice under another name.
  EXPECT_EQ(made(), 200);
  screenshot(host, "gallery_of_many_photos");
  app.shutdown();
}

// The start-up folder's first screen is told to the program as the page
// asks it: its cards' width, and the photos on screen with those the page
// makes next, all from the first in the folder's order.
TEST_F(PageFixture, TheStartupFolderFirstScreenIsNotedAsThePageAsksIt) {
  two_hundred_new_photos();
  tess::webview::Host host;
  GlimmerandApp app(options());
  app.start_deferred_init();
  auto win = app.create_window(host, bridge(app));
  const fs::path noted = tess::paths().user_data_dir / "gallery_first_screen.json";
  ASSERT_TRUE(host.pump_until([&] { return fs::exists(noted); }, std::chrono::seconds(60)));
  std::ifstream in(noted);
  const json note = json::parse(in);
  json s = eval_report(host, *win,
                       "var v = _viewport(); var on = positionsOverlapping(S.positions, v.s, "
                       "v.s + v.v, S.maxCardH).map(function (i) { return S.positions[i]; });"
                       "tessavane.api.report({last: Math.max.apply(null, on.map(function (p) {"
                       "  return p.idx; })), count: on.length, widths: on.map(function (p) {"
                       "  return requestedWidth(p.w); })});");
  ASSERT_GT(s.value("count", 0), 0) << s.dump();
  for (const auto& w : s["widths"]) EXPECT_EQ(w, note["width"]) << s.dump();
  EXPECT_EQ(note["count"], s["count"].get<int>() + 48) << s.dump();
  EXPECT_LT(s["last"].get<int>(), s["count"].get<int>()) << s.dump();  // the first photos
  // A first start asks what the program makes ahead of it.
  EXPECT_EQ(note, json({{"width", FIRST_START_SCREEN.width}, {"count", FIRST_START_SCREEN.count}}));
  const json shown = until(
      host, *win, [&](const json& st) { return st.value("loaded", 0) >= s["count"].get<int>(); });
  EXPECT_GE(shown.value("loaded", 0), s["count"].get<int>()) << shown.dump();
  screenshot(host, "gallery_start_folder");
  app.shutdown();
}

}  // namespace

namespace {

TEST(GlimmerandAppTest, ShutdownStopsTheServerBeforeClosingTheCacheOnce) {
  TempDir data;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  tess::init_paths(data.path());
  AppOptions o;
  o.imagecache_db = data / "imagecache.db";
  o.server.thumb_dir = data.path();
  GlimmerandApp app(o);
  app.start_deferred_init();
  for (int i = 0; i < 200 && app.server().port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int port = app.server().port();
  ASSERT_NE(port, 0);
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/" + app.server().token() + "/5/api/get_info")->status, 409);
  app.shutdown();
  app.shutdown();  // once only
  EXPECT_FALSE(app.meta_cache().conn().is_open());
  httplib::Client after("127.0.0.1", port);
  after.set_connection_timeout(1);
  EXPECT_FALSE(after.Get("/"));
}

}  // namespace
