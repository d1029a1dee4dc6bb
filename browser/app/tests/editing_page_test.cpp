// The editing tools on the gallery page in WebKitGTK, through the real
// bridge, server and ExifTool: toolbar, selection, painters, Trashcan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "browser/app/glimmerand_app.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/paths.h"
#include "suite/sqlite.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using tess::testing::TempDir;

namespace {

// Drives the gallery page by running script in it and reading the answers back through a "report"
// call that the fixture adds to the bridge. start() writes small JPEGs and their records, brings
// up the app and its window, and waits until the page holds them. From then on js() evaluates one
// expression and pumps the host until its report is in, until() repeats that until a condition
// holds, and drag() plays a mouse gesture. The tests compare the page's state with the app's store
// and with what ExifTool reads from the files. Rows the app should find in a database go in before
// start().
struct EditingPage : ::testing::Test {
  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after the app that works in the folder.
  TempDir data;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  // The desktop's home trash lies under XDG_DATA_HOME, so without this the trash test would put
  // its photos in the user's own Trash.
  tess::testing::ScopedEnv trash_env{"XDG_DATA_HOME", (data.path() / "xdg").string()};
  fs::path photos = data / "photos";
  // Guards `last` and `reports`, which the bridge callback writes and js() reads.
  std::mutex mutex;
  json last;
  // js() waits for this count to rise instead of comparing values, since two expressions in a row
  // may well give the same answer.
  int reports = 0;
  // Members are destroyed in reverse order, so the host outlives the app and the window made on
  // it.
  std::unique_ptr<tess::webview::Host> host;
  std::unique_ptr<GlimmerandApp> app;
  std::shared_ptr<tess::webview::Window> win;

  void SetUp() override {
    tess::init_paths(data.path());
    fs::create_directories(photos);
  }
  void TearDown() override {
    // The pointer is still null if a test ends before start() has made the app.
    if (app) app->shutdown();
  }

  // Six photos, all cached, so every record reaches the page at once.
  void start(int n = 6) {
    // The order matters here: photos and records are on disk before the app exists, and the bridge
    // has its "report" call before the window is created with it.
    std::vector<std::pair<std::string, CachedMeta>> rows;
    for (int i = 0; i < n; ++i) {
      fs::path p = photos / ("p" + std::to_string(i) + ".jpg");
      tess::browser::testing::make_jpeg(p, 320, 240);
      CachedMeta m;
      m.w = 320;
      m.h = 240;
      m.aspect = 320.0 / 240;
      // Odd file numbers get Porto and even ones Lisboa, so six photos give three of each; the
      // toolbar test counts on this for its filter.
      m.city = i % 2 ? "Porto" : "Lisboa";
      m.country = "Portugal";
      // With six photos this makes seven distinct keywords, k0 to k5 and "shared", the number the
      // keyword test waits for.
      m.keywords = {"k" + std::to_string(i), "shared"};
      rows.emplace_back(p.string(), m);
    }
    // The temporary cache object is gone at the end of this statement, before the app is given the
    // same database file.
    MetadataCache(data / "imagecache.db").store_batch(rows);
    AppOptions o;
    o.folder = photos.string();
    o.imagecache_db = data / "imagecache.db";
    o.server.thumb_dir = data / "thumbs";
    fs::create_directories(o.server.thumb_dir);
    o.gallery.thumbcache_dir = data / "thumbs";
    o.gallery.sleeps.before_start = std::chrono::hours(1);
    host = std::make_unique<tess::webview::Host>();
    app = std::make_unique<GlimmerandApp>(o);
    auto b = app->make_bridge();
    b->add("report", [this](const json& args) {
      std::lock_guard g(mutex);
      last = args.at(0);
      ++reports;
      return json();
    });
    win = app->create_window(*host, b);
    app->start_deferred_init();
    // For six photos the expected text is "6/6", records then cards. As each photo needs a card of
    // its own, `n` has to stay small enough for the page to build them all. On a timeout until()
    // hands back the last text, which the failure then prints.
    ASSERT_EQ(
        until("Object.keys(S.metadata).length + '/' + S.visibleCards.size",
              [&](const json& v) { return v == std::to_string(n) + "/" + std::to_string(n); }),
        std::to_string(n) + "/" + std::to_string(n));
  }

