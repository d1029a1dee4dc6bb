// Grid over the cached positions so a reverse-geocode lookup looks at a few
// cells instead of the whole list. It only narrows the candidates: the caller
// still applies its exact test, and the grid returns the lowest list index
// that passes, so the answer is the one a scan from the start would give.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tess::geotagger {

class CacheGrid {
 public:
  void clear() {
    cell_ = 0;
    cells_.clear();
    stray_.clear();
  }

  // Keeps a built grid in step with the list; `index` is the new entry's position.
  void add(double lat, double lon, std::uint32_t index) {
    if (cell_ > 0) insert(lat, lon, index);
  }

  // Lowest index i < entries.size() for which exact(i) holds, looking only at
  // entries that may lie within `half_width` degrees of (lat, lon) in both
  // directions. `served` is false when the query is one the grid cannot
  // narrow (non-finite or absurd values); the caller then scans the list.
  template <class Entries, class Exact>
  std::optional<std::uint32_t> first_match(const Entries& entries, double lat, double lon,
                                           double half_width, Exact&& exact, bool& served) {
    served = false;
    if (!std::isfinite(half_width) || !in_range(lat, lon) || half_width > MAX_COORD)
      return std::nullopt;
    served = true;
    if (half_width < 0 || entries.empty()) return std::nullopt;
    const double want = std::fmax(half_width, MIN_CELL);
    if (cell_ == 0 || want > cell_ * 2 || want < cell_ / 2) rebuild(entries, want);

    // The margin covers rounding in the caller's |a - b| <= half_width test.
    const double reach = half_width + MARGIN;
    const std::int64_t i0 = cell_index(lat - reach), i1 = cell_index(lat + reach);
    const std::int64_t j0 = cell_index(lon - reach), j1 = cell_index(lon + reach);
    std::uint32_t best = UINT32_MAX;
    auto scan = [&](const std::vector<std::uint32_t>& ids) {
      for (std::uint32_t id : ids) {
        if (id >= best) return;  // ids ascend within a list
        if (exact(id)) {
          best = id;
          return;
        }
      }
    };
    for (std::int64_t i = i0; i <= i1; ++i)
      for (std::int64_t j = j0; j <= j1; ++j) {
        auto it = cells_.find(pack(i, j));
        if (it != cells_.end()) scan(it->second);
      }
    scan(stray_);
    if (best == UINT32_MAX) return std::nullopt;
    return best;
  }

 private:
  static constexpr double MIN_CELL = 1e-6;   // degrees; keeps cell numbers within 32 bits
  static constexpr double MAX_COORD = 1000;  // positions beyond this are kept aside
  static constexpr double MARGIN = 1e-9;     // degrees

  static bool in_range(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= MAX_COORD &&
           std::fabs(lon) <= MAX_COORD;
  }
  std::int64_t cell_index(double v) const {
    return static_cast<std::int64_t>(std::floor(v / cell_));
  }
  static std::uint64_t pack(std::int64_t i, std::int64_t j) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) |
           static_cast<std::uint32_t>(j);
  }
  void insert(double lat, double lon, std::uint32_t index) {
    if (in_range(lat, lon))
      cells_[pack(cell_index(lat), cell_index(lon))].push_back(index);
    else
      stray_.push_back(index);
  }
  template <class Entries>
  void rebuild(const Entries& entries, double cell) {
    clear();
    cell_ = cell;
    cells_.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) insert(entries[i].lat, entries[i].lon, i);
  }

  double cell_ = 0;  // cell size in degrees; 0 until built
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
  std::vector<std::uint32_t> stray_;
};

}  // namespace tess::geotagger
