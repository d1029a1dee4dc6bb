// A slip of one DC code that the decoder stays in step through adds one
// constant to every later block of its component, to the end of a scan
// without restart markers. On a page the paper, the level most blocks take,
// moves with it, and so does every other level (ink, and the blocks a glyph
// only touches): the levels of the blocks below the slip are those above it
// moved by one constant. Along a line of text the slip's own seam is lost
// among the line's edges, but this shift of the whole page below it is not.
// A page's own edges are local: its paper lies at one level above and below.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "repair/content_tests.h"

namespace tess::repair {
namespace {

constexpr int LEVELS = 300;  // bins of one level, centred on level 0
constexpr int REACH = 2;     // blocks this near a surface's level lie on it
using Histogram = std::array<int, LEVELS>;

// Each MCU row's blocks of component p by level, summed from the top:
// above[r] holds the rows above row r. No block lies outside [lo, hi], so
// the levels past them, empty everywhere, need no look.
struct RowHistograms {
  std::vector<Histogram> above;
  std::vector<Histogram> up_to;  // up_to[r][b]: of above[r], the blocks at levels to b
  int lo = LEVELS, hi = -1;
};
RowHistograms rows_above(const DcPlane& p, long long mcu_rows) {
  RowHistograms rows;
  std::vector<Histogram>& out = rows.above;
  out.assign(static_cast<std::size_t>(mcu_rows + 1), Histogram{});
  for (long long y = 0; y < p.blocks_high; ++y)
    for (long long x = 0; x < p.blocks_wide; ++x) {
      // The level rounded half away from zero, as lround rounds an eighth.
      const int n = p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)] * p.quant0;
      const int level = n >= 0 ? (n + 4) / 8 : -((4 - n) / 8);
      const int at = std::clamp(level + LEVELS / 2, 0, LEVELS - 1);
      const long long r = std::min(mcu_rows - 1, y / p.v_samp);
      ++out[static_cast<std::size_t>(r + 1)][static_cast<std::size_t>(at)];
      rows.lo = std::min(rows.lo, at), rows.hi = std::max(rows.hi, at);
    }
  for (std::size_t r = 1; r < out.size(); ++r)
    for (int b = rows.lo; b <= rows.hi; ++b) out[r][b] += out[r - 1][b];
  rows.up_to.assign(out.size(), Histogram{});
  for (std::size_t r = 0; r < out.size(); ++r)
    for (int b = rows.lo, n = 0; b <= rows.hi; ++b) rows.up_to[r][b] = n += out[r][b];
  return rows;
}

// A side's blocks by level; none lies outside [lo, hi].
struct Side {
  Histogram h{};
  long long blocks = 0;
  int lo = LEVELS, hi = -1;
};
Side rows_between(const RowHistograms& rows, long long from, long long to) {
  Side s;
  const Histogram &a = rows.above[static_cast<std::size_t>(to)],
                  &b = rows.above[static_cast<std::size_t>(from)];
  for (int k = rows.lo; k <= rows.hi; ++k) {
    s.h[k] = a[k] - b[k];
    s.blocks += s.h[k];
  }
  s.lo = rows.lo, s.hi = rows.hi;
  return s;
}

// The levels of a side's sharp surfaces, the most taken first: each holds a
// thirty-second of the side's blocks within REACH, more than the ten levels
// beside it do.
std::vector<int> surfaces(const Side& s) {
  std::array<long long, LEVELS + 1> sum{};
  for (int b = 0; b < LEVELS; ++b) sum[b + 1] = sum[b] + s.h[b];
  auto window = [&](int c, int r) {
    return sum[std::min(LEVELS, c + r + 1)] - sum[std::max(0, c - r)];
  };
  std::vector<int> out;
  std::array<bool, LEVELS> taken{};
  // Only a level within REACH of a block's has any block in its window.
  const int first = std::max(0, s.lo - REACH), last = std::min(LEVELS - 1, s.hi + REACH);
  for (int k = 0; k < 3; ++k) {
    long long best = 0;
    int at = -1;
    for (int c = first; c <= last; ++c)
      if (!taken[c] && window(c, REACH) > best) best = window(c, REACH), at = c;
    if (at < 0 || best * 32 < s.blocks) break;
    if (best > window(at, REACH + 5) - best) out.push_back(at);
    for (int j = std::max(0, at - 2 * REACH); j <= std::min(LEVELS - 1, at + 2 * REACH); ++j)
      taken[j] = true;
  }
  return out;
}

