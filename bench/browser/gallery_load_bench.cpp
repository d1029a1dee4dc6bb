// A 100,000-photo folder whose metadata and first-screen thumbnails are
// cached: the time from the page's openFolder to the first screen of
// thumbnails painted, against ImageStore::scan of the same folder in the
// same run (goal: at most 1.5), and the page's longest main-thread task
// (a 10 ms heartbeat in the page) while it loads and then scrolls (goal:
// at most 50 ms). Every Nth photo may be private (hidden, as the page
// starts); the measured round runs `runs` times after one warm-up round.
// Needs a display (xvfb-run).
//   gallery_load_bench [photos=100000] [private_every=0 (none)] [runs=1]
//                      [fixture=both|uniform|varied]
// The uniform fixture has one date, 97 cities and no keywords; the varied
// one a real library's spread of dates, places and keywords, 2 % private
// (bench/common/varied_library.h); "both" reports them side by side.
// and cold thumbnails through the running program against vipsthumbnail
// (goal: at most 1.1), with each side's processor time per photo by process
// and the times of the round's start, to tell the program's cost from the
// load of a shared machine:
//   gallery_load_bench cold [photos=200] [rounds=3]
// and the clicks a user makes once such a folder has loaded (sort, group,
// filter, layout, zoom, star), each with the page's longest main-thread task
// from the click until the new view is laid out (goal: at most 50 ms) and
// the time until then, on records as varied as a real library's (distinct
// capture dates, a place per few photos, several keywords a photo from a
// few hundred, 2 % private):
//   gallery_load_bench clicks [photos=300000] [rounds=1]
// and the same from a real start of the program on the folder (see start()):
//   gallery_load_bench start [photos=200]
// Beside each longest task it reports the web process's processor time:
// its main thread's and its painting threads' (rasterising and compositing
// on the processor). TESSAVANE_BENCH_PROBE=<file> runs a script in the page
// before it measures (see run_probe).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bench/browser/app_fixture.h"
#include "bench/common/big_photos.h"
#include "bench/common/cpu_time.h"
#include "bench/common/side_by_side.h"
#include "bench/common/varied_library.h"
#include "browser/app/glimmerand_app.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/process_start.h"
#include "suite/testing/processes.h"
#include "suite/webview/webview.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;

namespace {

// Each frame as [its animation callbacks begun, the next task begun] in
// window.__frames: the second less the first is the page's callbacks and
// the engine's style, layout and paint after them. Started once a page.
const char* FRAMES = R"JS(
(function () {
  if (window.__frames) return;
  var frames = window.__frames = [], channel = new MessageChannel();
  // Each message carries its own frame's start: the next frame may come
  // before the task.
  channel.port1.onmessage = function (e) {
    frames.push([e.data, performance.now()]);
    if (frames.length > 4000) frames.splice(0, 2000);
  };
  (function frame() {
    channel.port2.postMessage(performance.now());
    requestAnimationFrame(frame);
  })();
})();
)JS";

const char* MEASURE = R"JS(
(function () {
  // The longest run of each page function in this round, to tell where long
  // tasks come from.
  var slowest = window.__slowest = {};
  // The time of each page function while it scrolls, to tell the page's
  // share of a scroll frame from the engine's.
  window.__spent = {};
  window.__scrolling = false;
  // Runs over 1 ms and heartbeat gaps over 40 ms, in ms since openFolder,
  // to match each stall with the work inside it.
  var runs = window.__runs = [], gaps = [];
  function timed(owner, name) {
    var fn = owner[name];
    if (!fn || fn.__timed) return;
    owner[name] = function () {
      var t = performance.now();
      try { return fn.apply(this, arguments); }
      finally {
        var d = performance.now() - t;
        window.__slowest[name] = Math.max(window.__slowest[name] || 0, d);
        if (window.__scrolling) window.__spent[name] = (window.__spent[name] || 0) + d;
        if (d > 1) window.__runs.push([name, Math.round(t - window.__t0), Math.round(d)]);
      }
    };
    owner[name].__timed = true;
  }
  ['onMetadataBatch', 'applyFilters', '_updateView', 'resetThumbState', 'reLayout', 'renderVisible',
   'prefetchAhead', 'prioritizeViewportFetches', '_restartBgPrefetch', 'computeLayout', 'fetch'
  ].forEach(function (name) { timed(window, name); });
  // The engine calls a page makes per thumbnail, timed like its functions.
  timed(URL, 'createObjectURL');
  timed(URL, 'revokeObjectURL');
  var loads = [];
  document.addEventListener('load', function (e) {
    if (e.target.tagName === 'IMG') loads.push(Math.round(performance.now() - window.__t0));
  }, true);
  var worst = 0, last = performance.now();
  var beat = setInterval(function () {
    var now = performance.now();
    worst = Math.max(worst, now - last - 10);
    if (now - last - 10 > 40) gaps.push([Math.round(last - t0), Math.round(now - last - 10)]);
    last = now;
  }, 10);
  var t0 = window.__t0 = performance.now();
  tessavane.api.cpu_mark();
  var painted = 0, loadWorst = 0;
  var g0 = S.generation;
  var answered = -1;
  openFolder(document.getElementById('folderPath').value).then(function () {
    answered = performance.now() - t0;
  });
  function firstScreen() {
    var cards = Array.prototype.filter.call(document.querySelectorAll('#galleryScroll .card'),
      function (c) { return c.style.display !== 'none' &&
        c.offsetTop < S.galleryEl.scrollTop + S.galleryEl.clientHeight; });
    var ok = S.generation > g0 && S.totalImages > 0 && cards.length > 0 && cards.every(function (c) {
      var i = c.querySelector('img'); return i && i.complete && i.naturalWidth > 0; });
    if (!ok) {
      if (performance.now() - t0 > 20000) {
        tessavane.api.report({stuck: true, gen: S.generation, g0: g0, total: S.totalImages,
          cards: cards.length, srcs: cards.slice(0, 3).map(function (c) {
            var i = c.querySelector('img'); return i ? [i.getAttribute('src'), i.complete, i.naturalWidth] : null; })});
        return;
      }
      requestAnimationFrame(firstScreen);
      return;
    }
    painted = performance.now() - t0;
    var steps = 0;
    function scroll() {
      if (steps === 0) {
        loadWorst = worst;
        worst = 0;
        window.__scrolling = true;
        tessavane.api.cpu_mark();
      }
      S.galleryEl.scrollTop += 400;
      if (++steps < 150) { requestAnimationFrame(scroll); return; }
      tessavane.api.cpu_mark();
      window.__scrolling = false;
      clearInterval(beat);
      // The measured round opens the folder again; it should not also meet
      // this round's background thumbnail work still running on the server.
      _cancelAllPrefetch();
      // Each long gap with the page's own runs inside it; the rest of a gap
      // is the engine's style, layout and paint, or work outside the page.
      // A frame whose engine time is much shorter than its gap leaves the
      // rest of the gap to other tasks or to waits outside the page.
      var detail = gaps.map(function (g) {
        return [g[0], g[1], runs.filter(function (r) {
          return r[1] + r[2] >= g[0] && r[1] <= g[0] + g[1] + 10; }),
          'loads', loads.filter(function (t) { return t >= g[0] - 30 && t <= g[0] + g[1] + 10; }),
          'frames', window.__frames.filter(function (f) {
            return f[0] - t0 >= g[0] - 5 && f[0] - t0 <= g[0] + g[1] + 15; }).map(function (f) {
            return Math.round(f[1] - f[0]); })];
      });
      var spent = {};
      Object.keys(window.__spent).forEach(function (n) {
        spent[n] = Math.round(window.__spent[n] / 15) / 10; });
      tessavane.api.report({painted: painted, worst: worst, loadWorst: loadWorst, slowest: slowest,
                            spent: spent,
                            records: Object.keys(S.metadata).length, gaps: detail,
                            runs: runs.filter(function (r) { return r[2] > 20; }),
                            answered: answered});
    }
    setTimeout(function () { requestAnimationFrame(scroll); }, 2000);
  }
  requestAnimationFrame(firstScreen);
})();
)JS";

