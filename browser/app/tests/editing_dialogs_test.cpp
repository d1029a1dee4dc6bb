// The private-photo gate and the corrupt-image manager on the real gallery
// page (WebKitGTK under Xvfb, real bridge, ExifTool and register).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <cstdlib>
#include <mutex>

#include "browser/app/glimmerand_app.h"
#include "suite/config.h"
#include "suite/corrupt_register.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/paths.h"
#include "suite/testing/full_disk.h"
#include "suite/testing/processes.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using tess::testing::TempDir;

namespace {

struct DialogFixture : ::testing::Test {
  TempDir data;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  tess::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (data / "conf").string()};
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

  // The value of a page expression (passed through JSON).
  json ask(tess::webview::Host& host, tess::webview::Window& win, const std::string& expr) {
    int before;
    {
      std::lock_guard g(mutex);
      before = reports;
    }
    win.eval("tessavane.api.report((function(){ return " + expr + "; })());");
    host.pump_until([&] {
      std::lock_guard g(mutex);
      return reports > before;
    });
    std::lock_guard g(mutex);
    return last;
  }

  json until(tess::webview::Host& host, tess::webview::Window& win, const std::string& expr,
             const std::function<bool(const json&)>& pred, int seconds = 60) {
    json s;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      s = ask(host, win, expr);
      if (pred(s)) return s;
      host.pump_until([] { return false; }, std::chrono::milliseconds(100));
    }
    return s;
  }

  // The main window of `app`, its page's bridge ready.
  std::shared_ptr<tess::webview::Window> open(tess::webview::Host& host, GlimmerandApp& app) {
    auto win = app.create_window(host, bridge(app));
    app.start_deferred_init();
    until(host, *win, "typeof openCIM === 'function' && !!api()",
          [](const json& v) { return v == true; });
    return win;
  }

  // Unlocks personal images through the lock button and the dialog.
  void unlock(tess::webview::Host& host, tess::webview::Window& win, const std::string& password) {
    win.eval("togglePersonalFilter();");
    until(host, win, "document.getElementById('privateDialog').classList.contains('visible')",
          [](const json& v) { return v == true; });
    win.eval("$('privatePasswordInput').value = " + json(password).dump() +
             "; confirmPrivatePassword();");
  }

  void pump(tess::webview::Host& host, int ms) {
    host.pump_until([] { return false; }, std::chrono::milliseconds(ms));
  }

  void screenshot(tess::webview::Host& host, const std::string& name) {
    const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
    if (!dir) return;
    pump(host, 800);
    std::string cmd = "import -window root '" + std::string(dir) + "/" + name + ".png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

constexpr const char* VISIBLE_CARDS =
    "Array.prototype.filter.call(document.querySelectorAll('#galleryScroll .card'),"
    " function (c) { return c.style.display !== 'none'; }).length";

}  // namespace