  // Dumping the expression as JSON quotes it into a valid script string, so quotes and line breaks
  // in it survive. The expression has to finish without throwing, because only a call to report
  // moves the counter that is waited on.
  json js(const std::string& expr) {
    int before;
    {
      // The lock is held just for this read. The count is taken before the script runs, so that a
      // quick report is not missed, and the lock is released before pumping, because the callback
      // needs the same mutex.
      std::lock_guard g(mutex);
      before = reports;
    }
    // The value of the last statement, evaluated in the page's global scope.
    win->eval("tessavane.api.report((0, eval)(" + json(expr).dump() + "))");
    host->pump_until([&] {
      std::lock_guard g(mutex);
      return reports > before;
    });
    std::lock_guard g(mutex);
    return last;
  }

  // A timeout is not a failure in itself: the last value comes back either way, so the caller has
  // to check it. The deadline is looked at between rounds, not during one.
  json until(const std::string& expr, const std::function<bool(const json&)>& pred,
             int seconds = 60) {
    json v;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      v = js(expr);
      if (pred(v)) return v;
      // A predicate that is never true turns this into a pause of 150 ms during which the page
      // keeps running; a plain sleep would hold up the events being waited for.
      host->pump_until([] { return false; }, std::chrono::milliseconds(150));
    }
    return v;
  }

  // The centre and corners of the card showing image `idx`, in window coordinates.
  json card_rect(int idx) {
    // The numbers are relative to the viewport, like a mouse event's clientX and clientY, so they
    // can go to drag() unchanged. They hold for the current layout only. A card for `idx` must
    // exist in the page.
    return js("(function () { var c = document.querySelector('.card[data-idx=\"" +
              std::to_string(idx) +
              "\"]').getBoundingClientRect(); return {l: c.left, t: c.top, r: c.right, b: "
              "c.bottom, x: (c.left + c.right) / 2, y: (c.top + c.bottom) / 2}; })()");
  }

  // A press at (x0, y0), moves to (x1, y1), a release and the click that follows.
  void drag(const std::string& press_target, double x0, double y0, double x1, double y1) {
    // `press_target` is script, pasted in as it stands and evaluated in the page. The moves go to
    // the document and pass through the midpoint: from (20, 100) to (120, 200) the first is at
    // (70, 150). The release goes to whatever lies at the end point, and a click follows only if
    // that is the pressed element or something inside it.
    std::ostringstream s;
    s << "(function () { var t = " << press_target << ";"
      << "function ev(type, x, y) { return new MouseEvent(type, {bubbles: true, cancelable: true,"
      << " clientX: x, clientY: y, button: 0}); }"
      << "t.dispatchEvent(ev('mousedown', " << x0 << ", " << y0 << "));"
      << "document.dispatchEvent(ev('mousemove', " << (x0 + x1) / 2 << ", " << (y0 + y1) / 2
      << "));"
      << "document.dispatchEvent(ev('mousemove', " << x1 << ", " << y1 << "));"
      << "var up = document.elementFromPoint(" << x1 << ", " << y1 << ") || document.body;"
      << "up.dispatchEvent(ev('mouseup', " << x1 << ", " << y1 << "));"
      << "if (up === t || t.contains(up)) t.dispatchEvent(ev('click', " << x1 << ", " << y1 << "));"
      << "return true; })()";
    js(s.str());
  }

