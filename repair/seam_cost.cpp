// What a slip of the scan's DC levels along a seam can cost the picture.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "repair/content_tests.h"

namespace tess::repair {

namespace {

// The coded DC levels an encoder writes for a block: its mean within
// 0..255, 3 levels spared.
std::pair<double, double> codable_dc_range(const DcPlane& p) {
  const double q = p.quant0;
  return {(-1024 - q / 2 - 24) / q, (1016 + q / 2 + 24) / q};
}

}  // namespace

bool dc_plane_codable(const DcPlane& p, std::size_t from) {
  const auto [lo, hi] = codable_dc_range(p);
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

namespace {

// The DC step, in levels, along a seam of a slip in MCU row `row` from MCU
// column `col`: the top of row R right of the slip, that of row R + 1 left
// of it, the MCUs beside the slip left out (the detectors may place it a cell
// off). The median: a slip moves every block past it alike.
std::optional<double> seam_step(const DcPlane& p, long long row, long long col) {
  const long long top = row * p.v_samp, next = top + p.v_samp;
  if (top < 1 || next >= p.blocks_high) return std::nullopt;
  auto down = [&](long long y, long long x) {
    return p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)] -
           p.dc[static_cast<std::size_t>((y - 1) * p.blocks_wide + x)];
  };
  std::vector<int> steps;
  for (long long x = 0; x < p.blocks_wide; ++x) {
    const long long m = x / p.h_samp;
    if (m >= col + 2) steps.push_back(down(top, x));
    if (m + 1 < col) steps.push_back(down(next, x));
  }
  if (steps.size() < 8) return std::nullopt;
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                   steps.end());
  return steps[steps.size() / 2] * p.quant0 / 8.0;
}

// The DC level (in levels) most blocks of rows [from, to) lie at, within 2
// levels, when at least 40 % of them do: a picture's background.
std::optional<double> background(const DcPlane& p, long long from, long long to) {
  const std::size_t first = static_cast<std::size_t>(from * p.blocks_wide);
  const std::size_t last = static_cast<std::size_t>(to * p.blocks_wide);
  if (last < first + 16) return std::nullopt;
  std::vector<std::int16_t> v(p.dc.begin() + static_cast<std::ptrdiff_t>(first),
                              p.dc.begin() + static_cast<std::ptrdiff_t>(last));
  std::ranges::sort(v);
  const int tol = std::max(1, 16 / std::max(1, p.quant0));
  std::size_t best = 0, at = 0;
  for (std::size_t i = 0, j = 0; i < v.size(); ++i) {
    while (v[i] - v[j] > 2 * tol) ++j;
    if (i - j + 1 > best) best = i - j + 1, at = j + (i - j) / 2;
  }
  if (best * 10 < v.size() * 4) return std::nullopt;
  return v[at] * p.quant0 / 8.0;
}

}  // namespace

bool slip_costs_little(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout) {
  if (layout.mcu_width <= 0 || dc.components.size() > 4) return false;
  // A shift that took blocks beyond what an encoder codes may show only as
  // a small edge somewhere below it, its own seam lost in clipping.
  if (!dc_levels_codable(dc)) return false;
  const int mcu_cells = std::max(1, layout.mcu_width / 8);
  const int mcu_bands = std::max(1, layout.mcu_height / 8);
  const long long row = band / mcu_bands, col = from_cell / mcu_cells;
  const auto& weight = DC_LEVEL_MSE;
  double cost = 0;
  for (std::size_t k = 0; k < dc.components.size(); ++k) {
    const DcPlane& p = dc.components[k];
    const auto step = seam_step(p, row, col);
    if (!step) return false;
    // A slip moves the blocks from its own to the end of the scan at most.
    const double after = static_cast<double>(p.blocks_high - row * p.v_samp) / p.blocks_high;
    cost = std::max(cost, weight[k] * *step * *step * after);
  }
  // The mean squared error such a slip can make at most: below 50 it leaves
  // the picture above 31 dB, as a narrow box must cost to count.
  return cost < 50.0;
}