TEST_F(DialogFixture, PasswordGateShowsAndHidesPrivatePhotos) {
  for (int i = 0; i < 3; ++i)
    tess::browser::testing::make_jpeg(photos / ("p" + std::to_string(i) + ".jpg"), 64, 48);
  tess::browser::testing::exiftool({"-XMP-xmp:Label=private", (photos / "p1.jpg").string()});
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = open(host, app);
  auto cards = [&](int n) {
    return until(host, *win, VISIBLE_CARDS, [n](const json& v) { return v == n; });
  };
  EXPECT_EQ(cards(2), 2);

  // No password set: the dialog still opens, Unlock says where to set one.
  win->eval("togglePersonalFilter();");
  EXPECT_EQ(
      until(host, *win, "document.getElementById('privateDialog').classList.contains('visible')",
            [](const json& v) { return v == true; }),
      true);
  win->eval(
      "document.getElementById('privatePasswordInput').value = 'x'; confirmPrivatePassword();");
  EXPECT_EQ(until(host, *win, "(document.querySelector('.page-toast') || {}).textContent || ''",
                  [](const json& v) { return v != ""; }),
            "Set a password in Marrowick Settings > General first");

  ASSERT_TRUE(tess::set_config_member("settings", {{"private_password", "open sesame"}}));
  pump(host, 2500);  // the first notice leaves
  win->eval("togglePersonalFilter();");
  until(host, *win, "document.getElementById('privateDialog').classList.contains('visible')",
        [](const json& v) { return v == true; });
  win->eval("document.getElementById('privatePasswordInput').value = 'open sesame ';");
  screenshot(host, "private_password_dialog");
  win->eval("confirmPrivatePassword();");
  EXPECT_EQ(until(host, *win, "(document.querySelector('.page-toast') || {}).textContent || ''",
                  [](const json& v) { return v == "Wrong password"; }),
            "Wrong password");
  screenshot(host, "private_wrong_password_notice");
  EXPECT_EQ(cards(2), 2);

  win->eval("togglePersonalFilter();");
  until(host, *win, "document.getElementById('privateDialog').classList.contains('visible')",
        [](const json& v) { return v == true; });
  win->eval(
      "var i = document.getElementById('privatePasswordInput'); i.value = 'open sesame';"
      "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));");
  EXPECT_EQ(cards(3), 3);
  EXPECT_EQ(ask(host, *win, "document.getElementById('togglePersonal').title"),
            "Personal images unlocked \u2014 click to lock");

  // Locking asks nothing.
  win->eval("togglePersonalFilter();");
  EXPECT_EQ(cards(2), 2);

  // Marking a shown photo private takes it out of the view when its record
  // comes back; a selection of private photos only is unmarked.
  const int p0 = *app.store().index_of((photos / "p0.jpg").string());
  const std::string pick =
      "activateTool('personal'); toggleImageSelection(" + std::to_string(p0) + "); toolApply();";
  win->eval(pick);
  EXPECT_EQ(cards(1), 1);
  EXPECT_EQ(app.store().get(p0)->personal, 1);
  EXPECT_EQ(ask(host, *win, "S.activeTool"), nullptr);
  win->eval(pick);
  EXPECT_EQ(cards(2), 2);
  EXPECT_EQ(app.store().get(p0)->personal, 0);

  // An unmark whose record comes before the frame that took the mark in
  // brings the photo back all the same.
  win->eval(
      "window.heldFrames = []; window.realFrame = requestAnimationFrame;"
      "requestAnimationFrame = function (cb) { heldFrames.push(cb); return 0; };");
  win->eval(pick);
  EXPECT_EQ(cards(1), 1);
  until(host, *win, "S.activeTool", [](const json& v) { return v.is_null(); });
  win->eval(pick);
  EXPECT_EQ(until(host, *win, "!S.metadata[" + std::to_string(p0) + "].personal",
                  [](const json& v) { return v == true; }),
            true);
  win->eval(
      "requestAnimationFrame = realFrame;"
      "heldFrames.splice(0).forEach(function (cb) { cb(performance.now()); });");
  EXPECT_EQ(cards(2), 2);
  EXPECT_EQ(app.store().get(p0)->personal, 0);
  EXPECT_EQ(
      ask(host, *win, "document.getElementById('privateDialog').classList.contains('visible')"),
      false);
  app.shutdown();
}

constexpr const char* CIM_NAMES = "_cimData.map(function (r) { return r.name; }).sort()";

