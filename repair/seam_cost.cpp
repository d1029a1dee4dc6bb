// What a slip of the scan's DC levels along a seam can cost the picture.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "repair/content_tests.h"

namespace tess::repair {

bool dc_plane_codable(const DcPlane& p, std::size_t from) {
  // A block's mean within 0..255, 3 levels spared.
  const double q = p.quant0, lo = (-1024 - q / 2 - 24) / q, hi = (1016 + q / 2 + 24) / q;
  for (std::size_t i = from; i < p.dc.size(); ++i)
    if (p.dc[i] < lo || p.dc[i] > hi) return false;
  return true;
}

bool dc_levels_codable(const DcLevels& dc) {
  if (dc.components.empty()) return false;
  for (const DcPlane& p : dc.components)
    if (!dc_plane_codable(p)) return false;
  return true;
}

bool slip_costs_little(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout) {
  if (layout.mcu_width <= 0 || dc.components.size() > 4) return false;
  // A shift that took blocks beyond what an encoder codes may show only as
  // a small edge somewhere below it, its own seam lost in clipping.
  if (!dc_levels_codable(dc)) return false;
  const int mcu_cells = std::max(1, layout.mcu_width / 8);
  const int mcu_bands = std::max(1, layout.mcu_height / 8);
  const long long row = band / mcu_bands, col = from_cell / mcu_cells;
  // The mean squared error a change of one level in a component's DC makes in
  // RGB at most (luma moves all three channels, each chroma two of them; an
  // ink or black, coded as it is or as YCCK, no more than luma).
  constexpr std::array<double, 4> weight{1.0, 1.09, 0.83, 1.0};
  double cost = 0;
  for (std::size_t k = 0; k < dc.components.size(); ++k) {
    const DcPlane& p = dc.components[k];
    const long long top = row * p.v_samp, next = top + p.v_samp;
    if (top < 1 || next >= p.blocks_high) return false;
    auto down = [&](long long y, long long x) {
      return p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)] -
             p.dc[static_cast<std::size_t>((y - 1) * p.blocks_wide + x)];
    };
    // The seam's steps: the top of row R right of the slip, that of row R + 1
    // left of it, the MCUs beside the slip left out (the detectors may place
    // it a cell off).
    std::vector<int> steps;
    for (long long x = 0; x < p.blocks_wide; ++x) {
      const long long m = x / p.h_samp;
      if (m >= col + 2) steps.push_back(down(top, x));
      if (m + 1 < col) steps.push_back(down(next, x));
    }
    if (steps.size() < 8) return false;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    const double levels = std::abs(steps[steps.size() / 2]) * p.quant0 / 8.0;
    // A slip moves the blocks from its own to the end of the scan at most.
    const double after = static_cast<double>(p.blocks_high - top) / p.blocks_high;
    cost = std::max(cost, weight[k] * levels * levels * after);
  }
  // The mean squared error such a slip can make at most: below 50 it leaves
  // the picture above 31 dB, as a narrow box must cost to count.
  return cost < 50.0;
}

}  // namespace tess::repair