const char* CLICKS = R"JS(
(function () {
  function $(id) { return document.getElementById(id); }
  function control(id, value) {
    return function () { $(id).value = value; $(id).dispatchEvent(new Event('change')); };
  }
  function star(r) {
    return function () { document.querySelector('#ratingFilter .star[data-r="' + r + '"]').click(); };
  }
  function layout(name) {
    return function () { document.querySelector('[data-layout=' + name + ']').click(); };
  }
  function zoom(w) {
    return function () { $('zoomSlider').value = String(w); $('zoomSlider').dispatchEvent(new Event('input')); };
  }
  function rateCard() {
    var card = Array.from(S.visibleCards.values()).find(function (c) { return c.classList.contains('card'); });
    if (card) card.querySelector('.stars .s[data-r="4"]').click();
  }
  // Each click, then the one that undoes it (not measured).
  var clicks = [
    ['sort Date down', control('sortBy', 'date_desc'), control('sortBy', 'none')],
    ['sort Date up', control('sortBy', 'date_asc'), control('sortBy', 'none')],
    ['sort Location', control('sortBy', 'location'), control('sortBy', 'none')],
    ['sort Folder', control('sortBy', 'folder'), control('sortBy', 'none')],
    ['sort Rating down', control('sortBy', 'rating_desc'), control('sortBy', 'none')],
    ['sort without date', control('sortBy', 'no_date'), control('sortBy', 'none')],
    ['group Year', control('groupBy', 'year'), control('groupBy', 'none')],
    ['group Country', control('groupBy', 'country'), control('groupBy', 'none')],
    ['group POI', control('groupBy', 'poi'), control('groupBy', 'none')],
    ['group Folder', control('groupBy', 'folder'), control('groupBy', 'none')],
    ['group Keyword', control('groupBy', 'keyword'), control('groupBy', 'none')],
    ['group Keyword, sort Date down', function () { control('groupBy', 'keyword')(); control('sortBy', 'date_desc')(); },
     function () { control('groupBy', 'none')(); control('sortBy', 'none')(); }],
    ['filter Location', control('filterLocation', 'city 1'), control('filterLocation', '')],
    ['filter Keywords', control('filterKeywords', 'cat, 1'), control('filterKeywords', '')],
    ['filter Rating 3', star(3), star(3)],
    ['layout justified', layout('justified'), null],
    ['layout grid', layout('grid'), null],
    ['layout masonry', layout('masonry'), null],
    ['zoom 400', zoom(400), null],
    ['zoom 180', zoom(180), null],
    ['zoom 280', zoom(280), null],
    ['star on a card', rateCard, null],
  ];
  // The longest run of each page function since the click, to tell where a
  // long task comes from.
  var slowest = {};
  ['applyFilters', '_buildSlice', '_updateView', 'reLayout', 'computeLayout', '_placeSlice',
   'renderVisible', 'prefetchAhead', 'prioritizeViewportFetches', '_restartBgPrefetch', 'setRating',
   'onMetadataBatch'].forEach(function (name) {
    var fn = window[name];
    if (typeof fn !== 'function') return;
    window[name] = function () {
      var t = performance.now();
      try { return fn.apply(this, arguments); }
      finally {
        var d = performance.now() - t;
        slowest[name] = Math.max(slowest[name] || 0, Math.round(d));
        if (d > 2) runs.push([t, name, d]);
      }
    };
  });
  var worst = 0, last = performance.now();
  // Heartbeat gaps over 40 ms since the click, each with what fell inside:
  // thumbnails loaded, frames with the time from their animation callbacks
  // to the next task (the engine's style, layout and paint), and the page's
  // own runs over 2 ms.
  var gaps = [], loads = [], runs = [];
  var beat = setInterval(function () {
    var now = performance.now();
    worst = Math.max(worst, now - last - 10);
    if (now - last - 10 > 40) gaps.push([last, now]);
    last = now;
  }, 10);
  document.addEventListener('load', function (e) {
    if (e.target.tagName === 'IMG') loads.push(performance.now());
  }, true);
  function gapDetail(t0) {
    return gaps.map(function (g) {
      function inside(t) { return t >= g[0] - 5 && t <= g[1] + 5; }
      return [Math.round(g[0] - t0), Math.round(g[1] - g[0] - 10),
              'loads ' + loads.filter(inside).length,
              'frames ' + window.__frames.filter(function (f) { return inside(f[0]); }).map(function (f) {
                return Math.round(f[1] - f[0]); }).join(' '),
              runs.filter(function (r) { return r[0] + r[2] >= g[0] && r[0] <= g[1]; }).map(function (r) {
                return r[1] + ' ' + Math.round(r[2]); }).join(', ')];
    });
  }
  function settled() {
    return (typeof _build === 'undefined' || !_build) && !_layoutTimer;
  }
  function whenSettled(then) {
    (function wait() { if (settled()) then(); else setTimeout(wait, 20); })();
  }
  var out = [], k = 0;
  function next() {
    if (k >= clicks.length) {
      clearInterval(beat);
      tessavane.api.report({clicks: out});
      return;
    }
    var c = clicks[k++];
    worst = 0;
    slowest = {};
    gaps = [], loads = [], runs = [];
    last = performance.now();
    var t0 = last;
    tessavane.api.cpu_mark();
    c[1]();
    whenSettled(function () {
      var ready = performance.now() - t0;
      // Frames and fetches that follow the new view count too.
      setTimeout(function () {
        tessavane.api.cpu_mark();
        var slow = Object.keys(slowest).filter(function (n) { return slowest[n] >= 10; })
          .map(function (n) { return n + ' ' + slowest[n]; }).join(', ');
        out.push([c[0], Math.round(worst), Math.round(ready), $('statusCount').textContent, slow,
                  gapDetail(t0)]);
        if (c[2]) c[2]();
        whenSettled(function () { setTimeout(next, 300); });
      }, 500);
    });
  }
  (function loaded() {
    if (S.totalImages === 0 || Object.keys(S.metadata).length < S.totalImages || !settled()) {
      setTimeout(loaded, 250);
      return;
    }
    setTimeout(next, 2000);
  })();
})();
)JS";

