// Renaming a POI in 3,000 generated JPEGs through the POI manager's back end
// (one resident ExifTool, photos in groups per command, each photo's cache
// row updated) against the same work done bare: a resident ExifTool given the
// same groups with "-overwrite_original -XMP-iptcExt:LocationShownLocationName=..."
// and each row updated by a plain statement; the goal is at most 1.5 times.
// Fewer photos measure mostly the machine's noise. Then the same rename started from the page in
// WebKitGTK (under Xvfb) with a 5 ms heartbeat in the page: its longest gap, beside the idle page's
// (the machine's share); the goal is at most 50 ms. The machine is shared: the two sides of the
// first benchmark run in rounds on fresh copies, alternating which goes first, each round printed
// with its ratio and the load average, the ratios ending as min / median / max. RENAME_BENCH_PHOTOS
// sets another count, RENAME_BENCH_ROUNDS the rounds (5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vips/vips8>

#include "bench/common/bare_exiftool.h"
#include "bench/common/photo_folder.h"
#include "bench/common/side_by_side.h"
#include "bench/start.h"
#include "geotagger/app/poi_manager_window.h"
#include "geotagger/poi_manager.h"
#include "suite/platform/process.h"
#include "suite/sqlite.h"
#include "suite/webview/webview.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tess::geotagger::CustomPOIManagerAPI;
using tess::geotagger::PoiManagerOptions;

constexpr const char* EXIFTOOL = "/usr/bin/exiftool";

