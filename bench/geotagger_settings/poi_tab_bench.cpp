// The GUI thread's longest gap between 5 ms heartbeats (under Xvfb) while the
// Settings dialog opens on a large offline POI store and fills its
// downloaded-data tree, and while "Remove selected" removes a third of the
// store (one country) once its question was answered (the building of the
// question box is reported apart), beside the idle window's gap (the
// machine's share).
// The store holds three countries with half, a third and a sixth of the POIs,
// one city per 300 POIs and a few POIs without a city. The goal is at most
// 50 ms.
//
//   geotagger_poi_tab_bench [POI_ROWS] [benchmark flags]   (default 3,000,000)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/common/heartbeat.h"
#include "bench/common/photo_folder.h"
#include "bench/common/side_by_side.h"
#include "bench/common/size_arg.h"
#include "bench/common/tk_widgets.h"
#include "geotagger/geocache.h"
#include "geotagger/settings.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/platform/process.h"
#include "suite/process_start.h"
#include "suite/tk/tk.h"

namespace {

using Clock = std::chrono::steady_clock;
using tess::bench::descendants;
using tess::bench::print_load;
using tess::bench::toplevel;
using tess::bench::with_text;
using tess::tk::Tk;

long long g_rows = 3'000'000;

struct Country {
  const char* code;
  const char* name;
  long long rows;
};

std::vector<Country> countries() {
  return {{"DE", "Germany", g_rows / 2},
          {"FR", "France", g_rows / 3},
          {"AT", "Austria", g_rows - g_rows / 2 - g_rows / 3}};
}

// A store as an import leaves it: rows written without the indexes, which
// are then built once.
void make_store(const std::filesystem::path& db) {
  tess::geotagger::GeoCache cache(db);
  auto& conn = cache.conn();
  for (const auto& index : tess::geotagger::GEONAMES_POI_INDEXES)
    conn.exec("DROP INDEX IF EXISTS " + std::string(index.name));
  conn.exec("BEGIN");
  auto ins = conn.prepare(
      "INSERT INTO geonames_poi (name, lat, lon, country_code, region_id, state, city) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const Country& c : countries()) {
    for (long long i = 0; i < c.rows; ++i) {
      const std::string city = i % 97 == 0 ? "" : "City " + std::to_string(i % (c.rows / 300 + 1));
      const bool tirol = std::string(c.code) == "AT" && i % 4 == 0;
      ins.bind_all("POI " + std::to_string(i), 40.0 + (i % 1000) * 0.01, 5.0 + (i / 1000) * 1e-4,
                   c.code, tirol ? "tirol" : "", "State", city);
      ins.run();
      ins.reset();
    }
    auto dl = conn.prepare("INSERT INTO geonames_downloads VALUES (?, ?, '', '', ?, ?, ?)");
    dl.bind_all(c.code, c.name, "2026-11-02T10:00:00", 200'000'000LL, c.rows);
    dl.run();
  }
  conn.exec(
      "INSERT INTO geonames_downloads VALUES "
      "('AT', 'Austria', 'tirol', 'Tirol', '2026-11-03T10:00:00', 50000000, 1)");
  conn.exec("COMMIT");
  for (const auto& index : tess::geotagger::GEONAMES_POI_INDEXES) conn.exec(index.create);
}

// Rows of the tree: top level and one level down.
std::size_t tree_rows(Tk& tk, const std::string& tree) {
  auto top = tk.call(tree, "children", "").to_string_list();
  std::size_t n = top.size();
  for (const auto& t : top) n += tk.call(tree, "children", t).to_string_list().size();
  return n;
}

std::size_t expected_rows(bool without_france) {
  std::size_t n = 0;
  for (const Country& c : countries()) {
    if (without_france && std::string(c.code) == "FR") continue;
    n += 1 + static_cast<std::size_t>(std::min<long long>(c.rows, c.rows / 300 + 1)) + 1;
    if (std::string(c.code) == "AT") n += 2;  // its full-country and Tirol extracts
  }
  return n;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The event loop for a while longer, so the heartbeat also sees a stall that
// ended just before the awaited state showed.
void pump_for(Tk& tk, std::chrono::milliseconds ms) {
  const auto until = Clock::now() + ms;
  tk.pump_until([&] { return Clock::now() >= until; }, ms * 10);
}

void BM_PoiTabOnALargeStore(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  tess::bench::PhotoFolder home;
  ::setenv("LOCALAPPDATA", home.dir().c_str(), 1);
  tess::S().reset();
  Tk tk("Marrowick");
  for (auto _ : state) {
    tess::bench::PhotoFolder data;
    const auto made = Clock::now();
    make_store(data.dir() / "geocache.db");
    std::fprintf(stderr, "store of %lld POI rows made in %.1f s\n", g_rows, seconds_since(made));

    tess::geotagger::ui::AppOptions o;
    o.data_dir = data.dir();
    o.config_file = data.dir() / "config.json";
    o.extract_server = "http://127.0.0.1:9";  // nothing answers: the country list stays empty
    o.startup_timers = false;
    o.update_check = false;
    auto app = std::make_unique<tess::geotagger::ui::MarrowickApp>(tk, o);
    tk.pump_until([&] { return !app->exiftool_var().str().empty(); }, std::chrono::seconds(10));
    tk.update();

    double idle_ms = 0;
    {
      tess::bench::Heartbeat beat(tk);
      const auto until = Clock::now() + std::chrono::seconds(3);
      tk.pump_until([&] { return Clock::now() >= until; }, std::chrono::seconds(10));
      idle_ms = beat.longest_ms();
    }

    // File > Settings... until the tree shows every row.
    print_load("before opening");
    tess::bench::Heartbeat open_beat(tk);
    auto t0 = Clock::now();
    app->_show_settings();
    const std::string dlg = toplevel(tk, "Settings");
    tk.call(descendants(tk, dlg, "TNotebook").at(0), "select", 2);  // the POI Database tab, shown
    const std::string tree = descendants(tk, dlg, "Treeview").at(0);
    const std::size_t full = expected_rows(false);
    const bool filled =
        tk.pump_until([&] { return tree_rows(tk, tree) == full; }, std::chrono::minutes(5));
    const double open_s = seconds_since(t0);
    pump_for(tk, std::chrono::milliseconds(100));
    const double open_ms = open_beat.longest_ms();
    open_beat.stop();
    if (!filled) state.SkipWithError("the tree never showed every row");

    // Remove selected on France, answered Yes, until the tree shows the rest.
    std::string france;
    for (const auto& t : tk.call(tree, "children", "").to_string_list())
      if (tk.call(tree, "item", t, "-text").str().find("(FR)") != std::string::npos) france = t;
    tk.call(tree, "selection", "set", france);
    const std::string box = dlg + ".__tk__messagebox";
    bool answered = false;
    std::function<void()> look = [&] {
      if (tk.call("winfo", "exists", box).str() == "1" &&
          tk.call("winfo", "ismapped", box).str() == "1") {
        tk.call(box + ".yes", "invoke");
        answered = true;
        return;
      }
      tk.after(20, look);
    };
    tk.after(20, look);
    print_load("before removing");
    tess::bench::Heartbeat remove_beat(tk);
    t0 = Clock::now();
    // The question box's own building is timed apart: from the first beat
    // after Yes on, the gaps are the removal's.
    double box_ms = 0, remove_ms = 0, worst_at = 0;
    bool counting = false;
    remove_beat.on_beat([&](double gap) {
      if (!counting) {
        box_ms = std::max(box_ms, gap);
        counting = answered;
        return;
      }
      if (gap > remove_ms) remove_ms = gap, worst_at = seconds_since(t0);
    });
    tk.call(with_text(tk, dlg, "Button", "Remove selected"), "invoke");
    // With TESS_SCREENSHOT_DIR set, the screen a second into the removal,
    // taken beside the event loop (the capture holds the display, so the
    // removal's stall figure of such a run is not valid).
    if (const char* shots = std::getenv("TESS_SCREENSHOT_DIR")) {
      pump_for(tk, std::chrono::milliseconds(1000));
      std::atomic<bool> taken{false};
      std::thread shot([&] {
        tess::platform::run_process(
            {"/usr/bin/import", "-window", "root", std::string(shots) + "/poi-tab-removing.png"});
        taken = true;
      });
      tk.pump_until([&] { return taken.load(); }, std::chrono::seconds(30));
      shot.join();
    }
    const std::size_t rest = expected_rows(true);
    const bool removed = tk.pump_until(
        [&] {
          return answered && tree_rows(tk, tree) == rest &&
                 !with_text(tk, dlg, "Label", "Removed France (FR)").empty();
        },
        std::chrono::minutes(10));
    const double remove_s = seconds_since(t0);
    pump_for(tk, std::chrono::milliseconds(100));
    remove_beat.stop();
    if (!removed) state.SkipWithError("the removal never showed in the tree");
    std::fprintf(stderr, "removal's longest stall ended %.2f s after the press\n", worst_at);
    print_load("after removing");

    std::fprintf(stderr,
                 "%lld POI rows: open %.2f s, longest stall %.1f ms; remove %.2f s, longest "
                 "stall %.1f ms (the question box's %.1f ms apart); idle %.1f ms\n",
                 g_rows, open_s, open_ms, remove_s, remove_ms, box_ms, idle_ms);
    state.counters["open_s"] = open_s;
    state.counters["open_stall_ms"] = open_ms;
    state.counters["remove_s"] = remove_s;
    state.counters["remove_stall_ms"] = remove_ms;
    state.counters["question_box_ms"] = box_ms;
    state.counters["idle_stall_ms"] = idle_ms;
    state.counters["tree_rows"] = static_cast<double>(full);
    tk.call("destroy", dlg);
    app.reset();
    tk.update();
  }
}
BENCHMARK(BM_PoiTabOnALargeStore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  if (auto n = tess::bench::take_size(argc, argv)) g_rows = std::max(1000LL, *n);  // POI rows
  print_load("at start");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