// The largest difference of the two sides' shares of blocks up to a level,
// the lower side's levels taken `shift` lower: near 0 where the levels below
// are those above moved by `shift`.
double distance(const Side& up, const Side& down, int shift) {
  if (up.blocks == 0 || down.blocks == 0) return 1.0;
  double worst = 0, fu = 0, fd = 0;
  // Before the first level either side takes both shares are 0, and past
  // the last they no longer change: the levels between hold the largest.
  const int first = std::max(0, std::min(down.lo, up.lo + shift));
  const int last = std::min(LEVELS - 1, std::max(down.hi, up.hi + shift));
  for (int b = first; b <= last; ++b) {
    fd += down.h[b];
    if (b - shift >= 0 && b - shift < LEVELS) fu += up.h[b - shift];
    worst = std::max(worst, std::abs(fd / down.blocks - fu / up.blocks));
  }
  return worst;
}

// The distance, unshifted, of the rows above MCU row r from those below it
// to row `end`, as `distance` finds it from their sides, without building
// them: the same shares at each level, summed the same.
double distance_across(const RowHistograms& rows, long long r, long long end) {
  if (rows.lo > rows.hi) return 1.0;
  const Histogram& above = rows.up_to[static_cast<std::size_t>(r)];
  const Histogram& through = rows.up_to[static_cast<std::size_t>(r + 1)];
  const Histogram& all = rows.up_to[static_cast<std::size_t>(end)];
  const long long up_blocks = above[rows.hi], down_blocks = all[rows.hi] - through[rows.hi];
  if (up_blocks == 0 || down_blocks == 0) return 1.0;
  double worst = 0;
  for (int b = rows.lo; b <= rows.hi; ++b) {
    const double fd = all[b] - through[b], fu = above[b];
    worst = std::max(worst, std::abs(fd / down_blocks - fu / up_blocks));
  }
  return worst;
}

// The level below which a share of the side's blocks lie.
int quantile(const Side& s, double share) {
  long long n = 0;
  for (int b = 0; b < LEVELS; ++b)
    if ((n += s.h[b]) >= share * s.blocks) return b;
  return LEVELS - 1;
}

struct Shift {
  int shift = 0;
  double distance = 1.0;
  int surface = 0;  // the surface above that the shift takes onto one below
};
// The shift of one surface above onto one below that best makes the levels
// below those above.
Shift best_shift(const Side& up, const Side& down) {
  Shift best;
  for (const int a : surfaces(up))
    for (const int b : surfaces(down))
      for (int d = b - a - 1; d <= b - a + 1; ++d) {
        const double m = std::abs(d) < 4 ? 1.0 : distance(up, down, d);
        if (m < best.distance) best = {d, m, a};
      }
  return best;
}

// The share of a side's blocks within `reach` of `level`.
double share_near(const Side& s, int level, int reach) {
  long long n = 0;
  for (int b = std::max(0, level - reach); b <= std::min(LEVELS - 1, level + reach); ++b)
    n += s.h[b];
  return s.blocks > 0 ? static_cast<double>(n) / s.blocks : 0.0;
}

