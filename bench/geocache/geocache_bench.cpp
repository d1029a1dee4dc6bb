// GeoCache::lookup over 100,000 cached places against the plain scan of the
// same list, and lookup_geonames over 1,000,000 offline POIs. The fixture files
// are generated once per run in a private temporary folder.
#include "geotagger/distance.h"
#include "geotagger/geocache.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include "bench/start.h"

namespace fs = std::filesystem;
using namespace tess::geotagger;

namespace {

// Times the cache's indexed lookups and a linear scan on the same queries, so their times and hit
// rates can be compared. One fixture, built on first use and shared by the benchmarks, fills a
// database with generated places and POIs, reopens it and prepares a list of query points. Each
// benchmark fetches the fixture before its timed loop, walks the queries in a circle and reports
// an average per iteration as a counter.
struct Place {
  double lat, lon;
};

// Photo places gather around towns: 200 towns in a 10 x 10 degree region,
// places spread a few kilometres around each.
std::vector<Place> clustered(std::size_t n, std::uint64_t seed, double spread_deg) {
  // A fixed seed repeats the same points on each run of a build; 100,000 points over 200 towns
  // come to about 500 per town.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lat0(45, 55), lon0(5, 15);
  std::vector<Place> towns(200);
  for (auto& t : towns) t = {lat0(rng), lon0(rng)};
  std::normal_distribution<double> off(0, spread_deg);
  std::uniform_int_distribution<std::size_t> pick(0, towns.size() - 1);
  std::vector<Place> out(n);
  for (auto& p : out) {
    const auto& t = towns[pick(rng)];
    p = {t.lat + off(rng), t.lon + off(rng)};
  }
  return out;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<GeoCache> cache;
  std::vector<Place> places;   // in store order
  std::vector<Place> queries;  // near stored places, and anywhere in the region

  Fixture() {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/geocache-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path db = dir / "geocache.db";
    {
      GeoCache init(db, fixed_geo_settings());
      auto& conn = init.conn();
      places = clustered(100'000, 1, 0.03);
      // One transaction spans all 1,100,000 inserts; without it each insert would commit on its
      // own and setup would be far slower.
      conn.exec("BEGIN");
      auto ins = conn.prepare(
          "INSERT INTO geocache (lat, lon, country, state, city, sublocation, poi) "
          "VALUES (?, ?, 'Country', 'State', 'City', 'Sub', '')");
      for (auto& p : places) {
        ins.bind_all(p.lat, p.lon).run();
        ins.reset();
      }
      // Seed 2 puts the POIs around other towns than the places of seed 1.
      auto geo = clustered(1'000'000, 2, 0.05);
      auto poi = conn.prepare(
          "INSERT INTO geonames_poi (name, lat, lon, feature_class, feature_code, country_code) "
          "VALUES ('Some place', ?, ?, 'amenity', 'cafe', 'DE')");
      for (auto& p : geo) {
        poi.bind_all(p.lat, p.lon).run();
        poi.reset();
      }
      conn.exec("COMMIT");
      // Gathers table statistics for the query planner, so it has to follow the inserts.
      conn.exec("ANALYZE");
    }
    cache = std::make_unique<GeoCache>(db, fixed_geo_settings());
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> lat0(45, 55), lon0(5, 15), tiny(-0.0005, 0.0005);
    for (int i = 0; i < 4096; ++i) {
      // Even queries lie at most 0.0005 degrees from a stored place on each axis, about 55 m north
      // and 39 m east at latitude 45. That is under 70 m in all, so the 100 m scan finds something
      // for at least half the queries.
      if (i % 2 == 0) {
        const auto& p = places[rng() % places.size()];
        queries.push_back({p.lat + tiny(rng), p.lon + tiny(rng)});
      } else {
        queries.push_back({lat0(rng), lon0(rng)});
      }
    }
  }
  ~Fixture() {
    // Closes the cache before its database file is deleted.
    cache.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The plain scan from the start of the list, for comparison.
const Place* linear_lookup(const std::vector<Place>& list, double lat, double lon) {
  // 100 / 111000 gives about 0.0009 degrees, a cheap test that spares most entries the haversine
  // call.
  const double radius = 100, deg = radius / 111000.0;
  for (const auto& e : list) {
    // Written as a negated <= so that a NaN coordinate is skipped too.
    if (!(std::fabs(e.lat - lat) <= deg)) continue;
    if (!(std::fabs(e.lon - lon) <= deg)) continue;
    // Returns the first match in list order, not the nearest; the pointer is into the caller's
    // list.
    if (haversine(lat, lon, e.lat, e.lon) <= radius) return &e;
  }
  return nullptr;
}

void BM_GeoCacheLookup(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& q = f.queries[i++ % f.queries.size()];
    auto r = f.cache->lookup(q.lat, q.lon);
    hits += r.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GeoCacheLookup)->Unit(benchmark::kMicrosecond);

void BM_LinearScanLookup(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& q = f.queries[i++ % f.queries.size()];
    auto r = linear_lookup(f.places, q.lat, q.lon);
    hits += r != nullptr;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LinearScanLookup)->Unit(benchmark::kMicrosecond);

void BM_OfflinePoiBoxQuery(benchmark::State& state) {
  auto& f = fixture();
  // The radius comes from the Arg values registered below, one run each for 40, 100 and 250.
  const double radius = static_cast<double>(state.range(0));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto& q = f.queries[i++ % f.queries.size()];
    auto r = f.cache->lookup_geonames(q.lat, q.lon, radius);
    found += r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["pois_per_query"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OfflinePoiBoxQuery)->Arg(40)->Arg(100)->Arg(250)->Unit(benchmark::kMicrosecond);

}  // namespace

TESS_BENCHMARK_MAIN()
