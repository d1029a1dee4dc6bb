// Blocks no encoder writes from real pixels, found inside intervals that walk
// cleanly: a decoder that fell out of step and found it again before the
// restart marker decodes a few blocks of garbage on the way.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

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

// A block's coefficients summed along its rows ([v][x]), and which rows of
// coefficients it has.
struct RowSums {
  std::array<std::array<float, 8>, 8> rows{};
  unsigned used = 0;
};
RowSums row_sums(const WalkedBlock& blk) {
  const Basis& b = basis();
  RowSums out;
  for (int i = 0; i < blk.nonzero; ++i) {
    const std::size_t k = blk.ac_at[static_cast<std::size_t>(i)];
    const auto u = static_cast<std::size_t>(ZIGZAG_TO_NATURAL[k] % 8),
               v = static_cast<std::size_t>(ZIGZAG_TO_NATURAL[k] / 8);
    const float f = static_cast<float>(blk.coef[k] * (*blk.quant)[k]);
    for (std::size_t x = 0; x < 8; ++x) out.rows[v][x] += f * b.c[u][x];
    out.used |= 1u << v;
  }
  return out;
}

// A block's samples, row by row, around their mean.
std::array<float, 64> block_samples(const RowSums& r, double mean) {
  const Basis& b = basis();
  std::array<float, 64> s;
  s.fill(static_cast<float>(mean));
  for (std::size_t v = 0; v < 8; ++v)
    if (r.used >> v & 1)
      for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 8; ++x) s[y * 8 + x] += r.rows[v][x] * b.c[v][y];
  return s;
}

// A walked block's samples as decoded.
std::array<float, 64> decoded_samples(const WalkedBlock& blk) {
  return block_samples(row_sums(blk), block_level(blk));
}

// How far a block's samples lie outside 0..255 (their mean given): the
// rows of the coefficients it has, then the columns.
double block_overshoot(const WalkedBlock& blk, double mean) {
  const Basis& b = basis();
  const RowSums r = row_sums(blk);
  // Each column's reach from its rows first: most blocks end there.
  float reach = 0;
  for (std::size_t x = 0; x < 8; ++x) {
    float sum = 0;
    for (std::size_t v = 0; v < 8; ++v) sum += std::abs(r.rows[v][x]) * b.top[v];
    reach = std::max(reach, sum);
  }
  if (mean - reach >= 0 && mean + reach <= 255) return 0;
  const std::array<float, 64> s = block_samples(r, mean);
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return std::max({0.0, double(*hi) - 255, -double(*lo)});
}

// A block's column of samples `x`: their mean and their spread.
struct Column {
  double mean = 0, spread = 0;
};
// Eight samples from `from`, `step` apart (1: along a row, 8: down a column).
Column line_of(const std::array<float, 64>& s, std::size_t from, std::size_t step) {
  float lo = s[from], hi = lo, sum = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    const float v = s[from + k * step];
    lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
  }
  return {sum / 8.0, double(hi - lo)};
}
Column column(const WalkedBlock& blk, double mean, std::size_t x) {
  return line_of(block_samples(row_sums(blk), mean), x, 8);
}

}  // namespace

double block_level(const WalkedBlock& blk) {
  return 128 + double(blk.coef[0]) * (*blk.quant)[0] / 8;
}

std::array<std::array<float, 8>, 4> block_edges(const WalkedBlock& blk) {
  const std::array<float, 64> s = decoded_samples(blk);
  std::array<std::array<float, 8>, 4> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(BlockEdge::Top)][i] = s[i];
    out[static_cast<std::size_t>(BlockEdge::Bottom)][i] = s[56 + i];
    out[static_cast<std::size_t>(BlockEdge::Left)][i] = s[i * 8];
    out[static_cast<std::size_t>(BlockEdge::Right)][i] = s[i * 8 + 7];
  }
  return out;
}

std::array<float, 8> block_edge(const WalkedBlock& blk, BlockEdge edge) {
  return block_edges(blk)[static_cast<std::size_t>(edge)];
}