// Every surface above, moved by the shift, lies below with two thirds of its share at
// least, and every one below, moved back, above: a slip moves the paper as
// far as the ink, while the blocks a pane's text touches, paler on a paler
// pane by less than its paper, take no one shift with it.
bool surfaces_moved(const Side& up, const Side& down, int shift) {
  for (const int a : surfaces(up))
    if (share_near(down, a + shift, REACH + 1) * 3 < share_near(up, a, REACH) * 2) return false;
  for (const int b : surfaces(down))
    if (share_near(up, b - shift, REACH + 1) * 3 < share_near(down, b, REACH) * 2) return false;
  return true;
}

// The side without the blocks on the surface at `level`.
Side off_surface(Side s, int level) {
  for (int b = std::max(0, level - REACH); b <= std::min(LEVELS - 1, level + REACH); ++b)
    s.blocks -= std::exchange(s.h[b], 0);
  return s;
}

// The mean level, per MCU row, of the blocks of columns [x0, x1) of p.
std::vector<double> column_levels(const DcPlane& p, long long x0, long long x1, long long rows) {
  std::vector<double> sum(static_cast<std::size_t>(rows), 0.0), n = sum;
  for (long long y = 0; y < p.blocks_high; ++y)
    for (long long x = std::max(0LL, x0); x < std::min<long long>(x1, p.blocks_wide); ++x) {
      const auto r = static_cast<std::size_t>(std::min(rows - 1, y / p.v_samp));
      sum[r] += p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)] * p.quant0 / 8.0;
      n[r] += 1;
    }
  for (std::size_t r = 0; r < sum.size(); ++r) sum[r] /= std::max(1.0, n[r]);
  return sum;
}

// A slip from MCU m >= 1 of a row moves the first MCU only from the next row
// on, while the last one moves in that row. True when the first and the last
// MCU of the rows step the shift's way by half its level at least onto the
// same row, flat for two rows either side: a straight edge across the
// picture (or a slip at a row's start, which nothing tells from one), as a
// pane's margins show it. The levels place a shift's row only roughly, so
// every row is asked.
bool steps_straight_across(const DcPlane& p, int mcus_wide, long long rows, int shift) {
  const auto first = column_levels(p, 0, p.h_samp, rows);
  const auto last =
      column_levels(p, static_cast<long long>(mcus_wide - 1) * p.h_samp, p.blocks_wide, rows);
  auto steps = [&](const std::vector<double>& g, long long at) {
    const auto i = static_cast<std::size_t>(at);
    return shift * (g[i] - g[i - 1]) >= shift * shift / 2.0 && std::abs(g[i - 1] - g[i - 2]) <= 2 &&
           std::abs(g[i + 1] - g[i]) <= 2;
  };
  for (long long at = 2; at + 2 <= rows; ++at)
    if (steps(first, at) && steps(last, at)) return true;
  // An edge across that lies inside a row of MCUs, or was blurred by a
  // resize, steps over two rows, and both margins split the step alike, where
  // a slip steps the last MCU a row before the first.
  const double reach = std::max(2.0, p.quant0 / 8.0);
  if (std::abs(shift) <= 2 * reach) return false;
  auto flat = [&](const std::vector<double>& g, std::size_t i) {
    return std::abs(g[i] - g[i - 1]) <= reach;
  };
  for (long long at = 2; at + 3 <= rows; ++at) {
    const auto i = static_cast<std::size_t>(at);
    const double f1 = first[i] - first[i - 1], f2 = first[i + 1] - first[i];
    const double l1 = last[i] - last[i - 1], l2 = last[i + 1] - last[i];
    if (shift * (f1 + f2) >= shift * shift / 2.0 && std::abs(f1 - l1) <= reach &&
        std::abs(f2 - l2) <= reach && flat(first, i - 1) && flat(last, i - 1) &&
        flat(first, i + 2) && flat(last, i + 2))
      return true;
  }
  return false;
}