// While personal images are locked, the manager's lists, its previews, the
// viewer and the hand-off to the repair program leave private photos out, as
// the gallery does; unlocked they are all there, and locking again with the
// manager open takes them out at once.
TEST_F(DialogFixture, PrivatePhotosStayOutOfTheManagerViewerAndHandOffWhileLocked) {
  using tess::browser::testing::exiftool;
  using tess::browser::testing::make_jpeg;
  make_jpeg(photos / "star.jpg", 64, 48);
  make_jpeg(photos / "secret.jpg", 64, 48);
  exiftool({"-overwrite_original", "-XMP-xmp:Rating=1", (photos / "star.jpg").string()});
  exiftool({"-overwrite_original", "-XMP-xmp:Rating=1", "-XMP-xmp:Label=private",
            (photos / "secret.jpg").string()});
  {
    auto reg = tess::CorruptImageDB::open(tess::paths().corrupt_db);
    reg->add((photos / "star.jpg").string());
    reg->add((photos / "secret.jpg").string());
  }
  ASSERT_TRUE(tess::set_config_member("settings", {{"private_password", "pw"}}));
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = open(host, app);
  ASSERT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 1; }), 1);
  const int secret = *app.store().index_of((photos / "secret.jpg").string());
  auto names = [&](const json& want) {
    return until(host, *win, CIM_NAMES, [&](const json& v) { return v == want; });
  };
  const json both = {"secret.jpg", "star.jpg"};
  const json shown = {"star.jpg"};

  win->eval("menuAction('corrupt-files');");
  EXPECT_EQ(names(shown), shown);
  win->eval("cimAction('show-1star');");
  EXPECT_EQ(until(host, *win, "_cimShow1Star", [](const json& v) { return v == true; }), true);
  EXPECT_EQ(names(shown), shown);
  // Asked by path all the same, nothing of it comes back.
  const std::string secret_path = json((photos / "secret.jpg").string()).dump();
  win->eval("api().get_corrupt_preview(" + secret_path +
            ").then(function (r) { window.preview = r; });"
            "api().launch_ostrevel([" +
            secret_path + "]).then(function (r) { window.handoff = r; });");
  EXPECT_EQ(until(host, *win, "window.preview || null", [](const json& v) { return !v.is_null(); }),
            json({{"thumb_b64", nullptr}, {"quick_b64", nullptr}}));
  EXPECT_EQ(until(host, *win, "window.handoff || null", [](const json& v) { return !v.is_null(); }),
            json({{"error", "No files provided"}}));
  app.viewers()->open_viewer(secret);
  pump(host, 1000);
  EXPECT_EQ(app.viewers()->open_count(), 0u);

  win->eval("closeCIM();");
  unlock(host, *win, "pw");
  ASSERT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 2; }), 2);
  win->eval("menuAction('corrupt-files');");
  EXPECT_EQ(names(both), both);
  win->eval("cimAction('show-1star');");
  until(host, *win, "_cimShow1Star", [](const json& v) { return v == true; });
  EXPECT_EQ(names(both), both);

  win->eval("togglePersonalFilter();");  // lock, the manager open
  EXPECT_EQ(names(shown), shown);
  EXPECT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 1; }), 1);
  app.shutdown();
}

