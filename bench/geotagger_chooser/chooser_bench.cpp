// The POI chooser with a cluster of twenty 24-megapixel JPEGs, under Xvfb:
// - BM_StepToNextPhotoDrawn: from a Right key to the next photo on the canvas;
// - BM_VipsThumbnailSameSize: the vipsthumbnail program making a decode of the
//   same size (the screen's) from the same files, one run per photo;
// - BM_GuiStallWhileUsingTheDialog: the longest gap of a 10 ms heartbeat on the
//   GUI thread while the dialog opens, steps, resizes and widens its search
//   against 1,000,000 offline POIs and an Overpass answering at once.
// Run under: xvfb-run -a -s "-screen 0 1600x1000x24" build/bin/geotagger_chooser_bench
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>
#include <vips/vips8>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "bench/start.h"
#include "geotagger/ui/poi_chooser.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;
using namespace tess::geotagger;
using namespace tess::geotagger::ui;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PHOTOS = 20;
// Centre of the scattered POIs and also the position in each request, so every search lands in the
// densest part of the table.
constexpr double LAT = 48.8583701, LON = 2.2944813;

// Setup runs in dependency order: photos, POI database, loopback server, then the pool that needs
// the server's port. The members outlive the destructor's body, so cache and pool still exist
// while the directory is removed.
struct Fixture {
  fs::path dir;
  std::vector<fs::path> photos;
  std::shared_ptr<GeoCache> cache;
  httplib::Server server;
  std::thread server_thread;
  std::shared_ptr<OverpassPool> pool;