// Processor milliseconds of the web process's main thread so far (the
// page's scripts, style, layout and the recording of its paint), and of
// its painting threads (the tiles rasterised and the frames composited on
// the processor, which a machine without a GPU pays for too); -1 when there
// is no web process. The main thread's is a measure of the page's work that
// a loaded machine stretches much less than its heartbeat.
struct WebCpu {
  double main = -1, painting = -1;
  double raster = 0;  // of `painting`, the tiles rasterised (the rest is compositing)
};

WebCpu web_cpu_ms() {
  for (const auto& [pid, p] : tess::testing::live_descendants()) {
    if (p.comm != "WebKitWebProces") continue;
    WebCpu c;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      std::string comm;
      std::getline(std::ifstream(t.path() / "comm"), comm);
      double ns = 0;
      if (!(std::ifstream(t.path() / "schedstat") >> ns)) continue;
      if (t.path().filename() == std::to_string(pid))
        c.main = ns / 1e6;
      else if (comm.rfind("SkiaCPUWorker", 0) == 0 || comm.rfind("llvmpipe", 0) == 0)
        c.painting = std::max(c.painting, 0.0) + ns / 1e6;
      if (comm.rfind("SkiaCPUWorker", 0) == 0) c.raster += ns / 1e6;
    }
    return c;
  }
  return {};
}

