// The private-photo gate and the corrupt-image manager on the real gallery
// page (WebKitGTK under Xvfb, real bridge, ExifTool and register).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "browser/app/glimmerand_app.h"
#include "browser/tests/fixtures.h"
#include "suite/config.h"
#include "suite/corrupt_register.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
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
  auto win = app.create_window(host, bridge(app));
  app.start_deferred_init();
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
  EXPECT_EQ(
      ask(host, *win, "document.getElementById('privateDialog').classList.contains('visible')"),
      false);
  app.shutdown();
}
