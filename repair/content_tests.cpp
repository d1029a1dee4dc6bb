#include "repair/content_tests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "repair/hidden_slip.h"
#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {
namespace {

bool well_formed(const Image& img) {
  return img.width > 0 && img.height > 0 &&
         img.pixels.size() >= img.stride() * static_cast<std::size_t>(img.height);
}

// Grey values of single pixels, converted one by one exactly as a whole-image
// conversion would: the measures read a few thousand pixels, so converting
// every pixel of a large decode first would cost far more than they do.
class GreyView {
 public:
  explicit GreyView(const Image& img)
      : img_(img), one_{1, 1, img.mode, std::vector<std::uint8_t>(img.channels())} {}
  int width() const { return img_.width; }
  int height() const { return img_.height; }
  int at(int x, int y) const {
    const int nc = img_.channels();
    const std::uint8_t* p = img_.row(y) + static_cast<std::size_t>(x) * nc;
    if (img_.mode == PixelMode::Grey) return *p;
    std::copy(p, p + nc, one_.pixels.begin());
    return convert(one_, PixelMode::Grey).pixels[0];
  }

 private:
  const Image& img_;
  mutable Image one_;
};

struct SampleStats {
  long long count = 0;
  long long total_diff = 0;
  long long pixel_sum = 0;
  long long pixel_sq_sum = 0;
  long long edge_count = 0;
  std::array<long long, 256> histogram{};

  double avg_diff() const { return static_cast<double>(total_diff) / count; }
  double mean() const { return static_cast<double>(pixel_sum) / count; }
  double variance() const {
    const double m = mean();
    return static_cast<double>(pixel_sq_sum) / count - m * m;
  }
  double edge_ratio() const { return static_cast<double>(edge_count) / count; }
  int distinct_values() const {
    return static_cast<int>(
        std::count_if(histogram.begin(), histogram.end(), [](long long n) { return n != 0; }));
  }
};

// Sparse grid of at most 63 rows × 62 columns, each sample paired with its
// right-hand neighbour.
SampleStats sample(const GreyView& gray) {
  SampleStats s;
  const int w = gray.width();
  const int h = gray.height();
  const int step_x = std::max(1, w / 32);
  const int step_y = std::max(1, h / 32);
  for (int y = 0; y < h; y += step_y) {
    for (int x = 0; x < w - 1; x += step_x) {
      const int v = gray.at(x, y);
      const int diff = std::abs(v - gray.at(x + 1, y));
      ++s.count;
      s.total_diff += diff;
      s.pixel_sum += v;
      s.pixel_sq_sum += static_cast<long long>(v) * v;
      ++s.histogram[v];
      if (diff > 20) ++s.edge_count;
    }
  }
  return s;
}

// Mean difference across 8-pixel block edges over the mean inside blocks, in
// the leftmost 128 columns; the same of the columns' medians (so that one
// edge of the picture on a block edge does not make a mosaic); and the mean
// across the edges itself.
struct Blockiness {
  double ratio = 0.0;
  double median_ratio = 0.0;
  double across = 0.0;
};
Blockiness blockiness(const GreyView& gray) {
  const int w = gray.width();
  const int h = gray.height();
  const int s = std::max(1, h / 16);
  const int x_end = std::min(w - 1, 128);
  if (x_end <= 8) return {};
  std::vector<double> column(static_cast<std::size_t>(x_end), 0.0);
  int rows = 0;
  for (int y = 0; y < h; y += s, ++rows) {
    int left = gray.at(0, y);
    for (int x = 1; x < x_end; ++x) {
      const int here = gray.at(x, y);
      column[static_cast<std::size_t>(x)] += std::abs(here - left);
      left = here;
    }
  }
  std::vector<double> edge, inside;
  for (int x = 1; x < x_end; ++x) (x % 8 == 0 ? edge : inside).push_back(column[x] / rows);
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double d : v) sum += d;
    return sum / static_cast<double>(v.size());
  };
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  // A smooth gradient barely steps inside blocks; its blocks still join.
  return {mean(edge) / std::max(mean(inside), 0.5), median(edge) / std::max(median(inside), 0.5),
          mean(edge)};
}

// Entropy-coded data decoded under the wrong tables, or out of step, comes
// out as rows of blocks that do not join the rows above them. Measured on
// cells of half a block (so a block's own texture averages out) in 32 columns
// across the picture: the mean step between cell rows at block edges over the
// mean step inside blocks. A cell's level is the sum of its samples, all
// channels alike: no conversion is needed to see a step.
double row_seams(const Image& img, int block) {
  const int cell = std::max(1, block / 2);
  const int rows = img.height / cell;
  const int cols = img.width / cell;
  if (rows < 4 || cols < 1) return 0.0;
  const int nc = img.channels();
  const int step = std::max(1, cols / 32);
  const double per_cell = static_cast<double>(cell) * cell * nc;
  double seam = 0, inside = 0;
  long long seam_n = 0, inside_n = 0;
  for (int cx = step / 2; cx < cols; cx += step) {
    const std::size_t from = static_cast<std::size_t>(cx) * cell * nc;
    const std::size_t to = from + static_cast<std::size_t>(cell) * nc;
    auto level = [&](int cy) {
      long long sum = 0;
      for (int y = cy * cell; y < (cy + 1) * cell; ++y) {
        const std::uint8_t* row = img.row(y);
        for (std::size_t i = from; i < to; ++i) sum += row[i];
      }
      return static_cast<double>(sum) / per_cell;
    };
    double above = level(0);
    for (int cy = 1; cy < rows; ++cy) {
      const double here = level(cy);
      const double d = std::abs(here - above);
      above = here;
      if ((cy * cell) % block == 0) {
        seam += d;
        ++seam_n;
      } else {
        inside += d;
        ++inside_n;
      }
    }
  }
  if (seam_n == 0 || inside_n == 0) return 0.0;
  return (seam / seam_n) / std::max(inside / inside_n, 0.5);
}

}  // namespace

bool _image_has_structure(const Image& img, int block) {
  if (!well_formed(img)) return true;
  if (img.width < 16 || img.height < 16) return true;
  const GreyView gray(img);
  const SampleStats s = sample(gray);
  if (s.count == 0) return true;
  if (s.variance() < 1.0) return false;
  // Noise steps far from pixel to pixel through many levels; sharp text or
  // line art in black and white steps as far through a few.
  if (s.avg_diff() > (s.distinct_values() > 24 ? 40 : 60)) return false;
  if (s.distinct_values() <= 3) return false;
  if (img.width < 32 || img.height < 32) return true;
  // In a reduced decode a block is a pixel or two, flat however smooth the
  // picture: a mosaic there is one whose blocks step by more than a gradient.
  const Blockiness b = blockiness(gray);
  if (b.ratio > 5.0 && b.median_ratio > 5.0 && (block >= 8 || b.across > 4.0)) return false;
  if (row_seams(img, block) > 5.0) return false;
  return true;
}

double _block_edge_ratio(const Image& img) {
  if (!well_formed(img) || img.width < 16 || img.height < 16) return 1.0;
  // Every third row (three and eight share no factor, so every row of a
  // block is met as often), and each sample's channels summed.
  const int nc = img.channels();
  double edge = 0, inside = 0;
  long long edge_n = 0, inside_n = 0;
  auto add = [&](bool at_edge, const std::uint8_t* a, const std::uint8_t* b) {
    int step = 0;
    for (int c = 0; c < nc; ++c) step += a[c] - b[c];
    (at_edge ? edge : inside) += std::abs(step);
    ++(at_edge ? edge_n : inside_n);
  };
  for (int y = 1; y < img.height; y += 3) {
    const std::uint8_t* row = img.row(y);
    const std::uint8_t* up = img.row(y - 1);
    for (int x = 1; x < img.width; ++x) {
      const std::uint8_t* here = row + static_cast<std::size_t>(x) * nc;
      add(x % 8 == 0, here, here - nc);
      add(y % 8 == 0, here, up + static_cast<std::size_t>(x) * nc);
    }
  }
  if (edge_n == 0 || inside_n == 0) return 1.0;
  return (edge / static_cast<double>(edge_n)) / std::max(inside / inside_n, 0.01);
}