// The moments the page marks (its folder opened, scrolling begun and ended)
// as web_cpu_ms at each.
class CpuMarks {
 public:
  void attach(tess::webview::Bridge& bridge) {
    bridge.add("cpu_mark", [this](const json&) {
      const WebCpu c = web_cpu_ms();
      std::lock_guard g(mutex_);
      marks_.push_back(c.main);
      painting_.push_back(c.painting);
      raster_.push_back(c.raster);
      return json();
    });
  }
  // The main thread's marks; `painting` and `raster`, when given, take the
  // painting threads' and their rasterising part's of the same moments.
  std::vector<double> take(std::vector<double>* painting = nullptr,
                           std::vector<double>* raster = nullptr) {
    std::lock_guard g(mutex_);
    if (painting) *painting = painting_;
    if (raster) *raster = raster_;
    painting_.clear();
    raster_.clear();
    return std::exchange(marks_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<double> marks_, painting_, raster_;
};

// TESSAVANE_BENCH_PROBE=<file>: a script run in the page before the
// measured work, to try a change of the page's styles or functions without
// building it again.
void run_probe(tess::webview::Window& win) {
  const char* path = std::getenv("TESSAVANE_BENCH_PROBE");
  if (!path || !*path) return;
  std::ifstream in(path);
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("probe %s (%zu bytes)\n", path, script.size());
  win.eval(script);
}

std::string name_of(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "p%06d.jpg", i);
  return name;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Thumbnails of the page's width made for photos of `folder` so far, and
// that width (the one most of them have).
std::pair<int, int> thumbs_made(MetadataCache& cache, const std::string& folder) {
  std::lock_guard g(cache.lock());
  auto st = cache.conn().prepare(
      "SELECT width, count(*) AS n FROM thumb_meta WHERE substr(path, 1, ?1) = ?2 "
      "GROUP BY width ORDER BY n DESC LIMIT 1");
  st.bind(1, static_cast<int>(folder.size() + 1)).bind(2, folder + "/");
  if (!st.step()) return {0, 0};
  return {static_cast<int>(st.column_int64(1)), static_cast<int>(st.column_int64(0))};
}

// vipsthumbnail making `width`-pixel thumbnails of the files into `out`, as
// `jobs` parallel runs of one thread each; its seconds.
double vipsthumbnail_seconds(const std::vector<std::string>& files, int width, int jobs,
                             const fs::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> runs;
  for (int c = 0; c < jobs; ++c)
    runs.emplace_back([&, c] {
      std::vector<std::string> argv = {"vipsthumbnail", "-s", std::to_string(width) + "x", "-o",
                                       (out / "%s.jpg[Q=80,strip]").string()};
      for (std::size_t i = c; i < files.size(); i += jobs) argv.push_back(files[i]);
      tess::platform::ProcessOptions po;
      po.timeout = std::chrono::minutes(30);
      po.env = {{"VIPS_CONCURRENCY", "1"}};
      tess::platform::run_process(argv, po);
    });
  for (auto& t : runs) t.join();
  return seconds_since(t0);
}

// Cold thumbnails through the running program: a folder of new 24-megapixel
// JPEGs opened in the page, timed until the page has had every photo's
// thumbnail made (its first screen and then its background fetches), against
// vipsthumbnail making the same width with as many parallel jobs as the
// program has decode slots. Each round opens the photos under a new folder
// name (links to the same files), so nothing of them is cached; the side
// that goes first alternates.
int cold(int photos, int rounds) {
  fs::path dir = fs::temp_directory_path() / ("tess_gallery_cold_" + std::to_string(getpid()));
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "vips");
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  tess::init_paths(dir);
  ensure_vips();
  std::vector<std::string> files;
  for (int i = 0; i < photos; ++i)
    files.push_back((dir / "photos" / ("photo_" + std::to_string(i) + ".jpg")).string());
  tess::bench::make_big_photos(files);
  ::sync();  // dirty pages of the new photos would slow whichever side runs first
  AppOptions o = tess::bench::glimmerand_options(dir);
  // TESSAVANE_BENCH_STATUS_MS=0 sends every worker status change to the page.
  if (const char* ms = std::getenv("TESSAVANE_BENCH_STATUS_MS"))
    o.gallery.worker_status_interval = std::chrono::milliseconds(std::atoi(ms));
  tess::webview::Host host({.storage_dir = dir / "webview",
                            .memory_poll_seconds = tess::browser::WEB_MEMORY_POLL_SECONDS});
  GlimmerandApp app(o);
  // The page's own times of a round's start: its answer, first fetch and
  // first naming of thumbnails to prepare.
  tess::bench::PageReports reports;
  auto bridge = app.make_bridge();
  reports.attach(*bridge);
  auto win = app.create_window(host, bridge);
  app.start_deferred_init();
  host.pump_until([] { return false; }, std::chrono::seconds(3));
  {
    // What the program and its page cost doing nothing, per second: the
    // floor under the processor time per photo below.
    const auto c0 = tess::bench::CpuSample::now();
    host.pump_until([] { return false; }, std::chrono::seconds(2));
    std::string idle;
    for (const auto& [who, s] : c0.until(tess::bench::CpuSample::now()))
      if (s >= 0.005) idle += " " + who + " " + std::to_string(static_cast<int>(s * 500)) + " ms";
    std::printf("idle, a second:%s\n", idle.c_str());
  }
  const int slots = thumb_workers();
  int width = 0;
  std::vector<double> ratios, cpu_ratios;
  for (int round = 0; round < rounds; ++round) {
    const fs::path folder = dir / ("round" + std::to_string(round));
    fs::create_directories(folder);
    for (const auto& f : files) fs::create_hard_link(f, folder / fs::path(f).filename());
    double ours = 0, vips_s = 0;
    int made = 0;
    // Processor seconds of each side, ours by process (this one, the web
    // process, ExifTool, ...); vipsthumbnail's are its reaped children's.
    std::map<std::string, double> ours_cpu;
    double vips_cpu = 0;
    std::array<double, 5> timeline{};
    // Runnable threads of this process in each tenth of a second.
    std::vector<std::pair<int, int>> per_tenth;
    auto through_program = [&] {
      const auto c0 = tess::bench::CpuSample::now();
      const auto t0 = std::chrono::steady_clock::now();
      win->eval(R"JS((function () {
  var t0 = performance.now(), r = {};
  function at() { return Math.round(performance.now() - t0); }
  var f = window.fetch;
  window.fetch = function () { if (r.fetch === undefined) r.fetch = at(); return f.apply(this, arguments); };
  var a = api(), p = a.prepare_thumbs;
  try { a.prepare_thumbs = function () { if (r.prepare === undefined) r.prepare = at(); return p.apply(a, arguments); }; } catch (e) {}
  openFolder()JS" +
                json(folder.string()).dump() + R"JS().then(function () {
    r.answered = at();
    requestAnimationFrame(function () { r.frame = at(); });
    setTimeout(function () { window.fetch = f; a.prepare_thumbs = p; tessavane.api.report(r); }, 1500);
  });
})())JS");
      auto last = t0;
      // When the scan was done, when half the decode slots were first busy,
      // when the first thumbnail was there and when half were, and this
      // process's runnable threads on average (the decodes it keeps going).
      double first = 0, half = 0, busy = 0, scanned = 0;
      const auto gen0 = app.store().generation();
      long long samples = 0, runnable = 0;
      per_tenth.clear();
      host.pump_until(
          [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(20)) return false;
            last = now;
            std::tie(made, width) = thumbs_made(app.meta_cache(), folder.string());
            if (made > 0 && first == 0) first = seconds_since(t0);
            if (made * 2 >= photos && half == 0) half = seconds_since(t0);
            ++samples;
            const int r = tess::bench::runnable_threads();
            runnable += r;
            const auto tenth = static_cast<std::size_t>(seconds_since(t0) * 10);
            if (tenth >= per_tenth.size()) per_tenth.resize(tenth + 1);
            per_tenth[tenth].first += r;
            per_tenth[tenth].second++;
            if (r >= slots / 2 && busy == 0) busy = seconds_since(t0);
            if (scanned == 0 && app.store().generation() != gen0) scanned = seconds_since(t0);
            return made >= photos;
          },
          std::chrono::minutes(10));
      ours = seconds_since(t0);
      timeline = {scanned, busy, first, half,
                  samples ? static_cast<double>(runnable) / samples : 0};
      ours_cpu = c0.until(tess::bench::CpuSample::now());
    };
    auto vipsthumbnail = [&] {
      const double c0 = tess::bench::rusage_seconds(RUSAGE_CHILDREN);
      vips_s = vipsthumbnail_seconds(files, width > 0 ? width : 660, slots, dir / "vips");
      vips_cpu = tess::bench::rusage_seconds(RUSAGE_CHILDREN) - c0;
    };
    if (round % 2 == 0) {
      through_program();
      vipsthumbnail();
    } else {
      vipsthumbnail();
      through_program();
    }
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf(
        "round %d (%s first): %d photos of 24 MP, %d made at %d px, %d decode slots, "
        "load %.1f\n",
        round + 1, round % 2 ? "vipsthumbnail" : "program", photos, made, width, slots, load[0]);
    std::printf(
        "  through the program: %.2f s (%.0f ms a photo; scanned at %.2f s, half the decode "
        "slots busy at %.2f s, first made at %.2f s, half at %.2f s, %.1f runnable threads on "
        "average)\n",
        ours, ours * 1000 / photos, timeline[0], timeline[1], timeline[2], timeline[3],
        timeline[4]);
    std::string tenths;
    for (auto [sum, n] : per_tenth) tenths += " " + std::to_string(n ? (sum + n / 2) / n : 0);
    std::printf("  runnable threads by tenth of a second:%s\n", tenths.c_str());
    if (json r = reports.last(); !r.is_null())
      std::printf("  the page, ms after openFolder: %s\n", r.dump().c_str());
    std::printf("  vipsthumbnail:       %.2f s (%.0f ms a photo)\n", vips_s,
                vips_s * 1000 / photos);
    std::printf("  ratio: %.2f (goal <= 1.1)\n", ours / vips_s);
    double ours_total = 0;
    std::string parts;
    for (const auto& [who, s] : ours_cpu) {
      if (s < 0.005) continue;
      ours_total += s;
      char buf[96];
      std::snprintf(buf, sizeof buf, " %s %.1f", who.c_str(), s * 1000 / photos);
      parts += buf;
    }
    std::printf(
        "  processor ms a photo: program %.1f (%s), vipsthumbnail %.1f; ratio %.2f; "
        "processors used: program %.1f, vipsthumbnail %.1f\n",
        ours_total * 1000 / photos, parts.c_str() + 1, vips_cpu * 1000 / photos,
        ours_total / vips_cpu, ours_total / ours, vips_cpu / vips_s);
    std::fflush(stdout);
    cpu_ratios.push_back(ours_total / vips_cpu);
    if (made < photos) {
      std::fprintf(stderr, "the page did not have every thumbnail made\n");
      break;
    }
    ratios.push_back(ours / vips_s);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratios: min %.2f median %.2f max %.2f\n", ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
    std::printf("processor time ratios: %s\n",
                tess::bench::spread_text(tess::bench::spread(cpu_ratios)).c_str());
  }
  std::fflush(stdout);
  app.shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(ratios.size() == static_cast<std::size_t>(rounds) ? 0 : 1);
}

