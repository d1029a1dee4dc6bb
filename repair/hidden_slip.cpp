#include "repair/hidden_slip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tess::repair {
namespace {

// One component's steps across the top edge of each MCU row, the median of
// each MCU's sample columns: the sample below the edge less the one above
// it, in levels. Medians, so that a few stems of text or a thin line on the
// edge do not count against the paper's step between them.
struct EdgeMedians {
  int h_samp = 1, v_samp = 1;
  std::vector<std::vector<float>> rows;  // by MCU row (row 0 has none), by MCU
  // The same across the left edge of each MCU (MCU 0 has none), the median
  // of the MCU row's sample rows.
  std::vector<std::vector<float>> columns;
};

std::vector<EdgeMedians> read_edge_medians(ByteView jpeg, const DcLevels& dc) {
  const int mcus = dc.mcus_wide;
  std::vector<EdgeMedians> out(dc.components.size());
  std::vector<std::vector<float>> bottoms(dc.components.size());  // the row above's last samples
  std::vector<std::vector<float>> steps(dc.components.size());    // this edge, by sample column
  for (std::size_t k = 0; k < dc.components.size(); ++k) {
    const DcPlane& p = dc.components[k];
    out[k].h_samp = p.h_samp, out[k].v_samp = p.v_samp;
    out[k].rows.resize(static_cast<std::size_t>(p.blocks_high / std::max(1, p.v_samp)));
    bottoms[k].assign(static_cast<std::size_t>(p.blocks_wide) * 8, 0.0f);
    steps[k].assign(static_cast<std::size_t>(p.blocks_wide) * 8, 0.0f);
    out[k].columns.resize(out[k].rows.size());
  }
  // The current MCU row's steps across each MCU's left edge, and the last
  // samples of the block before.
  std::vector<std::vector<std::vector<float>>> across(dc.components.size());
  std::array<float, 8> right{};
  auto finish_columns = [&](std::size_t k, std::size_t row) {
    std::vector<float>& medians = out[k].columns[row];
    medians.assign(static_cast<std::size_t>(mcus), 0.0f);
    for (std::size_t m = 1; m < across[k].size() && m < medians.size(); ++m) {
      std::vector<float>& v = across[k][m];
      if (v.empty()) continue;
      auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
      std::nth_element(v.begin(), mid, v.end());
      medians[m] = *mid;
      v.clear();
    }
  };
  // The steps of one edge, gathered block by block, as MCU medians once the
  // row's last block is in.
  auto finish_row = [&](std::size_t k, std::size_t row) {
    const DcPlane& p = dc.components[k];
    const int per = p.h_samp * 8;
    std::vector<float>& medians = out[k].rows[row];
    medians.assign(static_cast<std::size_t>(mcus), 0.0f);
    std::vector<float> v;
    for (int m = 0; m < mcus; ++m) {
      const int a = m * per, b = std::min(p.blocks_wide * 8, a + per);
      if (b <= a) break;
      v.assign(steps[k].begin() + a, steps[k].begin() + b);
      auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
      std::nth_element(v.begin(), mid, v.end());
      medians[static_cast<std::size_t>(m)] = *mid;
    }
  };
  const bool read = visit_walked_blocks(jpeg, [&](const WalkedBlock& blk) {
    const auto k = static_cast<std::size_t>(blk.component);
    const int row = static_cast<int>(blk.row), col = static_cast<int>(blk.col);
    if (k >= dc.components.size()) return;
    const DcPlane& p = dc.components[k];
    const int v = std::max(1, p.v_samp);
    if (row >= p.blocks_high || col >= p.blocks_wide) return;
    const int h = std::max(1, p.h_samp);
    const auto mcu_row = static_cast<std::size_t>(row / v);
    if (mcu_row >= out[k].rows.size()) return;
    const bool top = row % v == 0 && row > 0;
    const bool bottom = (row + 1) % v == 0;
    const bool left = col % h == 0 && col > 0;
    const bool last = (col + 1) % h == 0;
    if (!top && !bottom && !left && !last) return;
    const auto e = block_edges(blk);
    const auto& t = e[static_cast<std::size_t>(BlockEdge::Top)];
    const auto& b = e[static_cast<std::size_t>(BlockEdge::Bottom)];
    const auto& l = e[static_cast<std::size_t>(BlockEdge::Left)];
    const auto x0 = static_cast<std::size_t>(col) * 8;
    if (left) {
      const auto m = static_cast<std::size_t>(col / h);
      if (across[k].size() <= m) across[k].resize(m + 1);
      for (std::size_t i = 0; i < 8; ++i) across[k][m].push_back(l[i] - right[i]);
    }
    right = e[static_cast<std::size_t>(BlockEdge::Right)];
    if (top) {
      for (std::size_t i = 0; i < 8; ++i) steps[k][x0 + i] = t[i] - bottoms[k][x0 + i];
      if (col + 1 == p.blocks_wide) finish_row(k, mcu_row);
    }
    if (bottom) {
      std::copy(b.begin(), b.end(), bottoms[k].begin() + static_cast<std::ptrdiff_t>(x0));
      if (col + 1 == p.blocks_wide) finish_columns(k, mcu_row);
    }
  });
  if (!read) out.clear();
  return out;
}

// The share of MCUs [a, b) of an edge whose step lies within `tol` of `level`.
double share_near(const std::vector<float>& edge, int a, int b, double level, double tol) {
  if (b <= a) return 0.0;
  int n = 0;
  for (int j = a; j < b; ++j) n += std::abs(edge[static_cast<std::size_t>(j)] - level) <= tol;
  return static_cast<double>(n) / (b - a);
}

// The median distance of the MCUs of two stretches of edges from their
// levels.
struct Stretch {
  const std::vector<float>* edge;
  int from, to;
  double level;
};
double spread(std::initializer_list<Stretch> stretches) {
  std::vector<float> d;
  for (const Stretch& s : stretches)
    for (int j = s.from; j < s.to; ++j)
      d.push_back(static_cast<float>(std::abs((*s.edge)[static_cast<std::size_t>(j)] - s.level)));
  if (d.empty()) return 0.0;
  auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
  std::nth_element(d.begin(), mid, d.end());
  return *mid;
}

// True when most MCUs [a, b) that step on `edge` step back by as much on
// `next`, the edge one MCU row lower.
bool steps_back(const std::vector<float>& edge, const std::vector<float>& next, int a, int b,
                double tol) {
  int stepped = 0, back = 0;
  for (int j = a; j < b; ++j) {
    const auto i = static_cast<std::size_t>(j);
    if (std::abs(edge[i]) <= tol) continue;
    ++stepped;
    back += std::abs(edge[i] + next[i]) <= tol;
  }
  return stepped > 0 && back * 2 >= stepped;
}

// A slip along MCU row R whose upper stretch the picture's own edge there
// hides: the lower stretch alone steps evenly by the slip's level from the
// row's left end to MCU m and no further, the left edge of MCU m in row R
// steps by it (and not in row R + 1, where both sides moved), and the upper
// edge's own step changes by it right at m.
bool lower_stretch_slip(const std::vector<EdgeMedians>& edges, std::size_t k, std::size_t r,
                        int n) {
  const auto& rows = edges[k].rows;
  const auto& columns = edges[k].columns;
  const std::vector<float>& up = rows[r];
  const std::vector<float>& lo = rows[r + 1];
  if (r + 1 >= columns.size() || static_cast<int>(columns[r].size()) < n ||
      static_cast<int>(columns[r + 1].size()) < n)
    return false;
  std::vector<float> v;
  auto median = [&](const std::vector<float>& edge, int from, int to) {
    v.assign(edge.begin() + std::max(0, from), edge.begin() + std::min(n, to));
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return static_cast<double>(*mid);
  };
  for (int m = 4; m + 2 <= n; ++m) {
    const double level = median(lo, 0, m);
    if (std::abs(level) < 8) continue;
    const double tol = std::max(3.0, std::abs(level) / 4);
    if (share_near(lo, 0, m, level, tol) < 0.7) continue;
    if (share_near(lo, m + 1, n, 0, tol) < 0.6 || share_near(lo, m + 1, n, level, tol) > 0.2)
      continue;
    if (spread({{&lo, 0, m, level}}) >
        spread({{&lo, m + 1, n, 0.0}}) + std::max(2.0, std::abs(level) / 16))
      continue;
    const auto at = static_cast<std::size_t>(m);
    if (std::abs(columns[r][at] - level) > tol || std::abs(columns[r + 1][at]) > tol) continue;
    const double jump = median(up, m + 1, m + 4) - median(up, m - 3, m);
    if (std::abs(jump - level) > std::max(tol, std::abs(level) / 2)) continue;
    // A strip one MCU row tall from the left end: its top steps back.
    if (share_near(up, 0, m, -level, tol) > 0.25) continue;
    const std::vector<float>* below =
        r + 2 < rows.size() && static_cast<int>(rows[r + 2].size()) >= n ? &rows[r + 2] : nullptr;
    if (below && steps_back(lo, *below, 0, m, tol)) continue;
    bool others_still = true;
    for (std::size_t j = 0; j < edges.size() && others_still; ++j) {
      if (j == k || r + 1 >= edges[j].rows.size()) continue;
      const auto& ol = edges[j].rows[r + 1];
      if (static_cast<int>(ol.size()) >= n) others_still = share_near(ol, 0, m, 0, tol) >= 0.6;
    }
    if (others_still) return true;
  }
  return false;
}

}  // namespace

