// The repair window's batch run against the engine alone, over the folder of
// damaged files (damaged_set.h; by default 100 of 12 megapixels). Each side
// runs in a fresh process, because the engine keeps reference verdicts per
// process:
//   repair_window_bench [SIZE]         runs both sides and prints the ratio
//   repair_window_bench engine [SIZE]  the engine alone: read, quality, repair
//   repair_window_bench window [SIZE]  the window under the display in DISPLAY:
//                                      Start to the completion step, with a
//                                      10 ms heartbeat on the Tk loop
//                                      measuring stalls
// SIZE: --files N (default 100), --megapixels M (default 12).
// The window side needs a display (run it under xvfb-run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/repair/damaged_set.h"
#include "repair/batch_run.h"
#include "repair/jpeg_quality.h"
#include "repair/repairer.h"
#include "repair/ui/ostrevel_app.h"
#include "suite/platform/process.h"
#include "suite/process_start.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::repair;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

fs::path fresh_out(const char* name) {
  fs::path out = fs::temp_directory_path() / name;
  fs::remove_all(out);
  fs::create_directories(out);
  return out;
}

// The folder's photos; none is an error said at once, not a run of nothing.
std::vector<fs::path> photos_or_say_why(const bench::SetSize& size) {
  auto files = bench::damaged_files(size);
  if (files.empty())
    std::fprintf(stderr, "no .jpg photos in %s (missing or empty folder; TESS_BENCH_REPAIR_DIR)\n",
                 bench::damaged_folder(size).string().c_str());
  return files;
}

int run_engine(const bench::SetSize& size) {
  const auto files = photos_or_say_why(size);
  if (files.empty()) return 1;
  const fs::path out = fresh_out("tessavane-bench-window-engine");
  const auto t0 = Clock::now();
  for (const auto& p : files) {
    std::ifstream f(p, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int q = estimate_jpeg_quality(data);
    JpegRepairer r(std::move(data), p.string(), out, {}, q);
    r.repair();
  }
  std::printf("total_ms=%.0f files=%zu\n", ms_since(t0), files.size());
  fs::remove_all(out);
  return 0;
}

int run_window(const bench::SetSize& size) {
  const auto files = photos_or_say_why(size);
  if (files.empty()) return 1;
  const fs::path out = fresh_out("tessavane-bench-window-ui");
  tess::tk::Tk tk("Ostrevel");
  ui::AppOptions o;
  o.background_start = false;
  o.trash_available = false;
  o.corrupt_db = out / "none.db";
  o.output_dir = [out](std::string*) { return std::optional<fs::path>(out); };
  ui::OstrevelApp app(tk, o);
  std::vector<std::string> paths;
  for (const auto& p : files) paths.push_back(p.string());
  app.load_files(paths);
  tk.update();

  // The heartbeat: the longest gap between two 10 ms ticks, by phase.
  enum Phase { Run, Done };
  Phase phase = Run;
  double max_gap[2] = {0, 0};
  auto last = Clock::now();
  bool beating = true;
  std::function<void()> beat = [&] {
    const double gap = ms_since(last) - 10.0;
    if (gap > max_gap[phase]) max_gap[phase] = gap;
    last = Clock::now();
    if (beating) tk.after(10, beat);
  };
  const auto status = [&] { return app.widgets().status_label.cget("-text"); };
  app.widgets().status_label.configure("-text", "");
  const auto t0 = Clock::now();
  last = Clock::now();
  tk.after(10, beat);
  app.widgets().start_btn("invoke");
  if (!tk.pump_until([&] { return status().rfind("Done", 0) == 0; }, std::chrono::hours(2))) {
    std::fprintf(stderr, "the batch run did not finish (status: %s)\n", status().c_str());
    return 1;
  }
  const double total = ms_since(t0);
  // The completion step has run; its first Review redraw ends when the previews are drawn.
  phase = Done;
  tk.pump_until([&] { return !app.previews_pending(); }, std::chrono::minutes(2));
  tk.pump_until([] { return false; }, std::chrono::milliseconds(100));
  beating = false;
  std::printf("total_ms=%.0f files=%zu run_stall_ms=%.1f done_stall_ms=%.1f\n", total, files.size(),
              max_gap[Run], max_gap[Done]);
  std::printf("status=%s\n", status().c_str());
  fs::remove_all(out);
  return 0;
}

double field(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + key.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  std::string mode;
  bench::SetSize size;
  std::vector<std::string> size_args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--files" || a == "--megapixels") && i + 1 < argc) {
      if (a == "--files")
        size.files = std::atoi(argv[i + 1]);
      else
        size.megapixels = std::atof(argv[i + 1]);
      size_args.insert(size_args.end(), {a, argv[++i]});
    } else if (mode.empty() && (a == "engine" || a == "window")) {
      mode = a;
    } else {
      std::fprintf(stderr, "usage: %s [engine|window] [--files N] [--megapixels M]\n", argv[0]);
      return 2;
    }
  }
  if (size.files < 1 || size.megapixels <= 0) {
    std::fprintf(stderr, "--files and --megapixels must be positive\n");
    return 2;
  }
  if (mode == "engine") return run_engine(size);
  if (mode == "window") return run_window(size);
  // Generated once, before either side is timed.
  if (photos_or_say_why(size).empty()) return 1;
  tess::platform::ProcessOptions opts;
  opts.timeout = std::chrono::hours(2);
  int failed = 0;
  // A side that crashed, timed out, failed or printed no time gives no figure.
  auto side = [&](const char* which) {
    std::vector<std::string> args{argv[0], which};
    args.insert(args.end(), size_args.begin(), size_args.end());
    auto r = tess::platform::run_process(args, opts);
    std::cout << which << ": " << r.out;
    if (!r.ok() || field(r.out, "total_ms") < 0) {
      ++failed;
      std::cout << which << " side FAILED: "
                << (!r.started    ? "could not start: " + r.error
                    : r.timed_out ? std::string("timed out")
                    : r.signal    ? "killed by signal " + std::to_string(r.signal)
                    : r.exit_code ? "exit code " + std::to_string(r.exit_code)
                                  : std::string("no total_ms in its output"))
                << "\n"
                << r.err;
    }
    return r.out;
  };
  // The engine runs before and after the window; its faster run counts, so a
  // warmer disk cache cannot flatter the window.
  const std::string engine = side("engine");
  const std::string window = side("window");
  const std::string engine2 = side("engine");
  if (failed) {
    std::printf("no ratio: %d side run(s) failed\n", failed);
    return 1;
  }
  const double e = std::min(field(engine, "total_ms"), field(engine2, "total_ms"));
  const double w = field(window, "total_ms");
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("%d files of %dx%d: window/engine = %.3f (goal at most 1.05), load %.1f\n",
              size.files, size.width(), size.height(), w / e, load[0]);
  std::printf(
      "longest GUI stall: run %.1f ms, completion and first Review redraw %.1f ms (goal "
      "at most 50 ms)\n",
      field(window, "run_stall_ms"), field(window, "done_stall_ms"));
  return 0;
}