// Records as varied as a real library's for photo i: a distinct capture
// time, a city per 3 photos and a POI per 8, countries and folders of
// hundreds, 0 to 4 keywords from 600 (a few common, most rare), 2 % private.
CachedMeta varied_record(int i, std::uint32_t& seed) {
  auto next = [&] { return (seed = seed * 1664525u + 1013904223u) / 4294967296.0; };
  CachedMeta m{.w = 640, .h = 480, .aspect = 640.0 / 480};
  const long long t = static_cast<long long>(next() * 6e8);  // seconds over 19 years
  char date[64];
  std::snprintf(date, sizeof date, "%04lld:%02lld:%02lld %02lld:%02lld:%02lld", 2005 + t / 31536000,
                1 + t / 2628000 % 12, 1 + t / 86400 % 28, t / 3600 % 24, t / 60 % 60, t % 60);
  m.date = date;
  m.city = "City " + std::to_string(i / 3);
  m.country = "Country " + std::to_string(i % 150);
  if (i % 8 == 0) m.poi = "Place " + std::to_string(i / 8);
  for (int k = static_cast<int>(next() * 5); k > 0; --k) {
    const int w = static_cast<int>(next() * next() * 600);
    m.keywords.push_back((w % 7 ? "word " : "cat ") + std::to_string(w));
  }
  m.rating = static_cast<int>(next() * 6);
  m.personal = next() < 0.02;
  return m;
}

// Links to one photo under `dir` (a file takes at most 65,000 links), each
// with a varied record cached for it.
void varied_fixture(const fs::path& dir, int photos, const fs::path& db) {
  fs::create_directories(dir);
  std::vector<std::pair<std::string, CachedMeta>> rows;
  std::uint32_t seed = 12345;
  fs::path first;
  for (int i = 0; i < photos; ++i) {
    const fs::path sub = dir / ("folder" + std::to_string(i / 2000));
    if (i % 2000 == 0) fs::create_directories(sub);
    fs::path p = sub / name_of(i);
    if (i % 50000 == 0) {
      first = p;
      vips::VImage::xyz(640, 480).extract_band(0).cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
    } else {
      fs::create_hard_link(first, p);
    }
    rows.emplace_back(p.string(), varied_record(i, seed));
  }
  MetadataCache cache(db);
  for (std::size_t i = 0; i < rows.size(); i += 5000)
    cache.store_batch({rows.begin() + i, rows.begin() + std::min(rows.size(), i + 5000)});
}

// The clicks of CLICKS on a loaded folder of varied records, `rounds` times
// (the folder opened again before each).
int clicks(int photos, int rounds) {
  fs::path dir = fs::temp_directory_path() / ("tess_gallery_clicks_" + std::to_string(getpid()));
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  tess::init_paths(dir);
  ensure_vips();
  AppOptions o = tess::bench::glimmerand_options(dir);
  varied_fixture(dir / "photos", photos, o.imagecache_db);
  o.folder = (dir / "photos").string();
  o.subfolders = true;
  CpuMarks marks;
  tess::bench::PageApp run(o, dir, [&](tess::webview::Bridge& b) { marks.attach(b); });
  auto& [host, app, reports, win] = run;
  std::map<std::string, std::vector<double>> worst;
  std::vector<std::string> order;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) win->eval("openFolder(" + json(o.folder).dump() + ")");
    if (round == 0) run_probe(*win);
    marks.take();
    win->eval(std::string(FRAMES) + CLICKS);
    host.pump_until([&] { return reports.size() > static_cast<std::size_t>(round); },
                    std::chrono::minutes(15));
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    json r = reports.last();
    if (reports.size() <= static_cast<std::size_t>(round) || !r.contains("clicks")) {
      std::fprintf(stderr, "the page did not report\n");
      failed = 1;
      break;
    }
    std::printf("round %d: %d photos of varied records, load average %.2f %.2f %.2f\n", round + 1,
                photos, load[0], load[1], load[2]);
    // Two marks a click: at the click and 500 ms after its view was ready.
    std::vector<double> paint;
    const auto m = marks.take(&paint);
    std::size_t k = 0;
    for (const auto& c : r.at("clicks")) {
      const auto name = c.at(0).get<std::string>();
      if (!worst.count(name)) order.push_back(name);
      worst[name].push_back(c.at(1).get<double>());
      const double cpu = 2 * k + 1 < m.size() && m[2 * k] >= 0 ? m[2 * k + 1] - m[2 * k] : -1;
      const double painting =
          2 * k + 1 < paint.size() && paint[2 * k] >= 0 ? paint[2 * k + 1] - paint[2 * k] : -1;
      ++k;
      std::printf(
          "  %-32s longest task %4.0f ms, view ready after %5.0f ms, web main thread %5.0f ms, "
          "painting threads %5.0f ms (%s; %s)\n",
          name.c_str(), c.at(1).get<double>(), c.at(2).get<double>(), cpu, painting,
          c.at(3).get<std::string>().c_str(), c.at(4).get<std::string>().c_str());
      if (c.size() > 5 && !c.at(5).empty())
        std::printf("    gaps over 40 ms [at, ms, loads, frames' engine ms, page runs]: %s\n",
                    c.at(5).dump().c_str());
    }
    std::fflush(stdout);
  }
  double over = 0;
  for (const auto& name : order)
    over = std::max(over, *std::max_element(worst[name].begin(), worst[name].end()));
  double load_now[1] = {0};
  getloadavg(load_now, 1);
  std::printf("longest task of any click: %.0f ms (goal <= 50); load average at the end %.2f\n",
              over, load_now[0]);
  std::fflush(stdout);
  app.shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(failed);
}

