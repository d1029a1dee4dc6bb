// Blocks no encoder writes from real pixels, found inside intervals that walk
// cleanly: a decoder that fell out of step and found it again before the
// restart marker decodes a few blocks of garbage on the way.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "repair/content_tests.h"
#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {
namespace {

// The one-dimensional basis, [u][x]: C(u)/2 cos((2x+1)u pi/16); each
// coefficient's (zigzag order) largest share of any sample at value 1.
struct Basis {
  std::array<std::array<float, 8>, 8> c{};
  std::array<float, 8> top{};  // of each u, over x
  std::array<double, 64> peak{};
  Basis() {
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x) {
        const double v = (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16);
        c[static_cast<std::size_t>(u)][static_cast<std::size_t>(x)] = static_cast<float>(v);
        top[static_cast<std::size_t>(u)] =
            std::max(top[static_cast<std::size_t>(u)], static_cast<float>(std::abs(v)));
      }
    for (std::size_t k = 0; k < 64; ++k)
      peak[k] = top[static_cast<std::size_t>(ZIGZAG_TO_NATURAL[k] % 8)] *
                top[static_cast<std::size_t>(ZIGZAG_TO_NATURAL[k] / 8)];
  }
};
const Basis& basis() {
  static const Basis b;
  return b;
}

// How far quantisation at most takes an encoder's samples from its pixels.
double quantisation_margin(const Quant& q) {
  const Basis& b = basis();
  double m = 0;
  for (std::size_t k = 0; k < 64; ++k) m += q[k] / 2.0 * b.peak[k];
  return m;
}

// How far a block's samples lie outside 0..255 (their mean given): the
// rows of the coefficients it has, then the columns.
double block_overshoot(const WalkedBlock& blk, double mean) {
  const Basis& b = basis();
  std::array<std::array<float, 8>, 8> rows{};  // [v][x]
  unsigned used = 0;
  for (int i = 0; i < blk.nonzero; ++i) {
    const std::size_t k = blk.ac_at[static_cast<std::size_t>(i)];
    const auto u = static_cast<std::size_t>(ZIGZAG_TO_NATURAL[k] % 8),
               v = static_cast<std::size_t>(ZIGZAG_TO_NATURAL[k] / 8);
    const float f = static_cast<float>(blk.coef[k] * (*blk.quant)[k]);
    for (std::size_t x = 0; x < 8; ++x) rows[v][x] += f * b.c[u][x];
    used |= 1u << v;
  }
  // Each column's reach from its rows first: most blocks end there.
  float reach = 0;
  for (std::size_t x = 0; x < 8; ++x) {
    float r = 0;
    for (std::size_t v = 0; v < 8; ++v) r += std::abs(rows[v][x]) * b.top[v];
    reach = std::max(reach, r);
  }
  if (mean - reach >= 0 && mean + reach <= 255) return 0;
  std::array<float, 64> s;
  s.fill(static_cast<float>(mean));
  for (std::size_t v = 0; v < 8; ++v)
    if (used >> v & 1)
      for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 8; ++x) s[y * 8 + x] += rows[v][x] * b.c[v][y];
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return std::max({0.0, double(*hi) - 255, -double(*lo)});
}

}  // namespace

bool interval_box_can_cost(const ScanLayout& layout, int width, int height) {
  // Samples off by at most 255 over the interval's share of the picture:
  // below 30 dB only from a thousandth of it on.
  const double interval = double(layout.restart_interval) * layout.mcu_width * layout.mcu_height;
  return interval * 1000 >= double(width) * height;
}

BlockVisitor foreign_block_finder(int& first_interval) {
  first_interval = -1;
  struct Limits {
    const Quant* quant = nullptr;
    double margin = 0;
  };
  return [&first_interval, last = Limits{}](const WalkedBlock& blk) mutable {
    if (first_interval >= 0) return;
    if (blk.quant != last.quant) last = {blk.quant, quantisation_margin(*blk.quant)};
    // Quantisation moves an encoder's samples by at most the margin, and
    // ringing at the hardest edges of real pictures stays within a third of
    // it; garbage goes further.
    const double allowed = last.margin * 0.3 + 6;
    const Basis& b = basis();
    const Quant& q = *blk.quant;
    double reach = 0;
    for (int i = 0; i < blk.nonzero; ++i) {
      const std::size_t k = blk.ac_at[static_cast<std::size_t>(i)];
      reach += std::abs(double(blk.coef[k]) * q[k]) * b.peak[k];
    }
    const double mean = 128 + double(blk.coef[0]) * q[0] / 8;
    if (mean - reach >= -allowed && mean + reach <= 255 + allowed) return;
    if (block_overshoot(blk, mean) > allowed) first_interval = blk.interval;
  };
}

}  // namespace tess::repair
