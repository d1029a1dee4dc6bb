// The Location Painter and a keyword append over 1,000 photos, applied from
// the gallery page, against one bare "exiftool -@" argument file writing the
// same arguments to copies of the photos ("-execute" between photos; goal:
// at most 1.1x), and the page's longest main-thread stall (a 10 ms heartbeat)
// while each runs (goal: at most 50 ms). Needs a display (xvfb-run).
//   browser_editing_bench [photos=1000]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/browser/app_fixture.h"
#include "bench/common/photo_folder.h"
#include "browser/app/glimmerand_app.h"
#include "suite/exiftool.h"
#include "suite/exiftool_run.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/process_start.h"
#include "suite/webview/webview.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;

namespace {

// Selects every image, runs the tool's Apply and reports the time until the
// tool has answered, with the heartbeat's longest gap meanwhile.
std::string apply_script(const std::string& setup) {
  // The setup script is spliced in after the heartbeat starts and before t0, so a stall from
  // activating the tool or selecting images counts in worst but not in ms. The 10 ms interval is
  // taken off each gap: a beat 45 ms after the last one is a stall of 35 and, being over 30, is
  // also listed in gaps. The end is polled every 5 ms through S.activeTool turning null.
  return R"JS(
(function () {
  var worst = 0, last = performance.now(), gaps = [], start = last;
  var beat = setInterval(function () {
    var now = performance.now();
    worst = Math.max(worst, now - last - 10);
    if (now - last - 10 > 30) gaps.push([Math.round(last - start), Math.round(now - last - 10)]);
    last = now;
  }, 10);
  )JS" + setup +
         R"JS(
  selectAllImages();
  var t0 = performance.now();
  toolApply();
  (function wait() {
    if (S.activeTool !== null) { setTimeout(wait, 5); return; }
    clearInterval(beat);
    tessavane.api.report({ms: performance.now() - t0, worst: worst, gaps: gaps,
                          applied: Math.round(t0 - start)});
  })();
})();
)JS";
}

// One process handles the whole argument file, so its start-up is in the time once, not per photo.
// A non-zero exit is printed, and the elapsed time is returned all the same.
double run_argfile(const fs::path& argfile) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = tess::platform::run_process(
      {tess::exiftool_command().value_or("exiftool"), "-@", argfile.string()},
      {.timeout = std::chrono::minutes(10)});
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (r.exit_code != 0) std::fprintf(stderr, "bare exiftool: exit %d\n", r.exit_code);
  return ms;
}

