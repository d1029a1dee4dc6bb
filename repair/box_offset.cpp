// Blocks no encoder writes from real pixels, found inside intervals that walk
// cleanly: a decoder that fell out of step and found it again before the
// restart marker decodes a few blocks of garbage on the way.
#include <algorithm>
#include <array>
#include <cmath>

#include "repair/content_tests.h"

namespace tess::repair {
namespace {

constexpr std::array<int, 64> NATURAL = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Each coefficient's (zigzag order) share of each sample at value 1, and its
// largest share anywhere in the block.
struct Basis {
  std::array<std::array<float, 64>, 64> at{};
  std::array<double, 64> peak{};
  Basis() {
    auto c = [](int x, int u) {
      return (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16);
    };
    for (std::size_t k = 0; k < 64; ++k) {
      const int n = NATURAL[k], u = n % 8, v = n / 8;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const double share = c(x, u) * c(y, v);
          at[k][static_cast<std::size_t>(y * 8 + x)] = static_cast<float>(share);
          peak[k] = std::max(peak[k], std::abs(share));
        }
    }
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

// How far a block's samples lie outside 0..255 (their mean given).
double block_overshoot(const WalkedBlock& blk, double mean) {
  const Basis& b = basis();
  std::array<float, 64> s;
  s.fill(static_cast<float>(mean));
  for (int i = 0; i < blk.nonzero; ++i) {
    const std::size_t k = blk.ac_at[static_cast<std::size_t>(i)];
    const float f = static_cast<float>(blk.coef[k] * (*blk.quant)[k]);
    for (std::size_t p = 0; p < 64; ++p) s[p] += f * b.at[k][p];
  }
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return std::max({0.0, double(*hi) - 255, -double(*lo)});
}

}  // namespace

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
