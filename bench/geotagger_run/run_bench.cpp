// A whole geotagging run over 10,000 generated photos with GPS in about 300
// clusters (overwrite off, POI tagging on, a chooser that answers at once, fake
// Nominatim and Overpass on 127.0.0.1 answering at once, the 1.1 s spacing
// injected to zero), against its floor: the Exiv2 GPS read of every photo plus
// two bare resident ExifTools at once, as the run has them, one reading the
// same five fields in the run's groups of clusters and one writing them (a
// command per cluster, after its group's read). The machine is shared, so the two sides
// are measured in rounds on fresh folders, alternating which goes first; each
// round prints both times, the run's phases, its peak memory and the load
// average, and the ratios end as min / median / max.
// RUN_BENCH_PHOTOS sets the photo count (33 photos a cluster), RUN_BENCH_ROUNDS
// the rounds (3).
//
// The second benchmark runs 2,000 photos while a Tk root (under Xvfb) takes the
// run's posts (log lines, progress, thumbnails made Tk photos) and reports the
// longest gap between 5 ms heartbeats of its GUI thread.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bare_exiftool.h"
#include "bench/common/photo_folder.h"
#include "bench/common/side_by_side.h"
#include "bench/geotagger_run/run_fixture.h"
#include "bench/start.h"
#include "geotagger/gps.h"
#include "geotagger/pipeline.h"
#include "geotagger/settings.h"
#include "suite/platform/process.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"

namespace {

using namespace tess::bench::geotag;

// The floor: the Exiv2 GPS read of every photo, then ExifTool as the run
// uses it: one resident ExifTool reading the five fields in groups of whole
// clusters (up to the run's group size) while another writes cluster by
// cluster, each cluster as soon as its group has been read.
double floor_seconds(const Folder& f, int clusters) {
  const auto t0 = Clock::now();
  int found = 0;
  for (const auto& p : f.files)
    if (tess::geotagger::extract_gps(p, {})) ++found;
  if (found != static_cast<int>(f.files.size())) throw std::runtime_error("GPS missing");

  std::vector<std::vector<std::string>> by_cluster(clusters);
  for (std::size_t i = 0; i < f.files.size(); ++i)
    by_cluster[f.cluster_of[i]].push_back(f.files[i].string());
  std::vector<std::vector<std::string>> groups;
  std::vector<std::size_t> group_of;
  for (const auto& members : by_cluster) {
    if (groups.empty() || (!groups.back().empty() && groups.back().size() + members.size() >
                                                         tess::geotagger::READ_AHEAD_PHOTOS))
      groups.emplace_back();
    groups.back().insert(groups.back().end(), members.begin(), members.end());
    group_of.push_back(groups.size() - 1);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t groups_read = 0;
  std::exception_ptr read_error;
  std::thread reader([&] {
    try {
      tess::bench::BareExiftool et;
      for (const auto& g : groups) {
        std::vector<std::string> args = {"-json",
                                         "-IPTC:Country-PrimaryLocationName",
                                         "-IPTC:Province-State",
                                         "-IPTC:City",
                                         "-IPTC:Sub-location",
                                         "-XMP-iptcExt:LocationShownLocationName"};
        args.insert(args.end(), g.begin(), g.end());
        et.run(args);
        std::lock_guard lock(mu);
        ++groups_read;
        cv.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu);
      read_error = std::current_exception();
      groups_read = groups.size();
      cv.notify_all();
    }
  });
  tess::bench::BareExiftool writer;
  for (int c = 0; c < clusters; ++c) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return groups_read > group_of[c]; });
    }
    std::vector<std::string> args = {
        "-overwrite_original",
        "-IPTC:Country-PrimaryLocationName=France",
        "-XMP-photoshop:Country=France",
        "-IPTC:Province-State=Auvergne-Rhone-Alpes",
        "-XMP-photoshop:State=Auvergne-Rhone-Alpes",
        "-IPTC:City=Lyon",
        "-XMP-photoshop:City=Lyon",
        "-IPTC:Sub-location=Q",
        "-XMP-iptcCore:Location=Q",
        "-XMP-iptcExt:LocationShownLocationName=POI " + std::to_string(c)};
    args.insert(args.end(), by_cluster[c].begin(), by_cluster[c].end());
    writer.run(args);
  }
  writer.close();
  reader.join();
  if (read_error) std::rethrow_exception(read_error);
  return seconds_since(t0);
}