  void screenshot(const std::string& name) {
    const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
    // Pictures are taken only on request; they need the `import` command and an X display.
    if (!dir) return;
    host->pump_until([] { return false; }, std::chrono::milliseconds(800));
    std::string cmd = "import -window root '" + std::string(dir) + "/" + name + ".png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Tests get a photo's number from its name, not from `idx`, so they don't depend on the store's
  // order. One character is read, the 3 of "p3.jpg", which limits start() to ten photos.
  std::string name(int idx) { return app->store().get(idx)->name; }
  // The keyword the fixture gave image `idx` ("k" and its file's number).
  std::string own_keyword(int idx) { return "k" + name(idx).substr(1, 1); }

  // ExifTool answers with an array of one object per file, hence the [0]. -G1 puts the group in
  // the key, as in "IPTC:City", and -n leaves values unformatted. This reads the file itself, so
  // it proves a write that the page and the store could merely claim.
  json read_back(int idx) {
    return json::parse(tess::browser::testing::exiftool_output(
        {"-j", "-n", "-G1", app->store().get(idx)->path}))[0];
  }
};

// A script Set keeps the order of insertion, so comparisons with this also check the order in
// which photos were selected.
constexpr const char* SEL = "Array.from(S.selectedImages)";

TEST_F(EditingPage, ToolbarSelectsByClickBandAndCtrlAAndAFolderLoadClearsIt) {
  start();
  // Without a tool, Ctrl+A selects nothing.
  js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', ctrlKey: true, bubbles: "
     "true}))");
  EXPECT_EQ(js(SEL), json::array());
  js("document.querySelector('.tool-btn[data-tool=\"trash\"]').click()");
  EXPECT_EQ(js("S.activeTool"), "trash");
  js("document.querySelector('.card[data-idx=\"1\"]').click()");
  js("document.querySelector('.card[data-idx=\"2\"] .s').click()");  // a star rates only
  EXPECT_EQ(js(SEL), json({1}));
  EXPECT_EQ(js("$('toolSelCount').textContent + '|' + $('toolActionBar').style.display"),
            "1 image selected|flex");

  // A band that only touches card 0 at its corner selects nothing; one across it does.
  json r = card_rect(0);
  // The band ends exactly on the card's top left corner, so the two share an edge point but no
  // area.
  drag("$('gallery')", r["l"].get<double>() - 30, r["t"].get<double>() - 30, r["l"], r["t"]);
  EXPECT_EQ(js(SEL), json({1}));
  // Press and release are both on card 0, so drag() adds a click. If the page took that click as a
  // toggle, it would remove the card the band had just selected.
  drag("document.elementFromPoint(" + r["x"].dump() + ", " + r["y"].dump() + ")", r["x"], r["y"],
       r["x"].get<double>() + 20, r["y"].get<double>() + 20);
  EXPECT_EQ(js(SEL), json({1, 0})) << "the click ending a band toggles nothing";
  // A press and release without moving 8 px is a plain click.
  drag("document.querySelector('.card[data-idx=\"3\"]')", r["x"], r["y"], r["x"].get<double>() + 3,
       r["y"]);
  // The drag above ended over card 0, outside the pressed card 3, so it sent no click of its own;
  // this one stands in for it.
  js("document.querySelector('.card[data-idx=\"3\"]').click()");
  EXPECT_EQ(js("document.querySelectorAll('.rubber-band').length"), 0);
  EXPECT_EQ(js(SEL), json({1, 0, 3}));

  // Ctrl+A takes exactly the filtered view.
  js("$('filterLocation').value = 'Porto'; applyFilters(); 0");
  js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', ctrlKey: true, bubbles: "
     "true}))");
  // Photos 0, 1 and 3 were selected before the filter and stay so; Ctrl+A adds the Porto ones. If
  // the indices followed the file numbers, the result would be 0, 1, 3 and 5.
  std::vector<int> want = {0, 1, 3};
  int porto = 0;
  for (int i = 0; i < 6; ++i)
    if ((name(i)[1] - '0') % 2) {
      ++porto;
      if (std::find(want.begin(), want.end(), i) == want.end()) want.push_back(i);
    }
  // The script's sort() compares as text, which gives the same order as this one as long as the
  // indices have one digit.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(js("Array.from(S.selectedImages).sort()"), json(want));
  // Selected cards that the filter hides are left out, so what remains should be just the Porto
  // photos.
  EXPECT_EQ(js("Array.from(document.querySelectorAll('.card.tool-selected')).filter(function (c) {"
               " return c.style.display !== 'none'; }).length"),
            porto);
  screenshot("editing_toolbar_selection");

  // A second click on the tool turns it off; hiding the toolbar does too.
  js("document.querySelector('.tool-btn[data-tool=\"trash\"]').click()");
  EXPECT_EQ(js("[S.activeTool, S.selectedImages.size, $('toolActionBar').style.display]"),
            json({nullptr, 0, "none"}));
  // The closing 0 gives the script a plain value to report, whatever the last call returns.
  js("activateTool('personal'); toggleToolbar(); 0");
  EXPECT_EQ(js("[S.activeTool, $('toolbarShow').style.display]"), json({nullptr, "flex"}));
  js("toggleToolbar(); activateTool('trash'); toggleImageSelection(2); openFolder(" +
     json(photos.string()).dump() + "); 0");
  EXPECT_EQ(js("[S.activeTool, S.selectedImages.size]"), json({nullptr, 0}));
}

