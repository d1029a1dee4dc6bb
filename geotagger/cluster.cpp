#include "geotagger/cluster.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "geotagger/distance.h"

namespace tess::geotagger {

namespace {

constexpr double kMetresPerDegree = 111000.0;

// Nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -0.5 -> 0), clamped so
// that a far-out value cannot overflow.
std::int64_t round_half_even(double x) {
  constexpr double kLimit = 4.0e18;
  if (x > kLimit) return static_cast<std::int64_t>(kLimit);
  if (x < -kLimit) return -static_cast<std::int64_t>(kLimit);
  double r = std::round(x);  // halves away from zero
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return static_cast<std::int64_t>(r);
}

struct CellKey {
  std::int64_t lat;
  std::int64_t lon;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.lat) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k.lon) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

Cluster singleton(const PhotoPosition& p) { return Cluster{{p.lat, p.lon}, {&p}}; }

}  // namespace

std::vector<Cluster> cluster_images(const std::vector<PhotoPosition>& images, double radius_m) {
  std::vector<Cluster> clusters;
  const std::size_t n = images.size();
  if (n == 0) return clusters;
  if (!(radius_m > 0.0) || !std::isfinite(radius_m)) {
    clusters.reserve(n);
    for (const auto& p : images) clusters.push_back(singleton(p));
    return clusters;
  }
  const double bucket_size = radius_m / kMetresPerDegree;

  // Cells as one flat array: cell c holds members[start[c] .. start[c] + count[c]) in input
  // order. Members are dropped from their cell once assigned, so later seeds skip them.
  constexpr std::uint32_t kNoCell = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> cell_of(n, kNoCell);
  std::unordered_map<CellKey, std::uint32_t, CellKeyHash> cell_ids;
  cell_ids.reserve(n);
  std::vector<CellKey> keys(n);
  std::vector<std::uint32_t> count;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = images[i];
    if (!std::isfinite(p.lat) || !std::isfinite(p.lon)) continue;
    keys[i] = {round_half_even(p.lat / bucket_size), round_half_even(p.lon / bucket_size)};
    auto [it, inserted] = cell_ids.try_emplace(keys[i], static_cast<std::uint32_t>(count.size()));
    if (inserted) count.push_back(0);
    cell_of[i] = it->second;
    ++count[it->second];
  }
  std::vector<std::uint32_t> start(count.size());
  std::uint32_t total = 0;
  for (std::size_t c = 0; c < count.size(); ++c) {
    start[c] = total;
    total += count[c];
    count[c] = 0;
  }
  std::vector<std::uint32_t> members(total);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = cell_of[i];
    if (c != kNoCell) members[start[c] + count[c]++] = static_cast<std::uint32_t>(i);
  }

  std::vector<bool> assigned(n, false);
  for (std::size_t s = 0; s < n; ++s) {
    if (assigned[s]) continue;
    const PhotoPosition& seed = images[s];
    assigned[s] = true;
    if (cell_of[s] == kNoCell) {
      clusters.push_back(singleton(seed));
      continue;
    }
    Cluster cluster;
    cluster.images.push_back(&seed);
    const CellKey k = keys[s];
    for (std::int64_t di = -1; di <= 1; ++di) {
      for (std::int64_t dj = -1; dj <= 1; ++dj) {
        const auto it = cell_ids.find(CellKey{k.lat + di, k.lon + dj});
        if (it == cell_ids.end()) continue;
        const std::uint32_t c = it->second;
        std::uint32_t* list = members.data() + start[c];
        std::uint32_t kept = 0;
        for (std::uint32_t m = 0; m < count[c]; ++m) {
          const std::uint32_t idx = list[m];
          if (assigned[idx]) continue;
          const PhotoPosition& p = images[idx];
          if (haversine(seed.lat, seed.lon, p.lat, p.lon) <= radius_m) {
            cluster.images.push_back(&p);
            assigned[idx] = true;
          } else {
            list[kept++] = idx;
          }
        }
        count[c] = kept;
      }
    }
    double sum_lat = 0.0;
    double sum_lon = 0.0;
    for (const PhotoPosition* p : cluster.images) {
      sum_lat += p->lat;
      sum_lon += p->lon;
    }
    const double size = static_cast<double>(cluster.images.size());
    cluster.center = {sum_lat / size, sum_lon / size};
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

}  // namespace tess::geotagger