bool background_kept(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout) {
  if (layout.mcu_width <= 0 || layout.restart_interval > 0 || !dc_levels_codable(dc)) return false;
  const int mcu_cells = std::max(1, layout.mcu_width / 8);
  const int mcu_bands = std::max(1, layout.mcu_height / 8);
  const long long row = band / mcu_bands, col = from_cell / mcu_cells;
  bool stepped = false;
  for (const DcPlane& p : dc.components) {
    const auto step = seam_step(p, row, col);
    if (!step) return false;
    // Without restart markers a slip moves every block from its own to the
    // end of the scan, the background below the seam with them.
    const long long top = row * p.v_samp, next = top + p.v_samp;
    const auto above = background(p, 0, top), below = background(p, next, p.blocks_high);
    const double seam = std::abs(*step);
    if (seam < 8) {
      if (above && below && std::abs(*above - *below) >= 8) return false;
      continue;
    }
    if (!above || !below || std::abs(*above - *below) > std::max(2.0, seam / 4)) return false;
    stepped = true;
  }
  return stepped;
}

bool edge_runs_before_slip(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout,
                           bool mid_edge) {
  if (layout.mcu_width <= 0 || !dc_levels_codable(dc)) return false;
  const int mcu_cells = std::max(1, layout.mcu_width / 8);
  const int mcu_bands = std::max(1, layout.mcu_height / 8);
  const long long row = band / mcu_bands, col = from_cell / mcu_cells;
  if (col < 1) return false;
  bool judged = false;
  for (const DcPlane& p : dc.components) {
    // A seam that begins on the mid edge of the row's first MCU is a slip of
    // a component with blocks there; and one under 4 levels costs little.
    if (mid_edge && p.v_samp < mcu_bands) continue;
    const auto step = seam_step(p, row, col);
    if (!step) return false;
    if (std::abs(*step) < 4) continue;
    const long long top = row * p.v_samp;
    auto at_step = [&](long long x, double tol) {
      return std::abs(level_step_down(p, top, x) - *step) <= tol;
    };
    // The blocks along the top of row R that come before the slip's MCU in
    // the scan, which the slip cannot have moved, all step by the seam's
    // level, and two in three of those past it (the MCUs beside the slip
    // left out, as for the seam's level) by about as much: one straight edge
    // across the row, boxes standing on it aside.
    long long past = 0, along = 0;
    for (long long x = 0; x < p.blocks_wide; ++x) {
      const long long m = x / p.h_samp;
      if (m < col && !at_step(x, 4)) return false;
      if (m >= col + 2) ++past, along += at_step(x, std::max(4.0, std::abs(*step) / 4));
    }
    if (along * 3 < past * 2) return false;
    judged = judged || std::abs(*step) >= 8;
  }
  return judged;
}

namespace {

// The MCU row and column of a seam along band `band` from cell `from_cell`.
std::pair<long long, long long> seam_mcu(int band, int from_cell, const ScanLayout& layout) {
  return {band / std::max(1, layout.mcu_height / 8), from_cell / std::max(1, layout.mcu_width / 8)};
}

// The DC levels (quantised) of flat stretches of a component in block rows
// [from, to): the blocks equal (within `tol`) to both their neighbours along
// the row, counted by their level.
std::map<int, long long> surface_levels(const DcPlane& p, long long from, long long to, int tol) {
  auto at = [&](long long y, long long x) {
    return p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)];
  };
  std::map<int, long long> taken;
  for (long long y = from; y < to; ++y)
    for (long long x = 1; x + 1 < p.blocks_wide; ++x) {
      const int v = at(y, x);
      if (std::abs(v - at(y, x - 1)) <= tol && std::abs(v - at(y, x + 1)) <= tol) ++taken[v];
    }
  return taken;
}

// The levels that at least `least` blocks take, each the most taken within
// `tol` of it: the surfaces.
std::vector<int> surfaces(const std::map<int, long long>& taken, int tol, long long least) {
  std::vector<int> out;
  for (const auto& [v, n] : taken) {
    if (n < least) continue;
    bool most = true;
    for (auto it = taken.lower_bound(v - tol); most && it != taken.end() && it->first <= v + tol;
         ++it)
      most = it->second < n || (it->second == n && it->first >= v);
    if (most) out.push_back(v);
  }
  return out;
}

// The blocks of `below` whose level, less `shift`, lies farther than `tol`
// from every one of the levels `above` (sorted).
long long unmatched(const std::vector<int>& above, const std::map<int, long long>& below, int shift,
                    int tol) {
  long long n = 0;
  for (const auto& [b, count] : below) {
    const auto it = std::ranges::lower_bound(above, b - shift - tol);
    if (it == above.end() || *it > b - shift + tol) n += count;
  }
  return n;
}