namespace {

// Per channel, the step across the edge at row y less what the rows either
// side of it lead one to expect, averaged over cells of `block` columns:
// steps[channel][cell]. limits[channel][cell] marks the cells whose two rows
// below the edge lie wholly at the bottom (ALL_LOW) or the top (ALL_HIGH) of
// the range; above[channel][cell] is the mean of the row above.
struct EdgeSteps {
  std::vector<std::vector<double>> steps;
  std::vector<std::vector<std::uint8_t>> limits;
  std::vector<std::vector<double>> above;
};
constexpr std::uint8_t ALL_LOW = 1, ALL_HIGH = 2;

// Where a seam was seen: the cell c0 where the slip began on the band between
// the two edges, and for a box the cell where it ends (the box's cells are
// from..to on both edges; a seam's are those of the lower edge before `from`
// and of the upper one after it).
struct Seam {
  int from = 0;
  int to = 0;
  bool boxed = false;
  bool vanished = false;  // told by a channel gone, not by its step
};

void edge_steps(const Image& img, int y, int block, EdgeSteps& out) {
  const int nc = img.channels();
  const int cells = img.width / block;
  const std::uint8_t* r2 = img.row(y - 2);
  const std::uint8_t* r1 = img.row(y - 1);
  const std::uint8_t* r0 = img.row(y);
  const std::uint8_t* r3 = img.row(y + 1);
  // Called for every edge: the vectors keep their room from the last one.
  out.steps.resize(static_cast<std::size_t>(nc));
  out.limits.resize(static_cast<std::size_t>(nc));
  out.above.resize(static_cast<std::size_t>(nc));
  for (int c = 0; c < nc; ++c) {
    out.steps[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(cells));
    out.limits[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(cells));
    out.above[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(cells));
  }
  // Twice (the step across) less (the steps above and below it), summed over
  // the cell's samples; a cell's samples lie side by side in a row.
  const int span = block * nc;
  std::array<int, 4> sum{}, up{}, lo{}, hi{};
  for (int j = 0; j < cells; ++j) {
    sum.fill(0);
    up.fill(0);
    lo.fill(255);
    hi.fill(0);
    for (int i = j * span, c = 0; i < (j + 1) * span; ++i, c = c + 1 == nc ? 0 : c + 1) {
      const auto k = static_cast<std::size_t>(c);
      sum[k] += 3 * r0[i] - 3 * r1[i] + r2[i] - r3[i];
      up[k] += r1[i];
      lo[k] = std::min<int>(lo[k], std::min(r0[i], r3[i]));
      hi[k] = std::max<int>(hi[k], std::max(r0[i], r3[i]));
    }
    for (int c = 0; c < nc; ++c) {
      const auto k = static_cast<std::size_t>(c);
      out.steps[k][static_cast<std::size_t>(j)] = sum[k] / (2.0 * block);
      out.limits[k][static_cast<std::size_t>(j)] =
          static_cast<std::uint8_t>((hi[k] <= 2 ? ALL_LOW : 0) | (lo[k] >= 253 ? ALL_HIGH : 0));
      out.above[k][static_cast<std::size_t>(j)] = up[k] / static_cast<double>(block);
    }
  }
}

// The steps across block edge row y of a full-size decode: each cell's mean
// step from the row above the edge to the row below it, which a slip moves by
// its level while an edge of the picture inside a block row leaves it flat.
void block_edge_steps(const Image& full, int y, int cells, EdgeSteps& out) {
  const int nc = full.channels();
  out.steps.assign(static_cast<std::size_t>(nc),
                   std::vector<double>(static_cast<std::size_t>(cells)));
  out.limits.assign(static_cast<std::size_t>(nc),
                    std::vector<std::uint8_t>(static_cast<std::size_t>(cells)));
  out.above.assign(static_cast<std::size_t>(nc),
                   std::vector<double>(static_cast<std::size_t>(cells)));
  const std::uint8_t* r1 = full.row(y - 1);
  const std::uint8_t* r0 = full.row(y);
  for (int j = 0; j < cells; ++j) {
    const int a = j * 8, b = std::min(full.width, a + 8);
    for (int c = 0; c < nc; ++c) {
      const auto k = static_cast<std::size_t>(c);
      int sum = 0, up = 0, lo = 255, hi = 0;
      for (int x = a; x < b; ++x) {
        const int i = x * nc + c;
        sum += r0[i] - r1[i];
        up += r1[i];
        lo = std::min<int>(lo, r0[i]);
        hi = std::max<int>(hi, r0[i]);
      }
      const int n = std::max(1, b - a);
      out.steps[k][static_cast<std::size_t>(j)] = static_cast<double>(sum) / n;
      out.above[k][static_cast<std::size_t>(j)] = static_cast<double>(up) / n;
      out.limits[k][static_cast<std::size_t>(j)] =
          static_cast<std::uint8_t>((hi <= 2 ? ALL_LOW : 0) | (lo >= 253 ? ALL_HIGH : 0));
    }
  }
}

// A seam that starts at cell c0 of band edge k and runs on from the start of
// edge k + 1: on both stretches of the seam most cells step the same way by
// at least `min_step`, while on the stretches of the two edges off the seam
// few do (so a straight edge across the whole picture is no seam).
std::optional<Seam> staircase(const std::vector<double>& upper, const std::vector<double>& lower,
                              double min_step) {
  const int cells = static_cast<int>(upper.size());
  if (cells < 8 || lower.size() != upper.size()) return std::nullopt;
  // Most edges have nowhere near enough cells stepping one way for a seam.
  int pos = 0, neg = 0;
  for (int j = 0; j < cells; ++j)
    for (double r : {upper[static_cast<std::size_t>(j)], lower[static_cast<std::size_t>(j)]}) {
      pos += r >= min_step;
      neg += r <= -min_step;
    }
  if (std::max(pos, neg) * 10 < (cells - 1) * 8 - 20) return std::nullopt;
  auto prefix = [&](const std::vector<double>& v, int sign) {
    std::vector<int> p(v.size() + 1, 0);
    for (std::size_t j = 0; j < v.size(); ++j)
      p[j + 1] = p[j] + ((sign == 0 ? std::abs(v[j]) : sign * v[j]) >= min_step ? 1 : 0);
    return p;
  };
  // Most of a stretch, one cell spared; few of a stretch.
  auto most = [](int n, int of) { return n * 10 >= of * 8 - 10; };
  auto few = [](int n, int of) { return n * 10 <= of * 2; };
  const auto up_any = prefix(upper, 0);
  const auto lo_any = prefix(lower, 0);
  for (int sign : {1, -1}) {
    const auto up = prefix(upper, sign);
    const auto lo = prefix(lower, sign);
    // The cell where the slip happened is left out: part of it may have moved.
    for (int c0 = 2; c0 + 3 < cells; ++c0) {
      const int left = c0;
      const int right = cells - c0 - 1;
      const int off = up_any[c0] + (lo_any[cells] - lo_any[c0 + 1]);
      if (most(lo[c0], left) && most(up[cells] - up[c0 + 1], right) && few(off, left + right))
        return Seam{c0, cells, false};
    }
  }
  return std::nullopt;
}

// The same seam told by its level rather than by a majority of cells, for
// textured pictures whose cells vary more than the step: on both stretches of
// the seam (edge k + 1 left of c0, edge k right of it) the cells step the same
// way by at least `min_step` on average, far beyond their own spread, while on
// the stretches off the seam they step by less than half as much. A picture's
// own edge along one band edge is on one stretch and off the other.
std::optional<Seam> shifted_stretch(const std::vector<double>& upper,
                                    const std::vector<double>& lower, double min_step) {
  const int n = static_cast<int>(upper.size());
  if (n < 12 || lower.size() != upper.size()) return std::nullopt;
  std::vector<double> su(n + 1, 0), sl(n + 1, 0), qu(n + 1, 0), ql(n + 1, 0);
  for (int j = 0; j < n; ++j) {
    su[j + 1] = su[j] + upper[j];
    sl[j + 1] = sl[j] + lower[j];
    qu[j + 1] = qu[j] + upper[j] * upper[j];
    ql[j + 1] = ql[j] + lower[j] * lower[j];
  }
  struct Part {
    double mean, ss;  // mean, and sum of squares about it
    int count;
  };
  auto part = [](const std::vector<double>& s, const std::vector<double>& q, int a, int b) {
    const double sum = s[b] - s[a];
    return Part{sum / (b - a), (q[b] - q[a]) - sum * sum / (b - a), b - a};
  };
  // Each stretch at least four cells long: a straight edge with a short
  // stretch to spare would pass for a seam.
  for (int c0 = 4; c0 + 5 <= n; ++c0) {
    // The cell where the slip happened is left out: part of it may have moved.
    const Part on_left = part(sl, ql, 0, c0), on_right = part(su, qu, c0 + 1, n);
    const Part off_left = part(su, qu, 0, c0), off_right = part(sl, ql, c0 + 1, n);
    const int on_n = on_left.count + on_right.count;
    const double delta = (on_left.mean * on_left.count + on_right.mean * on_right.count) / on_n;
    if (std::abs(delta) < min_step) continue;
    const double sign = delta > 0 ? 1.0 : -1.0;
    auto on_agrees = [&](const Part& p) { return sign * p.mean >= 0.5 * std::abs(delta); };
    auto off_quiet = [&](const Part& p) { return std::abs(p.mean) <= 0.5 * std::abs(delta); };
    // Right of c0 the next edge may step back where a restart marker ended
    // the slipped stretch.
    if (!on_agrees(on_left) || !on_agrees(on_right) || !off_quiet(off_left) ||
        sign * off_right.mean > 0.5 * std::abs(delta))
      continue;
    const double sd = std::sqrt(std::max(on_left.ss + on_right.ss, 0.0) / std::max(1, on_n - 2));
    if (std::abs(delta) >= 8.0 * (sd + 0.5) / std::sqrt(static_cast<double>(on_n)))
      return Seam{c0, n, false};
  }
  return std::nullopt;
}

// The same seam where the shift drove a channel wholly to the end of its range
// (an ink lowered by more than the picture holds of it): below the seam the
// channel is gone, so no step can be measured, only that it vanished. On both
// stretches of the seam most cells that held the channel above the edge hold
// none of it below, while on the stretch of edge k left of c0 few do (so a
// region's straight lower edge is no seam).
std::optional<Seam> vanished_stretch(const EdgeSteps& up, const EdgeSteps& lo, std::size_t c,
                                     double min_step) {
  const auto& ua = up.above[c];
  const auto& la = lo.above[c];
  const int n = static_cast<int>(ua.size());
  if (n < 12 || la.size() != ua.size()) return std::nullopt;
  for (const bool low : {true, false}) {
    const std::uint8_t all = low ? ALL_LOW : ALL_HIGH;
    // Most edges have no cell at the end of the range below them.
    auto gone = [&](const EdgeSteps& e) {
      return std::count_if(e.limits[c].begin(), e.limits[c].end(),
                           [&](std::uint8_t l) { return (l & all) != 0; });
    };
    if (gone(up) < 4 || gone(lo) < 4) continue;
    // Cells that held enough of the channel above the edge to tell, and of
    // those the ones where it is gone below.
    auto held = [&](double v) { return low ? v >= 2 + min_step : v <= 253 - min_step; };
    std::vector<int> uh(n + 1, 0), ug(n + 1, 0), lh(n + 1, 0), lg(n + 1, 0);
    for (int j = 0; j < n; ++j) {
      const bool u = held(ua[j]), l = held(la[j]);
      uh[j + 1] = uh[j] + u;
      ug[j + 1] = ug[j] + (u && (up.limits[c][j] & all));
      lh[j + 1] = lh[j] + l;
      lg[j + 1] = lg[j] + (l && (lo.limits[c][j] & all));
    }
    auto most = [](int n_of, int of) { return of >= 4 && n_of * 10 >= of * 8; };
    auto few = [](int n_of, int of) { return of >= 4 && n_of * 10 <= of * 2; };
    for (int c0 = 4; c0 + 5 <= n; ++c0) {
      // The cell where the slip happened is left out: part of it may have moved.
      if (most(lg[c0], lh[c0]) && most(ug[n] - ug[c0 + 1], uh[n] - uh[c0 + 1]) &&
          few(ug[c0], uh[c0]))
        return Seam{c0, n, false, true};
    }
  }
  return std::nullopt;
}

// A slip that a restart marker ended inside the same band of blocks: a box of
// cells shifted by one level, so the edge above the band steps one way and the
// edge below it steps back by as much over the same run of cells, far beyond
// the cells' own spread, while both edges stay quiet beside the run. The run
// is the one over which the two edges differ most (found in one pass); at
// least four cells beside it on the left show where the slip began, and it
// spans at least a quarter of the width. `cell_share` is the share of the
// picture a cell of the band is.
std::optional<Seam> boxed_stretch(const std::vector<double>& upper,
                                  const std::vector<double>& lower, double min_step,
                                  double cell_share) {
  const int n = static_cast<int>(upper.size());
  if (n < 12 || lower.size() != upper.size()) return std::nullopt;
  for (const double sign : {1.0, -1.0}) {
    // The run of cells with the largest sum of sign * (upper - lower) / 2,
    // less min_step a cell so that it does not reach into the picture beside.
    int a = 0, b = 0, start = 0;
    double best = 0, run = 0;
    for (int j = 0; j < n; ++j) {
      if (run <= 0) run = 0, start = j;
      run += sign * (upper[j] - lower[j]) / 2 - min_step;
      if (run > best) best = run, a = start, b = j + 1;
    }
    // The first cell may be only partly shifted. A box shorter than a quarter
    // of the width must cost the picture more to count (see slip_confirmed).
    const int from = a + 1;
    if (a < 4 || b - from < 4) continue;
    double su = 0, sl = 0, sv = 0, qv = 0;
    for (int j = from; j < b; ++j) {
      const double v = (upper[j] - lower[j]) / 2;
      su += upper[j], sl += lower[j], sv += v, qv += v * v;
    }
    const int len = b - from;
    const double delta = sv / len, up = su / len, lo = sl / len;
    if (sign * delta < min_step || sign * up < 0.5 * sign * delta ||
        -sign * lo < 0.5 * sign * delta)
      continue;
    auto quiet = [&](const std::vector<double>& e, int x, int y) {
      if (y <= x) return true;
      double sum = 0;
      for (int j = x; j < y; ++j) sum += e[j];
      return std::abs(sum / (y - x)) <= 0.5 * sign * delta;
    };
    if (!quiet(upper, 0, a) || !quiet(lower, 0, a) || !quiet(upper, b + 1, n) ||
        !quiet(lower, b + 1, n))
      continue;
    // The run was chosen for its sum, so its mean alone flatters it: most of
    // its cells must show the step on both edges as well.
    int both = 0;
    for (int j = from; j < b; ++j)
      both += sign * upper[j] >= 0.5 * sign * delta && -sign * lower[j] >= 0.5 * sign * delta;
    if (both * 10 < len * 8) continue;
    // A box that leaves the picture above 40 dB is no loss worth a warning.
    if (delta * delta * len * cell_share < 6.5) continue;
    const double sd = std::sqrt(std::max(qv - sv * sv / len, 0.0) / std::max(1, len - 1));
    if (sign * delta >= 8.0 * (sd + 0.5) / std::sqrt(static_cast<double>(len)))
      return Seam{from, b, true};
  }
  return std::nullopt;
}

// The mean of v over cells [a, b).
double mean_of(const std::vector<double>& v, int a, int b) {
  double sum = 0;
  for (int j = a; j < b; ++j) sum += v[static_cast<std::size_t>(j)];
  return b > a ? sum / (b - a) : 0.0;
}

// The cell c0 (from the detectors' lower bound on) for which the lower
// edge's steps left of it and the upper edge's right of it add up most in the
// way the seam found at `from` steps.
int best_split(const std::vector<double>& upper, const std::vector<double>& lower, int from) {
  const int n = static_cast<int>(upper.size());
  const double sign =
      mean_of(lower, 0, from) * from + mean_of(upper, from + 1, n) * (n - from - 1) >= 0 ? 1 : -1;
  // sum(lower[0..c0)) + sum(upper(c0..n)), moved one cell at a time.
  double total = 0;
  for (int j = 0; j < from; ++j) total += lower[static_cast<std::size_t>(j)];
  for (int j = from + 1; j < n; ++j) total += upper[static_cast<std::size_t>(j)];
  int best = from;
  double best_total = sign * total;
  for (int c0 = from + 1; c0 + 4 < n; ++c0) {
    total += lower[static_cast<std::size_t>(c0 - 1)] - upper[static_cast<std::size_t>(c0)];
    if (sign * total > best_total) best_total = sign * total, best = c0;
  }
  return best;
}

// Each channel's mean step over the seam's cells: on a box the step in (the
// upper edge's less the lower's, halved), on a seam the lower edge left of it
// and the upper one right of it.
std::vector<double> seam_steps(const EdgeSteps& up, const EdgeSteps& lo, const Seam& s) {
  std::vector<double> out;
  for (std::size_t k = 0; k < up.steps.size(); ++k) {
    const auto& u = up.steps[k];
    const auto& l = lo.steps[k];
    if (s.boxed) {
      out.push_back((mean_of(u, s.from, s.to) - mean_of(l, s.from, s.to)) / 2);
    } else {
      const int n = static_cast<int>(u.size());
      const int left = s.from, right = n - s.from - 1;
      out.push_back((mean_of(l, 0, s.from) * left + mean_of(u, s.from + 1, n) * right) /
                    std::max(1, left + right));
    }
  }
  return out;
}

// A slip moves the level of one coded component: on an RGB decode luma moves
// all three channels alike, Cb moves blue (and green a little against it), Cr
// red. An edge between two surfaces of the picture changes colour as well as
// level and matches none of them. Channels pinned at the end of their range
// on the seam (whose step is cut short) are left out of the comparison.
bool steps_like_one_component(const EdgeSteps& up, const EdgeSteps& lo, const Seam& s,
                              const std::vector<double>& steps) {
  if (steps.size() != 3) return true;
  static constexpr double BASIS[3][3] = {{1, 1, 1}, {0, -0.344, 1.772}, {1.402, -0.714, 0}};
  std::array<bool, 3> use{};
  int used = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    int pinned = 0, cells = 0;
    auto count = [&](const EdgeSteps& e, int a, int b) {
      for (int j = a; j < b; ++j, ++cells) pinned += e.limits[k][static_cast<std::size_t>(j)] != 0;
    };
    const int n = static_cast<int>(up.limits[k].size());
    if (s.boxed) {
      count(up, s.from, s.to);
      count(lo, s.from, s.to);
    } else {
      count(lo, 0, s.from);
      count(up, s.from + 1, n);
    }
    use[k] = pinned * 4 <= cells;
    used += use[k];
  }
  if (used < 2) return true;
  for (const auto& b : BASIS) {
    double dot = 0, nb = 0, ns = 0;
    for (std::size_t k = 0; k < 3; ++k)
      if (use[k]) dot += b[k] * steps[k], nb += b[k] * b[k], ns += steps[k] * steps[k];
    if (nb > 0 && ns > 0 && std::abs(dot) / std::sqrt(nb * ns) >= 0.98) return true;
  }
  return false;
}

