// The GUI thread's longest gap between 5 ms heartbeats (under Xvfb) while
// the POI Database tab downloads and imports the generated extract from a
// loopback server, and while the mid-run offer does the same after its
// Download button, beside the idle window's gap (the machine's share). The
// goal is at most 50 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/common/heartbeat.h"
#include "bench/common/tk_widgets.h"
#include "bench/geotagger_osm/osm_fixture.h"
#include "bench/start.h"
#include "geotagger/settings.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/tk/tk.h"

namespace {

using namespace tess::bench::osm;
using tess::bench::descendants;
using tess::bench::Heartbeat;
using tess::bench::toplevel;
using tess::bench::with_text;
using tess::tk::Tk;

// Drives the application from the GUI thread by finding its widgets through Tk and invoking them,
// while a Heartbeat on the same thread keeps the longest gap. The idle, tab and offer phases run
// one after another, each in a scope with its own Heartbeat, so one phase's stall cannot count in
// another. Waits for the app go through pump_until, since a plain sleep would stop the event loop
// and be measured as a stall. A failed download marks the benchmark as skipped.
void BM_PoiDataHeartbeat(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  Extract x(node_count());
  ExtractServer server(x);
  char tmpl[] = "/tmp/osm-heartbeat-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  Tk tk("Marrowick");
  tess::geotagger::ui::AppOptions o;
  o.data_dir = dir;
  o.config_file = dir / "config.json";
  o.extract_server = server.base();
  o.startup_timers = false;
  o.update_check = false;
  auto app = std::make_unique<tess::geotagger::ui::MarrowickApp>(tk, o);
  // Waits at most 10 s for the app to fill this variable, so that the start-up work behind it does
  // not fall into the idle window.
  tk.pump_until([&] { return !app->exiftool_var().str().empty(); }, std::chrono::seconds(10));
  tk.update();

  for (auto _ : state) {
    double idle_ms = 0, tab_ms = 0, offer_ms = 0, tab_s = 0, offer_s = 0;
    std::string tab_at;
    {
      Heartbeat idle(tk);
      tk.pump_until([] { return false; }, std::chrono::seconds(3));
      idle_ms = idle.longest_ms();
    }

    // The tab: choose Germany once the country list is in, then Download.
    app->_show_settings();
    const std::string dlg = toplevel(tk, "Settings");
    const std::string nb = descendants(tk, dlg, "TNotebook").at(0);
    tk.call(nb, "select", 2);
    const std::string tab = tk.call(nb, "tabs").to_string_list().at(2);
    const std::string combo = descendants(tk, tab, "TCombobox").at(0);
    tk.pump_until([&] { return !tk.call(combo, "cget", "-values").str().empty(); },
                  std::chrono::seconds(30));
    tk.call("set", tk.call(combo, "cget", "-textvariable").str(), "Germany (DE)");
    const std::string download = with_text(tk, dlg, "Button", "Download");
    {
      Heartbeat beat(tk);
      std::string status;
      beat.on_beat([&](double gap) {
        if (gap >= beat.longest_ms()) tab_at = status;
      });
      auto t0 = Clock::now();
      tk.call(download, "invoke");
      // The label is found by its first text, so this must come before the event loop runs on and
      // the text changes; after that its widget path is enough to poll it.
      const std::string label = with_text(tk, dlg, "Label", "Starting download...");
      const bool done = tk.pump_until(
          [&] {
            status = tk.call(label, "cget", "-text").str();
            // Either ending stops the wait, so a failure shows at once instead of after five
            // minutes.
            return status.rfind("Imported ", 0) == 0 || status.rfind("Download failed", 0) == 0;
          },
          std::chrono::minutes(5));
      tab_s = seconds_since(t0);
      tab_ms = beat.longest_ms();
      if (!done || status.rfind("Imported ", 0) != 0)
        state.SkipWithError(("tab: " + status).c_str());
    }
    tk.call("destroy", dlg);
    tk.update();

    // The offer: the run's worker asks, the user presses Download.
    {
      std::atomic<int> result{-1};
      auto* a = app.get();
      Heartbeat beat(tk);
      auto t0 = Clock::now();
      // The call needs its own thread because it waits for the dialog's answer, and this thread
      // must keep pumping to show the dialog. result stays -1 until the call returns; 1 means
      // success.
      std::thread worker([&] { result = a->_auto_download_country("DE", "Germany", 48, 11); });
      std::string confirm;
      tk.pump_until([&] { return !(confirm = toplevel(tk, "Download local POI data?")).empty(); },
                    std::chrono::seconds(30));
      tk.pump_until([&] { return tk.call("winfo", "ismapped", confirm).str() == "1"; },
                    std::chrono::seconds(10));
      tk.call(with_text(tk, confirm, "Button", "Download"), "invoke");
      tk.pump_until([&] { return result >= 0; }, std::chrono::minutes(5));
      offer_s = seconds_since(t0);
      offer_ms = beat.longest_ms();
      worker.join();
      if (result != 1) state.SkipWithError("offer: the download failed");
    }
    std::fprintf(stderr, "tab: longest stall at \"%s\"\n", tab_at.c_str());
    state.counters["elements_M"] = (x.nodes + x.ways) / 1e6;
    state.counters["idle_gap_ms"] = idle_ms;
    state.counters["tab_gap_ms"] = tab_ms;
    state.counters["tab_s"] = tab_s;
    state.counters["offer_gap_ms"] = offer_ms;
    state.counters["offer_s"] = offer_s;
  }
  // The app goes before tk, on which it was built, and before the folder holding its data and
  // config file.
  app.reset();
  tk.update();
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_PoiDataHeartbeat)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
TESS_BENCHMARK_MAIN()