// On a full disk no write of the page fails in silence: the rating and the
// private mark say which photo was not written and what stood in the way,
// and the card keeps its old stars.
TEST_F(DialogFixture, WritesThatFailOnAFullDiskNameThePhotoAndTheCause) {
  tess::testing::FullDisk disk(photos, 4 << 20);
  tess::browser::testing::make_jpeg(photos / "beach.jpg", 64, 48);
  tess::browser::testing::make_jpeg(photos / "dunes.jpg", 64, 48);
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = open(host, app);
  ASSERT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 2; }), 2);
  const int beach = *app.store().index_of((photos / "beach.jpg").string());
  until(host, *win, "!!S.metadata[" + std::to_string(beach) + "]",
        [](const json& v) { return v == true; });
  constexpr const char* NOTICE =
      "(document.getElementById('writeFailures') || {}).textContent || ''";
  auto notice = [&] {
    return until(host, *win, NOTICE, [](const json& v) { return v != ""; }).get<std::string>();
  };

  disk.fill();
  win->eval("setRating(" + std::to_string(beach) + ", 3);");
  std::string text = notice();
  EXPECT_EQ(text.rfind("Rating not savedbeach.jpg: ", 0), 0u) << text;
  if (disk.mounted()) EXPECT_NE(text.find("Error writing output file"), std::string::npos) << text;
  EXPECT_EQ(ask(host, *win, "S.metadata[" + std::to_string(beach) + "].rating"), 0);
  EXPECT_EQ(app.store().get(beach)->rating, 0);
  screenshot(host, "write_failure_notice");

  win->eval(
      "document.querySelector('#writeFailures button').click();"
      "activateTool('personal'); toggleImageSelection(" +
      std::to_string(beach) + "); toolApply();");
  text = notice();
  EXPECT_EQ(text.rfind("Not marked as privatebeach.jpg: ", 0), 0u) << text;
  EXPECT_EQ(app.store().get(beach)->personal, 0);

  disk.empty();
  win->eval(
      "document.querySelector('#writeFailures button').click();"
      "setRating(" +
      std::to_string(beach) + ", 3);");
  EXPECT_TRUE(host.pump_until([&] { return app.store().get(beach)->rating == 3; }));
  pump(host, 500);
  EXPECT_EQ(ask(host, *win, NOTICE), "");
  EXPECT_EQ(ask(host, *win, "S.metadata[" + std::to_string(beach) + "].rating"), 3);
  app.shutdown();
}

// A failed write's notice shows a hostile file name as text: quotes,
// brackets, "$(...)", markup, a leading "-", a line break and a stray byte.
TEST_F(DialogFixture, AFailedWritesNoticeShowsAHostileNameAsText) {
  tess::testing::FullDisk disk(photos, 4 << 20);
  const std::string name = "-a \"b\" [c] $(touch pwned) <img src=x onerror=1>\nd\xff.jpg";
  tess::browser::testing::make_jpeg(photos / name, 64, 48);
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = open(host, app);
  ASSERT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 1; }), 1);
  until(host, *win, "!!S.metadata[0]", [](const json& v) { return v == true; });
  disk.fill();
  win->eval("setRating(0, 3);");
  const std::string text =
      until(host, *win, "(document.getElementById('writeFailures') || {}).textContent || ''",
            [](const json& v) { return v != ""; })
          .get<std::string>();
  EXPECT_NE(text.find("$(touch pwned) <img src=x onerror=1>"), std::string::npos) << text;
  EXPECT_EQ(ask(host, *win, "document.querySelectorAll('#writeFailures img').length"), 0);
  EXPECT_EQ(ask(host, *win, "S.metadata[0].rating"), 0);
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  screenshot(host, "write_failure_hostile_name");
  app.shutdown();
}

// A gallery whose web process dies comes back by itself: the page loads
// again, opens its folder, and starts with private photos locked, in the
// page and in the back end alike.
TEST_F(DialogFixture, AGalleryWhoseWebProcessDiesComesBackLocked) {
  tess::browser::testing::make_jpeg(photos / "a.jpg", 64, 48);
  tess::browser::testing::make_jpeg(photos / "b.jpg", 64, 48);
  tess::browser::testing::exiftool(
      {"-overwrite_original", "-XMP-xmp:Label=private", (photos / "b.jpg").string()});
  ASSERT_TRUE(tess::set_config_member("settings", {{"private_password", "pw"}}));
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = open(host, app);
  ASSERT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 1; }), 1);
  unlock(host, *win, "pw");
  ASSERT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 2; }), 2);
  EXPECT_TRUE(app.api().private_shown());

  int ended = 0;
  win->on_page_ended([&](const std::string&) { ++ended; });
  for (const auto& [pid, p] : tess::testing::live_descendants())
    if (p.comm.rfind("WebKitWebProc", 0) == 0) ::kill(pid, SIGKILL);
  ASSERT_TRUE(host.pump_until([&] { return ended == 1; }));
  EXPECT_EQ(until(host, *win, "typeof S === 'object' && S.images.length",
                  [](const json& v) { return v == 2; }),
            2);
  EXPECT_EQ(until(host, *win, VISIBLE_CARDS, [](const json& v) { return v == 1; }), 1);
  EXPECT_FALSE(app.api().private_shown());
  screenshot(host, "gallery_after_its_web_process_died");
  app.shutdown();
}