int photo_count() {
  const char* n = std::getenv("RENAME_BENCH_PHOTOS");
  return n ? std::atoi(n) : 3000;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One photo with camera, GPS and place tags; copies of it are made per run.
const fs::path& model_photo() {
  static tess::bench::PhotoFolder folder;
  static const fs::path first = [] {
    VIPS_INIT("rename_bench");
    const fs::path p = folder.photo("model_%d.jpg", 0);
    vips::VImage::gaussnoise(1024, 768).cast(VIPS_FORMAT_UCHAR).write_to_file(p.string().c_str());
    tess::platform::run_process({EXIFTOOL, "-q", "-overwrite_original", "-Make=Bench",
                                 "-GPSLatitude=59.9075", "-GPSLatitudeRef=N",
                                 "-GPSLongitude=10.7531", "-GPSLongitudeRef=E",
                                 "-XMP-iptcExt:LocationShownLocationName=Opera", p.string()});
    return p;
  }();
  return first;
}

// A folder of fresh copies and the photo browser's cache naming them all.
struct Photos {
  tess::bench::PhotoFolder folder;
  std::vector<std::string> files;
  PoiManagerOptions options;
  explicit Photos(int n) {
    for (int i = 0; i < n; ++i) {
      const fs::path p = folder.photo("IMG_%04d.jpg", i);
      fs::copy_file(model_photo(), p);
      files.push_back(p.string());
    }
    options.geocache_db = folder.dir() / "geocache.db";
    options.imagecache_db = folder.dir() / "imagecache.db";
    options.exiftool = EXIFTOOL;
    tess::sqlite::Database db(options.imagecache_db);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE image_meta (filepath TEXT PRIMARY KEY, poi TEXT)");
    db.exec("BEGIN");
    for (const auto& f : files)
      db.prepare("INSERT INTO image_meta VALUES (?, 'Opera')").bind_all(f).run();
    db.exec("COMMIT");
  }
};

// The floor: the rename's own work done bare. The photos carrying the name
// looked up, one resident ExifTool writing them in the rename's groups, and
// each photo's row updated as it is written.
double bare_exiftool(const Photos& p) {
  const auto t0 = Clock::now();
  tess::sqlite::Database db(p.options.imagecache_db);
  db.exec("PRAGMA synchronous=NORMAL");
  std::vector<std::string> files;
  {
    auto st = db.prepare("SELECT filepath FROM image_meta WHERE poi = ?");
    st.bind(1, std::string("Opera"));
    while (st.step()) files.push_back(st.column_text(0));
  }
  tess::bench::BareExiftool et;
  int updated = 0;
  for (std::size_t first = 0; first < files.size(); first += tess::geotagger::RENAME_GROUP) {
    const std::size_t end = std::min(files.size(), first + tess::geotagger::RENAME_GROUP);
    std::vector<std::string> args{"-overwrite_original",
                                  "-XMP-iptcExt:LocationShownLocationName=Oslo Opera"};
    args.insert(args.end(), files.begin() + first, files.begin() + end);
    const std::string out = et.run(args);
    if (out.find(std::to_string(end - first) + " image files updated") == std::string::npos)
      return -1;
    for (std::size_t i = first; i < end; ++i, ++updated)
      db.prepare("UPDATE image_meta SET poi = ? WHERE filepath = ?")
          .bind_all(std::string("Oslo Opera"), files[i])
          .run();
  }
  et.close();
  return updated == static_cast<int>(p.files.size()) ? seconds_since(t0) : -1;
}

double back_end_rename(const Photos& p, std::string* last_call) {
  CustomPOIManagerAPI api(p.options);
  std::mutex mu;
  std::string last;
  api.set_window([&](const std::string& s) {
    std::lock_guard lock(mu);
    last = s;
  });
  const auto t0 = Clock::now();
  api.rename_poi_on_images("Opera", "Oslo Opera");
  api.wait_for_renames();
  const double s = seconds_since(t0);
  api.close();
  *last_call = last;
  return s;
}

void BM_RenameAgainstBareExiftool(benchmark::State& state) {
  const int n = photo_count();
  const char* r_env = std::getenv("RENAME_BENCH_ROUNDS");
  const int rounds = std::max(1, r_env ? std::atoi(r_env) : 5);
  model_photo();
  for (auto _ : state) {
    std::vector<double> bare, ours, ratios;
    std::string last;
    for (int i = 0; i < rounds; ++i) {
      Photos a(n), b(n);
      // The copies' and then the first side's rewritten files' dirty pages
      // would slow whichever side runs while the disk takes them.
      ::sync();
      const bool ours_first = i % 2 == 0;
      if (!ours_first) {
        bare.push_back(bare_exiftool(a));
        ::sync();
      }
      ours.push_back(back_end_rename(b, &last));
      if (ours_first) {
        ::sync();
        bare.push_back(bare_exiftool(a));
      }
      const std::string want = "renameComplete(" + std::to_string(n) + ", 0)";
      if (last != want) state.SkipWithError(("last call: " + last).c_str());
      if (bare.back() <= 0) state.SkipWithError("bare run failed");
      ratios.push_back(ours.back() / bare.back());
      std::printf("round %d (%s first): %d photos, bare %.3f s, ours %.3f s, ratio %.3f; load %s\n",
                  i + 1, ours_first ? "ours" : "bare", n, bare.back(), ours.back(), ratios.back(),
                  tess::bench::load_average().c_str());
      std::fflush(stdout);
    }
    const auto r = tess::bench::spread(ratios);
    std::printf("ours / bare over %d rounds: %s (goal <= 1.5); load %s\n", rounds,
                tess::bench::spread_text(r, "%.3f").c_str(), tess::bench::load_average().c_str());
    state.SetIterationTime(tess::bench::spread(ours).median);
    state.counters["photos"] = n;
    state.counters["bare_s"] = tess::bench::spread(bare).median;
    state.counters["ours_s"] = tess::bench::spread(ours).median;
    state.counters["ratio_min"] = r.min;
    state.counters["ratio_median"] = r.median;
    state.counters["ratio_max"] = r.max;
  }
}
BENCHMARK(BM_RenameAgainstBareExiftool)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The page in a real web view; a heartbeat in the page keeps its longest gap.
void BM_RenamePageHeartbeat(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  const int n = photo_count();
  model_photo();
  for (auto _ : state) {
    Photos p(n);
    CustomPOIManagerAPI api(p.options);
    api.add_poi(59.9075, 10.7531, "Opera", 25);
    tess::webview::Host host;
    // The page reports values through one extra bridge method.
    auto bridge = tess::geotagger::make_poi_manager_bridge(api);
    std::mutex mu;
    std::vector<json> reports;
    bridge->add("report", [&](const json& a) {
      std::lock_guard lock(mu);
      reports.push_back(a.at(0));
      return json(nullptr);
    });
    tess::webview::WindowOptions wo;
    wo.title = "Custom POI Manager";
    // Tiles from nowhere: a refused address answers at once.
    wo.html = tess::geotagger::poi_manager_html("http://127.0.0.1:9/{z}/{x}/{y}{r}.png");
    wo.bridge = bridge;
    wo.width = 1100;
    wo.height = 750;
    auto win = host.create_window(wo);
    api.set_window([win](const std::string& s) { win->eval(s); });
    auto bridge_value = [&](const std::string& expr) {
      std::size_t before;
      {
        std::lock_guard lock(mu);
        before = reports.size();
      }
      win->eval("tessavane.api.report(" + expr + ")");
      host.pump_until(
          [&] {
            std::lock_guard lock(mu);
            return reports.size() > before;
          },
          std::chrono::seconds(10));
      std::lock_guard lock(mu);
      return reports.empty() ? json() : reports.back();
    };
    host.pump_until(
        [&] {
          return bridge_value("document.getElementById('status').textContent") == "1 POI loaded";
        },
        std::chrono::seconds(30));
    const char* beat =
        "window.__hb = {last: performance.now(), max: 0};"
        "(function beat() { var t = performance.now(); __hb.max = Math.max(__hb.max, t - "
        "__hb.last); __hb.last = t; setTimeout(beat, 5); })();";
    win->eval(beat);
    host.pump_until([] { return false; }, std::chrono::seconds(3));
    const double idle_ms = bridge_value("__hb.max").get<double>();
    win->eval("__hb.max = 0; __hb.last = performance.now();");
    const auto t0 = Clock::now();
    win->eval(
        "openEditDialog(1); document.getElementById('edit-name').value = 'Oslo Opera';"
        "document.getElementById('edit-rename-images').checked = true; saveEdit();");
    const std::string want = std::to_string(n) + " images updated \u2014 Done!";
    json text;
    host.pump_until(
        [&] {
          text = bridge_value("document.getElementById('rename-progress-text').textContent");
          return text == want;
        },
        std::chrono::minutes(10));
    const double page_s = seconds_since(t0);
    const double rename_ms = bridge_value("__hb.max").get<double>();
    if (text != want) state.SkipWithError(("page shows " + text.dump()).c_str());
    state.SetIterationTime(page_s);
    state.counters["photos"] = n;
    state.counters["page_rename_s"] = page_s;
    state.counters["idle_gap_ms"] = idle_ms;
    state.counters["rename_gap_ms"] = rename_ms;
    win->destroy();
    host.pump_until([&] { return win->closed(); }, std::chrono::seconds(5));
    api.close();
  }
}
BENCHMARK(BM_RenamePageHeartbeat)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

TESS_BENCHMARK_MAIN({.own_env = tess::webview::process_settings()})