bool visit_walked_blocks(ByteView jpeg, const BlockVisitor& visit) {
  WalkedBlock blk;
  Quant quant{};
  blk.quant = &quant;
  return visit_coefficients(
      jpeg, [&](int c, int row, int col, const std::array<std::int16_t, 64>& coef,
                const std::array<std::uint16_t, 64>& q) {
        blk.component = c, blk.row = row, blk.col = col;
        blk.nonzero = 0;
        for (std::size_t k = 0; k < 64; ++k) {
          quant[k] = q[k], blk.coef[k] = coef[k];
          if (k > 0 && coef[k] != 0)
            blk.ac_at[static_cast<std::size_t>(blk.nonzero++)] = static_cast<std::uint8_t>(k);
        }
        visit(blk);
      });
}

double block_spread(const WalkedBlock& blk) {
  const std::array<float, 64> s = block_samples(row_sums(blk), 0);
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return double(*hi - *lo);
}

std::pair<double, double> block_range(const WalkedBlock& blk) {
  const std::array<float, 64> s = decoded_samples(blk);
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return {double(*lo), double(*hi)};
}

bool interval_box_can_cost(const ScanLayout& layout, int width, int height) {
  // Samples off by at most 255 over the interval's share of the picture:
  // below 30 dB only from a thousandth of it on.
  const double interval = double(layout.restart_interval) * layout.mcu_width * layout.mcu_height;
  return interval * 1000 >= double(width) * height;
}

namespace {

// How far an encoder's block may lie outside 0..255 under `quant`: quantisation
// moves its samples by at most the margin, and ringing at the hardest edges of
// real pictures stays within a third of it; garbage goes further.
class Allowance {
 public:
  double of(const Quant* quant) {
    if (quant != quant_) quant_ = quant, allowed_ = quantisation_margin(*quant) * 0.3 + 6;
    return allowed_;
  }

 private:
  const Quant* quant_ = nullptr;
  double allowed_ = 0;
};

}  // namespace

BlockVisitor foreign_block_finder(int& first_interval) {
  first_interval = -1;
  return [&first_interval, limits = Allowance{}](const WalkedBlock& blk) mutable {
    if (first_interval >= 0) return;
    const double allowed = limits.of(blk.quant);
    const Basis& b = basis();
    const Quant& q = *blk.quant;
    double reach = 0;
    for (int i = 0; i < blk.nonzero; ++i) {
      const std::size_t k = blk.ac_at[static_cast<std::size_t>(i)];
      reach += std::abs(double(blk.coef[k]) * q[k]) * b.peak[k];
    }
    const double mean = block_level(blk);
    if (mean - reach >= -allowed && mean + reach <= 255 + allowed) return;
    if (block_overshoot(blk, mean) > allowed) first_interval = blk.interval;
  };
}

namespace {

// The samples of the blocks asked for, of one component, as the walk decodes
// them.
class BlockSamples {
 public:
  using Samples = std::array<float, 64>;
  void want(long long row, long long col) { got_.try_emplace({row, col}); }
  void walk(ByteView jpeg, int comp) {
    const BlockVisitor visit = [&](const WalkedBlock& blk) {
      if (blk.component != comp) return;
      const auto it = got_.find({blk.row, blk.col});
      if (it != got_.end()) it->second = decoded_samples(blk);
    };
    walk_restart_intervals(jpeg, &visit);
  }
  const std::optional<Samples>& at(long long row, long long col) const {
    static const std::optional<Samples> none;
    const auto it = got_.find({row, col});
    return it == got_.end() ? none : it->second;
  }

