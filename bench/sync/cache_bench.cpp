// A first build of the browser's caches for 1,000 camera-like photos (an
// embedded thumbnail, IPTC and XMP fields) through the cache page of the real
// window, against the floor measured side by side: one bare
// "exiftool -json -fast2" with the same 17 tags over the same photos, then
// vipsthumbnail at 300 and 600 pixels (quality 80) on the same number of
// parallel workers. Target: at most 1.15x. Also reported: the all-cached
// second build, the process's peak memory and the GUI thread's longest stall
// (10 ms heartbeat). Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "bench/common/photo_folder.h"
#include "bench/start.h"
#include "suite/imagecache/exif_answer.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/platform/process.h"
#include "suite/tk/tk.h"
#include "sync/ui/concordell_app.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* EXIFTOOL = "/usr/bin/exiftool";
constexpr int PHOTOS = 1000;
constexpr int WORKERS = 4;

void run_ok(const std::vector<std::string>& argv) {
  auto r = tess::platform::run_process(argv);
  if (!r.ok()) throw std::runtime_error("fixture: " + argv[0] + " " + r.err);
}

struct Photos {
  tess::bench::PhotoFolder folder;
  std::vector<fs::path> paths;
  Photos() {
    fs::create_directories(folder.dir() / "photos");
    const fs::path thumb = folder.dir() / "embedded.jpg";
    const fs::path first = folder.dir() / "photos" / "photo_0000.jpg";
    run_ok({"convert", "-size", "160x120", "plasma:", thumb.string()});
    run_ok({"convert", "-size", "2000x1500", "plasma:", "-quality", "85", first.string()});
    run_ok({EXIFTOOL, "-overwrite_original", "-ThumbnailImage<=" + thumb.string(),
            "-Orientation#=1", "-IPTC:City=Köln", "-IPTC:Country-PrimaryLocationName=Deutschland",
            "-IPTC:Keywords=Dom", "-IPTC:Keywords=2024", "-XMP-dc:Subject=Rhein",
            "-XMP-dc:Description=Blick vom Turm", "-EXIF:DateTimeOriginal=2024:05:06 07:08:09",
            first.string()});
    paths.push_back(first);
    for (int i = 1; i < PHOTOS; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "photo_%04d.jpg", i);
      paths.push_back(folder.dir() / "photos" / name);
      fs::copy_file(first, paths.back());
    }
  }
};

Photos& photos() {
  static Photos p;
  return p;
}

struct Gui {
  tess::tk::Tk tk{"Concordell"};
  std::unique_ptr<tess::sync::ui::ConcordellApp> app;
  fs::path db, thumbs;
  Gui() {
    db = photos().folder.dir() / "imagecache.db";
    thumbs = photos().folder.dir() / "thumbs";
    tess::sync::ui::AppOptions o;
    o.update_check = false;
    o.find_exiftool = [] { return std::optional<std::string>(EXIFTOOL); };
    o.cache_db = db;
    o.thumb_dir = thumbs;
    o.thumb_workers = WORKERS;
    app = std::make_unique<tess::sync::ui::ConcordellApp>(tk, o);
    app->folder_var().set((photos().folder.dir() / "photos").string());
    tk.update();
  }
  void reset_caches() {
    fs::remove(db);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    fs::remove_all(thumbs);
    fs::create_directories(thumbs);
  }
  // One build through the page; the longest heartbeat gap beyond 10 ms.
  double build() {
    auto last = Clock::now();
    double worst = 0;
    bool beating = true;
    std::function<void()> beat = [&] {
      auto now = Clock::now();
      worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count() - 10);
      last = now;
      if (beating) tk.after(10, beat);
    };
    tk.after(10, beat);
    app->cache_start();
    if (!tk.pump_until([&] { return !app->running(tess::sync::ui::Page::Cache); },
                       std::chrono::minutes(30)))
      throw std::runtime_error("build did not end");
    beating = false;
    tk.pump_until([] { return false; }, std::chrono::milliseconds(30));
    return worst;
  }
};

Gui& gui() {
  static Gui g;
  return g;
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_FirstBuild(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gui().reset_caches();
    state.ResumeTiming();
    worst = std::max(worst, gui().build());
  }
  if (std::distance(fs::directory_iterator(gui().thumbs), fs::directory_iterator()) != 2 * PHOTOS)
    state.SkipWithError("thumbnails missing");
  state.counters["max_gui_stall_ms"] = worst;
  state.counters["peak_rss_mib"] = peak_mib();
}

void BM_SecondBuildAllCached(benchmark::State& state) {
  gui().reset_caches();
  gui().build();
  double worst = 0;
  for (auto _ : state) worst = std::max(worst, gui().build());
  state.counters["max_gui_stall_ms"] = worst;
}

// The floor: one ExifTool call over all photos, then vipsthumbnail at both
// widths split over the same number of workers.
void BM_Floor(benchmark::State& state) {
  const auto& p = photos();
  const fs::path out = p.folder.dir() / "floor";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    std::vector<std::string> argv{EXIFTOOL, "-json", "-fast2", "-charset", "utf8"};
    for (const auto& t : tess::metadata_tag_args()) argv.push_back(t);
    for (const auto& f : p.paths) argv.push_back(f.string());
    if (!tess::platform::run_process(argv).ok()) state.SkipWithError("exiftool failed");
    std::vector<std::thread> pool;
    for (int w = 0; w < WORKERS; ++w)
      pool.emplace_back([&, w] {
        for (int width : {300, 600}) {
          std::vector<std::string> cmd{
              "vipsthumbnail", "-s", std::to_string(width), "-o",
              (out / ("%s_" + std::to_string(width) + ".jpg[Q=80]")).string()};
          for (size_t i = static_cast<size_t>(w); i < p.paths.size(); i += WORKERS)
            cmd.push_back(p.paths[i].string());
          tess::platform::run_process(cmd);
        }
      });
    for (auto& t : pool) t.join();
  }
}

}  // namespace

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FirstBuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SecondBuildAllCached)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

TESS_BENCHMARK_MAIN()
