// The Statistics window (under Xvfb) over 100,000 place and 20,000 POI
// counters, from the menu call until its tables are filled, against the
// floor: the store's open, its two queries and a bare Tcl loop inserting the
// same rows into two tree views. The goal is at most 1.3 times the floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench/start.h"
#include "geotagger/geocache.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/tk/tk.h"

namespace fs = std::filesystem;
using namespace tess::geotagger;
using Clock = std::chrono::steady_clock;

namespace {

// Fills a temporary store with place and POI counters, then compares opening the app's Statistics
// window with a floor that does the bare minimum for the same rows. Each iteration times the floor
// first and the window second, and both clocks stop after Tk's idle tasks have run, so pending
// layout work is counted on either side. Whatever a pass put on the screen is destroyed outside
// the timed stretch, so the next one starts without it. The folder is deleted with the fixture.
struct Fixture {
  fs::path dir;
  Fixture() {
    char tmpl[] = "/tmp/statistics-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    GeoCache store(dir / "geocache.db", fixed_geo_settings());
    auto& conn = store.conn();
    // One transaction covers all 120,000 inserts; without it SQLite would commit every row on its
    // own.
    conn.exec("BEGIN");
    auto loc = conn.prepare(
        "INSERT INTO stats_location (country, state, city, count) VALUES (?, ?, ?, ?)");
    for (int i = 0; i < 100'000; ++i) {
      // A stepped statement must be reset before SQLite accepts new bindings.
      loc.reset();
      loc.bind(1, "Country " + std::to_string(i % 200));
      // As 3000 is a multiple of 200, a state always falls in the same country: row 3205 is City
      // 3205 in State 205 of Country 5, with a count of 275.
      loc.bind(2, "State " + std::to_string(i % 3000));
      loc.bind(3, "City " + std::to_string(i));
      loc.bind(4, static_cast<std::int64_t>(1 + i % 977));
      loc.step();
    }
    auto poi = conn.prepare("INSERT INTO stats_poi (name, count) VALUES (?, ?)");
    for (int i = 0; i < 20'000; ++i) {
      poi.reset();
      poi.bind(1, "Point of interest " + std::to_string(i));
      poi.bind(2, static_cast<std::int64_t>(1 + i % 313));
      poi.step();
    }
    conn.exec("COMMIT");
  }
  ~Fixture() { fs::remove_all(dir); }
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_StatisticsWindow(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  Fixture f;
  tess::tk::Tk tk("Marrowick");
  tess::geotagger::ui::AppOptions o;
  o.data_dir = f.dir;
  o.config_file = f.dir / "config.json";
  o.startup_timers = false;
  o.update_check = false;
  auto app = std::make_unique<tess::geotagger::ui::MarrowickApp>(tk, o);
  // Waits until the app has filled in its ExifTool text, so that this part of startup stays out of
  // the first measurement.
  tk.pump_until([&] { return !app->exiftool_var().str().empty(); }, std::chrono::seconds(10));
  tk.update();
  double window_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    // The floor: open, two queries, a bare Tcl loop into two tree views.
    auto t0 = Clock::now();
    {
      // Opened anew in every iteration, because the cost of opening belongs to the floor.
      GeoCache store(f.dir / "geocache.db");
      std::vector<tess::tk::Obj> places, pois;
      for (const auto& t : store.get_stats_locations())
        places.push_back(tess::tk::list(t.country, t.state, t.city, t.count));
      for (const auto& t : store.get_stats_pois()) pois.push_back(tess::tk::list(t.name, t.count));
      // The rows go over as two global Tcl lists, so the insert loops run entirely inside Tcl,
      // without a call from C++ for each row.
      tk.call("set", "::bench_places", tess::tk::Obj(places));
      tk.call("set", "::bench_pois", tess::tk::Obj(pois));
      tk.eval_script(
          "toplevel .bench; ttk::treeview .bench.a -columns {country state city count} "
          "-show headings; ttk::treeview .bench.b -columns {name count} -show headings; "
          "pack .bench.a .bench.b; "
          "foreach r $::bench_places {.bench.a insert {} end -values $r}; "
          "foreach r $::bench_pois {.bench.b insert {} end -values $r}; update idletasks");
      store.close();
    }
    floor_ms += ms_since(t0);
    tk.eval_script("destroy .bench");
    tk.update();

    t0 = Clock::now();
    app->_show_statistics();
    tk.call("update", "idletasks");
    window_ms += ms_since(t0);
    // The window is found by its class among the root's children, so any other toplevel open there
    // is closed too.
    for (const auto& c : tk.call("winfo", "children", ".").to_string_list())
      if (tk.call("winfo", "class", c).str() == "Toplevel") tk.call("destroy", c);
    tk.update();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["window_ms"] = window_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  // The ratio of the sums equals the ratio of the averages, since both cover the same iterations.
  state.counters["ratio"] = window_ms / floor_ms;
  app.reset();
  tk.update();
}

}  // namespace

BENCHMARK(BM_StatisticsWindow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
TESS_BENCHMARK_MAIN()
