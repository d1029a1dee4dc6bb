// The viewer window of generated 24-megapixel JPEGs (needs a display:
// xvfb-run):
//   viewer_bench [photos=5] [repeats=3]
//   - open: from open_viewer until the preview is painted in the new window
//     (the later of the page's load and its first contentful paint),
//     against the 800-pixel priority thumbnail of the same photo plus a bare
//     web-view window painted (goal: at most 1.3);
//   - heartbeat: the main window's page beats every 10 ms while viewers open
//     and refresh and a slideshow runs; its longest stall (goal: at most 50 ms).
// A page says "painted" by asking the loopback server for a bench action two
// frames after its picture loaded; the script that does it is evaluated in
// both windows the same way, so both sides carry the same signalling delay.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/browser/app_fixture.h"
#include "browser/app/glimmerand_app.h"
#include "browser/app/viewer.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/process_start.h"
#include "suite/webview/webview.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Two frames after the picture is shown, the page calls the bench action.
const char* VIEWER_PAINTED = R"JS(
(function () {
  function told() {
    var fcp = performance.getEntriesByType('paint').filter(function (e) {
      return e.name === 'first-contentful-paint'; })[0];
    var t = performance.timing;
    if (!fcp || !t.loadEventEnd) { requestAnimationFrame(told); return; }
    // The preview is part of the document's load; the first paint after
    // both is when it can be on screen.
    var at = Math.max(fcp.startTime, t.loadEventEnd - t.navigationStart);
    _apiGet('bench_painted', {at: Math.round(performance.timeOrigin + at)});
  }
  told();
})();
)JS";

const char* HEARTBEAT = R"JS(
(function () {
  var worst = 0, last = performance.now();
  window.__beat = setInterval(function () {
    var now = performance.now();
    worst = Math.max(worst, now - last - 10);
    last = now;
  }, 10);
  window.__beatWorst = function () { clearInterval(window.__beat); tessavane.api.report(worst); };
})();
)JS";

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall-clock milliseconds, the clock of the pages' timeOrigin.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Signal {
  std::mutex m;
  int count = 0;
  double at = 0;  // the page's first contentful paint, epoch ms
  void hit(double when) {
    std::lock_guard g(m);
    ++count;
    at = when;
  }
  int seen() {
    std::lock_guard g(m);
    return count;
  }
};

}  // namespace