TEST_F(EditingPage, PaintersWriteThePhotosAndThePageTakesTheChangedRecords) {
  start();
  js("$('filterLocation').value = ''; activateTool('keyword'); 0");
  until("_kwList && _kwList.length", [](const json& v) { return v == 7; });
  js("$('kwSlot1').value = 'sh'; onKwInput($('kwSlot1'), 1); 0");
  EXPECT_EQ(js("Array.from(document.querySelectorAll('#kwDd1 .combo-item')).map(function (e) { "
               "return e.textContent; })"),
            json({"shared"}));
  screenshot("editing_keyword_panel");
  // Slot 1 holds markup that would set window.pwned if it were ever parsed as HTML, which the end
  // of the test checks. Slot 2 has blanks around the word, which must be gone from the stored
  // keyword.
  js("$('kwSlot1').value = '<img src=x onerror=window.pwned=1>'; $('kwSlot2').value = ' new ';"
     "toggleImageSelection(4); toggleImageSelection(2); toolApply(); 0");
  json v = until("[S.activeTool, (S.metadata[4].keywords || []).join('|')]",
                 [](const json& v) { return v[0].is_null() && v[1] != "k4|shared"; });
  EXPECT_EQ(v[1], own_keyword(4) + "|shared|<img src=x onerror=window.pwned=1>|new");
  // The page's record was checked for photo 4, so the file is checked for the other selected
  // photo.
  EXPECT_EQ(read_back(2)["IPTC:Keywords"],
            json({own_keyword(2), "shared", "<img src=x onerror=window.pwned=1>", "new"}));

  // Replace mode.
  js("activateTool('keyword'); document.querySelector('input[name=kwMode][value=replace]').click();"
     "$('kwSlot3').value = 'only'; toggleImageSelection(0); toolApply(); 0");
  // The expression is false while the tool is still on and becomes the joined keywords afterwards,
  // so one comparison waits for both.
  until("S.activeTool === null && (S.metadata[0].keywords || []).join('|')",
        [](const json& v) { return v == "only"; });
  // ExifTool's JSON gives a list of one entry as a plain string, not as an array.
  EXPECT_EQ(read_back(0)["XMP-dc:Subject"], "only");

  // Location: a typed country and city; the photo without GPS gets none either.
  js("activateTool('location'); $('locCountry').value = 'Spain'; onLocComboInput('locCountry');"
     "$('locCity').value = 'Vigo'; onLocComboInput('locCity');"
     "toggleImageSelection(3); 0");
  screenshot("editing_location_panel");
  // Pairs that each start with a string make this initializer an object. Typed text fills the
  // place fields but leaves the name empty and the position null.
  EXPECT_EQ(js("S.locationConfig"), json({{"name", ""},
                                          {"lat", nullptr},
                                          {"lon", nullptr},
                                          {"country", "Spain"},
                                          {"state", ""},
                                          {"city", "Vigo"},
                                          {"sublocation", ""}}));
  js("toolApply(); 0");
  until("S.activeTool === null && S.metadata[3].city", [](const json& v) { return v == "Vigo"; });
  EXPECT_EQ(read_back(3)["IPTC:City"], "Vigo");
  EXPECT_EQ(app->store().get(3)->country, "Spain");

  // The Location icon dropped on a card while the Keyword Painter is active.
  js("activateTool('keyword'); toggleImageSelection(1); 0");
  json r = card_rect(3);
  // The press goes straight to the button, so the starting point need not lie on it. The drop
  // switches the tool, empties the selection, and leaves the fields showing what was written to
  // photo 3 above.
  drag("document.querySelector('.tool-btn[data-tool=\"location\"]')", 20, 100, r["x"], r["y"]);
  EXPECT_EQ(js("[S.activeTool, S.selectedImages.size, $('locCity').value, $('locCountry').value]"),
            json({"location", 0, "Vigo", "Spain"}));
  // The click that ends a drag on another button is swallowed once.
  js("document.querySelector('.tool-btn[data-tool=\"trash\"]').dispatchEvent(new "
     "MouseEvent('mousedown', {bubbles: true}));"
     "document.querySelector('.tool-btn[data-tool=\"trash\"]').click(); 0");
  // The drag ended on a card and so sent no click to swallow. The fresh press on this button has
  // to let its own click through.
  EXPECT_EQ(js("S.activeTool"), "trash");
  EXPECT_EQ(js("window.pwned || 0"), 0);
}