  Fixture() {
    char tmpl[] = "/tmp/chooser-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (VIPS_INIT("chooser-bench") != 0) throw std::runtime_error("vips");
    for (int i = 0; i < PHOTOS; ++i) {
      // 6000 x 4000 with texture, so the JPEG costs what a camera photo costs.
      auto xy = vips::VImage::xyz(6000, 4000);
      auto noise = vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 25));
      // x * 0.04 runs from 0 to about 240 over 6000 columns and y * 0.06 does the same over 4000
      // rows. The third band adds i, so no two photos are equal. The cast clips what the noise
      // pushes outside 0 to 255.
      auto img = vips::VImage::bandjoin({xy.extract_band(0) * 0.04 + noise,
                                         xy.extract_band(1) * 0.06 + noise, noise + 90 + i})
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      photos.push_back(dir / ("IMG_" + std::to_string(i) + ".jpg"));
      img.jpegsave(photos.back().c_str(), vips::VImage::option()->set("Q", 90));
      if (vips::VImage::new_from_file(photos.back().c_str()).bands() != 3)
        throw std::runtime_error("the fixture photos must be colour JPEGs");
    }
    {
      // This inner scope ends the filling GeoCache before the shared one opens the same file.
      GeoCache init(dir / "geocache.db", fixed_geo_settings());
      auto& conn = init.conn();
      std::mt19937_64 rng(2);
      // In degrees: 0.05 is about 5.6 km north-south and 3.7 km east-west at this latitude.
      std::normal_distribution<double> off(0, 0.05);
      // One transaction for the million rows; otherwise SQLite would commit after each insert.
      conn.exec("BEGIN");
      auto ins = conn.prepare(
          "INSERT INTO geonames_poi (name, lat, lon, feature_class, feature_code, country_code) "
          "VALUES (?, ?, ?, 'S', 'MUS', 'FR')");
      for (int i = 0; i < 1'000'000; ++i) {
        ins.bind_all("Place " + std::to_string(i), LAT + off(rng), LON + off(rng)).run();
        ins.reset();
      }
      conn.exec("COMMIT");
      // Gives SQLite's query planner statistics on the filled table.
      conn.exec("ANALYZE");
    }
    cache = std::make_shared<GeoCache>(dir / "geocache.db", fixed_geo_settings());
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"elements":[{"type":"node","tags":{"name":"Quay","amenity":"x"}}]})",
                      "application/json");
    });
    // Binding comes before the thread starts because the port is needed below. listen_after_bind()
    // blocks until stop(), hence its own thread, and the loop after it waits until requests can be
    // answered.
    int port = server.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OverpassOptions o;
    o.endpoints.global = {"http://127.0.0.1:" + std::to_string(port) + "/api/interpreter"};
    o.endpoints.restricted.clear();
    o.settings = fixed_geo_settings();
    pool = std::make_shared<OverpassPool>(o);
  }
  ~Fixture() {
    // stop() makes listen_after_bind() return; without it join() would wait forever.
    server.stop();
    server_thread.join();
    fs::remove_all(dir);
  }
  // The session POIs, handoff and flags are new for each request, so one dialog's finds do not
  // shorten the next one's work. Only the cache is shared.
  ChooserRequest request() const {
    ChooserRequest r;
    r.filepaths = photos;
    r.poi_list = {{"Eiffel Tower", "tourism"}};
    r.lat = LAT;
    r.lon = LON;
    r.cache = cache;
    r.cluster_size = PHOTOS;
    r.session_pois = std::make_shared<SessionPois>();
    r.overpass_bg = std::make_shared<OverpassHandoff>();
    r.flags = std::make_shared<RunFlags>();
    return r;
  }
  PoiChooserOptions options() const {
    PoiChooserOptions o;
    o.overpass = pool;
    o.max_search_radius_m = [] { return 2000.0; };
    o.log_warning = [](const std::string&) {};
    return o;
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so the setup is not
// measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The benchmarks call fixture() first, so at exit this is destroyed before the fixture is.
tess::tk::Tk& gui() {
  static tess::tk::Tk tk{"Marrowick"};
  return tk;
}

// Runs the event loop until the dialog has drawn at least `fits` times in total and has no decode
// pending, for at most 60 s. Callers pass a total, not an increment.
void wait_drawn(tess::tk::Tk& tk, PoiChooserDialog& d, int fits) {
  tk.pump_until([&] { return d.fits_drawn() >= fits && !d.decode_pending(); },
                std::chrono::seconds(60));
}

void BM_StepToNextPhotoDrawn(benchmark::State& state) {
  auto& f = fixture();
  auto& tk = gui();
  PoiChooserDialog d(tk, tk.root(), f.request(), f.options());
  wait_drawn(tk, d, 1);
  // The condition is never true, so this handles events for the full 300 ms and lets work left
  // from opening finish before timing starts.
  tk.pump_until([] { return false; }, std::chrono::milliseconds(300));
  int direction = 1;
  for (auto _ : state) {
    // Turns round at both ends so that each key press has a photo to go to. From index 0 with 20
    // photos: 19 steps right, 19 left, then right again.
    if (d.current_idx() + 1 >= f.photos.size()) direction = -1;
    if (d.current_idx() == 0) direction = 1;
    // Read before the key is sent: a draw made while the key is handled then still counts towards
    // fits + 1.
    int fits = d.fits_drawn();
    tk.call("event", "generate", d.window(), "<KeyPress>", "-keysym",
            direction > 0 ? "Right" : "Left");
    wait_drawn(tk, d, fits + 1);
  }
  state.counters["decode_w"] = d.original_image() ? d.original_image()->width : 0;
  state.counters["decode_h"] = d.original_image() ? d.original_image()->height : 0;
  d._skip();
}

void BM_VipsThumbnailSameSize(benchmark::State& state) {
  auto& f = fixture();
  auto& tk = gui();
  std::string size = std::to_string(tk.root().winfo_int("screenwidth")) + "x" +
                     std::to_string(tk.root().winfo_int("screenheight"));
  std::size_t i = 0;
  for (auto _ : state) {
    auto out = f.dir / "thumb.v";
    // The index wraps, so 40 runs read each of the 20 photos twice. The .v output is uncompressed,
    // which keeps encoding out of the time; starting the process is part of it.
    auto r = tess::platform::run_process({"vipsthumbnail", f.photos[i++ % f.photos.size()].string(),
                                          "--size", size, "--no-rotate", "-o", out.string()},
                                         {.timeout = std::chrono::seconds(60)});
    if (!r.ok()) state.SkipWithError(("vipsthumbnail: " + r.err).c_str());
  }
}

void BM_GuiStallWhileUsingTheDialog(benchmark::State& state) {
  auto& f = fixture();
  auto& tk = gui();
  // Declared outside the loop, so the counter reports the worst gap of all iterations.
  double worst = 0;
  for (auto _ : state) {
    auto last = Clock::now();
    bool beating = true;
    // Each beat schedules the next while `beating` holds. The 10 ms of the timer itself is taken
    // off: a beat 35 ms after the last one counts as a 25 ms stall.
    std::function<void()> beat = [&] {
      auto now = Clock::now();
      worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count() - 10);
      last = now;
      if (beating) tk.after(10, beat);
    };
    tk.after(10, beat);
    auto d = std::make_unique<PoiChooserDialog>(tk, tk.root(), f.request(), f.options());
    wait_drawn(tk, *d, 1);
    for (int i = 0; i < 5; ++i) {
      int fits = d->fits_drawn();
      d->_navigate(1);
      wait_drawn(tk, *d, fits + 1);
    }
    // Each size gets 150 ms of event handling, so the redraws it causes fall between heartbeats.
    for (const char* g : {"1000x700", "1200x800", "700x450", "900x560"}) {
      tk.call("wm", "geometry", d->window(), g);
      tk.pump_until([] { return false; }, std::chrono::milliseconds(150));
    }
    const auto& b = d->widgets().search5x_btn;
    for (int i = 0; i < 4; ++i) {
      // Presses the button through Tk, then handles events until its label reports a result, for
      // at most 30 s.
      b("invoke");
      tk.pump_until([&] { return b.cget("-text").find("found") != std::string::npos; },
                    std::chrono::seconds(30));
    }
    d->_skip();
    d.reset();
    // The beat still pending fires during the 30 ms below, records any stall from closing the
    // dialog and does not schedule another. Without this wait it could run after the locals it
    // refers to are gone.
    beating = false;
    tk.pump_until([] { return false; }, std::chrono::milliseconds(30));
  }
  state.counters["max_gui_stall_ms"] = worst;
}

}  // namespace

// Wall time is used because waiting, other threads and child processes do not show in this
// thread's CPU time.
BENCHMARK(BM_StepToNextPhotoDrawn)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_VipsThumbnailSameSize)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_GuiStallWhileUsingTheDialog)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
TESS_BENCHMARK_MAIN()