// Blocks that slipped stay off until a restart marker or the end of the
// picture: the step on the upper edge runs on to the picture's right end and
// the one on the lower edge from its left end. An edge of a thing in the
// picture (a strip, a shelf) stops somewhere short: every quarter of the upper
// stretch and the lower stretch's first quarter must step the seam's way.
bool runs_to_the_ends(const std::vector<double>& upper, const std::vector<double>& lower,
                      const Seam& s, double step) {
  const int n = static_cast<int>(upper.size());
  auto agrees = [&](const std::vector<double>& v, int a, int b) {
    return b <= a || mean_of(v, a, b) * (step > 0 ? 1 : -1) >= 0.25 * std::abs(step);
  };
  const int right = n - s.from - 1;
  for (int q = 0; q < 4; ++q)
    if (!agrees(upper, s.from + 1 + right * q / 4, s.from + 1 + right * (q + 1) / 4)) return false;
  return agrees(lower, 0, std::max(1, s.from / 4));
}

// Most cells of the seam step its way: a slip moves every block after it,
// while a checkerboard's or a dashed line's edge steps on every other one.
bool most_cells_step(const std::vector<double>& upper, const std::vector<double>& lower,
                     const Seam& s, double step) {
  const int n = static_cast<int>(upper.size());
  const double sign = step > 0 ? 1 : -1;
  int agree = 0, cells = 0;
  auto count = [&](const std::vector<double>& v, int a, int b) {
    for (int j = a; j < b; ++j, ++cells)
      agree += sign * v[static_cast<std::size_t>(j)] >= 0.5 * std::abs(step);
  };
  count(lower, 0, s.from);
  count(upper, s.from + 1, n);
  return agree * 10 >= cells * 6;
}

