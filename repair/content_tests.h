// Measures of a tolerant decode: does the picture show real content, how much
// of it is real, and a photo-likeness grade. Pure functions of the image; they
// never fail (an unreadable image gets the neutral answer).
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "suite/jpeg/jpeg_codec.h"

namespace tess::repair {

// False for a uniform or near-uniform fill, noise, three grey levels or fewer,
// a mosaic of flat 8×8 blocks, or rows of blocks that do not join up (scan
// data decoded under the wrong tables or out of step); true otherwise and for
// images under 16 pixels. `block` is the size of a coded block in the image's
// pixels: 8, or less for a reduced decode (2 at a quarter of the size).
bool _image_has_structure(const Image& img, int block = 8);

// The mean step across the edges of 8×8 blocks over the mean step inside
// them, both ways, over the whole picture: near 1 when the blocks join up,
// more the worse they join. Decodes of one scan under different tables
// compare by it: the tables the scan was coded with join its blocks best.
double _block_edge_ratio(const Image& img);

// How the scan was coded, where it is known: the MCU's size in the full-size
// picture's pixels (0: not known) and the restart interval in MCUs (0: none).
struct ScanLayout {
  int mcu_width = 0;
  int mcu_height = 0;
  int restart_interval = 0;
};
// The layout of a JPEG's first frame and its restart interval; an unknown
// layout when it has no readable frame header.
ScanLayout scan_layout(ByteView jpeg);

// A walk over the restart intervals of a baseline Huffman scan, each decoded
// to its MCUs with the file's own tables. `flawed` (0 = the first interval)
// holds those whose data no encoder writes: a code no table holds, a
// coefficient past a block's end or beyond what any 8x8 block can give, bits
// left before the marker that are not padding, data that ends short, or a
// restart marker out of order. Intact files have none. `intervals` is 0 where
// nothing was walked (no restart intervals, progressive or arithmetic coding).
struct IntervalWalk {
  int intervals = 0;
  std::vector<int> flawed;
};
using Quant = std::array<int, 64>;  // in zigzag order, as the file holds it
// One block as the walk decoded it: its interval (0 = the first) and its
// coefficients in zigzag order, quantised (as `quant` divides them): coef[0]
// the DC with the predictor added, and the AC coefficients at the `nonzero`
// places `ac_at` lists (the others are not set).
struct WalkedBlock {
  int interval = 0;
  int component = 0;      // in the frame's order
  long row = 0, col = 0;  // the block's place among its component's blocks
  const Quant* quant = nullptr;
  Quant coef{};
  std::array<std::uint8_t, 63> ac_at{};
  int nonzero = 0;
};
using BlockVisitor = std::function<void(const WalkedBlock&)>;

// One file's DC levels and whether its scan is as encoded, each read once
// when first asked for: the box, structure and seam tests of one output ask
// for the same, and a progressive file's levels take a read of every scan.
class ScanReads {
 public:
  explicit ScanReads(ByteView jpeg) : jpeg_(jpeg) {}
  ByteView jpeg() const { return jpeg_; }
  const std::optional<DcLevels>& dc_levels();
  bool as_encoded();  // as `scan_as_encoded`

 private:
  ByteView jpeg_;
  std::optional<std::optional<DcLevels>> dc_;
  std::optional<bool> as_encoded_;
};

// `visit`, where given, sees every block that walks cleanly.
IntervalWalk walk_restart_intervals(ByteView jpeg, const BlockVisitor* visit = nullptr);

// A visitor for the walk that sets `first_interval` to the first interval
// holding a block whose samples lie further outside 0..255 than an encoder's
// block can: one a decoder out of step made up before it found its step
// again (-1 while there is none). `first_interval` must outlive the visitor.
BlockVisitor foreign_block_finder(int& first_interval);
// True when a box of MCUs `first` to `last` of MCU row `row` (a component's
// DC lifted by one level from a block to the end of its restart interval of
// `restart_interval` MCUs) is no such lift: a block after one lifted by the
// box's level would leave samples beyond what an encoder writes, were the
// level taken off it; or a block beside the lifted ones that the box did not
// move (before its first, or in another interval) joins them evenly at their
// level, as a drawn shape's blocks join, not across the level a box adds; or
// the picture's blocks do so along the box's whole top or bottom edge, past
// its interval's end, or beside a block of its first MCU that follows the
// first lifted one unlifted.
bool box_is_no_offset(ByteView jpeg, const DcLevels& dc, long long row, long long first,
                      long long last, int restart_interval);
// A walked block's mean sample (its DC level), the spread of its samples,
// highest less lowest, and the samples along one of its edges.
double block_level(const WalkedBlock& blk);
double block_spread(const WalkedBlock& blk);
// Its lowest and highest sample as decoded, before any clipping.
std::pair<double, double> block_range(const WalkedBlock& blk);
enum class BlockEdge { Top, Bottom, Left, Right };
std::array<float, 8> block_edge(const WalkedBlock& blk, BlockEdge edge);
// All four, by BlockEdge, from one inverse transform.
std::array<std::array<float, 8>, 4> block_edges(const WalkedBlock& blk);
// Every block of the file's scans as its coefficients came out once all were
// read (progressive files too), in a block of the walker's form; false when
// the file cannot be read.
bool visit_walked_blocks(ByteView jpeg, const BlockVisitor& visit);
// The first restart interval (0 = the first) that ends in a box left by
// damage the decoder stayed in step through: one or more whole MCUs of one
// flat colour up to the interval's end, one MCU row tall and clear of the
// picture's left and right edges (or wrapping from one row's end onto the
// next row's start, or running off the right edge from an MCU inside its
// interval that is not flat), in a colour that no other flat MCU of the picture holds
// and that keeps all but one component's level of a flat side (a changed DC
// code moves one), costing the picture about 30 dB by itself. Its flat sides stand off it;
// the others are even along the edge facing it and stand off its level
// there, in luma or, where their luma meets it, in every sample of another
// component; and it is no drawn shape as `box_is_no_offset` tells them.
// Only files with restart markers that walk cleanly are judged.
std::optional<int> lifted_box_interval(ByteView jpeg, const ScanLayout& layout, int width,
                                       int height);
// The same from a walk the caller makes: hand `visitor()` (null where no box
// could cost that much) to a walk that finds no flawed interval, then ask.
class LiftedBoxFinder {
 public:
  LiftedBoxFinder(const ScanLayout& layout, int width, int height);
  ~LiftedBoxFinder();
  const BlockVisitor* visitor() const { return visit_ ? &visit_ : nullptr; }
  std::optional<int> first_box(ScanReads& scan);

