// Clustering of a library's positions: photos come in clumps (trips, walks) around places.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "geotagger/cluster.h"

namespace {

using tess::geotagger::PhotoPosition;

// The fixed seed gives the same positions on every run, so results can be compared.
std::vector<PhotoPosition> clumped_positions(std::size_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> world_lat(-60.0, 70.0), world_lon(-180.0, 180.0);
  std::normal_distribution<double> spread(0.0, 0.0008);  // about 90 m
  std::vector<PhotoPosition> out;
  out.reserve(n);
  double lat = 0, lon = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A new centre every 40 photos: 100,000 photos make 2,500 clumps, a yardstick for the
    // "clusters" counter.
    if (i % 40 == 0) {
      lat = world_lat(rng);
      lon = world_lon(rng);
    }
    out.push_back(
        {"/photos/IMG_" + std::to_string(i) + ".jpg", lat + spread(rng), lon + spread(rng)});
  }
  return out;
}

void BM_ClusterImages(benchmark::State& state) {
  const auto photos = clumped_positions(static_cast<std::size_t>(state.range(0)));
  std::size_t clusters = 0;
  for (auto _ : state) {
    auto result = tess::geotagger::cluster_images(photos, 30.0);
    clusters = result.size();
    // Keeps the compiler from dropping the clustering as unused work.
    benchmark::DoNotOptimize(result);
  }
  state.counters["clusters"] = static_cast<double>(clusters);
  // Reports photos per second, which shows whether the cost per photo grows between the two sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClusterImages)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