TEST_F(EditingPage, LocationPanelOffersSavedPoisSuggestionsAndOfflinePoisAsText) {
  {
    // The inner block closes the database before start() brings up the app. The tables are made
    // here by hand, and the geocache row has the same position as the saved POI so that the two
    // can be matched.
    tess::sqlite::Database db(tess::paths().geocache_db);
    db.exec(
        "CREATE TABLE custom_poi (name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL);"
        "CREATE TABLE geocache (lat REAL, lon REAL, country TEXT, state TEXT, city TEXT, "
        "  sublocation TEXT);"
        "CREATE TABLE geonames_downloads (country_code TEXT NOT NULL, country_name TEXT);"
        "CREATE TABLE geonames_poi (name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, "
        "  country_code TEXT);"
        "INSERT INTO custom_poi VALUES ('<img src=x onerror=window.pwned=1>', 38.7, -9.14);"
        "INSERT INTO geocache VALUES (38.7, -9.14, 'Portugal', 'Lisboa District', 'Lisboa', "
        "  'Alfama');"
        "INSERT INTO geonames_poi VALUES ('Castelo de Sao Jorge', 38.7139, -9.1334, 'PT'),"
        "  ('Castelo Branco', 39.82, -7.49, 'PT');");
  }
  start();
  js("activateTool('location'); 0");
  json items = until(
      "Array.from(document.querySelectorAll('#poiList .poi-item')).map(function (e) {"
      " return e.textContent; })",
      [](const json& v) { return v.size() == 1; });
  // The name and the place stand together without a space because textContent joins the text of
  // the item's parts. The place comes from the geocache row, as the POI's own row has no city or
  // country.
  EXPECT_EQ(items, json({"<img src=x onerror=window.pwned=1>Lisboa, Portugal"}));
  js("document.querySelector('#poiList .poi-item').click(); 0");
  EXPECT_EQ(js("[S.locationConfig.lat, S.locationConfig.lon, $('locSublocation').value]"),
            json({38.7, -9.14, "Alfama"}));
  // Editing a field drops the saved POI's name and position.
  js("$('locCity').value = 'Lisb'; onLocComboInput('locCity'); 0");
  EXPECT_EQ(js("[S.locationConfig.name, S.locationConfig.lat, "
               "document.querySelectorAll('#poiList .selected').length]"),
            json({"", nullptr, 0}));
  EXPECT_EQ(js("Array.from(document.querySelectorAll('#locCityDd .combo-item')).map(function (e) {"
               " return e.textContent; })"),
            json({"Lisboa"}));
  // An empty field offers its whole list on focus; the geocache row holds the one state there is,
  // since the photos' records have none.
  js("$('locState').value = ''; onLocComboFocus('locState'); 0");
  EXPECT_EQ(js("$('locStateDd').textContent"), "Lisboa District");

  // The offline search: one key is no search; then a completion behind the text.
  js("$('locCity').value = ''; $('locDownloadedPoi').value = 'Castelo Branco '; "
     "onDownloadedPoiInput(); 0");
  json hint = until(
      "$('poiPredictInfo').textContent", [](const json& v) { return v != ""; }, 10);
  EXPECT_EQ(hint, "1 result (no prefix match)");  // the trailing space counts for the prefix
  js("$('locDownloadedPoi').value = 'castelo de'; onDownloadedPoiInput(); 0");
  // The previous hint may still be showing, so waiting for any text would return too early; the
  // answer is known by its beginning.
  hint = until(
      "$('poiPredictInfo').textContent",
      [](const json& v) { return v.get<std::string>().rfind("Castelo de", 0) == 0; }, 10);
  EXPECT_EQ(hint, "Castelo de Sao Jorge (38.7139, -9.1334)");
  // The hint keeps the letters as typed, with a small c, and adds the rest of the name. Taking it
  // with Tab below puts in the stored spelling.
  EXPECT_EQ(js("$('poiPredictHint').textContent"), "castelo de Sao Jorge");
  js("$('locStateDd').style.display = 'none'; $('locCityDd').style.display = 'none'; 0");
  screenshot("editing_location_prediction");
  js("$('locDownloadedPoi').dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', bubbles: true,"
     " cancelable: true})); 0");
  EXPECT_EQ(js("[$('locDownloadedPoi').value, S.locationConfig.name, S.locationConfig.lat]"),
            json({"Castelo de Sao Jorge", "Castelo de Sao Jorge", 38.7139}));
  EXPECT_EQ(js("window.pwned || 0"), 0);
}