// The surfaces of a component above a seam along MCU row `row` and below
// it, and the blocks below on a surface below (a few flat blocks elsewhere
// say nothing either way).
struct SeamSurfaces {
  int tol = 0;  // in coded levels
  std::vector<int> above, below;
  std::map<int, long long> on_surface;
  std::map<int, long long> flat_above;  // every flat block above, by its level
  long long surface_blocks = 0, flat_below = 0, blocks_below = 0, blocks_above = 0;
};
SeamSurfaces seam_surfaces(const DcPlane& p, long long row) {
  SeamSurfaces s;
  const long long top = row * p.v_samp, next = top + p.v_samp;
  s.tol = 16 / std::max(1, p.quant0);
  const auto above = surface_levels(p, 0, top, s.tol);
  const auto below = surface_levels(p, next, p.blocks_high, s.tol);
  long long flat_above = 0;
  for (const auto& [v, n] : above) flat_above += n;
  for (const auto& [v, n] : below) s.flat_below += n;
  // A surface is a level a fiftieth of a side's flat blocks take at least:
  // a few blocks that happen to be flat are none.
  s.above = surfaces(above, s.tol, std::max(3LL, flat_above / 50));
  s.below = surfaces(below, s.tol, std::max(3LL, s.flat_below / 50));
  for (const auto& [v, n] : below)
    if (unmatched(s.below, {{v, n}}, 0, s.tol) == 0) s.on_surface[v] = n, s.surface_blocks += n;
  s.blocks_below = (p.blocks_high - next) * p.blocks_wide;
  s.blocks_above = top * p.blocks_wide;
  s.flat_above = above;
  return s;
}

// The blocks on the surfaces below left unexplained by the surfaces above
// had a slip moved everything below by the difference of two surfaces, 4
// levels at least, at the shift that explains the most.
long long unmatched_at_any_shift(const SeamSurfaces& s, int quant0) {
  long long moved = s.surface_blocks;
  for (const int a : s.above)
    for (const int b : s.below)
      if (std::abs(b - a) * quant0 >= 32)
        moved = std::min(moved, unmatched(s.above, s.on_surface, b - a, s.tol));
  return moved;
}

// The surface of `levels` that the most blocks of `taken` lie at, within
// `tol`, and those blocks.
std::pair<int, long long> most_taken(const std::vector<int>& levels,
                                     const std::map<int, long long>& taken, int tol) {
  std::pair<int, long long> best{0, -1};
  for (const int v : levels) {
    long long n = 0;
    for (auto it = taken.lower_bound(v - tol); it != taken.end() && it->first <= v + tol; ++it)
      n += it->second;
    if (n > best.second) best = {v, n};
  }
  return best;
}

// True when the blocks on the surfaces below that no surface above explains
// as it stands are a third of them at most, and fewer than a third of the
// `moved` left unexplained under a slip's best reading: the picture's own
// surfaces explain most of them, and more than three times better.
bool kept_beats(const SeamSurfaces& s, long long moved) {
  const long long kept = unmatched(s.above, s.on_surface, 0, s.tol);
  return kept * 3 <= s.surface_blocks && kept * 3 < moved;
}

// As `kept_beats`, against any slip that moved everything below by the
// difference of two surfaces (4 levels at least).
bool surfaces_explained(const SeamSurfaces& s, int quant0) {
  return kept_beats(s, unmatched_at_any_shift(s, quant0));
}

// True when, in a scan without restart markers with every DC codable,
// `holds(p, surfaces)` for each component p whose seam steps by 4 levels or
// more, and one steps by `least` levels or more.
template <class Holds>
bool stepped_surfaces_hold(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout,
                           double least, Holds&& holds) {
  if (layout.mcu_width <= 0 || layout.restart_interval > 0 || !dc_levels_codable(dc)) return false;
  const auto [row, col] = seam_mcu(band, from_cell, layout);
  bool judged = false;
  for (const DcPlane& p : dc.components) {
    const auto step = seam_step(p, row, col);
    if (!step) return false;
    if (std::abs(*step) < 4) continue;
    if (!holds(p, seam_surfaces(p, row))) return false;
    judged = judged || std::abs(*step) >= least;
  }
  return judged;
}

}  // namespace