// Off the seam a slip leaves the picture's own steps, which seldom follow
// the band edges: the upper edge left of it and the lower one right of it
// step by far less than the seam. A picture's edge that the reduced decode
// spreads over both band edges steps on both. Right of the slip the lower
// edge may step back where a restart marker ended the slipped stretch.
// `step` is the channel's own step on the seam (0: judge only its quiet) and
// `scale` the step of the channel the seam was seen on.
bool quiet_off_the_seam(const std::vector<double>& upper, const std::vector<double>& lower,
                        const Seam& s, double step, double scale, bool may_step_back) {
  const int n = static_cast<int>(upper.size());
  const double sign = scale > 0 ? 1 : -1, limit = 0.3 * std::abs(scale);
  // A stretch of a few cells says little either way.
  const bool long_left = s.from >= 4, long_right = n - s.from - 1 >= 4;
  const double left = long_left ? mean_of(upper, 0, s.from) : 0.0;
  const double right = long_right ? mean_of(lower, s.from + 1, n) : 0.0;
  if (std::abs(left) > limit || (may_step_back ? sign * right : std::abs(right)) > limit)
    return false;
  // The same blocks moved by the same level: both stretches of the seam step
  // alike (unless a restart marker ended the lower one early).
  if (step == 0.0 || may_step_back || !long_left || !long_right) return true;
  return std::abs(mean_of(lower, 0, s.from) - mean_of(upper, s.from + 1, n)) <=
         0.5 * std::abs(step);
}

// A seam one of the tests saw on channel c, checked against what a slip
// must also show. `may_step_back`: restart markers may have ended the slip.
bool slip_confirmed(const EdgeSteps& up, const EdgeSteps& lo, std::size_t c, const Seam& s,
                    double cell_share, bool may_step_back) {
  const std::vector<double> steps = seam_steps(up, lo, s);
  if (!s.vanished && !steps_like_one_component(up, lo, s, steps)) return false;
  const int n = static_cast<int>(up.steps[c].size());
  if (s.boxed) {
    // A narrow box counts where it alone takes the picture towards 30 dB.
    if (s.to - s.from >= std::max(8, n / 4)) return true;
    double cost = 0;
    for (double d : steps) cost += d * d * (s.to - s.from) * cell_share;
    return cost / static_cast<double>(steps.size()) >= 50.0;
  }
  if (s.vanished) return true;
  if (!runs_to_the_ends(up.steps[c], lo.steps[c], s, steps[c]) ||
      !most_cells_step(up.steps[c], lo.steps[c], s, steps[c]))
    return false;
  // Every channel is quiet off the seam: a slip moves the same blocks in all
  // of them, while a picture's edge may lie on one band edge in one channel
  // and on the other in another.
  for (std::size_t k = 0; k < steps.size(); ++k)
    if (!quiet_off_the_seam(up.steps[k], lo.steps[k], s, k == c ? steps[c] : 0.0, steps[c],
                            may_step_back))
      return false;
  return true;
}

// A slip that began at MCU m >= 1 of row R moves the first MCU of row R + 1
// and not that of row R, so that MCU's blocks step down onto row R + 1 by
// the slip's level on top of what the picture does there. The detectors
// place a slip's start as early as most cells still step, so m is not known,
// but the first MCU does not depend on it. True when, in the component the
// seam steps, those blocks step by no more than 4 levels, among blocks of
// rows R and R + 1 that step by no more than 8: a slip of the seam's level
// would need the picture to step back by just as much on that very edge of a
// flat stretch (and a slip under 4 levels costs the picture little).
bool first_mcu_never_moved(const DcPlane& p, long long row) {
  const long long top = row * p.v_samp, next = top + p.v_samp;
  if (top < 1 || next + p.v_samp > p.blocks_high) return false;
  for (long long x = 0; x < p.h_samp && x < p.blocks_wide; ++x)
    for (long long y = top + 1; y < next + p.v_samp; ++y) {
      const std::size_t i = static_cast<std::size_t>(y * p.blocks_wide + x);
      const double v =
          static_cast<double>(p.dc[i]) - p.dc[i - static_cast<std::size_t>(p.blocks_wide)];
      if (std::abs(v) * p.quant0 > (y == next ? 32 : 64)) return false;
    }
  return true;
}