// Cold thumbnails from a real start: the program started on a folder of new
// 24-megapixel JPEGs as its command line names one (the web view, the page
// and the server all new), timed until every photo's thumbnail is made,
// with the moments of the start between, against vipsthumbnail from its
// start and from the program's first thumbnail. One start a process: run
// it several times for a spread. An earlier start on other photos, in a
// process of its own, leaves what a user's earlier start leaves (the page's
// first screen); with learned=0 that is dropped, as at the very first start.
// The earlier start alone, to warm up a run of another build:
//   gallery_load_bench start [photos=200] [learned=1]
//   gallery_load_bench start-learn <folder>
int start(int photos, bool learned) {
  fs::path dir = fs::temp_directory_path() / ("tess_gallery_start_" + std::to_string(getpid()));
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "vips");
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  tess::init_paths(dir);
  ensure_vips();
  std::vector<std::string> files;
  for (int i = 0; i < photos; ++i)
    files.push_back((dir / "photos" / ("photo_" + std::to_string(i) + ".jpg")).string());
  tess::bench::make_big_photos(files);
  AppOptions o = tess::bench::glimmerand_options(dir);
  // Also without `learned`, so that both start with the same files of GTK
  // and WebKit in memory: only what it left is dropped then.
  auto r = tess::platform::run_process({"/proc/self/exe", "start-learn", dir.string()},
                                       {.timeout = std::chrono::minutes(2)});
  if (!r.ok()) std::printf("the earlier start failed: %s\n", r.error.c_str());
  if (!learned) fs::remove(tess::paths().user_data_dir / "gallery_first_screen.json");
  ::sync();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the fixture's writes settle
  o.folder = (dir / "photos").string();
  const auto epoch_ms = [] {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double e0 = epoch_ms();
  const auto t0 = std::chrono::steady_clock::now();
  std::map<std::string, double> at;  // seconds since the start
  std::mutex at_mutex;
  const auto mark = [&](const std::string& what) {
    std::lock_guard g(at_mutex);
    if (!at.count(what)) at[what] = seconds_since(t0);
  };
  // In main's order: the program's parts and their start, then the web view.
  std::optional<tess::webview::Host> host;
  GlimmerandApp app(o);
  const auto gen0 = app.store().generation();
  app.start_deferred_init();
  mark("program's parts");
  // Watched from the start on a thread of its own: the program's thumbnails
  // begin before the window exists.
  std::atomic<bool> all_made{false};
  std::atomic<int> made{0}, width{0};
  std::thread watch([&] {
    while (!all_made) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (app.store().generation() != gen0) mark("scanned");
      auto [n, w] = thumbs_made(app.meta_cache(), o.folder);
      if (n > 0) mark("first made");
      made = n, width = w;
      if (n >= photos) all_made = true;
    }
  });
  host.emplace(tess::webview::HostOptions{.private_mode = true});  // as the program starts it
  mark("web view host");
  tess::bench::PageReports reports;
  auto bridge = app.make_bridge();
  reports.attach(*bridge);
  auto win = app.create_window(*host, bridge);
  app.on_gallery_painted([&] { mark("page painted"); });
  mark("window");
  host->pump_until([&] { return all_made.load(); }, std::chrono::minutes(10));
  all_made = true;
  watch.join();
  const double ours = seconds_since(t0);
  // The page's own moments, by its clock's origin: loaded, and its first
  // thumbnail requests.
  win->eval(R"JS((function () {
  var nav = performance.getEntriesByType('navigation')[0] || {};
  var thumbs = performance.getEntriesByType('resource').filter(function (e) {
    return /thumb/.test(e.name); }).map(function (e) { return e.startTime; }).sort(function (a, b) {
    return a - b; });
  tessavane.api.report({origin: performance.timeOrigin, loaded: nav.domContentLoadedEventEnd,
                        fetch: thumbs[0], fetches: thumbs.length});
})())JS");
  host->pump_until([&] { return reports.size() > 0; }, std::chrono::seconds(10));
  if (json r = reports.last(); r.is_object() && r.value("origin", 0.0) > 0) {
    const double origin = (r["origin"].get<double>() - e0) / 1000;
    at["page navigation"] = origin;
    if (r["loaded"].is_number()) at["page loaded"] = origin + r["loaded"].get<double>() / 1000;
    if (r["fetch"].is_number())
      at["first thumbnail request"] = origin + r["fetch"].get<double>() / 1000;
  }
  app.shutdown();
  const int slots = thumb_workers();
  const double vips_s =
      vipsthumbnail_seconds(files, width > 0 ? width.load() : 660, slots, dir / "vips");
  std::vector<std::pair<double, std::string>> moments;
  for (const auto& [what, s] : at) moments.emplace_back(s, what);
  std::sort(moments.begin(), moments.end());
  std::printf("%d photos of 24 MP, %d made at %d px, %d decode slots, %s, load %s\n", photos,
              made.load(), width.load(), slots,
              learned ? "after an earlier start" : "the first start",
              tess::bench::load_average().c_str());
  for (const auto& [s, what] : moments) std::printf("  %6.3f s  %s\n", s, what.c_str());
  const double first = at.count("first made") ? at["first made"] : 0;
  std::printf("  every thumbnail made: %.2f s; vipsthumbnail %.2f s\n", ours, vips_s);
  std::printf("  ratio from the start: %.2f; from the first thumbnail: %.2f (goal <= 1.1)\n",
              ours / vips_s, (ours - first) / vips_s);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(made >= photos ? 0 : 1);
}

