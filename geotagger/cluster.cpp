#include "geotagger/cluster.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "geotagger/distance.h"
#include "geotagger/settings.h"

namespace tess::geotagger {

namespace {

constexpr double METRES_PER_DEGREE = 111000.0;

// Nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -0.5 -> 0), clamped so
// that a far-out value cannot overflow.
std::int64_t round_half_even(double x) {
  constexpr double LIMIT = 4.0e18;
  if (x > LIMIT) return static_cast<std::int64_t>(LIMIT);
  if (x < -LIMIT) return -static_cast<std::int64_t>(LIMIT);
  double r = std::round(x);  // halves away from zero
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return static_cast<std::int64_t>(r);
}

struct CellKey {
  std::int64_t lat;
  std::int64_t lon;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

// Open-addressing map from cell key to cell number; the grid is looked up nine times per
// seed, so it must stay flat and cache-friendly.
class CellIndex {
 public:
  explicit CellIndex(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // Returns the cell number of `key`, giving it `next_id` when it is new.
  std::uint32_t find_or_add(const CellKey& key, std::uint32_t next_id, bool& added) {
    for (std::size_t i = hash(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id == EMPTY) {
        s = Slot{key, next_id};
        added = true;
        return next_id;
      }
      if (s.key == key) {
        added = false;
        return s.id;
      }
    }
  }
  std::uint32_t find(const CellKey& key) const {
    for (std::size_t i = hash(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == EMPTY || s.key == key) return s.id;
    }
  }
  static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();

 private:
  struct Slot {
    CellKey key{0, 0};
    std::uint32_t id = EMPTY;
  };
  // Cells of one 4 x 4 block share a run of slots, so a seed's nine cells (and the next
  // seed's, as photos of one place come together) are mostly in the same cache lines.
  std::size_t hash(const CellKey& k) const {
    const auto ulat = static_cast<std::uint64_t>(k.lat);
    const auto ulon = static_cast<std::uint64_t>(k.lon);
    const std::uint64_t block = mix(((ulat >> 2) * 0x9E3779B97F4A7C15ull) ^ (ulon >> 2));
    return static_cast<std::size_t>((block << 4) | ((ulat & 3) << 2) | (ulon & 3)) & mask_;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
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
  const double bucket_size = radius_m / METRES_PER_DEGREE;

  // Cells as one flat array: cell c holds members[start[c] .. start[c] + count[c]) in input
  // order. Members are dropped from their cell once assigned, so later seeds skip them.
  constexpr std::uint32_t NO_CELL = CellIndex::EMPTY;
  std::vector<std::uint32_t> cell_of(n, NO_CELL);
  CellIndex cell_ids(n);
  std::vector<CellKey> keys(n);
  std::vector<std::uint32_t> count;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = images[i];
    if (!std::isfinite(p.lat) || !std::isfinite(p.lon)) continue;
    keys[i] = {round_half_even(p.lat / bucket_size), round_half_even(p.lon / bucket_size)};
    bool added = false;
    const std::uint32_t c =
        cell_ids.find_or_add(keys[i], static_cast<std::uint32_t>(count.size()), added);
    if (added) count.push_back(0);
    cell_of[i] = c;
    ++count[c];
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
    if (c != NO_CELL) members[start[c] + count[c]++] = static_cast<std::uint32_t>(i);
  }

  std::vector<bool> assigned(n, false);
  for (std::size_t s = 0; s < n; ++s) {
    if (assigned[s]) continue;
    const PhotoPosition& seed = images[s];
    assigned[s] = true;
    if (cell_of[s] == NO_CELL) {
      clusters.push_back(singleton(seed));
      continue;
    }
    Cluster cluster;
    cluster.images.push_back(&seed);
    const CellKey k = keys[s];
    for (std::int64_t di = -1; di <= 1; ++di) {
      for (std::int64_t dj = -1; dj <= 1; ++dj) {
        const std::uint32_t c = cell_ids.find(CellKey{k.lat + di, k.lon + dj});
        if (c == NO_CELL) continue;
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

std::vector<Cluster> cluster_images(const std::vector<PhotoPosition>& images_with_gps) {
  return cluster_images(images_with_gps, CLUSTER_RADIUS_M());
}

}  // namespace tess::geotagger