bool hidden_slip(ByteView jpeg, const DcLevels& dc, const ScanLayout& layout) {
  if (layout.mcu_width <= 0 || layout.restart_interval > 0 || dc.components.empty() ||
      dc.components.size() > 3 || dc.mcus_wide < 6 || jpeg.empty())
    return false;
  const std::vector<EdgeMedians> edges = read_edge_medians(jpeg, dc);
  if (edges.empty()) return false;
  const int n = dc.mcus_wide;
  std::vector<float> on;
  auto median = [&](const std::vector<float>& edge, int from, int to) {
    on.assign(edge.begin() + from, edge.begin() + to);
    auto mid = on.begin() + static_cast<std::ptrdiff_t>(on.size() / 2);
    std::nth_element(on.begin(), mid, on.end());
    return static_cast<double>(*mid);
  };
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const auto& rows = edges[k].rows;
    for (std::size_t r = 1; r + 1 < rows.size(); ++r) {
      const std::vector<float>& up = rows[r];
      const std::vector<float>& lo = rows[r + 1];
      if (static_cast<int>(up.size()) < n || static_cast<int>(lo.size()) < n) continue;
      // The slip began in MCU m: the upper edge steps right of it, the lower
      // one left of it; the MCU itself may have slipped part-way through.
      for (int m = 2; m + 3 <= n; ++m) {
        // Each edge's own step off the staircase: nil, or a straight edge
        // of the picture along the whole block edge (a rule), which the
        // slip then moves on the staircase's side.
        const double tol0 = 3.0;
        double base_up = median(up, 0, m), base_lo = median(lo, m + 1, n);
        if (m < 3 || std::abs(base_up) <= tol0 || share_near(up, 0, m, base_up, tol0) < 0.6)
          base_up = 0;
        if (n - m - 1 < 3 || std::abs(base_lo) <= tol0 ||
            share_near(lo, m + 1, n, base_lo, tol0) < 0.6)
          base_lo = 0;
        // The slip's level: the staircase's median step over the edges' own.
        on.clear();
        for (int j = m + 1; j < n; ++j) on.push_back(up[static_cast<std::size_t>(j)] - base_up);
        for (int j = 0; j < m; ++j) on.push_back(lo[static_cast<std::size_t>(j)] - base_lo);
        auto mid = on.begin() + static_cast<std::ptrdiff_t>(on.size() / 2);
        std::nth_element(on.begin(), mid, on.end());
        const double level = *mid;
        if (std::abs(level) < 8) continue;
        const double tol = std::max(3.0, std::abs(level) / 4);
        // Most of the staircase steps by the level, and some of each stretch
        // (a line of the picture along the lower one may hide part of it).
        const double share_up = share_near(up, m + 1, n, base_up + level, tol);
        const double share_lo = share_near(lo, 0, m, base_lo + level, tol);
        if (share_up < 0.3 || share_lo < 0.3 ||
            (share_up * (n - m - 1) + share_lo * m) / (n - 1) < 0.6)
          continue;
        // The blocks slipped stay off to the row's end: every quarter of the
        // upper stretch steps, where the end of a thing in the picture leaves
        // some flat.
        bool every_quarter = true;
        for (int q = 0; q < 4 && every_quarter && n - m - 1 >= 4; ++q) {
          const int a = m + 1 + (n - m - 1) * q / 4, b = m + 1 + (n - m - 1) * (q + 1) / 4;
          every_quarter = share_near(up, a, b, base_up + level, tol) >= 0.3;
        }
        if (!every_quarter) continue;
        // Where the staircase itself is flat, no slip moved it: the steps
        // off it are the picture's.
        if (share_near(up, m + 1, n, 0, tol) * (n - m - 1) + share_near(lo, 0, m, 0, tol) * m >
            0.25 * (n - 1))
          continue;
        // Off the staircase the picture's own steps: seldom the slip's level,
        // and no strip's end stepping back from it.
        if (share_near(up, 0, m, base_up + level, tol) > 0.25 ||
            share_near(lo, m + 1, n, base_lo + level, tol) > 0.25 ||
            share_near(lo, m + 1, n, base_lo - level, tol) > 0.25)
          continue;
        // Quiet off the staircase, mostly at the edge's own step; and on it
        // the slip's level added to steps as even as those off it, where a
        // picture's edge on the block edge steps by its own contrast.
        if (share_near(up, 0, m, base_up, tol) < 0.5 ||
            share_near(lo, m + 1, n, base_lo, tol) < 0.5)
          continue;
        const double off_spread = spread({{&up, 0, m, base_up}, {&lo, m + 1, n, base_lo}});
        const double on_spread =
            spread({{&up, m + 1, n, base_up + level}, {&lo, 0, m, base_lo + level}});
        if (on_spread > off_spread + std::max(2.0, std::abs(level) / 16)) continue;
        // A strip of the picture one MCU row tall steps back on the next
        // edge in the same columns; the blocks a slip moved stay moved.
        const std::vector<float>* below =
            r + 2 < rows.size() && static_cast<int>(rows[r + 2].size()) >= n ? &rows[r + 2]
                                                                             : nullptr;
        if (steps_back(up, lo, m + 1, n, tol) || (below && steps_back(lo, *below, 0, m, tol)))
          continue;
        // Where the picture is flat, on the staircase and off it alike, its
        // blocks step by one level exactly: the slip's there and nil off it.
        // Text or an edge along the staircase steps by as many levels as it
        // has contrasts, and piles up at none of them.
        const double fine = std::max(3.0, std::abs(level) / 16);
        int piled = 0;
        for (const float a : on) {
          int near = 0;
          for (const float b : on) near += std::abs(a - b) <= fine;
          piled = std::max(piled, near);
        }
        const double flat_off = (share_near(up, 0, m, base_up, fine) * m +
                                 share_near(lo, m + 1, n, base_lo, fine) * (n - m - 1)) /
                                (n - 1);
        if (static_cast<double>(piled) / static_cast<double>(on.size()) <
            std::max(0.3, 0.5 * flat_off))
          continue;
        // A slip moves one component; a picture's edge in colour moves more.
        bool others_still = true;
        for (std::size_t j = 0; j < edges.size() && others_still; ++j) {
          if (j == k || r + 1 >= edges[j].rows.size()) continue;
          const auto& ou = edges[j].rows[r];
          const auto& ol = edges[j].rows[r + 1];
          if (static_cast<int>(ou.size()) < n || static_cast<int>(ol.size()) < n) continue;
          const double still =
              (share_near(ou, m + 1, n, 0, tol) * (n - m - 1) + share_near(ol, 0, m, 0, tol) * m) /
              (n - 1);
          others_still = still >= 0.6;
        }
        if (others_still) return true;
      }
      if (lower_stretch_slip(edges, k, r, n)) return true;
    }
  }
  return false;
}

}  // namespace tess::repair