// A user's earlier start, on 120 small photos of a folder of their own in
// the same data folder: it ends once the page told the program its first
// screen.
int start_learn(const fs::path& dir) {
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  tess::init_paths(dir);
  const fs::path folder = dir / "earlier";
  fs::create_directories(folder);
  const fs::path first = folder / "earlier_0.jpg";
  vips::VImage::xyz(600, 400).extract_band(0).cast(VIPS_FORMAT_UCHAR).jpegsave(first.c_str());
  for (int i = 1; i < 120; ++i)
    fs::copy_file(first, folder / ("earlier_" + std::to_string(i) + ".jpg"));
  AppOptions o = tess::bench::glimmerand_options(dir);
  o.folder = folder.string();
  GlimmerandApp app(o);
  app.start_deferred_init();
  tess::webview::Host host({.private_mode = true});
  auto win = app.create_window(host, app.make_bridge());
  const fs::path noted = tess::paths().user_data_dir / "gallery_first_screen.json";
  const bool ok = host.pump_until([&] { return fs::exists(noted); }, std::chrono::seconds(60));
  app.shutdown();
  std::_Exit(ok ? 0 : 1);
}

// The photos of one fixture: `photos` files in dir/<name> (links to a few
// small JPEGs) and their rows in the metadata cache.
std::string make_fixture(const fs::path& dir, const std::string& name, int photos,
                         MetadataCache& cache, const std::function<CachedMeta(int)>& meta) {
  const fs::path folder = dir / name;
  fs::create_directories(folder);
  const fs::path first = folder / name_of(0);
  vips::VImage::xyz(640, 480).extract_band(0).cast(VIPS_FORMAT_UCHAR).jpegsave(first.c_str());
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (int i = 0; i < photos; ++i) {
    fs::path p = folder / name_of(i);
    // Links to one photo keep the fixture small; a file takes at most 65,000 links.
    if (i % 50000 == 0 && i)
      fs::copy_file(first, p);
    else if (i)
      fs::create_hard_link(folder / name_of(i - i % 50000), p);
    CachedMeta m = meta(i);
    m.w = 640, m.h = 480, m.aspect = 640.0 / 480;
    rows.emplace_back(p.string(), std::move(m));
    if (rows.size() == 5000 || i + 1 == photos) cache.store_batch(rows), rows.clear();
  }
  return folder.string();
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process({.own_env = tess::webview::process_settings()});
  if (argc > 1 && std::string(argv[1]) == "clicks")
    return clicks(argc > 2 ? std::atoi(argv[2]) : 300000, argc > 3 ? std::atoi(argv[3]) : 1);
  if (argc > 1 && std::string(argv[1]) == "cold")
    return cold(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? std::atoi(argv[3]) : 3);
  if (argc > 1 && std::string(argv[1]) == "start")
    return start(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? std::atoi(argv[3]) != 0 : true);
  if (argc > 2 && std::string(argv[1]) == "start-learn") return start_learn(argv[2]);
  int photos = argc > 1 ? std::atoi(argv[1]) : 100000;
  int private_every = argc > 2 ? std::atoi(argv[2]) : 0;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const std::string which = argc > 4 ? argv[4] : "both";
  if (which != "both" && which != "uniform" && which != "varied") {
    std::fprintf(stderr, "fixture: both, uniform or varied\n");
    return 2;
  }
  fs::path dir = fs::temp_directory_path() / ("tess_gallery_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  tess::init_paths(dir);
  ensure_vips();
  AppOptions o = tess::bench::glimmerand_options(dir);
  // The uniform fixture: one date, 97 cities, no keywords; the varied one is
  // a real library's spread (its own 2 % private, whatever private_every).
  std::vector<std::pair<std::string, std::string>> fixtures;  // label, folder
  {
    MetadataCache cache(o.imagecache_db);
    if (which != "varied")
      fixtures.emplace_back("uniform", make_fixture(dir, "photos", photos, cache, [&](int i) {
                              CachedMeta m;
                              m.city = "City " + std::to_string(i % 97);
                              m.country = "Country";
                              m.rating = i % 6;
                              m.date = "2024:07:15 14:30:22";
                              m.personal =
                                  private_every > 0 && i % private_every == private_every - 1;
                              return m;
                            }));
    if (which != "uniform")
      fixtures.emplace_back("varied", make_fixture(dir, "varied", photos, cache, [&](int i) {
                              return tess::bench::varied_meta(i, photos);
                            }));
  }
  o.folder = fixtures.front().second;
  tess::webview::Host host({.storage_dir = dir / "webview",
                            .memory_poll_seconds = tess::browser::WEB_MEMORY_POLL_SECONDS});
  GlimmerandApp app(o);
  tess::bench::PageReports reports;
  CpuMarks marks;
  auto bridge = app.make_bridge();
  reports.attach(*bridge);
  marks.attach(*bridge);
  auto win = app.create_window(host, bridge);
  app.start_deferred_init();
  auto count = [&] { return reports.size(); };
  // Two rounds: the first fills the thumbnail caches for the first screens,
  // the second is measured.
  // The scan is timed just before and just after the measured round, so a
  // change of the shared machine's load shows as their spread.
  auto timed_scan = [&](const std::string& folder) {
    auto t0 = std::chrono::steady_clock::now();
    ImageStore plain(&app.meta_cache());
    plain.scan(folder, false);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  struct Run {
    double painted, load_worst, worst, load1;
    double load_cpu = 0, scroll_cpu = 0;  // the web process's main thread, ms
    double scroll_painting = 0;           // its painting threads, ms a scroll frame
  };
  std::map<std::string, std::vector<Run>> measured;
  std::printf("%d photos, every %d private in the uniform fixture (0: none)\n", photos,
              private_every);
  for (const auto& [label, folder] : fixtures) {
    std::printf("fixture %s (%s)\n", label.c_str(), folder.c_str());
    win->eval("document.getElementById('folderPath').value = " + json(folder).dump() + ";");
    run_probe(*win);
    for (int round = 0; round <= runs; ++round) {
      // The last open's records are all in first: the timed scan below holds
      // this thread, the page's host, so pushes still coming would reach the
      // page as one burst of dozens inside the measured open, which the
      // program, whose host thread never scans, does not see.
      const std::size_t loaded = count() + 1;
      win->eval(R"JS((function wait() {
  if (S.totalImages > 0 && _loaded === S.generation) tessavane.api.report({loaded: true});
  else setTimeout(wait, 100);
})())JS");
      host.pump_until([&] { return count() >= loaded; }, std::chrono::minutes(5));
      host.pump_until([] { return false; }, std::chrono::seconds(3));
      double scan_before = round > 0 ? timed_scan(folder) : 0;
      double load[3] = {0, 0, 0};
      getloadavg(load, 3);
      const std::size_t want = count() + 1;
      marks.take();
      win->eval(std::string(FRAMES) + MEASURE);
      // TESSAVANE_BENCH_SHOTS=<folder>: the screen at a few moments of the
      // measured round, to see what the user sees while the folder opens.
      const char* shots = std::getenv("TESSAVANE_BENCH_SHOTS");
      if (round == 1 && shots && *shots)
        std::thread([dir = std::string(shots), label] {
          const auto t0 = std::chrono::steady_clock::now();
          for (int ms : {400, 1500, 3000, 5000, 8000}) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
            tess::platform::run_process(
                {"import", "-window", "root",
                 dir + "/gallery_open_" + label + "_" + std::to_string(ms) + "ms.png"});
          }
        }).detach();
      host.pump_until([&] { return count() >= want; }, std::chrono::minutes(5));
      if (count() < want || reports.last().contains("stuck")) {
        for (auto& r : reports.all()) std::fprintf(stderr, "%s\n", r.dump().c_str());
        std::fprintf(stderr, "the page did not report\n");
        std::fflush(stderr);
        app.shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);  // the fixture of a large run is large
        std::_Exit(1);
      }
      if (round == 0) continue;
      double scan_after = timed_scan(folder);
      double scan_ms = (scan_before + scan_after) / 2;
      json r = reports.last();
      Run run{r.at("painted").get<double>(), r.at("loadWorst").get<double>(),
              r.at("worst").get<double>(), load[0]};
      std::printf("%s run %d: %d records in the page, load average %.2f %.2f %.2f\n", label.c_str(),
                  round, r.at("records").get<int>(), load[0], load[1], load[2]);
      std::printf(
          "  openFolder to first screen painted: %.0f ms (open_folder answered after %.0f ms)\n",
          run.painted, r.value("answered", -1.0));
      std::printf(
          "  ImageStore::scan of the folder: %.0f ms (before %.0f, after %.0f), ratio %.2f "
          "(goal <= 1.5)\n",
          scan_ms, scan_before, scan_after, run.painted / scan_ms);
      std::printf("  longest main-thread task: %.0f ms loading, %.0f ms scrolling (goal <= 50)\n",
                  run.load_worst, run.worst);
      std::vector<double> paint, raster;
      if (auto m = marks.take(&paint, &raster); m.size() == 3 && m[0] >= 0) {
        run.load_cpu = m[1] - m[0];
        run.scroll_cpu = (m[2] - m[1]) / 150;
        run.scroll_painting = paint.size() == 3 ? (paint[2] - paint[1]) / 150 : -1;
        std::printf(
            "  web process main thread: %.0f ms of processor until scrolling (2 s idle "
            "included), %.1f ms a scroll frame; its painting threads %.1f ms a scroll frame "
            "(%.1f rasterising tiles)\n",
            run.load_cpu, run.scroll_cpu, run.scroll_painting,
            raster.size() == 3 ? (raster[2] - raster[1]) / 150 : -1);
      }
      measured[label].push_back(run);
      std::printf("  page functions' ms a scroll frame: %s\n",
                  r.value("spent", json::object()).dump().c_str());
      std::printf("  slowest page functions (ms): %s\n",
                  r.value("slowest", json::object()).dump().c_str());
      std::printf(
          "  heartbeat gaps over 40 ms [at, ms, [page runs over 1 ms inside], loads, "
          "frames' engine ms]: %s\n",
          r.value("gaps", json::array()).dump().c_str());
      std::printf("  page function runs over 20 ms [name, at, ms]: %s\n",
                  r.value("runs", json::array()).dump().c_str());
      std::fflush(stdout);
    }
  }
  auto spread = [&](const std::vector<Run>& runs_of, double Run::*field) {
    std::vector<double> v;
    for (const auto& m : runs_of) v.push_back(m.*field);
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.0f/%.0f/%.0f", v.front(), v[v.size() / 2], v.back());
    return std::string(text);
  };
  double load_now[3] = {0, 0, 0};
  getloadavg(load_now, 3);
  // The fixtures side by side.
  std::printf("summary over %d runs (min/median/max), load average at the end %.2f:\n", runs,
              load_now[0]);
  for (const auto& [label, runs_of] : measured)
    std::printf("  %-8s longest task %s ms loading, %s ms scrolling; first screen %s ms\n",
                label.c_str(), spread(runs_of, &Run::load_worst).c_str(),
                spread(runs_of, &Run::worst).c_str(), spread(runs_of, &Run::painted).c_str());
  for (const auto& [label, runs_of] : measured)
    std::printf("  %-8s web main thread %s ms until scrolling, %s ms a scroll frame\n",
                label.c_str(), spread(runs_of, &Run::load_cpu).c_str(),
                spread(runs_of, &Run::scroll_cpu).c_str());
  for (const auto& [label, runs_of] : measured)
    std::printf("  %-8s web painting threads %s ms a scroll frame\n", label.c_str(),
                spread(runs_of, &Run::scroll_painting).c_str());
  std::fflush(stdout);
  app.shutdown();
  // The web view's cache may still be writing: what it leaves stays in /tmp.
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(0);
}