 private:
  std::map<std::pair<long long, long long>, std::optional<Samples>> got_;
};

// One side of a block edge: a block and its row (`across` = false) or column
// of samples next to the edge.
struct Side {
  long long row, col;
  bool across;
  std::size_t at;
};
using Edge = std::pair<Side, Side>;

// True when a box in MCU row `row`, its lifted blocks of component `comp`
// ending with MCU `through`, runs on evenly at the box's level into blocks
// the box did not move, which join it across the level it added unless the
// picture steps back by just that level there, along one of these edges:
// - its top or bottom edge, into the MCU row above or below it (the row above
//   comes before the damage, the row below after the interval's end), beside
//   the box too, so that the picture's step would run from the damaged block
//   to the interval's end and no further;
// - its end, where it ends with its interval inside the row, into the next
//   interval's first blocks in each of the box's rows of blocks: a box moves
//   its interval's last blocks whole, a shape that ends inside them does not;
// - a block of the box's first MCU (or the one before it) that follows its
//   first lifted block but is not lifted itself, into the blocks outside the
//   box beside it, below or above: a box moves every block after the first
//   it moved.
// A shape drawn past its row of MCUs, or starting or ending inside it, joins.
bool box_edge_runs_on(ByteView jpeg, const DcLevels& dc, int comp, double level, long long row,
                      long long first, long long through, int restart_interval) {
  const DcPlane& p = dc.components[static_cast<std::size_t>(comp)];
  const double even = std::abs(level) / 4, tol = std::max(4.0, even);
  if (std::abs(level) < 16 || restart_interval <= 0) return false;
  const long long top = row * p.v_samp, bottom = top + p.v_samp - 1;
  const long long end = std::min<long long>((through + 1) * p.h_samp, p.blocks_wide);
  auto lifted = [&](long long y, long long x) {
    const double own = dc_level(p, y, x);
    return (y > top || std::abs(own - dc_level(p, top - 1, x) - level) <= tol) &&
           (y < bottom || std::abs(own - dc_level(p, bottom + 1, x) - level) <= tol);
  };
  std::vector<std::vector<Edge>> groups;
  // The lifted blocks: a run ending with the box, which takes in every MCU
  // past its first.
  long long start = end;
  while (start > first * p.h_samp && lifted(top, start - 1) && lifted(bottom, start - 1)) --start;
  if (start <= (first + 1) * p.h_samp && end - start >= 2 && (start > 0 || end < p.blocks_wide)) {
    std::vector<Edge> over, under;
    for (long long x = std::max(0LL, start - 1); x <= std::min<long long>(end, p.blocks_wide - 1);
         ++x) {
      over.push_back({{top - 1, x, false, 7}, {top, x, false, 0}});
      under.push_back({{bottom, x, false, 7}, {bottom + 1, x, false, 0}});
    }
    groups.push_back(over), groups.push_back(under);
  }
  const long long in_row = row * dc.mcus_wide;
  if (end < p.blocks_wide && (in_row + through + 1) % restart_interval == 0) {
    std::vector<Edge> at_end;
    for (long long y = top; y <= bottom; ++y)
      at_end.push_back({{y, end - 1, true, 7}, {y, end, true, 0}});
    groups.push_back(at_end);
  }
  // The box's first MCU, or the one before it, holds its first lifted block.
  const long long interval = (in_row + first + 1) / restart_interval;
  long long first_moved = -1;
  for (long long m = std::max(0LL, first - 1); m <= first; ++m) {
    if ((in_row + m) / restart_interval != interval) continue;
    for (long long y = top; y <= bottom; ++y)
      for (long long x = m * p.h_samp; x < (m + 1) * p.h_samp && x < p.blocks_wide; ++x) {
        const bool moved = lifted(y, x);
        if (first_moved >= 0 && !moved) {
          // Beside it, only a block of an MCU before the first lifted block's.
          std::vector<Edge> around;
          if (x == m * p.h_samp && x > 0 && m == first_moved)
            around.push_back({{y, x - 1, true, 7}, {y, x, true, 0}});
          if (y == top) around.push_back({{top - 1, x, false, 7}, {y, x, false, 0}});
          if (y == bottom) around.push_back({{y, x, false, 7}, {bottom + 1, x, false, 0}});
          groups.push_back(around);
        }
        if (moved && first_moved < 0) first_moved = m;
      }
  }
  if (groups.empty()) return false;
  BlockSamples samples;
  for (const auto& g : groups)
    for (const auto& [a, b] : g) samples.want(a.row, a.col), samples.want(b.row, b.col);
  samples.walk(jpeg, comp);
  auto line = [&](const Side& s) -> std::optional<Column> {
    const auto& got = samples.at(s.row, s.col);
    if (!got) return std::nullopt;
    return line_of(*got, s.across ? s.at : s.at * 8, s.across ? 8 : 1);
  };
  auto joins = [&](const Edge& e) {
    const auto a = line(e.first), b = line(e.second);
    return a && b && std::abs(a->mean - b->mean) <= even && a->spread <= even && b->spread <= even;
  };
  return std::any_of(groups.begin(), groups.end(), [&](const std::vector<Edge>& g) {
    return !g.empty() && std::all_of(g.begin(), g.end(), joins);
  });
}

}  // namespace

