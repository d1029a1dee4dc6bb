// The AI window over 60 generated 24-megapixel JPEGs with a chat service on 127.0.0.1
// that answers after a fixed 2 s: photos per second from the window's start to the end
// of the run, against the ideal of agents / 2 s, for 3 and 10 agents; and the longest
// stall of the GUI thread (a 10 ms heartbeat timer) in the 10-agent run. The real
// request (decode, reduce, encode, POST) and the real ExifTool writes run; the photos
// are made once and kept in the system temporary folder, each run works on copies.
// The machine is shared: the runs repeat in rounds (the agent counts in alternating
// order), each printed with the load average, and the ratios end as min / median / max.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" geotagger_ai_bench [--count N] [--delay-ms D]
//       [--rounds R]
#include <httplib.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/side_by_side.h"
#include "geotagger/settings.h"
#include "geotagger/ui/ai_window.h"
#include "suite/log.h"
#include "suite/process_start.h"
#include "suite/tk/theme.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::geotagger;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int W = 6000, H = 4000;
const fs::path FIXTURES = fs::temp_directory_path() / "marrowick-ai-bench-24mp";

fs::path fixture(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "photo_%03d.jpg", i);
  return FIXTURES / name;
}

// Smooth shapes and mild noise, different for every photo (a few MB each).
void make_fixtures(int count) {
  fs::create_directories(FIXTURES);
  for (int i = 0; i < count; ++i) {
    if (fs::exists(fixture(i))) continue;
    vips::VImage xy = vips::VImage::xyz(W, H);
    vips::VImage x = xy[0], y = xy[1];
    vips::VImage r = ((x * (0.002 + 0.0003 * i)).sin() * 60 + 120);
    vips::VImage g = ((y * (0.003 + 0.0002 * i)).cos() * 50 + 110);
    vips::VImage b = (((x + y) * 0.001).sin() * 40 + 100);
    vips::VImage img = vips::VImage::bandjoin({r, g, b}) +
                       vips::VImage::gaussnoise(W, H, vips::VImage::option()->set("sigma", 4.0));
    img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(fixture(i).c_str(), vips::VImage::option()->set("Q", 90));
  }
}

struct Result {
  double seconds = 0;
  double photos_per_second = 0;
  double ideal = 0;
  double longest_stall_ms = 0;
  double build_ms = 0;
  std::vector<std::pair<double, double>> stalls;  // (seconds into the run, ms)
  int ok = 0;
};

Result run_once(tk::Tk& tk, int agents, int count, int delay_ms) {
  const fs::path work =
      fs::temp_directory_path() / ("marrowick-ai-bench-run-" + std::to_string(agents));
  fs::remove_all(work);
  fs::create_directories(work);
  std::vector<AiTask> tasks;
  for (int i = 0; i < count; ++i) {
    const fs::path p = work / fixture(i).filename();
    fs::copy_file(fixture(i), p);
    Location loc;
    loc.country = "Germany";
    loc.city = "Ulm";
    tasks.push_back({p, loc});
  }

  // Heartbeat: the gap between firings of a 10 ms timer, beyond its 10 ms.
  double longest = 0;
  bool beating = true;
  auto last = Clock::now();
  Clock::time_point start;
  std::vector<std::pair<double, double>> stalls;
  std::function<void()> beat = [&] {
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - last).count() - 10;
    longest = std::max(longest, gap);
    if (gap > 50) stalls.emplace_back(std::chrono::duration<double>(now - start).count(), gap);
    last = now;
    if (beating) tk.after(10, beat);
  };

  auto flags = std::make_shared<RunFlags>();
  EtSessionOptions et;
  if (fs::exists("/usr/bin/exiftool")) et.executable = "/usr/bin/exiftool";
  start = Clock::now();
  auto win = std::make_unique<AiAnalysisWindow>(
      tk, tasks, flags, false, LogFn(), default_ai_services(resident_et_command(et)), agents);
  // The window is built on the GUI thread by design; the heartbeat watches the run.
  const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  last = Clock::now();
  tk.after(10, beat);
  tk.pump_until([&] { return win->done(); }, std::chrono::minutes(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result r;
  r.ok = win->run().stats().ok;
  r.seconds = seconds;
  r.photos_per_second = count / seconds;
  r.ideal = agents * 1000.0 / delay_ms;
  beating = false;
  tk.pump_until([] { return false; }, std::chrono::milliseconds(100));
  r.longest_stall_ms = longest;
  r.build_ms = build_ms;
  r.stalls = stalls;
  win->stop();
  win.reset();
  fs::remove_all(work);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  int count = 60, delay_ms = 2000, rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--count") count = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--delay-ms") delay_ms = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  VIPS_INIT(argv[0]);
  std::printf("making %d fixtures of %dx%d in %s...\n", count, W, H, FIXTURES.c_str());
  std::fflush(stdout);
  make_fixtures(count);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.Post(".*", [delay_ms](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    res.set_content(
        R"({"choices": [{"message": {"content": "{\"keywords\": [\"old_town\", \"river\"], )"
        R"(\"description\": \"Old town by the river\", \"quality\": \"good\"}"}, )"
        R"("finish_reason": "stop"}]})",
        "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });

  S().set("ai_api_key", "bench-key");
  S().set("ai_endpoint", "http://127.0.0.1:" + std::to_string(port) + "/v1");
  log::configure({});

  tk::Tk tk;
  tk::apply_theme(tk, palette_for(ProgramId::Marrowick));
  tk.call("wm", "withdraw", tk.root());
  std::map<int, std::vector<double>> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<int> order = round % 2 ? std::vector<int>{10, 3} : std::vector<int>{3, 10};
    for (int agents : order) {
      const Result r = run_once(tk, agents, count, delay_ms);
      const double ratio = r.photos_per_second / r.ideal;
      ratios[agents].push_back(ratio);
      std::printf(
          "round %d, %2d agents: %d/%d ok in %.2f s = %.2f photos/s, ideal %.2f, ratio %.3f; "
          "longest GUI stall %.0f ms; load %s\n",
          round + 1, agents, r.ok, count, r.seconds, r.photos_per_second, r.ideal, ratio,
          r.longest_stall_ms, bench::load_average().c_str());
      std::printf("   window built in %.0f ms; stalls over 50 ms:", r.build_ms);
      for (auto [t, ms] : r.stalls) std::printf(" %.0f ms at %.1f s;", ms, t);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  for (auto& [agents, v] : ratios)
    std::printf("%2d agents, ratio to ideal over %d rounds: %s\n", agents, rounds,
                bench::spread_text(bench::spread(v), "%.3f").c_str());
  std::printf("load %s\n", bench::load_average().c_str());
  server.stop();
  listener.join();
  return 0;
}
