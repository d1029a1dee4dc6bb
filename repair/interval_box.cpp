// Boxes left by damage a decoder stays in step through: a changed DC code
// moves every later block of its component by one level up to the restart
// marker, so the interval ends in a patch lifted off the picture around it.
// Such a box walks cleanly and its blocks stay within range; what gives it
// away is its shape and colour, which drawn shapes of one flat colour seldom
// share.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "repair/content_tests.h"

namespace tess::repair {
namespace {

constexpr double FLAT = 20;  // the widest sample spread of a flat block
constexpr double SAME = 6;   // levels between the blocks of one flat colour
constexpr double LIFT = 16;  // the least level a box stands off its sides by

// One MCU as the walk decoded it: each component's mean level, and whether
// every block is flat and the luma blocks lie on one level.
struct Mcu {
  std::array<double, 4> level{};
  std::array<int, 4> blocks{};
  double lo = 1e9, hi = -1e9;  // of the first component's blocks
  bool flat = true;            // so far: its kept blocks are still to be asked
  int kept = -1;               // its first block kept by `KeptBlocks`
  int components = 0;
};

// Blocks whose flatness only their samples tell, kept to be worked out when
// their MCU's flatness is first asked for: most MCUs' never is, and working
// out a block's samples costs more than walking it.
class KeptBlocks {
 public:
  // A block's coefficients (zigzag place, and value times its quantiser) are
  // written at the store's end; `keep` then keeps them, or the next block
  // writes over them. Null once the store is full.
  struct Slot {
    std::uint8_t* at;
    int* values;
  };
  std::optional<Slot> slot() {
    if (used_ + 63 > MAX_VALUES) return std::nullopt;
    // Left unset: only what blocks write is ever touched.
    if (!values_) at_.reset(new std::uint8_t[MAX_VALUES]), values_.reset(new int[MAX_VALUES]);
    return Slot{&at_[used_], &values_[used_]};
  }
  // Adds the block written at the slot to the chain from `first`.
  void keep(int count, int& first) {
    entries_.push_back({first, used_, count});
    used_ += static_cast<std::size_t>(count);
    first = static_cast<int>(entries_.size()) - 1;
  }
  // Whether every block of the chain from `first` is flat; the chain is used up.
  bool flat(int& first) {
    static const Quant ones = [] {
      Quant q;
      q.fill(1);
      return q;
    }();
    WalkedBlock blk;
    blk.quant = &ones;
    while (first >= 0) {
      const Entry& e = entries_[static_cast<std::size_t>(first)];
      blk.nonzero = e.count;
      for (std::size_t i = 0; i < static_cast<std::size_t>(e.count); ++i) {
        const std::size_t k = at_[e.at + i];
        blk.ac_at[i] = static_cast<std::uint8_t>(k);
        blk.coef[k] = values_[e.at + i];
      }
      first = e.next;
      if (block_spread(blk) > FLAT) {
        first = -1;
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t MAX_VALUES = std::size_t{1} << 22;
  struct Entry {
    int next;
    std::size_t at;
    int count;
  };
  std::vector<Entry> entries_;
  std::unique_ptr<std::uint8_t[]> at_;
  std::unique_ptr<int[]> values_;
  std::size_t used_ = 0;
};

double apart(const Mcu& a, const Mcu& b) {
  double d = 0;
  for (int c = 0; c < a.components; ++c)
    d = std::max(
        d, std::abs(a.level[static_cast<std::size_t>(c)] - b.level[static_cast<std::size_t>(c)]));
  return d;
}

}  // namespace

// The picture's MCUs, row by row, as the walk hands their blocks over.
struct LiftedBoxFinder::Seen {
  std::vector<Mcu> mcus;
  KeptBlocks kept;
  long wide = 0, high = 0, h0 = 1, v0 = 1, at = -1;
  bool placed = true, walked = false;

  void visit(const WalkedBlock& blk) {
    walked = true;
    if (blk.component == 0) at = blk.row / v0 * wide + blk.col / h0;
    if (at < 0 || at >= static_cast<long>(mcus.size()) || blk.component > 3) {
      placed = false;
      return;
    }
    Mcu& m = mcus[static_cast<std::size_t>(at)];
    const auto c = static_cast<std::size_t>(blk.component);
    const double level = block_level(blk);
    m.level[c] += level;
    ++m.blocks[c];
    m.components = std::max(m.components, blk.component + 1);
    if (c == 0) m.lo = std::min(m.lo, level), m.hi = std::max(m.hi, level);
    if (!m.flat || blk.nonzero == 0) return;
    // Each coefficient moves a sample by at most a quarter of its size, and
    // their squares sum to those of the samples off their mean (the basis is
    // orthonormal), which no sample lies further off than the spread.
    double reach = 0, energy = 0;
    const auto slot = kept.slot();
    int* const values = slot ? slot->values : nullptr;
    for (int i = 0; i < blk.nonzero; ++i) {
      const std::size_t k = blk.ac_at[static_cast<std::size_t>(i)];
      const double v = double(blk.coef[k]) * (*blk.quant)[k];
      reach += std::abs(v) / 4, energy += v * v;
      if (values) values[i] = blk.coef[k] * (*blk.quant)[k];
    }
    if (energy > 64 * FLAT * FLAT)
      m.flat = false;
    else if (2 * reach > FLAT) {
      if (slot) {
        std::copy_n(blk.ac_at.begin(), blk.nonzero, slot->at);
        kept.keep(blk.nonzero, m.kept);
      } else {
        m.flat = block_spread(blk) <= FLAT;
      }
    }
  }

  // Whether MCU i is flat, every block of it asked.
  bool flat(long i) {
    Mcu& m = mcus[static_cast<std::size_t>(i)];
    if (m.flat && m.kept >= 0) m.flat = kept.flat(m.kept);
    return m.flat;
  }

  void finish() {
    for (Mcu& m : mcus) {
      for (int c = 0; c < m.components; ++c)
        if (m.blocks[static_cast<std::size_t>(c)] > 0)
          m.level[static_cast<std::size_t>(c)] /= m.blocks[static_cast<std::size_t>(c)];
      m.flat = m.flat && m.components > 0 && m.hi - m.lo <= SAME;
    }
  }
};

namespace {

// A box found in the MCUs' levels: MCUs `first` to `last` of one row, and
// the sides whose edge facing it the second walk must look at.
struct Side {
  long mcu = 0;
  BlockEdge facing = BlockEdge::Top;
  double step = 0;  // of the first component, from the side onto the box
  // Filled by the second walk: whether its luma meets the box's along its
  // edge, and the most every sample of another component there stands off.
  bool meets = false;
  double hue = 0;
};
struct Box {
  int interval = 0;
  long first = 0, last = 0;  // MCUs, counted across the picture
  double level = 0;          // of the first component
  std::array<double, 4> colour{};
  std::vector<Side> unflat;
};

// The box ending interval [a, b), if there is one.
std::optional<Box> box_ending(const std::vector<Mcu>& mcus, const std::function<bool(long)>& flat,
                              long a, long b, long wide, long high, double mcu_share) {
  const long row = (b - 1) / wide;
  // The flat run of one colour that ends the interval, in its MCU row or
  // wrapping onto it from the end of the row before.
  const Mcu& box = mcus[static_cast<std::size_t>(b - 1)];
  long s = b;
  while (s - 1 >= std::max(a, (row - 1) * wide) && flat(s - 1) &&
         apart(mcus[static_cast<std::size_t>(s - 1)], box) <= SAME)
    --s;
  if (s == b) return std::nullopt;
  // A box ending on the picture's right edge shows no end of its own, nor
  // one starting on its left edge a start: a shape running off the picture
  // is the same. One that wraps from a row's end to the next row's start
  // shows both, where no whole row is in it: a drawn shape would be two, of
  // the same colour, running off both edges. One running off the right edge
  // from a garbled MCU inside its interval shows its start: a shape drawn
  // from inside that MCU joins it there, which `box_is_no_offset` tells.
  const bool wraps = s < row * wide, to_edge = b % wide == 0;
  if (s % wide == 0 || (wraps && b - s > wide) || (to_edge && (wraps || s == a || flat(s - 1))))
    return std::nullopt;
  // Its sides: the MCUs above and below it, the one after it in its row,
  // and the one before it where that lies in another interval (inside its
  // own, the MCU before may hold the damaged block).
  std::vector<Side> sides;
  for (long m = s; m < b; ++m) {
    if (m >= wide) sides.push_back({m - wide, BlockEdge::Bottom});
    if (m / wide + 1 < high) sides.push_back({m + wide, BlockEdge::Top});
  }
  if (!to_edge) sides.push_back({b, BlockEdge::Left});
  if (s == a) sides.push_back({s - 1, BlockEdge::Right});
  // Each flat side stands off the box. The MCU before the box inside its
  // interval may be the damaged one.
  Box out;
  out.first = s > a ? s - 1 : s;
  out.last = b - 1;
  out.level = box.level[0];
  out.colour = box.level;
  // What the box costs the picture, were the blocks it hides like its sides:
  // the mean squared step in each channel of the decode.
  double cost = 0;
  for (const Side& side : sides) {
    const Mcu& m = mcus[static_cast<std::size_t>(side.mcu)];
    std::array<double, 3> d{};
    for (int c = 0; c < std::min(box.components, 3); ++c)
      d[static_cast<std::size_t>(c)] =
          box.level[static_cast<std::size_t>(c)] - m.level[static_cast<std::size_t>(c)];
    const double red = d[0] + 1.402 * d[2], green = d[0] - 0.344 * d[1] - 0.714 * d[2],
                 blue = d[0] + 1.772 * d[1];
    cost += (box.components < 3 ? d[0] * d[0] : (red * red + green * green + blue * blue) / 3) /
            static_cast<double>(sides.size());
    if (flat(side.mcu)) {
      if (apart(m, box) < LIFT) return std::nullopt;
    } else {
      // Looked at through its samples, which only luma gives.
      out.unflat.push_back({side.mcu, side.facing, d[0]});
    }
  }
  // Below about 30 dB by itself.
  if (cost * double(b - s) * mcu_share < 40) return std::nullopt;
  // A changed DC code moves one component: the box keeps the others' levels
  // of a flat side, where a drawn shape of another colour does not.
  bool one_moved = box.components < 2;
  for (const Side& side : sides) {
    const Mcu& m = mcus[static_cast<std::size_t>(side.mcu)];
    int moved = 0;
    for (int c = 0; c < box.components; ++c)
      moved += std::abs(box.level[static_cast<std::size_t>(c)] -
                        m.level[static_cast<std::size_t>(c)]) > SAME;
    one_moved = one_moved || (moved <= 1 && flat(side.mcu));
  }
  if (!one_moved) return std::nullopt;
  // A drawn picture's flat colours come back elsewhere in it.
  for (long m = 0; m < static_cast<long>(mcus.size()); ++m)
    if ((m < s || m >= b) && apart(mcus[static_cast<std::size_t>(m)], box) <= SAME / 1.5 && flat(m))
      return std::nullopt;
  return out;
}

}  // namespace

LiftedBoxFinder::LiftedBoxFinder(const ScanLayout& layout, int width, int height)
    : layout_(layout), width_(width), height_(height) {
  const long every = layout.restart_interval;
  if (every <= 0 || layout.mcu_width <= 0 || layout.mcu_height <= 0 || width <= 0 || height <= 0)
    return;
  const long wide = (width + layout.mcu_width - 1) / layout.mcu_width;
  const long high = (height + layout.mcu_height - 1) / layout.mcu_height;
  const double mcu_share = double(layout.mcu_width) * layout.mcu_height / (double(width) * height);
  // No box inside one row of MCUs can cost the picture that much.
  if (255.0 * 255 * double(std::min(every, wide)) * mcu_share < 40) return;
  seen_ = std::make_unique<Seen>();
  seen_->mcus.resize(static_cast<std::size_t>(wide * high));
  seen_->wide = wide, seen_->high = high;
  seen_->h0 = std::max(1, layout.mcu_width / 8), seen_->v0 = std::max(1, layout.mcu_height / 8);
  visit_ = [seen = seen_.get()](const WalkedBlock& blk) { seen->visit(blk); };
}

LiftedBoxFinder::~LiftedBoxFinder() = default;

std::optional<int> LiftedBoxFinder::first_box(ScanReads& scan) {
  const ByteView jpeg = scan.jpeg();
  if (!seen_ || !seen_->placed || !seen_->walked) return std::nullopt;
  seen_->finish();
  const std::vector<Mcu>& mcus = seen_->mcus;
  const long every = layout_.restart_interval, wide = seen_->wide, high = seen_->high;
  const long total = wide * high;
  const double mcu_share =
      double(layout_.mcu_width) * layout_.mcu_height / (double(width_) * height_);
  const ScanLayout& layout = layout_;
  std::vector<Box> boxes;
  const std::optional<DcLevels>* dc = nullptr;
  const std::function<bool(long)> flat = [seen = seen_.get()](long i) { return seen->flat(i); };
  for (long a = 0, interval = 0; a < total; a += every, ++interval)
    if (auto box = box_ending(mcus, flat, a, std::min(a + every, total), wide, high, mcu_share)) {
      // A shape drawn from inside the MCU before it, or running on into the
      // picture beside it at its level, is no box.
      if (!dc) dc = &scan.dc_levels();
      // A box that wraps is judged in each of its rows.
      const auto drawn = [&](long first, long last) {
        const long row = last / wide;
        return box_is_no_offset(jpeg, **dc, row, first - row * wide, last - row * wide,
                                static_cast<int>(every));
      };
      const long row_start = box->last / wide * wide;
      if (!*dc ||
          (box->first < row_start ? drawn(box->first, row_start - 1) || drawn(row_start, box->last)
                                  : drawn(box->first, box->last)))
        continue;
      if (box->unflat.empty()) return static_cast<int>(interval);
      box->interval = static_cast<int>(interval);
      boxes.push_back(std::move(*box));
    }
  if (boxes.empty()) return std::nullopt;
  // A side that is not flat must be even along its edge facing the box and
  // hold nothing of the box's level there: a drawn shape runs on across that
  // edge, and lines or shapes the box was drawn over end at it.
  const long h0 = std::max(1, layout.mcu_width / 8), v0 = std::max(1, layout.mcu_height / 8);
  std::vector<bool> spoilt(boxes.size());
  long at = -1;
  const BlockVisitor visit = [&](const WalkedBlock& blk) {
    if (blk.component == 0) at = blk.row / v0 * wide + blk.col / h0;
    const auto c = static_cast<std::size_t>(blk.component);
    if (at < 0 || at >= total || c > 2) return;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (Side& side : boxes[i].unflat) {
        if (side.mcu != at || spoilt[i]) continue;
        if (c > 0) {
          // Another component's samples along the edge, where one block of
          // it spans the MCU.
          if (mcus[static_cast<std::size_t>(at)].blocks[c] != 1) continue;
          double nearest = 1e9;
          for (const float v : block_edge(blk, side.facing))
            nearest = std::min(nearest, std::abs(v - boxes[i].colour[c]));
          side.hue = std::max(side.hue, nearest);
          continue;
        }
        const bool faces = side.facing == BlockEdge::Bottom ? blk.row % v0 == v0 - 1
                           : side.facing == BlockEdge::Top  ? blk.row % v0 == 0
                           : side.facing == BlockEdge::Left ? blk.col % h0 == 0
                                                            : blk.col % h0 == h0 - 1;
        if (!faces) continue;
        const std::array<float, 8> edge = block_edge(blk, side.facing);
        const auto [lo, hi] = std::minmax_element(edge.begin(), edge.end());
        // Grain and the ringing of edges nearby move it a little.
        if (*hi - *lo > std::max(LIFT, std::abs(side.step) / 8)) spoilt[i] = true;
        // What meets the box is the edge, which may stand off it though the
        // rest of the side (text away from it) does not.
        double along = 0;
        for (const float v : edge) along += v / 8;
        if (std::abs(side.step) < 2 * LIFT && std::abs(along - boxes[i].level) < 2 * LIFT)
          side.meets = true;
        for (const float v : edge)
          if (std::abs(v - boxes[i].level) <= LIFT / 2) side.meets = true;
      }
  };
  walk_restart_intervals(jpeg, &visit);
  // A side whose luma meets the box's but whose colour along the edge stands
  // off it is no shape running on: a changed DC code moves one component.
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (const Side& side : boxes[i].unflat)
      if (side.meets && side.hue < LIFT) spoilt[i] = true;
    if (!spoilt[i]) return boxes[i].interval;
  }
  return std::nullopt;
}

std::optional<int> lifted_box_interval(ByteView jpeg, const ScanLayout& layout, int width,
                                       int height) {
  LiftedBoxFinder finder(layout, width, height);
  if (!finder.visitor() || !walk_restart_intervals(jpeg, finder.visitor()).flawed.empty())
    return std::nullopt;
  ScanReads scan(jpeg);
  return finder.first_box(scan);
}

}  // namespace tess::repair
