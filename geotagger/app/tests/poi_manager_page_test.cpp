// The POI manager page in WebKitGTK under Xvfb with the real bridge, the real
// stores, a fake tile server and hostile POI names.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>

#include "geotagger/app/poi_manager_window.h"
#include "photo_fixtures.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/sqlite.h"
#include "suite/testing/testing.h"

namespace tess::geotagger {
namespace {

using nlohmann::json;

// A tile server on 127.0.0.1 answering every tile with one small PNG.
class TileServer {
 public:
  TileServer() {
    // The explicit length is needed because the image contains zero bytes, at which a plain
    // conversion would stop. The literal is split before "c" and "B" because a hex escape would
    // take those letters as further digits.
    const std::string png = std::string(
        "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0"
        "\x0cIDATx\x9c"
        "c\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef\0\0\0\0IEND\xae"
        "B`\x82",
        69);
    // The pattern matches every path, so any GET counts as a hit. The counter is atomic because
    // the handler runs off the test's thread.
    server_.Get(R"(.*)", [this, png](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(png, "image/png");
    });
    // The port is bound before the thread starts, so url() is complete as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TileServer() {
    // The stop has to come before the join, since the thread stays in its listen loop until then.
    server_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/{s}/{z}/{x}/{y}{r}.png";
  }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

TEST(PoiManagerPage, ShowsHostileNamesAsTextAndRenamesThroughTheBridge) {
  tess::testing::TempDir dir;
  tess::testing::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  tess::init_paths(dir.path() / "program");
  std::filesystem::create_directories(paths().user_data_dir);
  std::vector<std::string> files;
  for (const std::string name : {"a.jpg", "b.jpg", "c.jpg"}) {
    testing::make_photo(dir / name);
    files.push_back((dir / name).string());
  }
  // The second photo is no longer an image but keeps its row in the cache below, so the rename
  // finds it and fails on it: this is the one error expected later.
  tess::testing::write_file(files[1], "damaged");
  {
    // Three rows named Opera give the photo counts their data. The inner block closes this
    // connection before the API object is created.
    sqlite::Database db(paths().imagecache_db);
    db.exec("CREATE TABLE image_meta (filepath TEXT PRIMARY KEY, poi TEXT)");
    for (const auto& f : files)
      db.prepare("INSERT INTO image_meta VALUES (?, 'Opera')").bind_all(f).run();
  }
  PoiManagerOptions o;
  o.exiftool = "/usr/bin/exiftool";
  CustomPOIManagerAPI api(o);
  // Added first to an empty store, this POI has id 1, which the row selector and openEditDialog(1)
  // below rely on.
  api.add_poi(59.9075, 10.7531, "Opera", 25);
  api.add_poi(59.91, 10.76, "<script>window.pwned=1</script>", 25);
  api.add_poi(59.92, 10.77, "<img src=x onerror=\"window.pwned=2\">", 25);
  api.add_poi(59.93, 10.78, "", 25);

  webview::Host host;
  TileServer tiles;
  auto bridge = make_poi_manager_bridge(api);
  std::mutex mu;
  std::vector<json> reports;
  // A method only this test adds: the page passes the value of an expression as the first
  // argument, which is how the test reads page state.
  bridge->add("report", [&](const json& a) {
    std::lock_guard lock(mu);
    reports.push_back(a.at(0));
    return json(nullptr);
  });
  webview::WindowOptions wo;
  wo.title = "Custom POI Manager — Tessavane";
  wo.html = poi_manager_html(tiles.url());
  wo.bridge = bridge;
  wo.width = 1100;
  wo.height = 750;
  auto win = host.create_window(wo);
  api.set_window([win](const std::string& s) { win->eval(s); });
  // Evaluates an expression in the page and returns its value. The report count is taken before
  // the eval, so the wait ends only on a new report and not on an older one.
  auto probe = [&](const std::string& expr) {
    std::size_t n;
    {
      // The lock ends with this block: held through the pumping below, it would block the report
      // handler, which takes the same mutex.
      std::lock_guard lock(mu);
      n = reports.size();
    }
    win->eval("tessavane.api.report(" + expr + ")");
    EXPECT_TRUE(host.pump_until([&] {
      std::lock_guard lock(mu);
      return reports.size() > n;
    }));
    std::lock_guard lock(mu);
    return reports.back();
  };
  // Probes again and again until the value matches or twenty seconds pass, then returns the last
  // value seen, so a failed comparison shows what the page really held.
  auto wait_for = [&](const std::string& expr, const json& want) {
    json got;
    host.pump_until(
        [&] {
          got = probe(expr);
          return got == want;
        },
        std::chrono::seconds(20));
    return got;
  };
  EXPECT_EQ(wait_for("document.getElementById('status').textContent", "4 POIs loaded"),
            "4 POIs loaded");
  const json names = probe(
      "Array.from(document.querySelectorAll('.poi-name')).map(function(e){return e.textContent})");
  // The expected order is by name and not by insertion; the POI with the empty name comes first
  // under its placeholder.
  EXPECT_EQ(names, (json{"(no POI)", "<img src=x onerror=\"window.pwned=2\">",
                         "<script>window.pwned=1</script>", "Opera"}));
  // "undefined" shows that no script from a name has run, and 0 that no name became an element in
  // the list or a tooltip.
  EXPECT_EQ(probe("[typeof window.pwned, document.querySelectorAll('#poi-list img, #poi-list "
                  "script, .leaflet-tooltip img').length]"),
            (json{"undefined", 0}));
  // Coordinates show five decimals, so 59.9075 reads 59.90750; the three photos are the cache
  // rows.
  EXPECT_EQ(probe("document.querySelector('#poi-row-1 .poi-detail').textContent"),
            "59.90750, 10.75310  |  3 photos");
  host.pump_until([&] { return tiles.hits() > 0; }, std::chrono::seconds(10));
  EXPECT_GT(tiles.hits(), 0);

  // Filter, then a rename of three photos, one damaged.
  win->eval("document.querySelector('.filter-btn[data-type=named]').click()");
  // Four POIs less the unnamed one leave three.
  EXPECT_EQ(probe("document.getElementById('poi-count').textContent"), "3");
  win->eval(
      "openEditDialog(1); document.getElementById('edit-name').value = 'Oslo Opera';"
      "document.getElementById('edit-rename-images').checked = true; saveEdit();");
  // The total includes the failure: three photos were tried, two were written and one was damaged.
  const json done = wait_for("document.getElementById('rename-progress-text').textContent",
                             "3 images updated (1 errors) — Done!");
  EXPECT_EQ(done, "3 images updated (1 errors) — Done!");
  // Nothing before the bar means the progress box has no class left, "hidden" included.
  EXPECT_EQ(probe("document.getElementById('rename-progress').className + '|' + "
                  "document.getElementById('rename-progress-fill').style.width"),
            "|100%");
  if (const char* shots = std::getenv("POI_MANAGER_SHOTS")) {
    // A condition that is never true turns the pump into a timed wait in which the page can still
    // draw before the screenshot.
    host.pump_until([] { return false; }, std::chrono::milliseconds(900));
    platform::run_process({"import", "-window", "root", std::string(shots) + "/poi_rename.png"},
                          {.timeout = std::chrono::seconds(20)});
  }
  // Joining both values checks them at one moment: the list has reloaded and the dialog is closed.
  // The count is still 4 because the edit changed a POI and added none.
  EXPECT_EQ(wait_for("document.getElementById('status').textContent + '|' + "
                     "document.getElementById('edit-overlay').className",
                     "4 POIs loaded|hidden"),
            "4 POIs loaded|hidden");
  EXPECT_EQ(testing::read_tag(files[0], "XMP-iptcExt:LocationShownLocationName"), "Oslo Opera");
  // The damaged photo keeps its old name in the counts, so they split 1 and 2; the cache follows
  // only what was written.
  EXPECT_EQ(api.get_image_counts(), (json{{"Opera", 1}, {"Oslo Opera", 2}}));
  if (const char* shots = std::getenv("POI_MANAGER_SHOTS")) {
    win->eval("document.getElementById('search').value = 'o'; applyFilters();");
    host.pump_until([] { return false; }, std::chrono::milliseconds(500));
    platform::run_process({"import", "-window", "root", std::string(shots) + "/poi_manager.png"},
                          {.timeout = std::chrono::seconds(20)});
  }
  win->destroy();
  // The close is completed by the event loop, so it is pumped before the API is closed.
  host.pump_until([&] { return win->closed(); }, std::chrono::seconds(5));
  api.close();
}

}  // namespace
}  // namespace tess::geotagger