bool box_is_no_offset(ByteView jpeg, const DcLevels& dc, long long row, long long first,
                      long long last, int restart_interval) {
  if (first < 0 || last <= first || restart_interval <= 0 || !dc_levels_codable(dc)) return false;
  // The box's component and level: the largest median lift of its blocks out
  // of the rows above and below, past its first MCU (which may be partly
  // moved) and within the interval it lies in.
  const long long in_row = row * dc.mcus_wide,
                  interval_of_box = (in_row + first + 1) / restart_interval;
  const long long through = std::min(last, (interval_of_box + 1) * restart_interval - 1 - in_row);
  std::size_t comp = 0;
  double level = 0;
  for (std::size_t k = 0; k < dc.components.size(); ++k) {
    const DcPlane& p = dc.components[k];
    const long long top = row * p.v_samp, bottom = top + p.v_samp - 1;
    if (top < 1 || bottom + 1 >= p.blocks_high) return false;
    std::vector<double> lift;
    for (long long x = (first + 1) * p.h_samp; x < (through + 1) * p.h_samp && x < p.blocks_wide;
         ++x)
      lift.push_back((level_step_down(p, top, x) - level_step_down(p, bottom + 1, x)) / 2);
    if (lift.empty()) return false;
    const auto mid = lift.begin() + static_cast<std::ptrdiff_t>(lift.size() / 2);
    std::nth_element(lift.begin(), mid, lift.end());
    if (std::abs(*mid) > std::abs(level)) level = *mid, comp = k;
  }
  const DcPlane& p = dc.components[comp];
  const long long top = row * p.v_samp, bottom = top + p.v_samp - 1;
  // The box moved every block of its component from the damaged one to the
  // end of its interval, so none after a block lifted by its level can leave
  // samples beyond what an encoder writes once the level is taken off: a
  // drawn shape that starts or ends inside a block does. The MCU before the
  // box's may hold its start.
  int interval = -1;
  bool lifted = false, refuted = false;
  Allowance limits;
  // Nor does the picture beside a box run on into it at the box's level: the
  // block before its first lifted one in a row, and the one after its last
  // (past the interval's end), are the picture's own, and join the box as
  // they joined the blocks it moved, across the level it added. A shape drawn
  // from inside one of those blocks joins the shape's blocks evenly.
  struct Beside {
    long long col = -2;
    int interval = -1;
    bool lifted = false, seen_lift = false;
    Column right;
  };
  std::vector<Beside> beside(static_cast<std::size_t>(bottom - top + 1));
  const double even = std::abs(level) / 4;
  auto joins = [&](const Column& right, const Column& left) {
    return std::abs(left.mean - right.mean) <= even && right.spread <= even && left.spread <= even;
  };
  const long long from = std::max(0LL, first - 1) * p.h_samp;
  const BlockVisitor visit = [&](const WalkedBlock& blk) {
    if (refuted || blk.component != static_cast<int>(comp) || blk.row < top || blk.row > bottom ||
        blk.col < from || blk.col >= (last + 2) * p.h_samp || blk.col >= p.blocks_wide)
      return;
    const double own = double(blk.coef[0]) * (*blk.quant)[0] / 8;
    const double tol = std::max(4.0, std::abs(level) / 4);
    const bool onto = blk.row > top || std::abs(own - dc_level(p, top - 1, blk.col) - level) <= tol;
    const bool off =
        blk.row < bottom || std::abs(own - dc_level(p, bottom + 1, blk.col) - level) <= tol;
    const bool lift_here = onto && off && blk.col < (last + 1) * p.h_samp;
    Beside& prev = beside[static_cast<std::size_t>(blk.row - top)];
    if (prev.col == blk.col - 1 && std::abs(level) >= 16) {
      // Blocks of two intervals lie on both sides of the edge: one of them
      // is the picture's own.
      const bool crosses = blk.interval != prev.interval;
      const bool starts = lift_here && (!prev.seen_lift || crosses);
      const bool ends = prev.lifted && crosses;
      if ((starts || ends) && joins(prev.right, column(blk, 128 + own, 0))) refuted = true;
    }
    prev = {blk.col, blk.interval, lift_here, prev.seen_lift || lift_here,
            column(blk, 128 + own, 7)};
    if (blk.col >= (last + 1) * p.h_samp) return;
    if (blk.interval != interval) interval = blk.interval, lifted = false;
    if (lifted && block_overshoot(blk, 128 + own - level) > limits.of(blk.quant)) refuted = true;
    lifted = lifted || lift_here;
  };
  walk_restart_intervals(jpeg, &visit);
  return refuted || box_edge_runs_on(jpeg, dc, static_cast<int>(comp), level, row, first, through,
                                     restart_interval);
}

}  // namespace tess::repair