 private:
  struct Seen;
  ScanLayout layout_;
  int width_ = 0, height_ = 0;
  std::unique_ptr<Seen> seen_;
  BlockVisitor visit_;
};
// True when a box one restart interval long could by itself take a picture
// of that size below 30 dB; false where the layout is not known.
bool interval_box_can_cost(const ScanLayout& layout, int width, int height);

// True when a JPEG's coded data is what an encoder writes with its tables:
// every block's DC within the levels a JPEG can code, and a baseline Huffman
// scan, with restart intervals or without, walks cleanly to its end.
// Garbage decoded under wrong tables or out of step is neither.
bool scan_as_encoded(ByteView jpeg);

// True when every block's DC lies within the levels a JPEG can code (its
// mean within 0..255): an encoder writes nothing else.
bool dc_levels_codable(const DcLevels& dc);
// The same for one component's blocks from block `from` on.
bool dc_plane_codable(const DcPlane& p, std::size_t from = 0);
// The coded DC of block (y, x) of a component, and its step down onto row y
// from the row above, in levels of the samples.
inline double coded_dc(const DcPlane& p, long long y, long long x) {
  return p.dc[static_cast<std::size_t>(y * p.blocks_wide + x)];
}
inline double dc_level(const DcPlane& p, long long y, long long x) {
  return coded_dc(p, y, x) * p.quant0 / 8;
}
inline double level_step_down(const DcPlane& p, long long y, long long x) {
  return (coded_dc(p, y, x) - coded_dc(p, y - 1, x)) * p.quant0 / 8;
}

// The mean squared error a change of one level in a component's DC makes in
// RGB at most (luma moves all three channels, each chroma two of them; an
// ink or black, coded as it is or as YCCK, no more than luma).
inline constexpr std::array<double, 4> DC_LEVEL_MSE{1.0, 1.09, 0.83, 1.0};
// The dearest of them, for a bound over every component.
inline constexpr double DC_LEVEL_MSE_MAX = std::ranges::max(DC_LEVEL_MSE);
// True when the slip a seam of blocks would be (along band `band` of blocks,
// beginning in cell `from_cell`) changes each component's DC by so few levels
// that it cannot cost the picture 30 dB, even if it moved every block after
// it: the DC steps across the seam, not the pixels, say by how much, since a
// channel driven to the end of its range shows none of it.
bool slip_costs_little(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout);

// True when a seam of blocks (as for `slip_costs_little`) in a scan without
// restart markers leaves the picture's background level, where it has one,
// the same above and below it in every component the seam steps in: a slip
// would have moved everything below by the seam's step.
bool background_kept(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout);

// True when, along the top of the seam's row of MCUs (as for
// `slip_costs_little`), every block before the MCU where the slip would have
// begun steps by the seam's own level within 4 levels, and two in three of
// the blocks past it by about as much, in each component whose seam steps by
// 4 levels or more (8 in one at least): blocks the slip cannot have moved
// step as the moved ones do, so the step is the picture's straight edge
// across the row, unless the picture's edge changed by just the slip's level
// at the slip's MCU. `mid_edge`: the seam begins on the mid edge of the
// row's first MCU, which only a component with blocks there can slip along.
bool edge_runs_before_slip(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout,
                           bool mid_edge);

// True when, in a scan without restart markers, in each component whose
// seam (as for `slip_costs_little`) steps by 4 levels or more (8 in one at
// least), at least a quarter of the blocks below the seam's row of MCUs lie
// in flat stretches, which hold two levels (surfaces) at least, and two in
// three of the blocks on those surfaces lie on a level that flat stretches
// above the row hold too, more than three times as many as would had
// everything below moved by the difference of two such levels: a slip adds
// one constant to every block below it, so the surfaces of a screenshot or a
// page (its backgrounds, panes and bars) that run on past the seam would
// have moved with it.
bool surface_levels_kept(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout);

// True when, along a seam of blocks (as for `slip_costs_little`), every
// block of the first MCUs of the row below steps against the seam's level in
// the component the seam steps most in, and another component steps there by
// more than that level in every block: a slip of that component would have
// moved them by its level, so the seam's first stretch is the picture's edge
// drawn in another component.
bool first_stretch_steps_against(const DcLevels& dc, int band, int from_cell,
                                 const ScanLayout& layout);

// True when, in a scan without restart markers, no slip that leaves every
// block below the seam's row of MCUs (as for `slip_costs_little`) within the
// levels a JPEG can code, once undone, explains the seam: in each component
// the largest such slip of the seam's sign is under 4 levels, or the seam
// steps more than twice as far as it can and the surfaces below (a page's
// paper enough) lie at the levels they hold above, not at any slip it leaves
// room for. The room is the larger of that in the upper and in the lower
// half of the rows below, since a slip lower down moves only those. A seam
// of a channel driven to the end of its range says nothing of the slip's
// sign: it is not for this test.
bool slip_beyond_range(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout);

// True when, in a scan without restart markers, in each component whose
// seam (as for `slip_costs_little`) steps by 4 levels or more, the surface
// of flat stretches (as for `surface_levels_kept`) that the most blocks take
// above the seam's row of MCUs and the one below lie at the same level, each
// a sixteenth of its side's blocks at least, and the surfaces below lie at
// the levels of those above better (three times) than at any slip that
// would have moved one surface above onto one below: a page's paper, which a
// slip adds its level to with everything below it, while a text line's top
// or bottom is an edge of the picture along the seam that leaves the paper
// past it where it was. A colour channel whose ink makes a surface below
// that nothing above matches passes where its blocks on the luma's paper
// keep the paper's colour above the seam and down to the picture's end, and
// every other colour channel's do too. A seam of a channel driven to the end
// of its range may lie below its slip, with moved paper on both sides: it is
// not for this test.
bool paper_level_kept(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout);
// True when, in a scan without restart markers with every DC codable, a
// page's paper (as for `paper_level_kept`, at the seam) holds its level in
// luma and its colour in every colour channel in each eighth of the rows of
// MCUs from the picture's top to its end, a sixteenth of the blocks there at
// least, two in three at that level: a slip anywhere above the seam or
// below it would have moved the paper past it. For a seam of a channel driven
// to the end of its range, which may lie below its slip.
bool paper_kept_throughout(const DcLevels& dc, int band, int from_cell, const ScanLayout& layout);

// True when, in a scan without restart markers, the levels of one
// component's blocks below a row of MCUs are, as a whole, those of the
// blocks above it moved by one constant that takes a sharp surface above (a
// page's paper) onto one below, and plainly not those above as they stand,
// while the other components keep theirs: a slip of the DC that moved the
// page with everything past it, where a page's own edges leave its paper
// where it was. It must cost the picture 30 dB and, undone, leave levels an
// encoder writes; luma must hold more above than its paper alone.
//
// A slip leaves every AC coefficient as it was, so the ink's own samples move
// with the paper; a paler or darker pane under the same ink moves its paper
// alone. Where `jpeg` is given, the extreme samples of the blocks off the
// paper, on each side of it that holds enough of them, must have moved at
// least half as far as the paper.
bool paper_shifted(const DcLevels& dc, const ScanLayout& layout, ByteView jpeg = {});

// Scan data that slipped out of step and found it again decodes without an
// error, but every block after the slip is off by the same level (of one
// coded component) until a restart marker or the end: the picture steps to
// another brightness or colour along a seam of block rows that starts
// part-way along one row and runs on to the picture's end along the next, or
// a box that ends where a restart interval does. True when such a seam
// crosses the picture. `block` as for _image_has_structure. Given the JPEG
// itself (and its layout), a seam that no slip of its DC levels can explain
// (undoing it would take blocks beyond the levels a JPEG can code) is the
// picture's own edge.
bool _has_level_seam(const Image& img, int block = 8, const ScanLayout& layout = {},
                     ByteView jpeg = {});
bool _has_level_seam(const Image& img, int block, const ScanLayout& layout, ScanReads& scan);

// 0.0 (noise or blank) to 1.0 (plausible photograph); 0.5 for tiny images.
double _score_image_quality(const Image& img);

// Fraction of about 10,000 sampled pixels that are neither black nor the
// mid-gray fill (128); four-channel pixels always count as real.
double _estimate_pixel_coverage(const Image& img);

}  // namespace tess::repair