// The pointer on the active "Show corrupt images" toggle keeps its white
// text on violet, never on the pale hover colour of the plain buttons.
TEST_F(DialogFixture, TheActiveOneStarToggleStaysReadableUnderThePointer) {
  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = open(host, app);
  win->eval("menuAction('corrupt-files'); cimAction('show-1star');");
  until(host, *win, "_cimShow1Star", [](const json& v) { return v == true; });
  const json r = ask(host, *win,
                     "(function () { var b = $('cimBtnShow1Star').getBoundingClientRect();"
                     " return [b.left + b.width / 2, b.top + b.height / 2]; })()");
  GtkWindow* top = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
        title && std::string(title) == "Glimmerand")
      top = GTK_WINDOW(t->data);
  g_list_free(tops);
  ASSERT_NE(top, nullptr);
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(top)), &x, &y);
  GdkDisplay* display = gdk_display_get_default();
  gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                  gdk_display_get_default_screen(display), x + r[0].get<int>(),
                  y + r[1].get<int>());
  const json look =
      until(host, *win,
            "(function () { var b = $('cimBtnShow1Star'), c = getComputedStyle(b);"
            " return [b.matches(':hover'), c.color, c.backgroundColor, b.textContent]; })()",
            [](const json& v) { return v[0] == true; });
  EXPECT_EQ(look, json({true, "rgb(255, 255, 255)", "rgb(112, 104, 224)", "Show corrupt images"}));
  screenshot(host, "one_star_toggle_under_the_pointer");
  app.shutdown();
}