bool surface_levels_kept(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout) {
  return stepped_surfaces_hold(
      dc, band, from_cell, layout, 8, [](const DcPlane& p, const SeamSurfaces& s) {
        // One surface below meets one above at some shift, whatever moved it.
        return s.above.size() >= 2 && s.below.size() >= 2 && s.flat_below * 4 >= s.blocks_below &&
               surfaces_explained(s, p.quant0);
      });
}

bool first_stretch_steps_against(const DcLevels& dc, int band, int from_cell,
                                 const ScanLayout& layout) {
  if (layout.mcu_width <= 0 || !dc_levels_codable(dc)) return false;
  const auto [row, col] = seam_mcu(band, from_cell, layout);
  if (col < 1) return false;
  // The component that slipped: the one whose seam steps most.
  const DcPlane* hit = nullptr;
  double level = 0;
  for (const DcPlane& p : dc.components) {
    const auto step = seam_step(p, row, col);
    if (!step) return false;
    if (std::abs(*step) > std::abs(level)) level = *step, hit = &p;
  }
  if (!hit || std::abs(level) < 4) return false;
  // Whether `each` holds for the step, in levels, of every block of the
  // first stretch in component q.
  auto first_steps = [&](const DcPlane& q, auto&& each) {
    const long long next = (row + 1) * q.v_samp;
    for (long long x = 0; x < col * q.h_samp && x < q.blocks_wide; ++x)
      if (!each(level_step_down(q, next, x))) return false;
    return true;
  };
  // The slip moved the first MCUs of row R + 1 and not those of row R above
  // them, so their blocks step down by its level on top of the picture's own
  // step. Where every one steps the other way, the picture would have to step
  // back by more than the slip there: the seam's first stretch is an edge of
  // another component, which no slip of this one draws.
  const double sign = level > 0 ? 1 : -1;
  if (!first_steps(*hit, [&](double own) { return sign * own <= -1; })) return false;
  // A picture's own edge against a slip is as likely as any: the edge is
  // believed only where another component draws it there, more strongly than
  // the seam's level.
  return std::ranges::any_of(dc.components, [&](const DcPlane& q) {
    return &q != hit &&
           first_steps(q, [&](double step) { return std::abs(step) >= std::abs(level); });
  });
}

namespace {

// The most a slip of the seam's sign, `step`, can have moved component p's
// DC in block rows [from, to), in levels: undone, every one of their blocks
// must lie within the levels an encoder writes.
double slip_room(const DcPlane& p, long long from, long long to, double step) {
  const auto [lo, hi] = codable_dc_range(p);
  const auto first = p.dc.begin() + static_cast<std::ptrdiff_t>(from * p.blocks_wide);
  const auto end = p.dc.begin() + static_cast<std::ptrdiff_t>(to * p.blocks_wide);
  if (first >= end) return 0;
  const auto [low, high] = std::minmax_element(first, end);
  return (step > 0 ? *low - lo : hi - *high) * p.quant0 / 8;
}

// True when the surfaces of component p below a seam along MCU row `row`
// (at least an eighth of the blocks there, one surface enough) lie, two in
// three of their blocks, at levels surfaces above hold as they stand, more
// than three times as many as at any slip of the seam's sign from 4 levels
// up to `room`.
bool surfaces_kept_within(const DcPlane& p, long long row, double step, double room) {
  const SeamSurfaces s = seam_surfaces(p, row);
  if (s.above.empty() || s.below.empty() || s.surface_blocks * 8 < s.blocks_below) return false;
  long long moved = s.surface_blocks;
  const int sign = step > 0 ? 1 : -1;
  for (int shift = (32 + p.quant0 - 1) / p.quant0; shift * p.quant0 <= room * 8; ++shift)
    moved = std::min(moved, unmatched(s.above, s.on_surface, sign * shift, s.tol));
  return kept_beats(s, moved);
}

}  // namespace