int main(int argc, char** argv) {
  tess::start_process({.own_env = tess::webview::process_settings()});
  const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::path dir = fs::temp_directory_path() / ("tess_viewer_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "photos");
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  tess::init_paths(dir);
  ensure_vips();
  std::vector<std::string> files;
  for (int i = 0; i < photos; ++i) {
    using vips::VImage;
    files.push_back((dir / "photos" / ("photo_" + std::to_string(i) + ".jpg")).string());
    VImage xy = VImage::xyz(6000, 4000);
    VImage r = xy.extract_band(0) * (200.0 / 6000) + 20 + i * 7;
    VImage g = xy.extract_band(1) * (180.0 / 4000) + 30;
    VImage noise = VImage::gaussnoise(6000, 4000, VImage::option()->set("sigma", 6.0));
    VImage::bandjoin({r + noise, g + noise, r - noise})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(files.back().c_str(), VImage::option()->set("Q", 90)->set("strip", true));
  }

  AppOptions o = tess::bench::glimmerand_options(dir);
  o.folder = (dir / "photos").string();
  tess::webview::Host host({.storage_dir = dir / "webview",
                            .memory_poll_seconds = tess::browser::WEB_MEMORY_POLL_SECONDS});
  GlimmerandApp app(o);
  Signal painted;
  app.server().add_get_action("bench_painted", [&](const ApiRequest& rq) {
    painted.hit(static_cast<double>(api_int_param(rq.params, "at", 0)));
    return ApiReply{200, {{"ok", true}}};
  });
  std::mutex report_mutex;
  std::vector<double> beats;
  auto bridge = app.make_bridge();
  bridge->add("report", [&](const json& a) {
    std::lock_guard g(report_mutex);
    beats.push_back(a.at(0).get<double>());
    return json();
  });
  auto main_win = app.create_window(host, bridge);
  app.start_deferred_init();
  host.pump_until([&] { return app.store().total() == photos; }, std::chrono::seconds(60));
  host.pump_until([] { return false; }, std::chrono::seconds(2));
  ViewerManager* viewers = app.viewers();
  if (!viewers || app.store().total() != photos) {
    std::fprintf(stderr, "the folder did not open\n");
    return 1;
  }
  std::shared_ptr<tess::webview::Window> opened;
  viewers->on_opened = [&](std::shared_ptr<tess::webview::Window> w) {
    w->eval(VIEWER_PAINTED);
    host.post([&, w] { opened = w; });
  };
  auto close = [&](std::shared_ptr<tess::webview::Window>& w) {
    if (!w) return;
    w->destroy();
    host.pump_until([&] { return w->closed(); }, std::chrono::seconds(10));
    w.reset();
    host.pump_until([] { return false; }, std::chrono::milliseconds(300));
  };
  const std::string base = app.server().base_address(app.store().generation());
  // The bare window shows the preview as the viewer page does and is told
  // to signal the same way, by a script evaluated once the window exists.
  const std::string bare_html =
      "<!DOCTYPE html><html><body style='margin:0;background:#000'><img id='mainImg' "
      "style='max-width:100%'><script>function _apiGet(a, p) { return fetch('" +
      base +
      "/api/' + a + '?at=' + p.at); }"
      "var img = document.getElementById('mainImg');"
      "img.addEventListener('load', function () { img.classList.add('visible'); });"
      "img.src = 'data:image/jpeg;base64,__PREVIEW__';</script></body></html>";

  std::vector<double> viewer_ms, thumb_ms, bare_ms;
  for (int rep = 0; rep < repeats; ++rep) {
    for (int i = 0; i < photos; ++i) {
      int before = painted.seen();
      double start = epoch_ms();
      viewers->open_viewer(i);
      if (!host.pump_until([&] { return painted.seen() > before; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "viewer %d never painted\n", i);
        return 1;
      }
      double took;
      {
        std::lock_guard g(painted.m);
        took = painted.at - start;
      }
      host.pump_until([&] { return opened != nullptr; }, std::chrono::seconds(5));
      close(opened);
      // The refresh thread ends before the next measurement.
      host.pump_until([&] { return app.api().worker_status().first == 0; },
                      std::chrono::seconds(30));

      auto t0 = Clock::now();
      auto jpeg = generate_thumbnail(app.store().get(i)->path, 800, {}, true);
      double thumb = ms_since(t0);
      std::string html = bare_html;
      html.replace(html.find("__PREVIEW__"), 11, jpeg ? base64(*jpeg) : "");
      before = painted.seen();
      start = epoch_ms();
      auto bare = host.create_window({.title = "bare", .html = html, .base_uri = base + "/"});
      bare->eval(VIEWER_PAINTED);
      host.pump_until([&] { return painted.seen() > before; }, std::chrono::seconds(60));
      double bare_took;
      {
        std::lock_guard g(painted.m);
        bare_took = painted.at - start;
      }
      close(bare);
      if (rep == 0 && i == 0) continue;  // the first of each warms WebKit's processes
      viewer_ms.push_back(took);
      thumb_ms.push_back(thumb);
      bare_ms.push_back(bare_took);
    }
  }
  double load[1] = {0};
  getloadavg(load, 1);
  double v = median(viewer_ms), t = median(thumb_ms), b = median(bare_ms);
  std::printf("viewer open, %zu opens of 24-MP JPEGs, load %.1f\n", viewer_ms.size(), load[0]);
  std::printf("  open_viewer to preview painted: median %.0f ms (min %.0f, max %.0f)\n", v,
              *std::min_element(viewer_ms.begin(), viewer_ms.end()),
              *std::max_element(viewer_ms.begin(), viewer_ms.end()));
  std::printf("  800-px priority thumbnail:      median %.0f ms\n", t);
  std::printf("  bare web-view window painted:   median %.0f ms\n", b);
  std::printf("  ratio: %.2f (goal <= 1.3)\n", v / (t + b));

  // Heartbeat of the main page while viewers open, refresh and a slideshow runs.
  main_win->eval(HEARTBEAT);
  host.pump_until([] { return false; }, std::chrono::milliseconds(500));
  std::vector<std::shared_ptr<tess::webview::Window>> keep;
  viewers->on_opened = [&](std::shared_ptr<tess::webview::Window> w) {
    host.post([&, w] { keep.push_back(w); });
  };
  for (int i = 0; i < std::min(photos, 3); ++i) {
    viewers->open_viewer(i);
    host.pump_until([&] { return keep.size() > static_cast<std::size_t>(i); },
                    std::chrono::seconds(60));
  }
  viewers->start_slideshow(0);
  host.pump_until([&] { return keep.size() > static_cast<std::size_t>(std::min(photos, 3)); },
                  std::chrono::seconds(60));
  // A slide every few seconds: long enough for two or three steps.
  host.pump_until([] { return false; }, std::chrono::seconds(12));
  main_win->eval("window.__beatWorst()");
  host.pump_until(
      [&] {
        std::lock_guard g(report_mutex);
        return !beats.empty();
      },
      std::chrono::seconds(20));
  for (auto& w : keep) close(w);
  {
    std::lock_guard g(report_mutex);
    std::printf("main page heartbeat while 3 viewers opened and a slideshow ran 12 s:\n");
    std::printf("  longest stall %.0f ms (goal <= 50)\n", beats.empty() ? -1.0 : beats[0]);
  }
  app.shutdown();
  fs::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