// A slip adds one constant to the DC of every block of the component it hit,
// from its MCU on to the end of the scan, and leaves the rest of the coding as
// it was. For a seam along MCU row R, the component it hit is the one whose
// DC steps most across the seam (the median step). True when no slip of it in
// row R can leave the picture seen, so the seam is an edge of the picture:
// columns right of the slip where neither the top of row R nor that of row
// R + 1 steps, while the rows around them are flat. Wherever in row R a slip
// began, every column after its MCU steps on one of the two, unless the
// picture steps back by just as much on that very edge among flat rows. Only
// files without restart markers are judged (a marker may end a slip) and
// only steps of 8 levels or more; a seam whose blocks step by under 4 levels
// in the middle is refuted outright, and so is one whose first MCU on row
// R + 1 did not move. A block whose DC no encoder can produce proves damage:
// then nothing is refuted.
bool slip_refuted(const DcLevels& dc, int band, const Seam& s, const ScanLayout& layout) {
  if (layout.restart_interval > 0) return false;
  const int mcu_cells = std::max(1, layout.mcu_width / 8);
  const int mcu_bands = std::max(1, layout.mcu_height / 8);
  const long long row = band / mcu_bands, col = s.from / mcu_cells;
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  double hit_step = 0;  // in levels
  int hit_missing = 0;
  const DcPlane* hit = nullptr;
  bool measured = false;
  for (const DcPlane& p : dc.components) {
    auto at = [&](long long y, long long x) { return coded_dc(p, y, x); };
    // The DC step down onto block row y in column x.
    auto down = [&](long long y, long long x) { return at(y, x) - at(y - 1, x); };
    const long long top = row * p.v_samp, next = top + p.v_samp;
    if (top < 2 || next + 1 >= p.blocks_high) continue;
    if (!dc_plane_codable(p, static_cast<std::size_t>(top * p.blocks_wide))) return false;
    const double q = p.quant0;
    // The seam's steps (the top of row R right of the slip, that of row R + 1
    // left of it); the detectors may place the slip a cell off, so the MCUs
    // beside it are left out.
    std::vector<double> steps;
    for (long long x = 0; x < p.blocks_wide; ++x) {
      const long long m = x / p.h_samp;
      if (m >= col + 2) steps.push_back(down(top, x));
      if (m + 1 < col) steps.push_back(down(next, x));
    }
    if (steps.size() < 8) continue;
    const double step = std::abs(median(steps));
    // Flat: every other edge from the one above row R to the one below row
    // R + 1 steps by 3 levels at most.
    const double flat = std::min(24 / q, step / 3);
    int missing = 0;
    long long last = -1;
    for (long long x = (col + 2) * p.h_samp; x < p.blocks_wide; ++x) {
      bool gone = std::abs(down(top, x)) * 3 <= step && std::abs(down(next, x)) * 3 <= step;
      for (long long y = top - 1; gone && y <= next + 1; ++y)
        gone = y == top || y == next || std::abs(down(y, x)) <= flat;
      // Columns of two MCUs at least: the slip's own may hold them all.
      if (gone && x / p.h_samp != last) ++missing, last = x / p.h_samp;
    }
    measured = true;
    if (step * q / 8 > hit_step) hit_step = step * q / 8, hit_missing = missing, hit = &p;
  }
  // A slip moves every block past it alike, so the blocks along its seam
  // step by its level in the middle. A seam whose middle steps by less than
  // 4 levels is made by a few blocks that step far (text lines beginning on
  // a block row), and a slip that small costs the picture little.
  if (measured && hit_step < 4) return true;
  if (hit_step < 8) return false;
  return hit_missing >= 2 || first_mcu_never_moved(*hit, row);
}

// A box is one constant added to a component's DC from the damaged block to
// the end of its restart interval, so the box's blocks stand beyond the rows
// above and below them by its level, the same way in every column where the
// picture steps across that block row by less. True when, in every
// component, fewer than half the box's block columns stand out of both rows
// the same way: the level change the decode shows lies inside the block row,
// an edge of the picture within its blocks (a rescaled field's edge), which no
// offset of the DC makes.
bool box_refuted(const DcLevels& dc, int band, const Seam& s, const ScanLayout& layout) {
  if (!dc_levels_codable(dc)) return false;
  const int mcu_cells = std::max(1, layout.mcu_width / 8);
  const long long row = band / std::max(1, layout.mcu_height / 8);
  const long long first = s.from / mcu_cells, last = (s.to - 1) / mcu_cells;
  for (const DcPlane& p : dc.components) {
    const long long top = row * p.v_samp, bottom = top + p.v_samp - 1;
    if (top < 1 || bottom + 1 >= p.blocks_high) return false;
    auto at = [&](long long y, long long x) { return coded_dc(p, y, x); };
    // Half a level, so that a flat column says nothing either way.
    const double least = 4.0 / p.quant0;
    int raised = 0, lowered = 0, n = 0;
    for (long long x = first * p.h_samp; x < (last + 1) * p.h_samp && x < p.blocks_wide; ++x, ++n) {
      const double onto = at(top, x) - at(top - 1, x), off = at(bottom + 1, x) - at(bottom, x);
      raised += onto > least && off < -least;
      lowered += onto < -least && off > least;
    }
    if (std::max(raised, lowered) * 2 >= n) return false;
  }
  return true;
}

// The mean step of channel c of a full-size decode down onto row y, over the
// 8 samples of cell j.
double cell_step(const Image& full, int y, int j, std::size_t c) {
  const int nc = full.channels();
  const std::uint8_t *below = full.row(y), *above = full.row(y - 1);
  int sum = 0;
  for (int x = j * 8; x < j * 8 + 8; ++x) {
    const std::size_t i = static_cast<std::size_t>(x * nc) + c;
    sum += below[i] - above[i];
  }
  return sum / 8.0;
}

// A slip adds its level to every sample of the blocks it moved, so at full
// size the level changes right at the block edge: the row below it steps from
// the row above it by the slip's level (by half of it where colour was
// upsampled across the edge). A straight edge or a thin line of the picture
// that lies a few rows inside a block row still makes a seam in the reduced
// decode, but leaves its block edges flat. True when either stretch of the seam, the
// lower edge left of `from` and the upper one right of it (rows `y_up` and
// `y_lo` of `full`, cells of 8 samples), steps the seam's way by less than 4
// levels and less than a quarter of `step`: no slip worth seeing moved it.
bool level_change_inside_blocks(const Image& full, int y_up, int y_lo, int from, double step,
                                std::size_t c) {
  const int nc = full.channels();
  const int cells = full.width / 8;
  if (c >= static_cast<std::size_t>(nc) || y_up < 1 || y_lo >= full.height || from + 2 > cells)
    return false;
  auto boundary_step = [&](int y, int a, int b) {
    double sum = 0;
    for (int j = a; j < b; ++j) sum += cell_step(full, y, j, c);
    return sum / (b - a);
  };
  const double sign = step > 0 ? 1 : -1;
  const double least = std::min(4.0, 0.25 * std::abs(step));
  const bool left_flat = from >= 2 && sign * boundary_step(y_lo, 0, from) < least;
  const bool right_flat = sign * boundary_step(y_up, from + 1, cells) < least;
  return left_flat || right_flat;
}

// The same told cell by cell against the reduced decode: whatever the
// picture does beside a slip, the step the slip adds in the reduced decode
// lies wholly on the full-size block edge, from the next row's start to the
// slip's MCU and from there to the row's end. A rescaled edge of the picture
// spreads over the rows beside the block edge, which carries a part of its
// step at most, and does so alike in every cell along a straight edge.
// Judged where a slip moved every block whatever cell the detectors began it
// at: the lower stretch (edge `lo`, full-size row `y_lo`) and the last
// quarter of the upper one (`up`, `y_up`). True when one of them steps the
// seam's way in the reduced decode by half of `step` at least, the full-size
// block edge under it by less than half of that, and the difference stands
// out of the cells' spread (a texture's cells differ either way).
bool step_spread_off_block_edges(const Image& full, const EdgeSteps& up, const EdgeSteps& lo,
                                 int y_up, int y_lo, const Seam& s, std::size_t c, double step) {
  const int nc = full.channels();
  const int cells = std::min(full.width / 8, static_cast<int>(up.steps[c].size()));
  if (c >= static_cast<std::size_t>(nc) || y_up < 1 || y_lo >= full.height || s.from + 5 > cells)
    return false;
  const double sign = step > 0 ? 1 : -1;
  auto spread = [&](const std::vector<double>& reduced, int y, int a, int b) {
    const int n = b - a;
    if (n < 2) return false;
    const double seen = sign * mean_of(reduced, a, b);
    if (seen < std::max(4.0, 0.5 * std::abs(step))) return false;
    // Per cell, the reduced step less the block edge's.
    double sum = 0, squares = 0;
    for (int j = a; j < b; ++j) {
      const double off = sign * (reduced[static_cast<std::size_t>(j)] - cell_step(full, y, j, c));
      sum += off;
      squares += off * off;
    }
    const double mean = sum / n;
    const double sd = std::sqrt(std::max(0.0, squares / n - mean * mean) * n / (n - 1));
    return mean > 0.5 * seen && mean >= 4 * (sd + 0.5) / std::sqrt(n);
  };
  const int first = s.from + 1, right = cells - first;
  return spread(lo.steps[c], y_lo, 0, s.from) ||
         spread(up.steps[c], y_up, first + right * 3 / 4, cells);
}