bool slip_beyond_range(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout) {
  if (layout.mcu_width <= 0 || layout.restart_interval > 0 || !dc_levels_codable(dc)) return false;
  const auto [row, col] = seam_mcu(band, from_cell, layout);
  for (const DcPlane& p : dc.components) {
    const auto step = seam_step(p, row, col);
    if (!step) return false;
    // Without restart markers a slip moves every block below its row; one
    // under 4 levels costs the picture little. The room is taken in the last
    // rows too: a slip further down, along an edge of the picture that hides
    // it, moves only those.
    const long long next = (row + 1) * p.v_samp, last = (next + p.blocks_high) / 2;
    const double upper = slip_room(p, next, last, *step);
    const double lower = slip_room(p, last, p.blocks_high, *step);
    const double room = std::max(upper, lower);
    if (std::min(std::abs(*step), room) < 4) continue;
    // A slip along this seam or further down, above the last rows, moved
    // every block of the last rows alike, so it is no larger than their
    // room: one that leaves the picture above 31 dB (as in
    // slip_costs_little) is no loss.
    const double last_room = std::max(0.0, lower);
    if (last_room * last_room * DC_LEVEL_MSE_MAX < 50.0) continue;
    // A seam that steps more than twice as far as any slip can is mostly the
    // picture's own edge; its surfaces then tell whether anything moved.
    if (room * 2 >= std::abs(*step) || !surfaces_kept_within(p, row, *step, room)) return false;
  }
  return true;
}

namespace {

// The paper of a page in one component: the surface the most blocks take
// above the seam and the one below at the same level, each a sixteenth of
// its side's blocks at least. A slip of 4 levels or more would have taken it
// off the level it holds above; the picture's own edges along the seam (a
// text line's top or bottom) leave it there. Nullopt where there is none.
std::optional<int> paper_level(const SeamSurfaces& s) {
  if (s.above.empty() || s.below.empty()) return std::nullopt;
  const auto [paper_above, above] = most_taken(s.above, s.flat_above, s.tol);
  const auto [paper_below, below] = most_taken(s.below, s.on_surface, s.tol);
  if (std::abs(paper_above - paper_below) > s.tol || above * 16 < s.blocks_above ||
      below * 16 < s.blocks_below)
    return std::nullopt;
  return paper_above;
}

// The levels of component p's blocks in rows [from, to) that lie wholly on
// the luma's paper (`luma` at `paper`, within `tol`), in scan order; nullopt
// where p's blocks do not tile the luma's.
std::optional<std::vector<int>> paper_blocks(const DcPlane& luma, int paper, int tol,
                                             const DcPlane& p, long long from, long long to) {
  if (p.h_samp <= 0 || p.v_samp <= 0 || luma.h_samp % p.h_samp || luma.v_samp % p.v_samp)
    return std::nullopt;
  const long long rx = luma.h_samp / p.h_samp, ry = luma.v_samp / p.v_samp;
  auto on_paper = [&](long long y, long long x) {
    for (long long ly = y * ry; ly < (y + 1) * ry; ++ly)
      for (long long lx = x * rx; lx < (x + 1) * rx; ++lx)
        if (ly >= luma.blocks_high || lx >= luma.blocks_wide ||
            std::abs(coded_dc(luma, ly, lx) - paper) > tol)
          return false;
    return true;
  };
  std::vector<int> levels;
  for (long long y = from; y < std::min<long long>(to, p.blocks_high); ++y)
    for (long long x = 0; x < p.blocks_wide; ++x)
      if (on_paper(y, x)) levels.push_back(p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)]);
  return levels;
}

// Whether two in three of `levels` lie at `colour`, within `tol`.
bool mostly_at(std::span<const int> levels, int colour, int tol) {
  const auto n = std::ranges::count_if(levels, [&](int v) { return std::abs(v - colour) <= tol; });
  return n * 3 >= std::ssize(levels) * 2;
}

// The level two in three of `levels` lie at, within `tol`, if any.
std::optional<int> colour_of(std::span<const int> levels, int tol) {
  std::map<int, long long> taken;
  for (const int v : levels) ++taken[v];
  std::vector<int> at;
  for (const auto& [v, n] : taken) at.push_back(v);
  const auto [colour, n] = most_taken(at, taken, tol);
  if (n * 3 < std::ssize(levels) * 2) return std::nullopt;
  return colour;
}