tess::geotagger::RunOptions options_for(const Folder& f, const fs::path& data) {
  tess::geotagger::RunOptions o;
  o.folder = f.dir.dir().string();
  o.cache_db_path = data / "geocache.db";
  o.poi_sweep = true;
  return o;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

struct RunTimes {
  double total_s = 0, gps_s = 0, peak_mib = 0;
  int updated = 0;
};

// The whole run; gps_s ends where cluster processing starts.
RunTimes whole_run(const Folder& f) {
  tess::bench::PhotoFolder data;
  FakeServices services;
  std::atomic<int> updated{0};
  auto cb = quiet_callbacks(updated);
  Clock::time_point processing{};
  cb->phase = [&processing](tess::geotagger::RunPhase p) {
    if (p == tess::geotagger::RunPhase::Processing) processing = Clock::now();
  };
  reset_peak();
  const auto t0 = Clock::now();
  tess::geotagger::process_images(options_for(f, data.dir()), cb,
                                  std::make_shared<tess::geotagger::RunFlags>(), services.seams());
  RunTimes t;
  t.total_s = seconds_since(t0);
  t.gps_s = std::chrono::duration<double>(processing - t0).count();
  t.peak_mib = peak_mib();
  t.updated = updated;
  return t;
}

void BM_WholeRunAgainstFloor_10000Photos(benchmark::State& state) {
  const int photos = env_int("RUN_BENCH_PHOTOS", 10000), clusters = std::max(1, photos / 33),
            rounds = std::max(1, env_int("RUN_BENCH_ROUNDS", 3));
  tess::S().reset();
  tess::_apply_settings();
  for (auto _ : state) {
    std::vector<double> ratios, run_times, floor_times;
    double peak = 0;
    for (int round = 0; round < rounds; ++round) {
      Folder floor_folder(photos, clusters), run_folder(photos, clusters);
      const bool run_first = round % 2 == 1;
      double floor_s = 0;
      RunTimes run;
      if (!run_first) floor_s = floor_seconds(floor_folder, clusters);
      run = whole_run(run_folder);
      if (run_first) floor_s = floor_seconds(floor_folder, clusters);
      if (run.updated != photos) state.SkipWithError("not every photo was written");
      ratios.push_back(run.total_s / floor_s);
      run_times.push_back(run.total_s);
      floor_times.push_back(floor_s);
      peak = std::max(peak, run.peak_mib);
      std::printf(
          "round %d (%s first): %d photos, floor %.2f s, run %.2f s (to clusters %.2f s, "
          "clusters %.2f s), ratio %.3f, peak %.0f MiB; load %s\n",
          round + 1, run_first ? "run" : "floor", photos, floor_s, run.total_s, run.gps_s,
          run.total_s - run.gps_s, ratios.back(), run.peak_mib,
          tess::bench::load_average().c_str());
      std::fflush(stdout);
    }
    const auto r = tess::bench::spread(ratios);
    std::printf("run / floor over %d rounds: %s (goal <= 1.2); load %s\n", rounds,
                tess::bench::spread_text(r, "%.3f").c_str(), tess::bench::load_average().c_str());
    state.SetIterationTime(tess::bench::spread(run_times).median);
    state.counters["floor_s"] = tess::bench::spread(floor_times).median;
    state.counters["run_s"] = tess::bench::spread(run_times).median;
    state.counters["ratio_min"] = r.min;
    state.counters["ratio_median"] = r.median;
    state.counters["ratio_max"] = r.max;
    state.counters["peak_MiB"] = peak;
  }
}
BENCHMARK(BM_WholeRunAgainstFloor_10000Photos)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The run feeding a live Tk root: the GUI thread's longest stall.
void BM_GuiStallWhileRunning_2000Photos(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  const int photos = 2000, clusters = 60;
  tess::S().reset();
  tess::_apply_settings();
  for (auto _ : state) {
    Folder folder(photos, clusters);
    tess::bench::PhotoFolder data;
    FakeServices services;
    tess::tk::Tk tk;
    auto text = tk.create("text", tk.root(), "-width", 100, "-height", 30);
    text.pack();
    auto label = tk.create("ttk::label", tk.root());
    label.pack();
    auto strip = tk.create("frame", tk.root());
    strip.pack();
    auto photos_shown = std::make_shared<std::deque<std::unique_ptr<tess::tk::PhotoImage>>>();

    std::atomic<int> updated{0};
    auto cb = quiet_callbacks(updated);
    cb->log = [text](tess::geotagger::LogLevel lv, const std::string& m) {
      tess::tk::post([text, m, lv] {
        text("insert", "end", m + "\n", std::string(tess::level_name(lv)));
        text("see", "end");
      });
    };
    cb->progress = [label](int c, int t) {
      tess::tk::post([label, c, t] {
        label.configure("-text", "Processing " + std::to_string(c) + " / " + std::to_string(t));
      });
    };
    cb->thumbnail = [&tk, strip, photos_shown](const fs::path&, tess::geotagger::ThumbnailPixels px,
                                               bool) {
      tess::tk::post([&tk, strip, photos_shown, px = std::move(px)] {
        photos_shown->push_back(std::make_unique<tess::tk::PhotoImage>(tk, px));
        auto l = tk.create("label", strip, "-image", photos_shown->back()->name());
        l.pack("-side", "left");
        if (photos_shown->size() > 20) {
          tk.call("destroy", tk.call("winfo", "children", strip).to_list().front());
          photos_shown->pop_front();
        }
      });
    };
    std::atomic<bool> finished{false};
    auto done = cb->done;
    cb->done = [done, &finished](const tess::geotagger::RunStats& s) {
      done(s);
      finished = true;
    };

    double max_gap_ms = 0;
    auto last = Clock::now();
    std::function<void()> beat = [&] {
      const auto now = Clock::now();
      max_gap_ms =
          std::max(max_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      tk.after(5, beat);
    };
    tk.after(5, beat);
    const auto o = options_for(folder, data.dir());
    const auto seams = services.seams();
    std::thread worker([&] {
      tess::geotagger::process_images(o, cb, std::make_shared<tess::geotagger::RunFlags>(), seams);
    });
    const auto t0 = Clock::now();
    tk.pump_until([&] { return finished.load(); }, std::chrono::minutes(20));
    worker.join();
    tk.update();
    state.SetIterationTime(seconds_since(t0));
    state.counters["max_gui_stall_ms"] = max_gap_ms;
    if (updated != photos) state.SkipWithError("not every photo was written");
  }
}
BENCHMARK(BM_GuiStallWhileRunning_2000Photos)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

TESS_BENCHMARK_MAIN()