// The same for a seam told by a channel driven to the end of its range. A
// slip moves every sample of its blocks alike and none above them, so where
// it drives a channel out of its range the full-size decode holds the
// channel's level up to the last row above the block edge and loses it from
// the first row below. A bar's edge in a shrunk window fades over the rows
// above the block edge instead: what the reduced decode sees held above the
// edge has mostly left the channel before it. Judged on the cells that told
// the seam (held above the edge, gone below it) on the stretches a slip
// moved whatever cell the detectors began it at, as above. True when on
// both stretches the block edge carries less than a quarter of what those
// cells lose and the difference stands out of the cells' spread; less than
// half where the cells gone below are coded within the range, never where
// they are coded beyond it. A picture's edge that a slip higher up drove out
// of range can look like a fade, but an encoder codes a block's mean as its
// samples hold it, within the range, and that slip left the blocks below
// beyond it.
bool channel_gone_off_block_edges(const Image& full, const DcLevels& dc, const EdgeSteps& up,
                                  const EdgeSteps& lo, int y_up, int y_lo, const Seam& s,
                                  std::size_t c) {
  const int nc = full.channels();
  const int cells = std::min(full.width / 8, static_cast<int>(up.steps[c].size()));
  if (c >= static_cast<std::size_t>(nc) || y_up < 1 || y_lo >= full.height || s.from + 5 > cells)
    return false;
  auto spread = [&](const EdgeSteps& e, int y, int a, int b, std::uint8_t all, double share) {
    const double end = all == ALL_LOW ? 0 : 255;
    double sum = 0, squares = 0, lost = 0;
    int n = 0;
    for (int j = a; j < b; ++j) {
      const double above = e.above[c][static_cast<std::size_t>(j)];
      if ((e.limits[c][static_cast<std::size_t>(j)] & all) == 0 || std::abs(above - end) < 6)
        continue;
      const double loss = std::abs(above - end);
      const double off = loss - std::abs(cell_step(full, y, j, c));
      sum += off;
      squares += off * off;
      lost += loss;
      ++n;
    }
    if (n < 2 || n * 2 < b - a) return false;
    const double mean = sum / n;
    const double sd = std::sqrt(std::max(0.0, squares / n - mean * mean) * n / (n - 1));
    return mean > share * lost / n && mean >= 4 * (sd + 0.5) / std::sqrt(n);
  };
  // The channel's mean over the luma block below edge row y at cell j as
  // the coded DC levels put it, unclipped, and how far the DC's rounding may
  // leave it from the samples' mean; nullopt where the picture is not grey
  // or YCbCr, or a chroma block there reaches above the edge.
  struct Coded {
    double level, tol;
  };
  const bool ycc = nc == 3 && dc.components.size() == 3;
  auto coded = [&](int y, int j) -> std::optional<Coded> {
    if (!ycc && !(nc == 1 && dc.components.size() == 1)) return std::nullopt;
    const DcPlane& luma = dc.components[0];
    static constexpr double to_rgb[3][3] = {
        {1, 0, 1.402}, {1, -0.344136, -0.714136}, {1, 1.772, 0}};
    Coded out{128, 1};
    for (std::size_t k = 0; k < dc.components.size(); ++k) {
      const DcPlane& p = dc.components[k];
      if (p.v_samp <= 0 || luma.v_samp % p.v_samp || luma.h_samp % p.h_samp) return std::nullopt;
      const int rows = luma.v_samp / p.v_samp;
      if ((y / 8) % rows) return std::nullopt;
      const long long by = y / 8 / rows, bx = j / (luma.h_samp / p.h_samp);
      if (by >= p.blocks_high || bx >= p.blocks_wide) return std::nullopt;
      const double w = ycc ? to_rgb[c][k] : 1;
      out.level += w * dc_level(p, by, bx);
      out.tol += std::abs(w) * p.quant0 / 16.0;
    }
    return out;
  };
  // Whether nine in ten of the cells gone below the seam, on both
  // stretches, are coded within the range; nullopt where the coding does not
  // tell.
  auto coded_within = [&](std::uint8_t all) -> std::optional<bool> {
    int n = 0, within = 0;
    auto count = [&](const EdgeSteps& e, int y, int a, int b) {
      for (int j = a; j < b; ++j) {
        if ((e.limits[c][static_cast<std::size_t>(j)] & all) == 0) continue;
        const auto v = coded(y, j);
        if (!v) return false;
        ++n;
        within += all == ALL_LOW ? v->level >= -v->tol : v->level <= 255 + v->tol;
      }
      return true;
    };
    if (!count(lo, y_lo, 0, s.from) || !count(up, y_up, s.from + 1, cells) || n < 8)
      return std::nullopt;
    return within * 10 >= n * 9;
  };
  const int first = s.from + 1, quarter = first + (cells - first) * 3 / 4;
  for (const std::uint8_t all : {ALL_LOW, ALL_HIGH}) {
    // Blocks coded beyond the range were moved there.
    const auto within = coded_within(all);
    if (within && !*within) continue;
    const double share = within ? 0.5 : 0.75;
    if (spread(lo, y_lo, 0, s.from, all, share) && spread(up, y_up, quarter, cells, all, share))
      return true;
  }
  return false;
}

// The seam's stretch that lies flat on the block edges speaks for a picture's
// edge only where the slip was placed right: one that began at another MCU of
// the row, as the reduced decode cannot always tell, puts its step on the
// upper edge from that MCU to the row's end and on the lower one from the
// row's start to it. True when, for some start at an MCU boundary (cells of
// `mcu_cells`), each of those stretches two cells long or more steps the
// seam's way by a third of `step` and 4 levels at least, right at the block
// edge: twice as far as between the rows on either side of it, where a slip
// moves nothing (colour upsampled across the edge moves a quarter there) but
// a rescaled edge of the picture, spread over two rows, steps too.
bool slip_shape_on_block_edges(const Image& full, int y_up, int y_lo, int mcu_cells, double step,
                               std::size_t c) {
  const int nc = full.channels();
  const int cells = full.width / 8;
  if (c >= static_cast<std::size_t>(nc) || y_up < 2 || y_lo + 1 >= full.height || cells < 4)
    return false;
  // Sums of each cell's steps down onto row y, from the left.
  auto sums = [&](int y) {
    std::vector<double> out(static_cast<std::size_t>(cells) + 1);
    for (int j = 0; j < cells; ++j)
      out[static_cast<std::size_t>(j) + 1] =
          out[static_cast<std::size_t>(j)] + cell_step(full, y, j, c);
    return out;
  };
  struct Edge {
    std::vector<double> above, at, below;
  };
  const Edge up{sums(y_up - 1), sums(y_up), sums(y_up + 1)};
  const Edge lo{sums(y_lo - 1), sums(y_lo), sums(y_lo + 1)};
  const double sign = step > 0 ? 1 : -1;
  const double want = std::max(4.0, std::abs(step) / 3);
  auto steps = [&](const Edge& e, int a, int b) {
    if (b - a < 2) return true;
    auto mean = [&](const std::vector<double>& v) {
      return sign * (v[static_cast<std::size_t>(b)] - v[static_cast<std::size_t>(a)]) / (b - a);
    };
    const double at = mean(e.at);
    return at >= want && at >= 2 * mean(e.above) && at >= 2 * mean(e.below);
  };
  for (int m = 0; m + 2 <= cells; m += std::max(1, mcu_cells))
    if (steps(up, m, cells) && steps(lo, 0, m)) return true;
  return false;
}

// True when one grey level (within 2) holds an eighth of the picture's
// samples, as a page's paper does: only then can a slip move a paper.
bool has_paper(const Image& img) {
  const int nc = img.channels();
  if (nc != 1 && nc != 3) return false;
  std::array<long long, 256> bins{};
  const long long total = static_cast<long long>(img.width) * img.height;
  const long long step = std::max(1LL, total / 20000);
  long long n = 0;
  for (long long i = 0; i < total; i += step, ++n) {
    const std::uint8_t* px = img.row(static_cast<int>(i / img.width)) + i % img.width * nc;
    ++bins[nc == 1 ? px[0] : (77 * px[0] + 150 * px[1] + 29 * px[2]) >> 8];
  }
  for (int c = 2; c + 2 < 256; ++c)
    if ((bins[c - 2] + bins[c - 1] + bins[c] + bins[c + 1] + bins[c + 2]) * 8 >= n) return true;
  return false;
}

}  // namespace