// True when chroma component p keeps the paper's colour past a seam along
// MCU row `row`: its blocks that lie wholly on the luma's paper (`luma` at
// `paper`, within `tol`) take one level within the surface tolerance, two in
// three of them, above the seam and in each half of those below, each side's
// a sixteenth of its blocks at least, and the lower half of the rows below a
// sixteenth of its own. The ink's colour may be a surface below that nothing
// above matches; the paper, told by its brightness, is the one a slip of this
// component would have moved.
bool paper_colour_kept(const DcPlane& luma, int paper, int tol, const DcPlane& p, long long row) {
  const long long top = row * p.v_samp, next = top + p.v_samp, half = (next + p.blocks_high) / 2;
  auto blocks = [&](long long from, long long to) {
    return paper_blocks(luma, paper, tol, p, from, to);
  };
  const auto above = blocks(0, top);
  if (!above) return false;
  const int own_tol = 16 / std::max(1, p.quant0);
  const auto colour = colour_of(*above, own_tol);
  if (!colour || std::ssize(*above) * 16 < top * p.blocks_wide) return false;
  // A slip moves every paper block past its own, so each half of those below
  // keeps the colour. A text line may fill the rows just below the seam; the
  // lower half of the rows holds paper, so few rows past the last are unseen.
  auto below = *blocks(next, half);
  const auto lower = *blocks(half, p.blocks_high);
  if (std::ssize(lower) * 16 < (p.blocks_high - half) * p.blocks_wide) return false;
  below.insert(below.end(), lower.begin(), lower.end());
  const std::span<const int> all(below);
  const std::size_t mid = all.size() / 2;
  return std::ssize(all) * 16 >= (p.blocks_high - next) * p.blocks_wide &&
         mostly_at(all.first(mid), *colour, own_tol) &&
         mostly_at(all.subspan(mid), *colour, own_tol);
}

}  // namespace

bool paper_level_kept(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout) {
  if (dc.components.empty()) return false;
  const DcPlane& luma = dc.components.front();
  const long long row = seam_mcu(band, from_cell, layout).first;
  std::optional<bool> colours_kept;
  return stepped_surfaces_hold(
      dc, band, from_cell, layout, 4, [&](const DcPlane& p, const SeamSurfaces& s) {
        // Where another surface above is where the paper below would have
        // come from, had a slip moved it, both readings explain it alike.
        if (paper_level(s) && surfaces_explained(s, p.quant0)) return true;
        if (&p == &luma) return false;
        // Every colour channel is asked, once for all: a slip further down in
        // one that does not step here hides its own seam, and moves the paper.
        if (!colours_kept) {
          const SeamSurfaces lit = seam_surfaces(luma, row);
          const auto paper = paper_level(lit);
          colours_kept = paper && std::ranges::all_of(dc.components, [&](const DcPlane& q) {
                           return &q == &luma || paper_colour_kept(luma, *paper, lit.tol, q, row);
                         });
        }
        return *colours_kept;
      });
}

bool paper_kept_throughout(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout) {
  if (layout.mcu_width <= 0 || layout.restart_interval > 0 || dc.components.empty() ||
      !dc_levels_codable(dc))
    return false;
  const DcPlane& luma = dc.components.front();
  const long long row = seam_mcu(band, from_cell, layout).first;
  if (row < 1 || (row + 1) * luma.v_samp >= luma.blocks_high) return false;
  const SeamSurfaces lit = seam_surfaces(luma, row);
  const auto paper = paper_level(lit);
  constexpr long long parts = 8;
  const long long rows = (luma.blocks_high + luma.v_samp - 1) / luma.v_samp;
  if (!paper || rows < 2 * parts) return false;
  // The luma's paper blocks are told by its level, a colour channel's by the
  // luma's: a slip of either moves the paper past it off its own level.
  for (const DcPlane& p : dc.components) {
    // The eighths tile the picture, so the paper blocks are walked once.
    std::vector<std::vector<int>> part_levels;
    std::vector<int> all;
    for (long long k = 0; k < parts; ++k) {
      const long long from = k * rows / parts * p.v_samp,
                      to = std::min<long long>((k + 1) * rows / parts * p.v_samp, p.blocks_high);
      auto part = paper_blocks(luma, *paper, lit.tol, p, from, to);
      if (!part || std::ssize(*part) * 16 < (to - from) * p.blocks_wide) return false;
      all.insert(all.end(), part->begin(), part->end());
      part_levels.push_back(std::move(*part));
    }
    const int own_tol = 16 / std::max(1, p.quant0);
    const auto colour = colour_of(all, own_tol);
    if (!colour || !std::ranges::all_of(part_levels, [&](const std::vector<int>& part) {
          return mostly_at(part, *colour, own_tol);
        }))
      return false;
  }
  return true;
}

}  // namespace tess::repair