TEST_F(EditingPage, TrashMovesWhatItCanAndAFailureNeverLeavesTheView) {
  start();
  // The file goes after start(), so the page and the store still know a photo that is no longer on
  // disk.
  fs::remove(app->store().get(4)->path);  // cannot be moved
  js("activateTool('trash'); toggleImageSelection(1); toggleImageSelection(4); "
     "toggleImageSelection(5);"
     "delete S.metadata[5]; toolApply(); 0");  // 5: a photo whose record has not arrived
  EXPECT_EQ(js("$('trashOverlay').style.display + '|' + $('trashCount').parentNode.textContent"),
            "flex|Moving 3 images to the Trash:");
  // The names follow the order of selection; photo 5 has an empty one because the page has no
  // record to take it from.
  EXPECT_EQ(js("Array.from(document.querySelectorAll('.trash-name')).map(function (e) { return "
               "e.textContent; })"),
            json({name(1), name(4), ""}));
  screenshot("editing_trash_dialog");
  js("cancelTrash(); 0");
  // Cancelling keeps the tool and the three photos, which is why the next step can apply again
  // without selecting anything.
  EXPECT_EQ(js("[S.activeTool, S.selectedImages.size]"), json({"trash", 3}));
  js("toolApply(); confirmTrash(); 0");
  json s = until("[S.activeTool, $('statusCount').textContent]",
                 [](const json& v) { return v[0].is_null(); });
  // Two of the six were moved, and both numbers drop to four; the photo that failed still counts.
  EXPECT_EQ(s[1], "4 / 4 images");
  // Where the trash is lies with the desktop library, which keeps the first
  // test's folder for the process; the trashcan's own test checks it.
  EXPECT_FALSE(fs::exists(photos / name(1)));
  EXPECT_FALSE(fs::exists(photos / name(5)));
  // Photo 5 is marked although its record was missing, while photo 4 carries no mark and stays in
  // the view.
  EXPECT_EQ(js("[!!S.metadata[5]._deleted, !!(S.metadata[4] || {})._deleted, "
               "S.viewIndices.indexOf(4) >= 0]"),
            json({true, false, true}));
  // A record arriving later for a trashed photo keeps it out of the view.
  js("onMetadataBatch([{idx: 1, aspect: 1.333, keywords: []}], -1, S.generation); applyFilters(); "
     "0");
  // The pushed record has no _deleted mark of its own, so the page has to remember the deletion
  // itself.
  EXPECT_EQ(js("S.viewIndices.indexOf(1)"), -1);
}

}  // namespace