// Some column of blocks holds one level in the rows just above MCU row r and
// in all those below it to the picture's end, as a page's margin beside a
// pane does: a slip moves every block below it to the end, margins too. Rows
// tried above a slip see its column flat only down to the slip.
bool column_kept_across(const DcPlane& p, long long r, long long rows, int shift) {
  const double step = p.quant0 / 8.0, reach = std::max(2.0, step);
  if (std::abs(shift) < 2 * reach) return false;
  constexpr long long SPAN = 3;  // MCU rows above, and at least below
  if (r < SPAN || r + 1 + SPAN > rows) return false;
  const long long top = (r - SPAN) * p.v_samp, bottom = p.blocks_high;
  for (long long x = 0; x < p.blocks_wide; ++x) {
    double lo = 1e9, hi = -1e9;
    for (long long y = top; y < bottom; ++y) {
      if (y >= r * p.v_samp && y < (r + 1) * p.v_samp) continue;
      const double v = p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)] * step;
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
    if (hi - lo <= reach) return true;
  }
  return false;
}

// The blocks of p from MCU row `from_row` on, `shift` levels lower, lie
// within the levels a JPEG codes: as they were before a slip of `shift`.
bool undone_codable(const DcPlane& p, long long from_row, int shift) {
  const auto from = static_cast<std::size_t>(from_row * p.v_samp * p.blocks_wide);
  DcPlane undone = p;
  for (std::size_t i = from; i < undone.dc.size(); ++i)
    undone.dc[i] = static_cast<std::int16_t>(std::lround(p.dc[i] - shift * 8.0 / p.quant0));
  return dc_plane_codable(undone, from);
}

// Each block of one component by its level and its lowest and highest
// sample, row-major: read from the file's coefficients only where the
// levels alone already see a shift.
struct BlockSamples {
  float level = 0, lo = 0, hi = 0;
};
std::vector<BlockSamples> block_samples_of(ByteView jpeg, const DcPlane& p, std::size_t component) {
  std::vector<BlockSamples> out(p.dc.size());
  const bool read = visit_walked_blocks(jpeg, [&](const WalkedBlock& blk) {
    const long row = blk.row, col = blk.col;
    if (static_cast<std::size_t>(blk.component) != component || row >= p.blocks_high ||
        col >= p.blocks_wide)
      return;
    const auto [lo, hi] = block_range(blk);
    out[static_cast<std::size_t>(row) * p.blocks_wide + col] = {
        static_cast<float>(block_level(blk)), static_cast<float>(lo), static_cast<float>(hi)};
  });
  if (!read) out.clear();
  return out;
}

// The median extreme sample of the blocks of MCU rows [from, to) that lie
// off the paper at `paper` on one side of it (`side` +1: paler, their
// highest sample; -1: darker, their lowest): nullopt where few blocks do.
std::optional<double> ink_level(const DcPlane& p, const std::vector<BlockSamples>& blocks,
                                long long from, long long to, double paper, int side) {
  const double off = std::max(6.0, p.quant0 / 4.0);  // two DC steps
  std::vector<float> ink;
  for (long long y = from * p.v_samp; y < std::min<long long>(to * p.v_samp, p.blocks_high); ++y)
    for (long long x = 0; x < p.blocks_wide; ++x) {
      const BlockSamples& b = blocks[static_cast<std::size_t>(y * p.blocks_wide + x)];
      if (side * (b.level - paper) >= off) ink.push_back(side > 0 ? b.hi : b.lo);
    }
  if (ink.size() < 16) return std::nullopt;
  auto mid = ink.begin() + static_cast<std::ptrdiff_t>(ink.size() / 2);
  std::nth_element(ink.begin(), mid, ink.end());
  return *mid;
}

