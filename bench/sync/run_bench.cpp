// Concordell's runs as the window drives them, over 1,000 generated photos:
// - the IPTC/XMP run (every second photo needs a write) posting to the real
//   window on a Tk loop, against the same engine calls in a plain loop on
//   copies of the same photos (the ratio of the real times is the window's
//   cost, target at most 1.05);
// - the longest stall of a 10 ms heartbeat on the GUI thread during that run
//   and during a face run over 1,000 photos with regions (target 50 ms).
// Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "bench/common/photo_folder.h"
#include "bench/start.h"
#include "suite/platform/process.h"
#include "suite/tk/tk.h"
#include "sync/exiftool_setup.h"
#include "sync/field_sync.h"
#include "sync/one_shot.h"
#include "sync/ui/concordell_app.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using Clock = std::chrono::steady_clock;

namespace {

const char* EXIFTOOL = "/usr/bin/exiftool";
constexpr int PHOTOS = 1000;

void run_ok(const std::vector<std::string>& argv) {
  if (!tess::platform::run_process(argv).ok()) throw std::runtime_error("fixture: " + argv[0]);
}

// Two template photos: one whose copies agree, one whose XMP copy is missing.
struct Templates {
  tess::bench::PhotoFolder folder;
  fs::path in_sync, needs_write, faces;
  Templates() {
    in_sync = folder.dir() / "in_sync.jpg";
    needs_write = folder.dir() / "needs_write.jpg";
    faces = folder.dir() / "faces.jpg";
    for (const fs::path& p : {in_sync, needs_write, faces})
      run_ok({"convert", "-size", "64x48", "xc:steelblue", p.string()});
    run_ok({EXIFTOOL, "-overwrite_original", "-IPTC:City=Köln", "-XMP-photoshop:City=Köln",
            "-IPTC:Keywords=Dom", "-XMP-dc:Subject=Dom", in_sync.string()});
    run_ok({EXIFTOOL, "-overwrite_original", "-IPTC:City=Köln", "-IPTC:Keywords=Dom",
            needs_write.string()});
    run_ok({EXIFTOOL, "-overwrite_original",
            "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=64,H=48,Unit=pixel},RegionList=[{"
            "Area={X=0.5,Y=0.5,W=0.2,H=0.2,Unit=normalized},Type=Face,Name=Anna}]}",
            "-XMP-MP:RegionInfoMP={Regions=[{PersonDisplayName=Anna,Rectangle=0.4|, 0.4|, 0.2|, "
            "0.2}]}",
            faces.string()});
  }
  // A fresh folder of `PHOTOS` copies below `dir`.
  fs::path copies(const std::string& name, bool face_photos) const {
    fs::path dir = folder.dir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < PHOTOS; ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "photo_%04d.jpg", i);
      fs::copy_file(face_photos ? faces : (i % 2 ? needs_write : in_sync), dir / file);
    }
    return dir;
  }
};

Templates& templates() {
  static Templates t;
  return t;
}

struct Gui {
  tess::tk::Tk tk{"Concordell"};
  std::unique_ptr<ui::ConcordellApp> app;
  Gui() {
    ui::AppOptions o;
    o.update_check = false;
    o.find_exiftool = [] { return std::optional<std::string>(EXIFTOOL); };
    app = std::make_unique<ui::ConcordellApp>(tk, o);
    tk.update();
  }
};

Gui& gui() {
  static Gui g;
  return g;
}

// Runs one page's run to its end while a 10 ms heartbeat measures the GUI
// thread; returns the longest gap beyond the beat, in milliseconds.
double drive(ui::Page page, const fs::path& folder) {
  Gui& g = gui();
  g.app->folder_var().set(folder.string());
  auto last = Clock::now();
  double worst = 0;
  bool beating = true;
  std::function<void()> beat = [&] {
    auto now = Clock::now();
    worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count() - 10);
    last = now;
    if (beating) g.tk.after(10, beat);
  };
  g.tk.after(10, beat);
  page == ui::Page::Iptc ? g.app->iptc_sync() : g.app->face_sync();
  if (!g.tk.pump_until([&] { return !g.app->running(page); }, std::chrono::minutes(30)))
    throw std::runtime_error("run did not end");
  beating = false;
  g.tk.pump_until([] { return false; }, std::chrono::milliseconds(30));
  return worst;
}

void BM_IptcRunInWindow(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = templates().copies("window", false);
    state.ResumeTiming();
    worst = std::max(worst, drive(ui::Page::Iptc, dir));
  }
  state.counters["max_gui_stall_ms"] = worst;
}

// The same engine calls without a window: scan, read 50 at a time one-shot,
// write the photos that differ through one session.
void BM_IptcEngineLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = templates().copies("plain", false);
    state.ResumeTiming();
    auto images = scan_images(dir, true);
    tess::ExiftoolSession session(session_options(EXIFTOOL));
    OneShotOptions one_shot;
    one_shot.executable = EXIFTOOL;
    long ok = 0;
    for (size_t start = 0; start < images.size(); start += 50) {
      std::vector<fs::path> batch;
      for (size_t i = start; i < images.size() && i < start + 50; ++i)
        batch.emplace_back(images[i]);
      std::unordered_map<std::string, std::optional<PhotoStamp>> stamps;
      for (const auto& p : batch) stamps[p.string()] = photo_stamp(p.string());
      auto data = read_fields_batch(batch, 50, {}, nullptr, nullptr, one_shot);
      for (const auto& p : batch) {
        const FieldMap& f = data[p.string()];
        bool differs = false;
        for (const auto& row : FIELD_MAP) {
          auto it = f.find(row.name);
          differs |= it != f.end() && it->second.iptc != it->second.xmp;
        }
        if (differs && sync_file_batch(session, p.string(), f, true, stamps[p.string()]).first)
          ++ok;
      }
    }
    session.close();
    if (ok != PHOTOS / 2) state.SkipWithError("not every write succeeded");
  }
}

void BM_FaceRunInWindow(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = templates().copies("faces", true);
    state.ResumeTiming();
    worst = std::max(worst, drive(ui::Page::Face, dir));
  }
  state.counters["max_gui_stall_ms"] = worst;
}

}  // namespace

BENCHMARK(BM_IptcEngineLoop)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_IptcRunInWindow)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FaceRunInWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

TESS_BENCHMARK_MAIN()
