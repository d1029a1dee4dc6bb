// The GUI thread's longest gap between 5 ms heartbeats (under Xvfb) while the
// Settings dialog measures a thumbnail folder of 200,000 files, and while its
// AI connection test waits 3 s on a slow chat service on 127.0.0.1, beside
// the idle window's gap over the same time (the machine's share). The goal is
// at most 50 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/common/tk_widgets.h"
#include "bench/start.h"
#include "geotagger/settings.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/tk/tk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tess::bench::descendants;
using tess::bench::toplevel;
using tess::tk::Tk;

namespace {

// Measures how long the window's event loop goes without running a 5 ms timer, in three phases:
// idle, while the Settings dialog computes its sizes, and while its connection test waits for a
// slow local server. A Beat re-arms itself on the event loop and keeps its longest gap, which
// stays readable after stop(). Its callback holds a pointer to the Beat, so the object must stay
// in place while beating. The benchmark drives the dialog through Tk calls and reports the worst
// gap of each phase over its iterations.
struct Beat {
  std::shared_ptr<std::function<void()>> fn = std::make_shared<std::function<void()>>();
  Clock::time_point last = Clock::now();
  double longest_ms = 0;
  void start(Tk& tk) {
    // The callback captures only a weak reference to itself. With a strong one it would own
    // itself, and the reset in stop() would not end the beating.
    std::weak_ptr<std::function<void()>> weak = fn;
    last = Clock::now();
    *fn = [this, &tk, weak] {
      const auto now = Clock::now();
      // The 5 ms wait is part of the gap: beats at 100 ms and 142 ms count as 42, and an unblocked
      // loop still shows about 5.
      longest_ms =
          std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      tk.after(5, [weak] {
        // A timer still pending after stop() finds the function gone and does nothing, so the
        // chain ends there.
        if (auto f = weak.lock()) (*f)();
      });
    };
    (*fn)();
  }
  void stop() { fn.reset(); }
};

void BM_SettingsHeartbeat(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  char tmpl[] = "/tmp/settings-heartbeat-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "thumbcache");
  const std::string bytes(2048, 'x');
  for (int i = 0; i < 200'000; ++i) {
    const std::string p = (dir / "thumbcache" / (std::to_string(i) + ".jpg")).string();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, bytes.data(), 1000) < 0) std::abort();
    ::close(fd);
  }
  httplib::Server server;
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content(R"({"choices":[{"message":{"content":"OK"}}]})", "application/json");
  });
  // Binding happens before the thread starts, so the port is known here and can go into the
  // endpoint setting below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });

  Tk tk("Marrowick");
  tess::geotagger::ui::AppOptions o;
  o.data_dir = dir;
  o.config_file = dir / "config.json";
  o.startup_timers = false;
  o.update_check = false;
  auto app = std::make_unique<tess::geotagger::ui::MarrowickApp>(tk, o);
  tk.pump_until([&] { return !app->exiftool_var().str().empty(); }, std::chrono::seconds(10));
  tk.update();
  tess::S().set("ai_api_key", "sk-bench");
  tess::S().set("ai_endpoint", "http://127.0.0.1:" + std::to_string(port) + "/v1");

  double sizes_ms = 0, ai_ms = 0, idle_ms = 0;
  for (auto _ : state) {
    Beat idle;
    idle.start(tk);
    // The condition is never true, so the loop runs for the full three seconds.
    tk.pump_until([] { return false; }, std::chrono::seconds(3));
    idle.stop();
    idle_ms = std::max(idle_ms, idle.longest_ms);

    Beat sizes;
    sizes.start(tk);
    app->_show_settings();
    const std::string dlg = toplevel(tk, "Settings");
    auto labels = descendants(tk, dlg, "Label");
    tk.pump_until(
        [&] {
          // The labels were listed once after the dialog opened; the wait ends when none of them
          // still reads "calculating...", or after 60 seconds.
          for (const auto& l : labels)
            if (tk.call(l, "cget", "-text").str() == "calculating...") return false;
          return true;
        },
        std::chrono::seconds(60));
    sizes.stop();
    sizes_ms = std::max(sizes_ms, sizes.longest_ms);

    std::string test_btn;
    for (const auto& b : descendants(tk, dlg, "Button"))
      if (tk.call(b, "cget", "-text").str() == "Test connection") test_btn = b;
    Beat ai;
    ai.start(tk);
    // The result box is modal; it is answered as soon as it shows.
    bool answered = false;
    std::function<void()> look = [&] {
      const std::string box = dlg + ".__tk__messagebox";
      if (tk.call("winfo", "exists", box).str() == "1" &&
          tk.call("winfo", "ismapped", box).str() == "1") {
        // The beat stops before OK is pressed, so closing the box does not count towards the
        // test's gap.
        ai.stop();
        tk.call(box + ".ok", "invoke");
        answered = true;
        return;
      }
      tk.after(20, look);
    };
    // Armed before the button is pressed, so the poll is already queued if the box appears while
    // that call is still running.
    tk.after(20, look);
    tk.call(test_btn, "invoke");
    tk.pump_until([&] { return answered; }, std::chrono::seconds(30));
    ai_ms = std::max(ai_ms, ai.longest_ms);
    tk.call("destroy", dlg);
    tk.update();
  }
  state.counters["idle_gap_ms"] = idle_ms;
  state.counters["sizes_gap_ms"] = sizes_ms;
  state.counters["ai_test_gap_ms"] = ai_ms;
  app.reset();
  tk.update();
  // Stopping the server lets listen_after_bind return; without it the join below would wait
  // forever.
  server.stop();
  serve.join();
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SettingsHeartbeat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
TESS_BENCHMARK_MAIN()