// A slip moves every sample of its component with the paper, the darkest
// and the palest alike; under a pane of another paper the ink keeps its
// level. False where the blocks off the paper on either side of its level,
// above MCU row r and below it, show their extreme samples moved less than
// half the paper's `shift`. The level taken for the paper may be the ink's
// or a line of text's, so both sides are asked.
bool samples_moved(const DcPlane& p, const std::vector<BlockSamples>& blocks, long long r,
                   long long rows, double paper, int shift) {
  if (blocks.empty()) return true;
  for (const int side : {-1, 1}) {
    const auto up = ink_level(p, blocks, 0, r, paper, side);
    const auto down = ink_level(p, blocks, r + 1, rows, paper + shift, side);
    if (up && down && (*down - *up) * shift < shift * shift / 2.0) return false;
  }
  return true;
}

}  // namespace

bool paper_shifted(const DcLevels& dc, const ScanLayout& layout, ByteView jpeg) {
  if (layout.mcu_width <= 0 || layout.restart_interval > 0 || dc.components.empty() ||
      dc.components.size() > 3 || dc.mcus_wide < 4)
    return false;
  const DcPlane& luma = dc.components[0];
  const long long rows = (luma.blocks_high + luma.v_samp - 1) / luma.v_samp;
  if (rows < 12) return false;
  std::vector<RowHistograms> planes;
  for (const DcPlane& p : dc.components) planes.push_back(rows_above(p, rows));
  const auto& weight = DC_LEVEL_MSE;
  std::array<std::optional<std::vector<BlockSamples>>, 3> samples;
  // The slip lies in MCU row r: the rows above it did not move, those below
  // all did.
  for (long long r = 4; r + 4 < rows; ++r)
    for (std::size_t k = 0; k < dc.components.size(); ++k) {
      // Below, the levels above as they stand are plainly not met, and those
      // above moved by one shift are.
      const double kept = distance_across(planes[k], r, rows);
      if (kept < 0.3) continue;
      const Side up = rows_between(planes[k], 0, r), down = rows_between(planes[k], r + 1, rows);
      const Shift s = best_shift(up, down);
      if (s.distance > 0.12 || kept < 3 * s.distance) continue;
      if (!surfaces_moved(up, down, s.shift)) continue;
      // In luma, so are the levels off the paper (ink, and the blocks a glyph
      // only touches), not only the paper that outweighs them: a pane's own
      // text and white below a grey bar stay where they are. A colour
      // channel's page is mostly paper, and its luma must keep its levels.
      if (k == 0) {
        const Side rest_up = off_surface(up, s.surface);
        const Side rest_down = off_surface(down, s.surface + s.shift);
        if (rest_up.blocks >= 32 && rest_down.blocks >= 32 &&
            distance(rest_up, rest_down, s.shift) > 0.25)
          continue;
      }
      // Luma shows more than its paper above (a blank bar over a page of text
      // is no page shifted).
      if (k == 0 && quantile(up, 0.05) > quantile(up, 0.5) - 8 &&
          quantile(up, 0.95) < quantile(up, 0.5) + 8)
        continue;
      // A slip moves one component: the others keep their levels.
      bool others_kept = true;
      for (std::size_t j = 0; j < dc.components.size(); ++j)
        if (j != k && distance_across(planes[j], r, rows) > 0.15) others_kept = false;
      if (!others_kept) continue;
      if (steps_straight_across(dc.components[k], dc.mcus_wide, rows, s.shift)) continue;
      if (column_kept_across(dc.components[k], r, rows, s.shift)) continue;
      const double share = static_cast<double>(down.blocks) / (up.blocks + down.blocks);
      if (weight[k] * s.shift * s.shift * share < 50.0) continue;
      if (!undone_codable(dc.components[k], r + 1, s.shift)) continue;
      if (jpeg.empty()) return true;
      if (!samples[k]) samples[k] = block_samples_of(jpeg, dc.components[k], k);
      const double paper = s.surface - LEVELS / 2 + 128.0;
      if (samples_moved(dc.components[k], *samples[k], r, rows, paper, s.shift)) return true;
    }
  return false;
}

}  // namespace tess::repair
