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

struct Basis {
  std::array<std::array<double, 8>, 8> c{};  // [x][u]: C(u)/2 cos((2x+1)u pi/16)
  std::array<double, 8> peak{};             // max over x of |c[x][u]|
  Basis() {
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x) {
        c[x][u] = (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16);
        peak[u] = std::max(peak[u], std::abs(c[x][u]));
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
  for (int k = 0; k < 64; ++k) {
    const int n = NATURAL[static_cast<std::size_t>(k)];
    m += q[static_cast<std::size_t>(k)] / 2.0 * b.peak[n % 8] * b.peak[n / 8];
  }
  return m;
}

// How far a block's samples lie outside 0..255.
double block_overshoot(const WalkedBlock& blk) {
  const Basis& b = basis();
  std::array<double, 64> f{};
  for (int k = 0; k < 64; ++k)
    f[static_cast<std::size_t>(NATURAL[static_cast<std::size_t>(k)])] =
        double(blk.coef[static_cast<std::size_t>(k)]) * (*blk.quant)[static_cast<std::size_t>(k)];
  // Rows of u (horizontal frequency) into x, then columns.
  std::array<double, 64> t{};
  for (int v = 0; v < 8; ++v)
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int u = 0; u < 8; ++u) s += b.c[x][u] * f[v * 8 + u];
      t[v * 8 + x] = s;
    }
  double lo = 1e9, hi = -1e9;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double s = 128;
      for (int v = 0; v < 8; ++v) s += b.c[y][v] * t[v * 8 + x];
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  return std::max({0.0, hi - 255, -lo});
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
    for (std::size_t k = 1; k < 64; ++k)
      if (blk.coef[k]) {
        const int n = NATURAL[k];
        reach += std::abs(double(blk.coef[k]) * q[k]) * b.peak[n % 8] * b.peak[n / 8];
      }
    const double mean = 128 + double(blk.coef[0]) * q[0] / 8;
    if (mean - reach >= -allowed && mean + reach <= 255 + allowed) return;
    if (block_overshoot(blk) > allowed) first_interval = blk.interval;
  };
}

}  // namespace tess::repair
