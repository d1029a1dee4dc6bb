// The offline POI data import of a generated extract of millions of elements
// against libosmium alone reading the same file with the same filter and
// location index; its download from a loopback server against the suite
// client's plain download of the same bytes; and how fast a cancel ends the
// transfer, the parse and the import. Reports each phase, the ratios and the
// peak memory the call added.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/pbf_input.hpp>
#include <osmium/visitor.hpp>

#include "bench/geotagger_osm/osm_fixture.h"
#include "bench/start.h"
#include "geotagger/geocache.h"
#include "geotagger/osm_data.h"
#include "suite/net/http.h"
#include "suite/platform/folders.h"

namespace {

using namespace tess::bench::osm;
using tess::geotagger::DownloadRequest;
using tess::geotagger::GeoCache;
using tess::geotagger::OSMDataManager;

Extract& extract() {
  static Extract x(node_count());
  return x;
}
ExtractServer& server() {
  static ExtractServer s(extract());
  return s;
}

bool poi_key(const osmium::TagList& tags) {
  for (const auto& t : tags)
    if (std::find(OSMDataManager::POI_TAGS.begin(), OSMDataManager::POI_TAGS.end(), t.key()) !=
        OSMDataManager::POI_TAGS.end())
      return true;
  return false;
}

// The floor: the same reader, entity filter, location index and element test,
// with nothing kept but a count.
struct CountHandler : osmium::handler::Handler {
  long found = 0;
  double sum = 0;
  void node(const osmium::Node& n) {
    if (n.tags().has_key("name") && n.location().valid()) ++found;
  }
  void way(const osmium::Way& w) {
    if (!w.tags().has_key("name") || !poi_key(w.tags())) return;
    for (const auto& r : w.nodes())
      if (r.location().valid()) sum += r.location().lat();
    ++found;
  }
};

long osmium_alone(const fs::path& file) {
  using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
  Index index;
  osmium::handler::NodeLocationsForWays<Index> locations{index};
  locations.ignore_errors();
  CountHandler h;
  osmium::io::Reader reader{file.string(),
                            osmium::osm_entity_bits::node | osmium::osm_entity_bits::way,
                            osmium::io::read_meta::no};
  osmium::apply(reader, locations, h);
  reader.close();
  return h.found;
}

struct Phases {
  double download_s = 0, parse_s = 0, import_s = 0;
  long peak_added_mib = 0;
  bool ok = false;
  long count = 0;
};

// One download_and_import from the loopback server, timed by its status texts.
Phases import_once(const fs::path& data, bool fresh = true) {
  std::error_code ec;
  if (fresh) fs::remove(data / "geocache.db", ec);
  GeoCache cache(data / "geocache.db");
  OSMDataManager m(&cache, server().base());
  Clock::time_point t0 = Clock::now(), parse_at{}, import_at{};
  DownloadRequest req{.country_code = "DE", .country_name = "Germany", .pbf_url = server().url()};
  req.status = [&](const std::string& s) {
    if (parse_at == Clock::time_point{} && s.rfind("Parsing ", 0) == 0) parse_at = Clock::now();
    if (import_at == Clock::time_point{} && s.rfind("Importing ", 0) == 0) import_at = Clock::now();
  };
  ::malloc_trim(0);
  const long rss0 = status_kib("VmRSS");
  reset_peak();
  t0 = Clock::now();
  auto r = m.download_and_import(req);
  const auto end = Clock::now();
  Phases p;
  p.ok = r.success;
  p.count = r.count;
  p.peak_added_mib = (status_kib("VmHWM") - rss0) / 1024;
  p.download_s = std::chrono::duration<double>(parse_at - t0).count();
  p.parse_s = std::chrono::duration<double>(import_at - parse_at).count();
  p.import_s = std::chrono::duration<double>(end - import_at).count();
  return p;
}

void BM_ImportAgainstOsmiumAlone(benchmark::State& state) {
  Extract& x = extract();
  server();
  char tmpl[] = "/tmp/osm-bench-data-XXXXXX";
  const fs::path data = ::mkdtemp(tmpl);
  for (auto _ : state) {
    ::malloc_trim(0);
    const long rss0 = status_kib("VmRSS");
    reset_peak();
    auto t0 = Clock::now();
    const long found = osmium_alone(x.file);
    double alone_s = seconds_since(t0);
    const long alone_peak = (status_kib("VmHWM") - rss0) / 1024;

    Phases p = import_once(data);
    // Once more after ours, the faster of the two kept (the first read may
    // meet a cold page cache).
    t0 = Clock::now();
    osmium_alone(x.file);
    alone_s = std::min(alone_s, seconds_since(t0));
    if (!p.ok) state.SkipWithError("import failed");
    const long expected = x.named_nodes() + x.named_ways();
    if (found != expected || p.count != expected)
      state.SkipWithError(("POIs: osmium " + std::to_string(found) + ", import " +
                           std::to_string(p.count) + ", expected " + std::to_string(expected))
                              .c_str());
    state.SetIterationTime(p.parse_s + p.import_s);
    state.counters["elements_M"] = (x.nodes + x.ways) / 1e6;
    state.counters["file_MiB"] = x.bytes.size() / 1048576.0;
    state.counters["pois"] = static_cast<double>(p.count);
    state.counters["osmium_alone_s"] = alone_s;
    state.counters["parse_s"] = p.parse_s;
    state.counters["sqlite_s"] = p.import_s;
    state.counters["sqlite_us_per_row"] = p.import_s * 1e6 / std::max(1L, p.count);
    state.counters["parse_ratio"] = alone_s / p.parse_s;
    state.counters["parse_import_ratio"] = alone_s / (p.parse_s + p.import_s);
    state.counters["Melem_per_s"] = (x.nodes + x.ways) / 1e6 / (p.parse_s + p.import_s);
    state.counters["osmium_peak_MiB"] = static_cast<double>(alone_peak);
    state.counters["import_peak_MiB"] = static_cast<double>(p.peak_added_mib);
  }
  fs::remove_all(data);
}
BENCHMARK(BM_ImportAgainstOsmiumAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The SQLite phase into a store already holding rows: the same country from
// an earlier import (an update: its rows replaced), and other countries' rows
// four times the import's (the indexes are then kept up to date row by row).
void BM_ImportIntoFilledStore(benchmark::State& state) {
  extract();
  server();
  char tmpl[] = "/tmp/osm-bench-filled-XXXXXX";
  const fs::path data = ::mkdtemp(tmpl);
  for (auto _ : state) {
    const Phases fresh = import_once(data);
    const Phases update = import_once(data, false);
    {
      GeoCache cache(data / "geocache.db");
      auto& db = cache.conn();
      db.exec("UPDATE geonames_poi SET country_code = 'AT'");
      for (const char* cc : {"CH", "FR", "IT"})
        db.exec(std::string("INSERT INTO geonames_poi (name, lat, lon, feature_class, "
                            "feature_code, country_code, region_id, state, city) SELECT name, "
                            "lat, lon, feature_class, feature_code, '") +
                cc + "', region_id, state, city FROM geonames_poi WHERE country_code = 'AT'");
    }
    const Phases among = import_once(data, false);
    if (!fresh.ok || !update.ok || !among.ok) state.SkipWithError("import failed");
    state.SetIterationTime(update.import_s + among.import_s);
    state.counters["pois"] = static_cast<double>(fresh.count);
    state.counters["fresh_sqlite_s"] = fresh.import_s;
    state.counters["update_sqlite_s"] = update.import_s;
    state.counters["among_4x_others_sqlite_s"] = among.import_s;
  }
  fs::remove_all(data);
}
BENCHMARK(BM_ImportIntoFilledStore)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The suite client's plain download of the same bytes into a file.
double plain_download(const fs::path& to) {
  tess::net::Request r;
  r.url = server().big_url();
  r.timeout = std::chrono::milliseconds{0};
  r.output_file = to;
  auto t0 = Clock::now();
  auto res = tess::net::fetch(r);
  const double s = seconds_since(t0);
  return res.ok() ? s : -1;
}

// Only the transfer of download_and_import: the import is cancelled as soon as
// the parse starts (the file is then complete).
double our_download(const fs::path& data) {
  GeoCache cache(data / "geocache.db");
  OSMDataManager m(&cache, server().base());
  std::atomic<bool> cancel{false};
  Clock::time_point end{};
  DownloadRequest req{.country_code = "DE", .pbf_url = server().big_url()};
  req.cancel = &cancel;
  req.status = [&](const std::string& s) {
    if (end == Clock::time_point{} && s.rfind("Parsing ", 0) == 0) {
      end = Clock::now();
      cancel = true;
    }
  };
  auto t0 = Clock::now();
  m.download_and_import(req);
  return end == Clock::time_point{} ? -1 : std::chrono::duration<double>(end - t0).count();
}

void BM_DownloadAgainstPlainClient(benchmark::State& state) {
  server();
  char tmpl[] = "/tmp/osm-bench-dl-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (auto _ : state) {
    // Alternating, best of four each: the machine is shared.
    double plain = 1e9, ours = 1e9;
    // The order alternates and the plain copy is removed at once, as ours is:
    // the kernel writing back one run's file would slow the next.
    for (int i = 0; i < 4; ++i) {
      double p = 0, o = 0;
      if (i % 2 == 0) o = our_download(dir);
      p = plain_download(dir / "plain.osm.pbf");
      fs::remove(dir / "plain.osm.pbf");
      if (i % 2 == 1) o = our_download(dir);
      if (p < 0 || o < 0) state.SkipWithError("a download failed");
      plain = std::min(plain, p);
      ours = std::min(ours, o);
    }
    state.SetIterationTime(ours);
    state.counters["MiB"] = server().big_size() / 1048576.0;
    state.counters["plain_s"] = plain;
    state.counters["ours_s"] = ours;
    state.counters["ratio"] = plain / ours;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadAgainstPlainClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

bool temp_holds_files() {
  auto dir = tess::platform::private_temp_dir("tessavane-osm");
  if (!dir) return false;
  for (auto& e : fs::directory_iterator(*dir))
    if (e.is_regular_file()) return true;
  return false;
}

// The time from setting the cancel flag to the call's return, with the flag
// set at the first transfer piece, at the first parse report and at the
// first import batch; the temporary file must be gone each time.
void BM_CancelLatency(benchmark::State& state) {
  server();
  char tmpl[] = "/tmp/osm-bench-cancel-XXXXXX";
  const fs::path data = ::mkdtemp(tmpl);
  for (auto _ : state) {
    const char* names[] = {"transfer", "parse", "import"};
    const char* marks[] = {"Downloading Germany... ", "Parsing Germany... ", "Importing... "};
    for (int k = 0; k < 3; ++k) {
      GeoCache cache(data / "geocache.db");
      OSMDataManager m(&cache, server().base());
      std::atomic<bool> cancel{false};
      Clock::time_point at{};
      DownloadRequest req{
          .country_code = "DE", .country_name = "Germany", .pbf_url = server().url()};
      req.cancel = &cancel;
      req.status = [&](const std::string& s) {
        if (at == Clock::time_point{} && s.rfind(marks[k], 0) == 0) {
          at = Clock::now();
          cancel = true;
        }
      };
      auto r = m.download_and_import(req);
      const auto end = Clock::now();
      if (r.success || at == Clock::time_point{}) state.SkipWithError(names[k]);
      if (temp_holds_files()) state.SkipWithError("a temporary file stayed");
      state.counters[std::string(names[k]) + "_cancel_ms"] =
          std::chrono::duration<double, std::milli>(end - at).count();
    }
    state.SetIterationTime(1);
  }
  fs::remove_all(data);
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Iterations(1);

}  // namespace

TESS_BENCHMARK_MAIN()