// The runner's leading options, then per photo its arguments, "-execute" between.
void write_argfile(const fs::path& file, const std::vector<fs::path>& photos,
                   const std::function<std::vector<std::string>(const fs::path&)>& args_of) {
  // The stream closes on return, so the file is complete on disk before run_argfile starts a
  // process that reads it.
  std::ofstream out(file);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // The separator goes before each photo but the first: 3 photos give 2 separators, and the end
    // of the file runs the last group.
    if (i) out << "-execute\n";
    // ExifTool starts each "-execute" group with fresh options, so these are repeated for every
    // photo.
    for (const auto& a :
         {"-P", "-charset", "utf8", "-charset", "filename=utf8", "-overwrite_original"})
      out << a << "\n";
    // args_of is called once per photo in list order, which the keyword callback's counter relies
    // on. ExifTool takes one argument per line, so values with spaces need no quoting.
    for (const auto& a : args_of(photos[i])) out << a << "\n";
    out << photos[i].string() << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process({.own_env = tess::webview::process_settings()});
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  tess::bench::PhotoFolder folder;
  const fs::path dir = folder.dir();
  // Set before the paths are initialised and the app is built, so that whatever reads the variable
  // later gets the bench's own folder.
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  tess::init_paths(dir);
  tess::init_exiftool();
  ensure_vips();
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "bare");
  fs::path first = dir / "photos" / "p0000.jpg";
  // Band 0 of xyz is the x coordinate, and the cast clips it at 255: a ramp over the first 256
  // columns, then white.
  vips::VImage::xyz(640, 480).extract_band(0).cast(VIPS_FORMAT_UCHAR).jpegsave(first.c_str());
  std::vector<fs::path> photos, bare;
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%04d.jpg", i);
    photos.push_back(dir / "photos" / name);
    bare.push_back(dir / "bare" / name);
    // Photo 0 is the source of the copies and already exists here; the bare folder needs a copy of
    // it too.
    if (i) fs::copy_file(first, photos.back());
    fs::copy_file(first, bare.back());
    CachedMeta m{.w = 640, .h = 480, .aspect = 640.0 / 480};
    // These keywords go into the cached record only, not into the JPEG. Photo 9 gets "old" and
    // "k2"; the bare keyword arguments below use the same i % 7 rule.
    m.keywords = {"old", "k" + std::to_string(i % 7)};
    rows.emplace_back(photos.back().string(), m);
  }
  AppOptions o = tess::bench::glimmerand_options(dir);
  // The records are stored before the app is built on the same options, so they are there when it
  // opens the folder.
  MetadataCache(o.imagecache_db).store_batch(rows);
  o.folder = (dir / "photos").string();

  tess::webview::Host host({.storage_dir = dir / "webview",
                            .memory_poll_seconds = tess::browser::WEB_MEMORY_POLL_SECONDS});
  GlimmerandApp app(o);
  tess::bench::PageReports reports;
  auto bridge = app.make_bridge();
  // Attached before the window is created with this bridge, since the scripts below answer through
  // it.
  reports.attach(*bridge);
  auto win = app.create_window(host, bridge);
  app.start_deferred_init();
  auto report = [&](const std::string& script) -> json {
    // Any new report counts as the answer, so calls must not overlap. After ten minutes without
    // one the result is a null json.
    const std::size_t before = reports.size();
    win->eval(script);
    host.pump_until([&] { return reports.size() > before; }, std::chrono::minutes(10));
    return reports.size() > before ? reports.last() : json();
  };
  // The page holds every record before the tools run.
  for (int i = 0; i < 600; ++i) {
    json n = report("tessavane.api.report(Object.keys(S.metadata).length)");
    if (n == count) break;
    // A condition that is never true makes this a pause during which the host still handles its
    // events.
    host.pump_until([] { return false; }, std::chrono::milliseconds(100));
  }

  // ... and has fetched its thumbnails, whose decoding is the gallery's own work.
  for (int i = 0; i < 1200; ++i) {
    json idle = report("tessavane.api.report(_fetchQueue.length === 0 && _fetchActive === 0)");
    if (idle == true) break;
    host.pump_until([] { return false; }, std::chrono::milliseconds(100));
  }
  host.pump_until([] { return false; }, std::chrono::seconds(2));

  // Latitude and longitude are written unsigned with a reference letter: 9.2160 with W is the
  // page's lon of -9.216.
  const std::vector<std::string> loc = {"-IPTC:Country-PrimaryLocationName=Portugal",
                                        "-XMP-photoshop:Country=Portugal",
                                        "-IPTC:City=Lisboa",
                                        "-XMP-photoshop:City=Lisboa",
                                        "-XMP-iptcExt:LocationShownLocationName=Torre de Belem",
                                        "-GPS:GPSLatitude=38.6916",
                                        "-GPS:GPSLatitudeRef=N",
                                        "-GPS:GPSLongitude=9.2160",
                                        "-GPS:GPSLongitudeRef=W"};
  // Rounds alternate the two sides, as the machine's load changes; the best
  // round of each side counts, and the worst stall of any round.
  double loc_ms = 1e12, bare_loc = 1e12, kw_ms = 1e12, bare_kw = 1e12, loc_stall = 0, kw_stall = 0;
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    json lp = report(apply_script(
        "activateTool('location'); S.locationConfig = {name: 'Torre de Belem', lat: 38.6916, "
        "lon: -9.216, country: 'Portugal', state: '', city: 'Lisboa', sublocation: ''};"));
    loc_ms = std::min(loc_ms, lp.value("ms", 1e12));
    loc_stall = std::max(loc_stall, lp.value("worst", 0.0));
    write_argfile(dir / "loc.args", bare, [&](const fs::path&) { return loc; });
    bare_loc = std::min(bare_loc, run_argfile(dir / "loc.args"));

    // A new word each round, so that every append has something to add.
    const std::string added = "painted" + std::to_string(round);
    json kp =
        report(apply_script("activateTool('keyword'); S.keywordMode = 'append';"
                            "$('kwSlot1').value = '" +
                            added + "';"));
    kw_ms = std::min(kw_ms, kp.value("ms", 1e12));
    kw_stall = std::max(kw_stall, kp.value("worst", 0.0));
    // Restarted each round, so each photo gets the same "k" word as in its cached record.
    int i = 0;
    write_argfile(dir / "kw.args", bare, [&](const fs::path&) {
      std::vector<std::string> kws = {"old", "k" + std::to_string(i++ % 7)};
      // Earlier rounds' words are written again, as the page's appends add up: in round 2, photo 9
      // gets old, k2, painted0, painted1 and painted2.
      for (int r = 0; r <= round; ++r) kws.push_back("painted" + std::to_string(r));
      // The empty assignments clear both lists and the ones after them write the full set, so
      // repeated rounds leave no duplicates.
      std::vector<std::string> a = {"-IPTC:Keywords=", "-XMP-dc:Subject="};
      for (const auto& k : kws) {
        a.push_back("-IPTC:Keywords=" + k);
        a.push_back("-XMP-dc:Subject=" + k);
      }
      return a;
    });
    bare_kw = std::min(bare_kw, run_argfile(dir / "kw.args"));
    std::printf(
        "round %d: location %.0f / %.0f ms, keywords %.0f / %.0f ms, stalls %.0f / %.0f ms\n",
        round, lp.value("ms", 0.0), bare_loc, kp.value("ms", 0.0), bare_kw, lp.value("worst", 0.0),
        kp.value("worst", 0.0));
    // Gap times and the Apply time share one origin, the script's start, so a gap listed before
    // Apply belongs to the setup or the selection.
    std::printf("  heartbeat gaps over 30 ms [at, ms] (Apply at %s / %s ms): %s / %s\n",
                lp.value("applied", json()).dump().c_str(),
                kp.value("applied", json()).dump().c_str(), lp.value("gaps", json()).dump().c_str(),
                kp.value("gaps", json()).dump().c_str());
  }

  // Read back as a check that the edits reached the store: three appends on top of the two cached
  // keywords make five.
  auto check = app.store().get(count - 1);
  std::printf("%d photos (640x480 JPEG), best of %d rounds\n", count, rounds);
  std::printf(
      "Location Painter from the page: %.0f ms, bare exiftool -@ (-execute per photo): %.0f ms, "
      "ratio %.2f (goal <= 1.1)\n",
      loc_ms, bare_loc, loc_ms / bare_loc);
  std::printf(
      "Keyword append from the page:   %.0f ms, bare exiftool -@ (-execute per photo): %.0f ms, "
      "ratio %.2f (goal <= 1.1)\n",
      kw_ms, bare_kw, kw_ms / bare_kw);
  std::printf(
      "longest page stall: %.0f ms painting places, %.0f ms appending keywords (goal <= 50)\n",
      loc_stall, kw_stall);
  std::printf("last photo afterwards: city %s, %zu keywords\n", check->city.c_str(),
              check->keywords.size());
  app.shutdown();
  // _Exit neither flushes stdio nor runs destructors, so buffered output would be lost without
  // this.
  std::fflush(stdout);
  std::_Exit(0);
}