bool _has_level_seam(const Image& img, int block, const ScanLayout& layout, ByteView jpeg) {
  ScanReads scan(jpeg);
  return _has_level_seam(img, block, layout, scan);
}

bool _has_level_seam(const Image& img, int block, const ScanLayout& layout, ScanReads& scan) {
  const ByteView jpeg = scan.jpeg();
  if (!well_formed(img)) return false;
  block = std::max(1, block);
  if (img.height < 6 * block || img.width < 8 * block) return false;
  // A level change below 4 steps of 255 costs little. Colour is coded in
  // blocks or in MCUs of two blocks' height, so seams one and two bands apart
  // are tried: the last three edges are kept, by their row.
  std::array<EdgeSteps, 3> recent;
  const int first = block >= 2 ? 1 : 2;  // the first edge with two rows above it
  const double cell_share = static_cast<double>(block) * block / img.width / img.height;
  // Only a restart marker ends a slip before the end of the picture: where
  // the coding is known, a box lies in one row of MCUs and ends where an
  // interval does (a file without intervals has no boxes).
  const int mcu_cells = std::max(1, layout.mcu_width / 8);
  const int mcu_bands = std::max(1, layout.mcu_height / 8);
  // A reduced decode's last pixel column may hold a block cut short: it is
  // still a block of the scan, and counts in where the intervals end.
  const int blocks_wide = (img.width + block - 1) / block;
  const int mcus_per_row = (blocks_wide + mcu_cells - 1) / mcu_cells;
  // A seam runs on into the next row only where the interval does; a box is
  // one row of MCUs tall.
  const long long interval = layout.restart_interval;
  const bool may_step_back = layout.mcu_width <= 0 || interval > 0;
  auto layout_ok = [&](int band, int bands, const Seam& s) {
    if (layout.mcu_width <= 0) return true;
    const long long row_start = static_cast<long long>(band / mcu_bands) * mcus_per_row;
    const long long slip = row_start + s.from / mcu_cells;
    // A slip moves whole MCUs: its two stretches lie on the top edges of two
    // MCU rows, so in an MCU two blocks tall an edge one band apart from the
    // next is the picture's own, unless the slip began in the lower blocks
    // of the row's first MCU (then the left stretch is that MCU's mid edge).
    if (band % mcu_bands != 0) return false;
    if (bands != mcu_bands && (s.boxed || bands != 1 || s.from > mcu_cells)) return false;
    if (!s.boxed) {
      if (interval <= 0) return true;
      // The interval must run on into the next row, and there at least most
      // of the way to where the slip began: beyond its end that row is back
      // to its own level.
      const long long end = (slip / interval + 1) * interval;
      const long long into_next = end - (row_start + mcus_per_row);
      return into_next > 0 && into_next * mcu_cells * 4 >= static_cast<long long>(s.from) * 3;
    }
    if (interval <= 0 || s.to - s.from > interval * mcu_cells + 1) return false;
    // A box that runs to the picture's last whole cell shows no end of its
    // own: it counts only where an interval ends with the row.
    if (s.to >= img.width / block) return (row_start + mcus_per_row) % interval == 0;
    for (int m = 1; m <= mcus_per_row; ++m)
      if ((row_start + m) % interval == 0 && std::abs(s.to - m * mcu_cells) <= 1) return true;
    return false;
  };
  // The scan's DC levels, read once, when a seam first needs them. A slip of
  // the DC makes one seam; scan data decoded out of step shifts the picture
  // after it and turns each of its straight edges into a seam, which no slip
  // of the DC explains either: two such seams are damage, unless the scan
  // walks to its end as an encoder wrote it (out of step it would not). A
  // channel driven to the end of its range hides its slip's own seam and
  // shows only the picture's edges below it, which the DC there cannot
  // tell from any other edge: a seam told by a vanished channel still
  // counts twice.
  const std::optional<DcLevels>* dc = nullptr;
  int refuted_band = -1;
  bool refuted_twice = false, vanished_refuted = false;
  auto as_encoded = [&] { return scan.as_encoded(); };
  // The full-size decode, made once, when a seam's block edges need a look.
  std::optional<std::optional<Image>> full;
  auto full_size = [&]() -> const std::optional<Image>& {
    if (!full) {
      if (block == 8)
        full = img;
      else if (DecodeResult d = decode_jpeg(jpeg, DecodeMode::Strict);
               d && d.image->width > (img.width - 1) * 8 / block)
        full = std::move(d.image);
      else
        full = std::optional<Image>();
    }
    return *full;
  };
  auto inside_blocks = [&](int band, int bands, const Seam& s, std::size_t c, double step) {
    return full_size() &&
           level_change_inside_blocks(**full, band * 8, (band + bands) * 8, s.from, step, c);
  };
  // A seam that begins in the row's first cells, where the detectors begin
  // one at the earliest, is one straight step along the upper band edge but
  // for a few blocks below: whether its step lies on the block edges tells
  // it from a slip. A colour channel of a component coded at half the height
  // is upsampled across the block edge, which spreads its slip's step as
  // well: only a grey step (in every channel alike, luma's) is judged there.
  auto spread_off_edges = [&](int band, int bands, const Seam& s, const EdgeSteps& up,
                              const EdgeSteps& lo, std::size_t c,
                              const std::vector<double>& steps) {
    if (s.from > 4) return false;
    const bool grey = std::ranges::all_of(
        steps, [&](double v) { return std::abs(v - steps[c]) <= 0.1 * std::abs(steps[c]); });
    if (!grey && std::ranges::any_of((**dc).components,
                                     [&](const DcPlane& p) { return p.v_samp < mcu_bands; }))
      return false;
    return full_size() && step_spread_off_block_edges(**full, up, lo, band * 8, (band + bands) * 8,
                                                      s, c, steps[c]);
  };
  // A seam told by a channel gone: where at full size the channel leaves its
  // range.
  auto gone_off_edges = [&](int band, int bands, const Seam& s, const EdgeSteps& up,
                            const EdgeSteps& lo, std::size_t c) {
    return full_size() &&
           channel_gone_off_block_edges(**full, **dc, up, lo, band * 8, (band + bands) * 8, s, c);
  };
  // A seam is cleared by the full-size block edges only where the scan kept
  // its step and no slip begun at another MCU of the row puts its step there:
  // data decoded out of step and back shifts the picture after it and wraps
  // its straight edges at the row ends, inside block rows too, and where it
  // leaves codes or levels no encoder writes, nothing it shows is cleared.
  auto in_step = [&](int band, int bands, std::size_t c, double step) {
    return as_encoded() &&
           !slip_shape_on_block_edges(**full, band * 8, (band + bands) * 8, mcu_cells, step, c);
  };
  // What the scan's DC levels say against a slip along a seam, the background
  // kept aside (read `dc` first).
  auto dc_refutes = [&](int band, const Seam& s, bool mid_edge, bool paper_throughout) {
    return slip_refuted(**dc, band, s, layout) || slip_costs_little(**dc, band, s.from, layout) ||
           edge_runs_before_slip(**dc, band, s.from, layout, mid_edge) ||
           surface_levels_kept(**dc, band, s.from, layout) ||
           (!s.vanished && slip_beyond_range(**dc, band, s.from, layout)) ||
           (s.vanished ? paper_throughout : paper_level_kept(**dc, band, s.from, layout)) ||
           (!mid_edge && !s.vanished && first_stretch_steps_against(**dc, band, s.from, layout));
  };
  // The seams a slip leaves on the block edges of the full-size decode, told
  // as in the reduced decode and judged by the scan's DC levels alike.
  std::optional<bool> edges_slip;
  auto block_edges_slip = [&] {
    if (edges_slip) return *edges_slip;
    edges_slip = false;
    const Image& f = **full;
    const int cells = std::min(img.width / block, f.width / 8);
    const double share = 64.0 / f.width / f.height;
    std::vector<EdgeSteps> edges(static_cast<std::size_t>(f.height / 8 + 1));
    for (int k = 1; k * 8 < f.height; ++k)
      block_edge_steps(f, k * 8, cells, edges[static_cast<std::size_t>(k)]);
    for (int k = 1; !*edges_slip && k * 8 < f.height; ++k)
      for (int bands : {1, 2}) {
        if ((bands == 2 && mcu_bands != 2) || (k + bands) * 8 >= f.height) continue;
        const EdgeSteps& up = edges[static_cast<std::size_t>(k)];
        const EdgeSteps& lo = edges[static_cast<std::size_t>(k + bands)];
        for (std::size_t c = 0; !*edges_slip && c < up.steps.size(); ++c)
          for (auto found : {staircase(up.steps[c], lo.steps[c], 4.0),
                             shifted_stretch(up.steps[c], lo.steps[c], 4.0)}) {
            if (!found) continue;
            // The detectors place a slip as early as most cells still step;
            // on block edges, where little else steps, its start is the cell
            // that best parts the lower edge's stretch from the upper one's.
            found->from = best_split(up.steps[c], lo.steps[c], found->from);
            if (layout_ok(k, bands, *found) &&
                slip_confirmed(up, lo, c, *found, share * bands, may_step_back) &&
                !background_kept(**dc, k, found->from, layout) &&
                !dc_refutes(k, *found, bands != mcu_bands, false)) {
              *edges_slip = true;
              break;
            }
          }
      }
    if (!*edges_slip) edges_slip = hidden_slip(jpeg, **dc, layout);
    return *edges_slip;
  };
  auto picture_edge = [&](int band, int bands, const Seam& s, const EdgeSteps& up,
                          const EdgeSteps& lo, std::size_t c) {
    const bool mid_edge = bands != mcu_bands;
    if (layout.mcu_width <= 0 || jpeg.empty()) return false;
    if (!dc) dc = &scan.dc_levels();
    if (!*dc) return false;
    if (s.boxed)
      return box_refuted(**dc, band, s, layout) ||
             box_is_no_offset(jpeg, **dc, band / mcu_bands, s.from / mcu_cells,
                              (s.to - 1) / mcu_cells, layout.restart_interval);
    const bool kept = background_kept(**dc, band, s.from, layout);
    // A page whose paper keeps its level and colour from top to end was
    // moved by no slip, whatever channel ran to the end of its range.
    const bool paper_throughout = s.vanished && paper_kept_throughout(**dc, band, s.from, layout);
    if (!kept && !dc_refutes(band, s, mid_edge, paper_throughout)) {
      // A picture's edge inside the blocks is cleared only where no slip
      // shows on the block edges themselves: one hidden behind the picture's
      // edges in the reduced decode still moved the surfaces this seam's
      // blocks were judged by.
      if (s.vanished) {
        // A channel gone shows no step to place at another MCU: only the
        // scan's coding can say it kept its step.
        if (!gone_off_edges(band, bands, s, up, lo, c) || !as_encoded() || block_edges_slip())
          return false;
      } else {
        const std::vector<double> steps = seam_steps(up, lo, s);
        if (!(inside_blocks(band, bands, s, c, steps[c]) ||
              spread_off_edges(band, bands, s, up, lo, c, steps)) ||
            !in_step(band, bands, c, steps[c]) || block_edges_slip())
          return false;
      }
    }
    // A background that stays at its level past every seam, in a scan coded
    // as an encoder writes it, was never shifted.
    if (kept && as_encoded()) return true;
    vanished_refuted = vanished_refuted || (s.vanished && !paper_throughout);
    if (refuted_band >= 0 && std::abs(band - refuted_band) > 2) refuted_twice = true;
    refuted_band = band;
    return !refuted_twice || (!vanished_refuted && as_encoded());
  };
  auto seam = [&](const EdgeSteps& up, const EdgeSteps& lo, std::size_t c, int bands, int band) {
    const double share = cell_share * bands;
    const auto layout_here = [&](const Seam& s) { return layout_ok(band, bands, s); };
    for (const auto& found :
         {staircase(up.steps[c], lo.steps[c], 4.0), shifted_stretch(up.steps[c], lo.steps[c], 4.0),
          vanished_stretch(up, lo, c, 4.0), boxed_stretch(up.steps[c], lo.steps[c], 4.0, share)})
      if (found && layout_here(*found) && slip_confirmed(up, lo, c, *found, share, may_step_back) &&
          !picture_edge(band, bands, *found, up, lo, c))
        return true;
    return false;
  };
  for (int k = first, y = first * block; y + 1 < img.height; ++k, y += block) {
    auto& here = recent[static_cast<std::size_t>(k % 3)];
    edge_steps(img, y, block, here);
    const auto& one_up = recent[static_cast<std::size_t>((k + 2) % 3)];
    const auto& two_up = recent[static_cast<std::size_t>((k + 1) % 3)];
    for (std::size_t c = 0; c < here.steps.size(); ++c) {
      if (k - 1 >= first && seam(one_up, here, c, 1, k - 1)) return true;
      if (k % 2 == 0 && k - 2 >= first && seam(two_up, here, c, 2, k - 2)) return true;
    }
  }
  // Along a line of text the slip's own seam is lost among the line's edges,
  // but the page's paper past it moved with it.
  if (layout.mcu_width <= 0 || interval > 0 || jpeg.empty() || !has_paper(img)) return false;
  if (!dc) dc = &scan.dc_levels();
  return *dc && paper_shifted(**dc, layout, jpeg);
}

