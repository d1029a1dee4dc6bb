// Marrowick's main window running a folder (under Xvfb) against the same run
// with callbacks that do nothing: 5,000 generated photos with GPS in 150
// clusters, POI tagging off, fake Nominatim and Overpass on 127.0.0.1
// answering at once. Reports both times and their ratio, the longest gap
// between 5 ms heartbeats of the window's GUI thread (beside the same figure
// for an empty Tk root while the bare run goes, and for the idle window: the
// machine's share of it), the thumbnails the strip showed and dropped, and the
// resident memory while the filmstrip grows (once it is wider than the view,
// the images that scrolled out are freed, so the figure should stay flat).
//
//   geotagger_window_bench [PHOTOS] [benchmark flags]   (default 5,000 photos)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "bench/common/heartbeat.h"
#include "bench/common/side_by_side.h"
#include "bench/common/size_arg.h"
#include "bench/geotagger_run/run_fixture.h"
#include "geotagger/settings.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/exiftool.h"
#include "suite/paths.h"
#include "suite/process_start.h"
#include "suite/tk/tk.h"

namespace {

using namespace tess::bench::geotag;

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

using tess::bench::Heartbeat;
using tess::bench::print_load;

int g_photos = 5000;

tess::geotagger::RunOptions options_for(const Folder& f, const fs::path& data) {
  tess::geotagger::RunOptions o;
  o.folder = f.dir.dir().string();
  o.include_subfolders = true;
  o.cache_db_path = data / "geocache.db";
  return o;
}

void BM_WindowRunAgainstBareRun(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  const int photos = g_photos, clusters = std::max(1, photos / 33);
  // A data folder of its own, so the user's config.json is left alone.
  tess::bench::PhotoFolder home;
  ::setenv("LOCALAPPDATA", home.dir().c_str(), 1);
  tess::init_paths(home.dir() / "program");
  tess::S().reset();
  tess::_apply_settings();
  tess::init_exiftool();
  for (auto _ : state) {
    tess::tk::Tk tk("Marrowick");
    // The bare run, with callbacks that do nothing, on a worker while an empty
    // Tk root beats: that root's longest gap is the stall the machine and the
    // run's own threads cause without any window work (the noise floor).
    double bare_s = 0, bare_gap_ms = 0;
    {
      Folder folder(photos, clusters);
      tess::bench::PhotoFolder data;
      FakeServices services;
      std::atomic<int> updated{0};
      std::atomic<bool> finished{false};
      Heartbeat beat(tk);
      const auto t0 = Clock::now();
      std::thread worker([&] {
        tess::geotagger::process_images(options_for(folder, data.dir()), quiet_callbacks(updated),
                                        std::make_shared<tess::geotagger::RunFlags>(),
                                        services.seams());
        finished = true;
      });
      tk.pump_until([&] { return finished.load(); }, std::chrono::minutes(30));
      bare_s = seconds_since(t0);
      worker.join();
      bare_gap_ms = beat.longest_ms();
      beat.stop();
      if (updated != photos) state.SkipWithError("bare run: not every photo was written");
    }

    // The same run from the window: Start, then the event loop until the summary.
    Folder folder(photos, clusters);
    tess::bench::PhotoFolder data;
    FakeServices services;
    tess::geotagger::ui::AppOptions o;
    o.seams = services.seams();
    o.overpass = o.seams.overpass;
    o.data_dir = data.dir();
    o.config_file = data.dir() / "config.json";
    o.startup_timers = false;
    o.update_check = false;
    auto app = std::make_unique<tess::geotagger::ui::MarrowickApp>(tk, o);
    tk.pump_until([&] { return !app->exiftool_var().str().empty(); }, std::chrono::seconds(30));
    app->set_folder(folder.dir.dir().string());
    tk.update();

    // The noise floor: the same heartbeat on the idle window for 5 s (a busy
    // machine delays the GUI thread with no work of ours).
    double idle_gap_ms = 0;
    {
      Heartbeat beat(tk);
      const auto until = Clock::now() + std::chrono::seconds(5);
      tk.pump_until([&] { return Clock::now() >= until; }, std::chrono::seconds(10));
      idle_gap_ms = beat.longest_ms();
    }

    double max_gap_ms = 0;
    std::string stall_status;      // what the window showed at the longest stall
    std::map<int, double> rss_at;  // thumbnails on the strip -> resident MiB
    int shown = 0;                 // the most thumbnails the strip held
    Heartbeat beat(tk);
    beat.on_beat([&](double gap) {
      if (gap > max_gap_ms) {
        max_gap_ms = gap;
        stall_status = app->status_var().str() + " (" + std::to_string(app->filmstrip_count()) +
                       " thumbnails)";
      }
      const int n = app->filmstrip_count();
      shown = std::max(shown, n);
      if (n > 0 && n % 25 == 0 && !rss_at.count(n)) rss_at[n] = rss_mib();
    });
    const auto runs_before = app->runs_started();
    const auto t0 = Clock::now();
    app->_start();
    const bool finished = tk.pump_until(
        [&] {
          return app->runs_started() > runs_before && !app->worker_alive() &&
                 app->status_var().str() == "Done";
        },
        std::chrono::minutes(30));
    const double window_s = seconds_since(t0);
    beat.stop();
    tk.update();  // the summary lines are posted after the end-of-run step
    if (!finished) state.SkipWithError("the window's run did not end");
    const std::string log = app->widgets().log_text("get", "1.0", "end").str();
    if (log.find("  Updated:          " + std::to_string(photos) + "\n") == std::string::npos) {
      std::fprintf(stderr, "%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
      state.SkipWithError("window run: not every photo was written");
    }

    std::fprintf(stderr, "%d photos: longest stall %.1f ms at \"%s\"\n", photos, max_gap_ms,
                 stall_status.c_str());
    print_load("after the window's run");
    state.SetIterationTime(window_s);
    state.counters["bare_s"] = bare_s;
    state.counters["window_s"] = window_s;
    state.counters["ratio"] = window_s / bare_s;
    state.counters["max_gui_stall_ms"] = max_gap_ms;
    state.counters["idle_stall_ms"] = idle_gap_ms;
    state.counters["bare_run_stall_ms"] = bare_gap_ms;
    state.counters["thumbs_shown"] = shown;
    state.counters["thumbs_dropped"] = static_cast<double>(app->filmstrip_dropped());
    for (const auto& [n, mib] : rss_at)
      if (n == 25 || n == 100 || n % 100 == 0 || n == rss_at.rbegin()->first)
        state.counters["rss_MiB_at_" + std::to_string(n) + "_thumbs"] = mib;
    app.reset();
    tk.update();
  }
}
BENCHMARK(BM_WindowRunAgainstBareRun)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  if (auto n = tess::bench::take_size(argc, argv))
    g_photos = static_cast<int>(std::max(1LL, *n));  // the folder's size
  print_load("at start");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
