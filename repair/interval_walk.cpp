// Walks the Huffman-coded data of a baseline scan with restart intervals, one
// interval at a time, and notes the intervals no encoder could have written.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "repair/content_tests.h"
#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {
namespace {

struct HuffTable {
  bool defined = false;
  std::array<int, 18> maxcode{};  // per length, the largest code (-1: none)
  std::array<int, 17> valptr{};
  std::array<int, 17> mincode{};
  std::vector<std::uint8_t> values;
  // By the next 8 bits: the code's length << 8 | its value (length 0: longer).
  std::array<std::uint16_t, 256> fast{};
};

HuffTable make_table(const std::uint8_t* counts, const std::uint8_t* vals, std::size_t nvals) {
  HuffTable t;
  t.defined = true;
  t.values.assign(vals, vals + nvals);
  int code = 0, k = 0;
  for (int len = 1; len <= 16; ++len) {
    const int n = counts[len - 1];
    t.valptr[len] = k;
    t.mincode[len] = code;
    code += n;
    k += n;
    t.maxcode[len] = n ? code - 1 : -1;
    for (int c = t.mincode[len]; len <= 8 && c < code; ++c) {
      const std::size_t at = static_cast<std::size_t>(t.valptr[len] + c - t.mincode[len]);
      if (at >= nvals) break;
      for (int fill = 0; fill < 1 << (8 - len); ++fill)
        t.fast[static_cast<std::size_t>(c << (8 - len) | fill) & 0xFF] =
            static_cast<std::uint16_t>(len << 8 | vals[at]);
    }
    code <<= 1;
  }
  t.maxcode[17] = 0x7FFFFFFF;
  return t;
}

struct Component {
  int id = 0, h = 1, v = 1, dc = 0, ac = 0, q = 0;
  int index = 0;  // in the frame
};

// The entropy-coded bytes of one interval with stuffed zeros taken out.
// Reads past the end give 1-bits and set `out_of_data`.
class Bits {
 public:
  explicit Bits(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // The next n bits (0 < n <= 16), not consumed.
  int peek(int n) {
    if (held_ < n) refill();
    return static_cast<int>(acc_ >> (64 - n));
  }
  void skip(int n) {
    acc_ <<= n;
    held_ -= n;
    pos_ += static_cast<std::size_t>(n);
    if (pos_ > bytes_.size() * 8) out_of_data = true;
  }
  int bits(int n) {
    if (n == 0) return 0;
    const int v = peek(n);
    skip(n);
    return v;
  }
  // True when what is left is the padding an encoder writes: fewer than 8
  // one-bits up to the byte's end, and nothing after.
  bool only_padding_left() {
    if (out_of_data) return false;
    const std::size_t left = bytes_.size() * 8 - pos_;
    return left == 0 || (left < 8 && peek(static_cast<int>(left)) == (1 << left) - 1);
  }
  bool out_of_data = false;

 private:
  void refill() {
    while (held_ <= 56) {
      const std::uint64_t byte = next_ < bytes_.size() ? bytes_[next_] : 0xFFu;
      acc_ |= byte << (56 - held_);
      ++next_;
      held_ += 8;
    }
  }
  const std::vector<std::uint8_t>& bytes_;
  std::uint64_t acc_ = 0;
  int held_ = 0;  // bits in acc_, from its top
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

int decode(Bits& in, const HuffTable& t) {
  const int next = in.peek(16);
  if (const int f = t.fast[static_cast<std::size_t>(next >> 8)]; f >> 8) {
    in.skip(f >> 8);
    return f & 0xFF;
  }
  for (int len = 9; len <= 16; ++len) {
    const int code = next >> (16 - len);
    if (t.maxcode[len] >= 0 && code >= t.mincode[len] && code <= t.maxcode[len]) {
      in.skip(len);
      const std::size_t at = static_cast<std::size_t>(t.valptr[len] + code - t.mincode[len]);
      return at < t.values.size() ? t.values[at] : -1;
    }
  }
  return -1;
}

// The value of `size` bits as the coder writes it (a leading 0 bit: negative).
int extend(int v, int size) { return size && v < (1 << (size - 1)) ? v - (1 << size) + 1 : v; }

// No 8-bit sample block has a DCT coefficient beyond about 1024 (the DC is 8
// times the mean, -1024..1016); a margin keeps other encoders' rounding in.
bool beyond_any_block(long coef, int q) { return std::abs(coef) * q > 1100 + q; }

// The next symbol of table `t` and the `size` bits after it (size taken
// from the symbol's low four bits), extended; -1 for a code no table holds.
int symbol(Bits& in, const HuffTable& t, int& value) {
  const int next = in.peek(16);
  const int f = t.fast[static_cast<std::size_t>(next >> 8)];
  const int len = f >> 8, size = f & 15;
  if (len && len + size <= 16) {
    in.skip(len + size);
    value = extend((next >> (16 - len - size)) & ((1 << size) - 1), size);
    return f & 0xFF;
  }
  const int s = decode(in, t);
  value = s < 0 ? 0 : extend(in.bits(s & 15), s & 15);
  return s;
}

// One block; false when its codes could not come from an encoder. `pred` is
// the component's DC so far.
bool walk_block(Bits& in, const HuffTable& dc, const HuffTable& ac, const Quant& q, long& pred,
                WalkedBlock* out) {
  int v = 0;
  const int s = symbol(in, dc, v);
  if (s < 0 || s > 11) return false;
  pred += v;
  if (beyond_any_block(pred, q[0])) return false;
  if (out) {
    out->coef[0] = static_cast<int>(pred);
    out->nonzero = 0;
  }
  for (int k = 1; k < 64;) {
    const int rs = symbol(in, ac, v);
    if (rs < 0) return false;
    const int r = rs >> 4, size = rs & 15;
    if (size == 0) {
      if (r != 15) break;  // end of block
      k += 16;
      if (k > 63) return false;  // a run of zeros past the block's end
      continue;
    }
    if (size > 10) return false;
    k += r;
    if (k > 63 || beyond_any_block(v, q[static_cast<std::size_t>(k)])) return false;
    if (out) {
      out->coef[static_cast<std::size_t>(k)] = v;
      out->ac_at[static_cast<std::size_t>(out->nonzero++)] = static_cast<std::uint8_t>(k);
    }
    ++k;
  }
  return !in.out_of_data;
}

struct Scan {
  int width = 0, height = 0, restart = 0;
  std::vector<Component> comps;  // in scan order
  std::array<HuffTable, 4> dc, ac;
  std::array<Quant, 4> quant{};
  std::size_t data = 0;  // offset of the entropy-coded data
};

// Reads the headers of a baseline Huffman JPEG whose one scan holds every
// component; nullopt for anything else.
std::optional<Scan> read_scan(ByteView jpeg) {
  Scan s;
  std::vector<Component> frame;
  const std::size_t n = jpeg.size();
  std::size_t pos = 2;
  if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  while (pos + 4 <= n && jpeg[pos] == 0xFF) {
    const std::uint8_t m = jpeg[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    const std::size_t len = static_cast<std::size_t>(jpeg[pos + 2] << 8 | jpeg[pos + 3]);
    if (len < 2 || pos + 2 + len > n) return std::nullopt;
    const std::uint8_t* p = jpeg.data() + pos + 4;
    const std::size_t plen = len - 2;
    if (m == 0xC0 || m == 0xC1) {
      if (plen < 6 || p[0] != 8) return std::nullopt;
      s.height = p[1] << 8 | p[2];
      s.width = p[3] << 8 | p[4];
      const std::size_t nc = p[5];
      if (plen < 6 + 3 * nc) return std::nullopt;
      for (std::size_t k = 0; k < nc; ++k)
        frame.push_back(
            {p[6 + 3 * k], p[7 + 3 * k] >> 4, p[7 + 3 * k] & 15, 0, 0, p[8 + 3 * k] & 3});
    } else if (is_sof_marker(m)) {
      return std::nullopt;  // progressive, lossless or arithmetic coding
    } else if (m == 0xDB) {
      for (std::size_t at = 0; at < plen;) {
        const bool wide = p[at] >> 4;
        if ((p[at] & 15) > 3 || at + 1 + (wide ? 128 : 64) > plen) return std::nullopt;
        Quant& q = s.quant[p[at] & 15];
        for (std::size_t k = 0; k < 64; ++k)
          q[k] = wide ? p[at + 1 + 2 * k] << 8 | p[at + 2 + 2 * k] : p[at + 1 + k];
        at += 1 + (wide ? 128 : 64);
      }
    } else if (m == 0xC4) {
      for (std::size_t at = 0; at + 17 <= plen;) {
        std::size_t count = 0;
        for (int k = 1; k <= 16; ++k) count += p[at + k];
        if (at + 17 + count > plen || (p[at] & 15) > 3) return std::nullopt;
        auto& tables = (p[at] >> 4) ? s.ac : s.dc;
        tables[p[at] & 15] = make_table(p + at + 1, p + at + 17, count);
        at += 17 + count;
      }
    } else if (m == 0xDD && plen >= 2) {
      s.restart = p[0] << 8 | p[1];
    } else if (m == 0xDA) {
      if (plen < 1 || frame.empty()) return std::nullopt;
      const std::size_t ns = p[0];
      if (ns != frame.size() || ns > 4 || plen < 4 + 2 * ns) return std::nullopt;
      for (std::size_t k = 0; k < ns; ++k) {
        auto it = std::find_if(frame.begin(), frame.end(),
                               [&](const Component& c) { return c.id == p[1 + 2 * k]; });
        if (it == frame.end()) return std::nullopt;
        Component c = *it;
        c.index = static_cast<int>(it - frame.begin());
        c.dc = p[2 + 2 * k] >> 4;
        c.ac = p[2 + 2 * k] & 15;
        if (c.dc > 3 || c.ac > 3 || !s.dc[c.dc].defined || !s.ac[c.ac].defined) return std::nullopt;
        s.comps.push_back(c);
      }
      s.data = pos + 2 + len;
      return s;
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

// Without restart markers the whole scan is one interval when `whole` is set.
IntervalWalk walk_scan(ByteView jpeg, bool whole, const BlockVisitor* visit = nullptr) {
  IntervalWalk walk;
  std::vector<int>& flawed = walk.flawed;
  const auto scan = read_scan(jpeg);
  if (!scan || (scan->restart <= 0 && !whole) || scan->width <= 0 || scan->height <= 0) return walk;
  int hmax = 1, vmax = 1;
  for (const Component& c : scan->comps) {
    hmax = std::max(hmax, c.h);
    vmax = std::max(vmax, c.v);
  }
  const bool one = scan->comps.size() == 1;
  const int mw = one ? 8 : 8 * hmax, mh = one ? 8 : 8 * vmax;
  // A single component's blocks follow its own size, not the MCU of the frame.
  const long cols =
      one ? (static_cast<long>(scan->width) * scan->comps[0].h + 8 * hmax - 1) / (8 * hmax)
          : (scan->width + mw - 1) / mw;
  const long rows =
      one ? (static_cast<long>(scan->height) * scan->comps[0].v + 8 * vmax - 1) / (8 * vmax)
          : (scan->height + mh - 1) / mh;
  const long mcus = cols * rows;
  const long step = scan->restart > 0 ? scan->restart : mcus;
  const std::size_t n = jpeg.size();
  std::size_t pos = scan->data;
  std::vector<std::uint8_t> bytes;
  for (long first = 0, interval = 0; first < mcus; first += step, ++interval) {
    walk.intervals = static_cast<int>(interval + 1);
    // The interval's bytes up to the next marker, stuffed zeros taken out.
    bytes.clear();
    while (pos < n && !(jpeg[pos] == 0xFF && pos + 1 < n && jpeg[pos + 1] != 0x00)) {
      bytes.push_back(jpeg[pos]);
      pos += jpeg[pos] == 0xFF ? 2 : 1;
    }
    Bits in(bytes);
    bool sound = true;
    std::array<long, 4> pred{};
    const long count = std::min<long>(step, mcus - first);
    WalkedBlock block;
    block.interval = static_cast<int>(interval);
    for (long m = 0; m < count && sound; ++m)
      for (std::size_t k = 0; k < scan->comps.size(); ++k) {
        const Component& c = scan->comps[k];
        const Quant& q = scan->quant[static_cast<std::size_t>(c.q)];
        for (int b = 0; b < (one ? 1 : c.h * c.v) && sound; ++b) {
          sound = walk_block(in, scan->dc[c.dc], scan->ac[c.ac], q, pred[k & 3],
                             visit ? &block : nullptr);
          if (sound && visit) {
            const long mcu = first + m;
            block.quant = &q;
            block.component = c.index;
            block.row = one ? mcu / cols : mcu / cols * c.v + b / c.h;
            block.col = one ? mcu % cols : mcu % cols * c.h + b % c.h;
            (*visit)(block);
          }
        }
      }
    if (!sound || !in.only_padding_left()) flawed.push_back(static_cast<int>(interval));
    while (pos + 2 < n && jpeg[pos + 1] == 0xFF) ++pos;  // fill bytes
    if (pos + 1 >= n) break;
    const std::uint8_t marker = jpeg[pos + 1];
    const bool last = first + step >= mcus;
    if (!last) {
      if (marker != 0xD0 + (interval & 7)) {
        // Out of order or missing: the rest cannot be placed.
        flawed.push_back(static_cast<int>(interval + 1));
        break;
      }
      pos += 2;
    }
  }
  return walk;
}

}  // namespace

IntervalWalk walk_restart_intervals(ByteView jpeg, const BlockVisitor* visit) {
  return walk_scan(jpeg, false, visit);
}

bool scan_as_encoded(ByteView jpeg) { return ScanReads(jpeg).as_encoded(); }

const std::optional<DcLevels>& ScanReads::dc_levels() {
  if (!dc_) dc_ = read_dc_levels(jpeg_);
  return *dc_;
}

bool ScanReads::as_encoded() {
  if (!as_encoded_) {
    const auto& dc = dc_levels();
    as_encoded_ = dc && dc_levels_codable(*dc) && walk_scan(jpeg_, true).flawed.empty();
  }
  return *as_encoded_;
}

}  // namespace tess::repair