TEST_F(DialogFixture, CorruptManagerListsSelectsAnalysesDeletesAndScans) {
  tess::testing::ScopedEnv trash_home("XDG_DATA_HOME", (data / "share").string());
  const fs::path bad = data / "bad";
  fs::create_directories(bad);
  fs::create_directories(data / "clean");
  const std::string hostile = "<img src=x onerror=window.pwned=1>.jpg";
  std::vector<fs::path> files = {bad / "a.jpg", bad / "b.jpg", bad / hostile,
                                 bad / "d.jpg", bad / "e.jpg", data / "clean" / "f.jpg"};
  for (const auto& f : files) tess::browser::testing::make_jpeg(f, 320, 240);
  tess::testing::write_file(bad / hostile, "not a picture");
  tess::testing::write_file(bad / "unlisted.png", "not a picture either");
  {
    auto reg = tess::CorruptImageDB::open(tess::paths().corrupt_db);
    for (const auto& f : files) reg->add(f.string());
  }
  tess::browser::testing::make_jpeg(photos / "star.jpg", 200, 150);
  tess::browser::testing::exiftool({"-XMP-xmp:Rating=1", (photos / "star.jpg").string()});

  tess::webview::Host host;
  GlimmerandApp app(options());
  auto win = open(host, app);
  win->eval("menuAction('corrupt-files');");
  auto status = [&](const std::string& want) {
    return until(host, *win, "document.getElementById('cimStatus').textContent",
                 [&](const json& v) { return v == want; });
  };
  EXPECT_EQ(status("6 corrupt images"), "6 corrupt images");
  EXPECT_EQ(
      ask(host, *win,
          "Array.prototype.map.call(document.querySelectorAll('#cimTableBody tr td:first-child'),"
          " function (td) { return td.textContent; })")
              .dump()
              .find(hostile) != std::string::npos,
      true);
  EXPECT_EQ(ask(host, *win, "document.querySelectorAll('#cimOverlay img[src=\"x\"]').length"), 0);

  // Sizes and check cells of the table.
  EXPECT_EQ(
      ask(host, *win,
          "[_cimFormatSize(1536), _cimFormatSize(5242880), _cimFormatSize(999),"
          " _cimCells({width: 0, height: 0})[0], _cimCells({})[0],"
          " _cimCells({has_soi: 1, has_eoi: 0})[2], _cimCells({})[2],"
          " _cimCells({exiftool_ok: true, decoder_ok: 0})[1], _cimCells({decoder_ok: 0})[3]]"),
      json({"2 KB",
            "5.0 MB",
            "999 B",
            {"0\u00d70", "cim-check-fail"},
            {"?", "cim-check-na"},
            {"\u2717", "cim-check-fail"},
            {"\u2014", "cim-check-na"},
            {"\u2014", "cim-check-na"},
            {"\u2717", "cim-check-fail"}}));

  // Ctrl+A belongs to the dialog while it is open, even with a gallery tool on.
  win->eval(
      "activateTool('trash'); window.galleryKeys = 0; document.addEventListener('keydown', "
      "function () { galleryKeys++; "
      "});"
      "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', ctrlKey: true, bubbles: "
      "true}));");
  EXPECT_EQ(
      ask(host, *win,
          "[_cimSelected.size, galleryKeys, document.getElementById('cimBtnAnalyse').textContent,"
          " document.getElementById('cimBtnOpenPath').disabled, S.selectedImages.size]"),
      json({6, 0, "Analyse (6)", true, 0}));
  win->eval("deactivateTool();");

  // At most four analyses at once; every row gets its checks.
  win->eval(
      "window.inFlight = 0; window.maxInFlight = 0; var orig = api().analyse_corrupt_image;"
      "api().analyse_corrupt_image = function (p) { inFlight++; maxInFlight = "
      "Math.max(maxInFlight, inFlight);"
      "  return orig(p).finally(function () { inFlight--; }); };"
      "cimAction('analyse');");
  json done = until(host, *win,
                    "[document.getElementById('cimProgressText').textContent,"
                    " document.getElementById('cimProgress').style.display, maxInFlight,"
                    " document.getElementById('cimBtnAnalyse').textContent]",
                    [](const json& v) { return v[1] == "none" && v[3] != "Analysing..."; });
  EXPECT_EQ(done, json({"6 / 6", "none", 4, "Analyse (6)"}));
  const json cells =
      ask(host, *win,
          "Array.prototype.map.call(document.querySelectorAll('#cimTableBody tr'),"
          " function (tr) { return tr.children[3].textContent + ' ' + tr.children[6].textContent"
          " + ' ' + tr.children[6].className; })");
  EXPECT_EQ(cells[0], "320\u00d7240 \u2713 cim-check-ok") << cells.dump();
  EXPECT_NE(cells.dump().find("? \u2717 cim-check-fail"), std::string::npos) << cells.dump();
  screenshot(host, "corrupt_manager_register");

  // Two rows (the lowest two) to the trash.
  win->eval(
      "window.confirm = function (t) { window.asked = t; return true; };"
      "document.querySelector('#cimTableBody tr[data-cim-idx=\"0\"]').click();"
      "document.querySelector('#cimTableBody tr[data-cim-idx=\"1\"]').dispatchEvent("
      "  new MouseEvent('click', {shiftKey: true, bubbles: true}));"
      "cimAction('delete');");
  EXPECT_EQ(status("4 images (2 deleted)"), "4 images (2 deleted)");
  EXPECT_EQ(ask(host, *win, "window.asked"), "Move 2 images to the Trash?");
  EXPECT_EQ(tess::CorruptImageDB::open(tess::paths().corrupt_db)->list().size(), 4u);

  // A folder without undecodable files, then one whose only failure is listed
  // already except for the .png beside it.
  win->eval(
      "var at = _cimData.findIndex(function (r) { return r.name === 'f.jpg'; });"
      "document.querySelector('#cimTableBody tr[data-cim-idx=\"' + at + '\"]').click();"
      "cimAction('check-path');");
  EXPECT_EQ(status("4 images \u2014 no new corrupt found"), "4 images \u2014 no new corrupt found");
  win->eval(
      "var at = _cimData.findIndex(function (r) { return r.name === 'd.jpg'; });"
      "document.querySelector('#cimTableBody tr[data-cim-idx=\"' + at + '\"]').click();"
      "cimAction('check-path');");
  EXPECT_EQ(status("5 images (+1 found)"), "5 images (+1 found)");

  // A rebuilt thumbnail replaces the placeholder.
  win->eval(
      "var at = _cimData.findIndex(function (r) { return r.name === 'd.jpg'; });"
      "document.querySelector('#cimTableBody tr[data-cim-idx=\"' + at + '\"]').click();");
  until(host, *win, "document.getElementById('cimThumbBox').classList.contains('live')",
        [](const json& v) { return v == true; });
  win->eval("document.getElementById('cimThumbBox').click();");
  EXPECT_EQ(until(host, *win, "!!document.querySelector('#cimThumbBox img')",
                  [](const json& v) { return v == true; }),
            true);

  // A preview answer for an earlier selection is dropped.
  win->eval(
      "var realPreview = api().get_corrupt_preview; window.previewCalls = 0;"
      "api().get_corrupt_preview = function (p) {"
      "  var first = ++previewCalls === 1;"
      "  return new Promise(function (ok) { setTimeout(function () {"
      "    ok({thumb_b64: null, quick_b64: first ? 'AAAA' : null}); }, first ? 600 : 0); }); };"
      "document.querySelector('#cimTableBody tr[data-cim-idx=\"0\"]').click();"
      "document.querySelector('#cimTableBody tr[data-cim-idx=\"1\"]').click();");
  pump(host, 900);
  EXPECT_EQ(ask(host, *win,
                "[previewCalls, document.getElementById('cimQuickBox').textContent,"
                " document.querySelectorAll('#cimQuickBox img').length]"),
            json({2, "Cannotdecode", 0}));
  win->eval("api().get_corrupt_preview = realPreview;");

  // The repair hand-off's answers (the program itself is stubbed here).
  win->eval(
      "window.alerts = []; window.alert = function (t) { alerts.push(t); };"
      "var answers = [Promise.resolve({ok: true}), Promise.resolve({error: 'No files provided'}),"
      "               Promise.reject(new Error('bridge gone'))];"
      "api().launch_ostrevel = function (p) { window.launched = p; return answers.shift(); };"
      "cimAction('repair-batch');");
  EXPECT_EQ(status("Ostrevel launched with 1 image(s)"), "Ostrevel launched with 1 image(s)");
  win->eval("cimAction('repair-batch');");
  pump(host, 200);
  win->eval("cimAction('repair-batch');");
  EXPECT_EQ(until(host, *win, "alerts", [](const json& v) { return v.size() == 2; }),
            json({"Could not launch Ostrevel: No files provided",
                  "Failed to launch Ostrevel: bridge gone"}));
  EXPECT_EQ(ask(host, *win, "document.getElementById('cimBtnRepairBatch').textContent"),
            "Try Ostrevel (internal tool)");

  // The one-star list and back to the register as changed.
  win->eval("cimAction('show-1star');");
  EXPECT_EQ(status("1 \u26051 rated image"), "1 \u26051 rated image");
  win->eval("document.querySelector('#cimTableBody tr[data-cim-idx=\"0\"]').click();");
  until(host, *win, "!!document.querySelector('#cimQuickBox img')",
        [](const json& v) { return v == true; });
  screenshot(host, "corrupt_manager_one_star");
  win->eval("cimAction('show-1star');");
  EXPECT_EQ(status("5 corrupt images"), "5 corrupt images");
  EXPECT_EQ(ask(host, *win, "window.pwned || 0"), 0);
  app.shutdown();
}
