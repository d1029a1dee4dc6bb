#include "repair/content_tests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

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
// the leftmost 128 columns.
double blockiness(const GreyView& gray) {
  const int w = gray.width();
  const int h = gray.height();
  const int s = std::max(1, h / 16);
  const int x_end = std::min(w - 1, 128);
  double boundary = 0, interior = 0;
  long long bd_count = 0, id_count = 0;
  for (int y = 0; y < h; y += s) {
    int left = gray.at(0, y);
    for (int x = 1; x < x_end; ++x) {
      const int here = gray.at(x, y);
      const int d = std::abs(here - left);
      left = here;
      if (x % 8 == 0) {
        boundary += d;
        ++bd_count;
      } else {
        interior += d;
        ++id_count;
      }
    }
  }
  if (bd_count == 0 || id_count == 0) return 0.0;
  return (boundary / bd_count) / std::max(interior / id_count, 0.01);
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
  if (s.avg_diff() > 40) return false;
  if (s.distinct_values() <= 3) return false;
  if (img.width < 32 || img.height < 32) return true;
  if (blockiness(gray) > 5.0) return false;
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

// A seam that starts at cell c0 of band edge k and runs on from the start of
// edge k + 1: on both stretches of the seam most cells step the same way by
// at least `min_step`, while on the stretches of the two edges off the seam
// few do (so a straight edge across the whole picture is no seam).
bool staircase(const std::vector<double>& upper, const std::vector<double>& lower,
               double min_step) {
  const int cells = static_cast<int>(upper.size());
  if (cells < 8 || lower.size() != upper.size()) return false;
  // Most edges have nowhere near enough cells stepping one way for a seam.
  int pos = 0, neg = 0;
  for (int j = 0; j < cells; ++j)
    for (double r : {upper[static_cast<std::size_t>(j)], lower[static_cast<std::size_t>(j)]}) {
      pos += r >= min_step;
      neg += r <= -min_step;
    }
  if (std::max(pos, neg) * 10 < (cells - 1) * 8 - 20) return false;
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
        return true;
    }
  }
  return false;
}

// The same seam told by its level rather than by a majority of cells, for
// textured pictures whose cells vary more than the step: on both stretches of
// the seam (edge k + 1 left of c0, edge k right of it) the cells step the same
// way by at least `min_step` on average, far beyond their own spread, while on
// the stretches off the seam they step by less than half as much. A picture's
// own edge along one band edge is on one stretch and off the other.
bool shifted_stretch(const std::vector<double>& upper, const std::vector<double>& lower,
                     double min_step) {
  const int n = static_cast<int>(upper.size());
  if (n < 12 || lower.size() != upper.size()) return false;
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
    if (std::abs(delta) >= 8.0 * (sd + 0.5) / std::sqrt(static_cast<double>(on_n))) return true;
  }
  return false;
}

// The same seam where the shift drove a channel wholly to the end of its range
// (an ink lowered by more than the picture holds of it): below the seam the
// channel is gone, so no step can be measured, only that it vanished. On both
// stretches of the seam most cells that held the channel above the edge hold
// none of it below, while on the stretch of edge k left of c0 few do (so a
// region's straight lower edge is no seam).
bool vanished_stretch(const EdgeSteps& up, const EdgeSteps& lo, std::size_t c, double min_step) {
  const auto& ua = up.above[c];
  const auto& la = lo.above[c];
  const int n = static_cast<int>(ua.size());
  if (n < 12 || la.size() != ua.size()) return false;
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
        return true;
    }
  }
  return false;
}

// A slip that a restart marker ended inside the same band of blocks: a box of
// cells shifted by one level, so the edge above the band steps one way and the
// edge below it steps back by as much over the same run of cells, far beyond
// the cells' own spread, while both edges stay quiet beside the run. The run
// is the one over which the two edges differ most (found in one pass); at
// least four cells beside it on the left show where the slip began, and it
// spans at least a quarter of the width. `cell_share` is the share of the
// picture a cell of the band is.
bool boxed_stretch(const std::vector<double>& upper, const std::vector<double>& lower,
                   double min_step, double cell_share) {
  const int n = static_cast<int>(upper.size());
  if (n < 12 || lower.size() != upper.size()) return false;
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
    // The first cell may be only partly shifted. A thing in the picture one
    // band tall is short; a box short of a quarter of the width costs little.
    const int from = a + 1;
    if (a < 4 || b - from < std::max(8, n / 4)) continue;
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
    if (sign * delta >= 8.0 * (sd + 0.5) / std::sqrt(static_cast<double>(len))) return true;
  }
  return false;
}

}  // namespace

bool _has_level_seam(const Image& img, int block) {
  if (!well_formed(img)) return false;
  block = std::max(1, block);
  if (img.height < 6 * block || img.width < 8 * block) return false;
  // A level change below 4 steps of 255 costs little. Colour is coded in
  // blocks or in MCUs of two blocks' height, so seams one and two bands apart
  // are tried: the last three edges are kept, by their row.
  std::array<EdgeSteps, 3> recent;
  const int first = block >= 2 ? 1 : 2;  // the first edge with two rows above it
  const double cell_share = static_cast<double>(block) * block / img.width / img.height;
  auto seam = [&](const EdgeSteps& up, const EdgeSteps& lo, std::size_t c, int bands) {
    return staircase(up.steps[c], lo.steps[c], 4.0) ||
           shifted_stretch(up.steps[c], lo.steps[c], 4.0) || vanished_stretch(up, lo, c, 4.0) ||
           boxed_stretch(up.steps[c], lo.steps[c], 4.0, cell_share * bands);
  };
  for (int k = first, y = first * block; y + 1 < img.height; ++k, y += block) {
    auto& here = recent[static_cast<std::size_t>(k % 3)];
    edge_steps(img, y, block, here);
    const auto& one_up = recent[static_cast<std::size_t>((k + 2) % 3)];
    const auto& two_up = recent[static_cast<std::size_t>((k + 1) % 3)];
    for (std::size_t c = 0; c < here.steps.size(); ++c) {
      if (k - 1 >= first && seam(one_up, here, c, 1)) return true;
      if (k % 2 == 0 && k - 2 >= first && seam(two_up, here, c, 2)) return true;
    }
  }
  return false;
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