double _score_image_quality(const Image& img) {
  if (!well_formed(img)) return 0.5;
  if (img.width < 16 || img.height < 16) return 0.5;
  const SampleStats s = sample(GreyView(img));
  if (s.count == 0) return 0.5;
  double score = 0.0;
  const double variance = s.variance();
  if (variance > 1.0) score += std::min(0.3, std::log10(variance) / 10.0);
  const double avg = s.avg_diff();
  if (avg > 2 && avg < 30)
    score += 0.3;
  else if (avg <= 2)
    score += 0.05;
  else if (avg <= 40)
    score += 0.15;
  const double edges = s.edge_ratio();
  if (edges > 0.02 && edges < 0.45)
    score += 0.2;
  else if (edges <= 0.02)
    score += 0.05;
  const double spread = s.distinct_values() / 256.0;
  if (spread > 0.15 && spread < 0.95)
    score += 0.2;
  else if (spread >= 0.95)
    score += 0.05;
  return std::min(1.0, score);
}

double _estimate_pixel_coverage(const Image& img) {
  if (!well_formed(img)) return 0.5;
  const std::size_t total = static_cast<std::size_t>(img.width) * img.height;
  const std::size_t step = std::max<std::size_t>(1, total / 10000);
  const int c = img.channels();
  std::size_t sampled = 0, real = 0;
  for (std::size_t i = 0; i < total; i += step) {
    const std::uint8_t* p = img.pixels.data() + i * c;
    ++sampled;
    if (c == 4) {
      ++real;
    } else if (c == 3) {
      const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
      const bool fill = p[0] == 128 && p[1] == 128 && p[2] == 128;
      if (!black && !fill) ++real;
    } else if (p[0] != 0 && p[0] != 128) {
      ++real;
    }
  }
  if (sampled == 0) return 0.0;
  return static_cast<double>(real) / sampled;
}

}  // namespace tess::repair

namespace tess::repair {

ScanLayout scan_layout(ByteView jpeg) {
  ScanLayout out;
  ScanLayout frame;
  const std::size_t n = jpeg.size();
  auto be16 = [&](std::size_t at) { return static_cast<int>(jpeg[at] << 8 | jpeg[at + 1]); };
  std::size_t pos = 2;
  while (pos + 4 <= n && jpeg[pos] == 0xFF) {
    const std::uint8_t m = jpeg[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0xDA || m == 0xD9) break;
    const std::size_t len = static_cast<std::size_t>(be16(pos + 2));
    if (len < 2 || pos + 2 + len > n) break;
    const std::size_t p = pos + 4;  // the payload
    const bool sof = is_sof_marker(m);
    if (sof && len >= 8) {
      const int comps = jpeg[p + 5];
      int h = 1, v = 1;
      for (int k = 0; k < comps && p + 8 + 3 * static_cast<std::size_t>(k) <= pos + 2 + len; ++k) {
        const std::uint8_t hv = jpeg[p + 7 + 3 * static_cast<std::size_t>(k)];
        h = std::max(h, hv >> 4);
        v = std::max(v, hv & 0x0F);
      }
      // One component is coded block by block, whatever its factors say.
      frame.mcu_width = comps == 1 ? 8 : 8 * h;
      frame.mcu_height = comps == 1 ? 8 : 8 * v;
    } else if (m == 0xDD && len == 4) {
      out.restart_interval = be16(p);
    }
    pos += 2 + len;
  }
  if (frame.mcu_width == 0) return {};
  out.mcu_width = frame.mcu_width;
  out.mcu_height = frame.mcu_height;
  return out;
}

}  // namespace tess::repair
