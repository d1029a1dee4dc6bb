// Undamaged pictures of the kinds that look most like damage to a content
// test: long straight edges across the frame (a circuit board with pin-header
// strips, a product shelf, a horizon), rendered text, grids, line art, a
// screenshot, flat colour fields, noise, a night scene and sky. Each is drawn,
// then cropped, turned or rescaled (so its edges fall on and off block
// boundaries), and coded at several sizes, subsamplings, restart intervals and
// as progressive. Every file is intact: any damage verdict on one is a false
// alarm. Generated from fixed seeds.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/repair/damage_kinds.h"

namespace tess::repair::bench {

namespace intact_detail {

using Rgb = std::array<int, 3>;

class Canvas {
 public:
  Canvas(int w, int h, Rgb fill) : img_(*make_canvas(w, h, PixelMode::Rgb)) {
    rect(0, 0, w, h, fill);
  }
  int w() const { return img_.width; }
  int h() const { return img_.height; }
  void put(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w() || y >= h()) return;
    for (int k = 0; k < 3; ++k)
      img_.row(y)[x * 3 + k] = static_cast<std::uint8_t>(std::clamp(c[k], 0, 255));
  }
  Rgb get(int x, int y) const {
    const std::uint8_t* p = img_.row(y) + x * 3;
    return {p[0], p[1], p[2]};
  }
  void rect(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = std::max(0, y0); y < std::min(h(), y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w(), x1); ++x) put(x, y, c);
  }
  void frame(int x0, int y0, int x1, int y1, int t, Rgb c) {
    rect(x0, y0, x1, y0 + t, c);
    rect(x0, y1 - t, x1, y1, c);
    rect(x0, y0, x0 + t, y1, c);
    rect(x1 - t, y0, x1, y1, c);
  }
  void disc(int cx, int cy, int r, Rgb c) {
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) put(x, y, c);
  }
  void line(int x0, int y0, int x1, int y1, int t, Rgb c) {
    const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
    for (int i = 0; i < n; ++i) {
      const int x = x0 + (x1 - x0) * i / n, y = y0 + (y1 - y0) * i / n;
      rect(x - t / 2, y - t / 2, x - t / 2 + t, y - t / 2 + t, c);
    }
  }
  // Every pixel moved by up to +-`amount`, all channels alike or each its own.
  void grain(std::mt19937& rng, int amount, bool per_channel = false) {
    std::uniform_int_distribution<int> d(-amount, amount);
    for (int y = 0; y < h(); ++y)
      for (int x = 0; x < w(); ++x) {
        Rgb c = get(x, y);
        const int one = d(rng);
        for (int& v : c) v += per_channel ? d(rng) : one;
        put(x, y, c);
      }
  }
  Image take() { return std::move(img_); }

 private:
  Image img_;
};

inline int pick(std::mt19937& rng, int lo, int hi) {
  return lo + static_cast<int>(rng() % static_cast<unsigned>(std::max(1, hi - lo)));
}
// Half the things drawn start on a 16-pixel boundary, where a coded block
// edge lies: an edge in the picture there is the hardest case.
inline int snap(std::mt19937& rng, int v) { return rng() % 2 ? v / 16 * 16 : v; }

// Lines of made-up glyphs: a fixed 5x7 pattern per letter, scaled.
inline void text(Canvas& c, std::mt19937& rng, int x0, int y0, int x1, int y1, int scale, Rgb ink) {
  std::array<std::uint64_t, 26> glyphs{};
  std::mt19937 shapes(99);
  for (auto& g : glyphs) g = (static_cast<std::uint64_t>(shapes()) << 32 | shapes()) | 1;
  const int adv = 6 * scale, line_h = 10 * scale;
  for (int y = y0; y + 7 * scale < y1; y += line_h) {
    int x = x0 + (rng() % 3) * adv;
    while (x + adv < x1) {
      const int word = pick(rng, 2, 9);
      for (int k = 0; k < word && x + adv < x1; ++k, x += adv) {
        const std::uint64_t g = glyphs[rng() % 26];
        for (int gy = 0; gy < 7; ++gy)
          for (int gx = 0; gx < 5; ++gx)
            if (g >> (gy * 5 + gx) & 1)
              c.rect(x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale,
                     ink);
      }
      x += adv;
    }
  }
}

inline Image board(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {28, 104, 52});
  for (int k = 0; k < 30; ++k) {  // traces
    const int y = pick(rng, 0, h), x = pick(rng, 0, w);
    if (k % 2)
      c.rect(0, y, x, y + 3, {52, 150, 72});
    else
      c.rect(x, 0, x + 3, y, {52, 150, 72});
  }
  for (int k = 0; k < 10; ++k) {  // pin-header strips, most of them long and across
    const int sh = std::max(8, h / 28);
    const int x0 = snap(rng, pick(rng, 0, w / 3)), len = pick(rng, w / 3, w);
    const int y0 = snap(rng, pick(rng, 0, h - sh));
    c.rect(x0, y0, x0 + len, y0 + sh, {18, 18, 20});
    for (int x = x0 + sh / 4; x + sh / 2 < x0 + len; x += sh)
      c.rect(x, y0 + sh / 4, x + sh / 2, y0 + sh * 3 / 4, {196, 186, 150});
  }
  for (int k = 0; k < 3; ++k) {  // upright strips
    const int sw = std::max(8, w / 40), x0 = snap(rng, pick(rng, 0, w - sw));
    c.rect(x0, snap(rng, pick(rng, 0, h / 2)), x0 + sw, h, {18, 18, 20});
  }
  for (int k = 0; k < 4; ++k) {  // chips with their markings
    const int x0 = snap(rng, pick(rng, 0, w * 3 / 4)), y0 = snap(rng, pick(rng, 0, h * 3 / 4));
    const int x1 = x0 + pick(rng, w / 12, w / 4), y1 = y0 + pick(rng, h / 12, h / 4);
    c.rect(x0, y0, x1, y1, {38, 38, 44});
    text(c, rng, x0 + 6, y0 + 6, x1 - 6, y1 - 6, 1, {210, 210, 200});
  }
  c.frame(w / 20, h / 20, w - w / 20, h - h / 20, 2, {230, 230, 225});  // silk screen
  c.grain(rng, 4);
  return c.take();
}

inline Image shelf(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {0, 0, 0});
  for (int y = 0; y < h; ++y) c.rect(0, y, w, y + 1, {205 - y * 40 / h, 195 - y * 40 / h, 175});
  const int boards = 3;
  for (int s = 1; s <= boards; ++s) {
    const int top = snap(rng, s * h / (boards + 1));
    const int thick = std::max(10, h / 30);
    // Products stand on the board, their feet on its top edge.
    for (int x = pick(rng, 0, w / 20); x < w;) {
      const int pw = pick(rng, w / 24, w / 8);
      const int ph = pick(rng, h / 10, h / (boards + 1) - 8);
      const Rgb col{pick(rng, 20, 250), pick(rng, 20, 250), pick(rng, 20, 250)};
      c.rect(x, top - ph, x + pw, top, col);
      c.rect(x + pw / 6, top - ph * 2 / 3, x + pw * 5 / 6, top - ph / 3,
             {255 - col[0] / 2, 255 - col[1] / 2, 255 - col[2] / 2});
      x += pw + (rng() % 3 == 0 ? pick(rng, 4, w / 10) : 0);
    }
    c.rect(0, top, w, top + thick, {128, 84, 44});
    c.rect(0, top + thick, w, top + thick + 3, {70, 44, 22});
  }
  c.grain(rng, 3);
  return c.take();
}

inline Image page(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {250, 250, 248});
  text(c, rng, w / 12, h / 16, w - w / 12, h / 16 + h / 10, std::max(2, w / 200), {12, 12, 12});
  c.rect(w / 12, h / 16 + h / 9, w - w / 12, h / 16 + h / 9 + 2, {12, 12, 12});
  text(c, rng, w / 12, h / 5, w - w / 12, h - h / 12, std::max(1, w / 400), {20, 20, 30});
  return c.take();
}

inline Image grid(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {252, 252, 252});
  for (int x = 0; x < w; x += 10) c.rect(x, 0, x + 1, h, {170, 200, 235});
  for (int y = 0; y < h; y += 10) c.rect(0, y, w, y + 1, {170, 200, 235});
  for (int x = 0; x < w; x += 50) c.rect(x, 0, x + 2, h, {90, 130, 200});
  for (int y = 0; y < h; y += 50) c.rect(0, y, w, y + 2, {90, 130, 200});
  // A checkerboard on block boundaries and a bordered table off them.
  const int cell = 16;
  for (int y = h / 2 / cell * cell; y < h - cell; y += cell)
    for (int x = 0; x < w / 2; x += cell)
      if ((x / cell + y / cell) % 2) c.rect(x, y, x + cell, y + cell, {0, 0, 0});
  const int tx = w / 2 + 7, ty = h / 8 + 3, rows = 8, cols = 4;
  const int cw = (w - tx - 20) / cols, ch = (h / 2 - ty) / rows;
  for (int r = 0; r <= rows; ++r)
    c.rect(tx, ty + r * ch, tx + cols * cw, ty + r * ch + 2, {0, 0, 0});
  for (int k = 0; k <= cols; ++k)
    c.rect(tx + k * cw, ty, tx + k * cw + 2, ty + rows * ch, {0, 0, 0});
  text(c, rng, tx + 4, ty + 4, tx + cols * cw, ty + rows * ch, 1, {30, 30, 30});
  return c.take();
}

inline Image line_art(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {255, 255, 255});
  for (int k = 0; k < 25; ++k) {
    const int x0 = snap(rng, pick(rng, 0, w)), y0 = snap(rng, pick(rng, 0, h));
    const int t = pick(rng, 1, 4);
    switch (k % 3) {
      case 0:
        c.frame(x0, y0, std::min(w, x0 + pick(rng, 20, w / 2)),
                std::min(h, y0 + pick(rng, 20, h / 2)), t, {0, 0, 0});
        break;
      case 1:
        c.line(x0, y0, pick(rng, 0, w), pick(rng, 0, h), t, {0, 0, 0});
        break;
      default:
        c.rect(0, y0, w, y0 + t, {0, 0, 0});  // a rule across the whole sheet
    }
  }
  return c.take();
}

inline Image screenshot(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {236, 236, 236});
  c.rect(0, 0, w, 32, {44, 62, 118});  // title bar
  text(c, rng, 12, 10, w / 3, 30, 2, {255, 255, 255});
  c.rect(0, 32, w, 56, {214, 214, 214});  // menu
  text(c, rng, 8, 38, w / 2, 54, 1, {20, 20, 20});
  const int side = snap(rng, w / 4);
  c.rect(0, 56, side, h - 24, {200, 204, 210});
  for (int y = 64; y + 24 < h - 24; y += 24) {
    if (y / 24 % 5 == 2) c.rect(0, y, side, y + 22, {60, 110, 200});
    text(c, rng, 8, y + 4, side - 8, y + 20, 1, {10, 10, 10});
  }
  c.rect(side, 56, side + 1, h - 24, {120, 120, 120});
  c.rect(side + 1, 56, w, h - 24, {255, 255, 255});
  text(c, rng, side + 16, 72, w - 16, h / 2, 1, {0, 0, 0});
  for (int k = 0; k < 4; ++k) {  // buttons
    const int bx = side + 16 + k * 110;
    c.rect(bx, h / 2 + 20, bx + 96, h / 2 + 48, k == 0 ? Rgb{50, 110, 220} : Rgb{225, 225, 225});
    c.frame(bx, h / 2 + 20, bx + 96, h / 2 + 48, 1, {110, 110, 110});
  }
  c.rect(0, h - 24, w, h, {214, 214, 214});  // status bar
  return c.take();
}

inline Image flat_fields(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {245, 242, 230});
  const std::array<Rgb, 5> colours{
      {{220, 30, 30}, {250, 210, 20}, {30, 60, 170}, {245, 242, 230}, {20, 20, 20}}};
  for (int k = 0; k < 14; ++k) {
    const int x0 = snap(rng, pick(rng, 0, w)), y0 = snap(rng, pick(rng, 0, h));
    c.rect(x0, y0, x0 + pick(rng, w / 8, w), y0 + pick(rng, h / 8, h / 2), colours[k % 5]);
  }
  for (int k = 0; k < 6; ++k) {  // thick black bars, some across the whole field
    const int t = pick(rng, 6, 20);
    const int y = snap(rng, pick(rng, 0, h));
    c.rect(k % 2 ? 0 : pick(rng, 0, w / 2), y, w, y + t, {10, 10, 10});
    const int x = snap(rng, pick(rng, 0, w));
    c.rect(x, k % 2 ? 0 : pick(rng, 0, h / 2), x + t, h, {10, 10, 10});
  }
  return c.take();
}

inline Image noise(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {128, 128, 128});
  for (int y = 0; y < h; ++y) c.rect(0, y, w, y + 1, {40 + y * 160 / h, 128, 200 - y * 120 / h});
  c.grain(rng, 60, true);
  return c.take();
}

inline Image night(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {6, 8, 18});
  for (int k = 0; k < 12; ++k) {  // buildings with lit windows
    const int x0 = snap(rng, pick(rng, 0, w)), bw = pick(rng, w / 16, w / 5);
    const int top = snap(rng, pick(rng, h / 4, h * 3 / 4));
    c.rect(x0, top, x0 + bw, h, {0, 0, 0});
    for (int y = top + 8; y + 10 < h; y += 18)
      for (int x = x0 + 6; x + 8 < x0 + bw; x += 14)
        if (rng() % 3) c.rect(x, y, x + 8, y + 10, {255, 214, 120});
  }
  for (int k = 0; k < 6; ++k) c.disc(pick(rng, 0, w), pick(rng, h / 2, h), 6, {255, 250, 230});
  c.grain(rng, 3);
  return c.take();
}

inline Image sky(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {0, 0, 0});
  const int horizon = snap(rng, h * 2 / 3);
  for (int y = 0; y < horizon; ++y)
    for (int x = 0; x < w; ++x) {
      const double cloud = std::max(0.0, std::sin(x * 0.011) * std::sin(y * 0.017 + x * 0.003));
      const int b = 230 - y * 60 / h;
      c.put(x, y,
            {90 + y * 100 / h + static_cast<int>(cloud * 100),
             140 + y * 70 / h + static_cast<int>(cloud * 80), b});
    }
  c.rect(0, horizon, w, h, {52, 70, 48});  // land: a straight edge across the frame
  for (int k = 0; k < 4; ++k) {            // a few roofs above it
    const int x0 = snap(rng, pick(rng, 0, w)), bw = pick(rng, w / 20, w / 6);
    c.rect(x0, horizon - pick(rng, 8, h / 6), x0 + bw, horizon, {60, 58, 64});
  }
  c.grain(rng, 2);
  return c.take();
}

// Edges all on block edges over flat or smooth fields. A facade: windows on
// a grid of MCUs below a smooth sky, with a little grain.
inline Image facade(int w, int h, std::mt19937& rng) {
  Canvas c(w, h, {0, 0, 0});
  for (int y = 0; y < h; ++y)
    c.rect(0, y, w, y + 1, {127 + y * 68 / h, 168 + y * 48 / h, 216 + y * 24 / h});
  const int left = w / 8 / 16 * 16, top = h / 6 / 16 * 16, right = w * 7 / 8 / 16 * 16;
  c.rect(left, top, right, h, {176, 160, 144});
  const int across = pick(rng, 2, 5) * 16, down = pick(rng, 2, 5) * 16;
  for (int y = top + 16; y + down <= h; y += down + 16)
    for (int x = left + 16; x + across <= right - 16; x += across + 16)
      c.rect(x, y, x + across, y + down, {48, 64, 80});
  c.grain(rng, 3);
  return c.take();
}

// Ruled paper: black rules `pitch` pixels apart on white, on block edges.
inline Image ruled(int w, int h, int pitch) {
  Canvas c(w, h, {255, 255, 255});
  for (int x = 0; x < w; x += pitch) c.rect(x, 0, x + 2, h, {0, 0, 0});
  for (int y = 0; y < h; y += pitch) c.rect(0, y, w, y + 2, {0, 0, 0});
  return c.take();
}

// A page's light bar over white, as a row of tabs: its lower edge lies one
// row of MCUs lower left of `from` (a multiple of 16) than right of it.
inline Image tab_bar(int w, int h, int from, int level) {
  Canvas c(w, h, {255, 255, 255});
  c.rect(0, 96, w, 160, {level, level, level});
  c.rect(from, 144, w, 160, {255, 255, 255});
  return c.take();
}

// Turned a quarter to the right.
inline Image turned(const Image& img) {
  Image out = *make_canvas(img.height, img.width, PixelMode::Rgb);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      std::copy_n(img.row(y) + x * 3, 3, out.row(x) + (img.height - 1 - y) * 3);
  return out;
}

inline Image cropped(const Image& img, int left, int top, int right, int bottom) {
  Image out = *make_canvas(img.width - left - right, img.height - top - bottom, PixelMode::Rgb);
  for (int y = 0; y < out.height; ++y)
    std::copy_n(img.row(y + top) + left * 3, out.width * 3, out.row(y));
  return out;
}

// Bilinear to w x h, the source scaled by fx across and fy down, as a photo
// editor's resize.
inline Image bilinear(const Image& img, int w, int h, double fx, double fy) {
  Image out = *make_canvas(w, h, PixelMode::Rgb);
  for (int y = 0; y < h; ++y) {
    const double sy = std::clamp((y + 0.5) / fy - 0.5, 0.0, img.height - 1.0);
    const int y0 = static_cast<int>(sy), y1 = std::min(img.height - 1, y0 + 1);
    const double dy = sy - y0;
    for (int x = 0; x < w; ++x) {
      const double sx = std::clamp((x + 0.5) / fx - 0.5, 0.0, img.width - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(img.width - 1, x0 + 1);
      const double dx = sx - x0;
      for (int k = 0; k < 3; ++k) {
        const double v =
            (img.row(y0)[x0 * 3 + k] * (1 - dx) + img.row(y0)[x1 * 3 + k] * dx) * (1 - dy) +
            (img.row(y1)[x0 * 3 + k] * (1 - dx) + img.row(y1)[x1 * 3 + k] * dx) * dy;
        out.row(y)[x * 3 + k] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

inline Image rescaled(const Image& img, double f) {
  const int w = std::max(16, static_cast<int>(img.width * f));
  const int h = std::max(16, static_cast<int>(img.height * f));
  return bilinear(img, w, h, f, f);
}

// Squeezed or stretched to w x h, the picture's shape not kept.
inline Image reshaped(const Image& img, int w, int h) {
  return bilinear(img, w, h, static_cast<double>(w) / img.width,
                  static_cast<double>(h) / img.height);
}

}  // namespace intact_detail

struct IntactPhoto {
  std::string content;  // what the picture shows
  std::string name;     // content, change and coding, for a file name
  Bytes jpeg;
};

struct IntactContent {
  std::string name;
  Image (*draw)(int w, int h, std::mt19937& rng);
};

inline std::vector<IntactContent> intact_contents() {
  using namespace intact_detail;
  return {{"board", board},
          {"shelf", shelf},
          {"text", page},
          {"grid", grid},
          {"line art", line_art},
          {"screenshot", screenshot},
          {"flat fields", flat_fields},
          {"noise", noise},
          {"night", night},
          {"sky", sky}};
}

// `per_content` files of each content (at most 8): as drawn, cropped by a few
// pixels, turned, rescaled, each coded two ways from a rotating list.
// `seed` 0 is the corpus the tests hold; others draw new pictures of the kinds.
// `content`, where given, keeps that content's pictures only (the others are
// not drawn).
inline std::vector<IntactPhoto> intact_corpus(int per_content = 8, unsigned seed = 0,
                                              std::string_view content = {}) {
  using namespace intact_detail;
  struct Coding {
    const char* name;
    Sampling sampling;
    int quality;
    bool progressive;
    int restart;
    bool optimize;
  };
  const std::array<Coding, 7> codings{{{"420", Sampling::S420, 85, false, 0, false},
                                       {"422-rst", Sampling::S422, 92, false, 16, false},
                                       {"444-prog", Sampling::S444, 95, true, 0, false},
                                       {"grey-rst", Sampling::Grey, 90, false, 64, false},
                                       {"420-prog-rst", Sampling::S420, 75, true, 8, false},
                                       {"420-opt", Sampling::S420, 98, false, 0, true},
                                       {"444-rst1", Sampling::S444, 90, false, 1, false}}};
  const std::array<std::pair<int, int>, 3> sizes{{{1024, 768}, {600, 397}, {1600, 1200}}};
  std::vector<IntactPhoto> out;
  const auto contents = intact_contents();
  for (std::size_t ci = 0; ci < contents.size(); ++ci) {
    if (!content.empty() && contents[ci].name != content) continue;
    const auto [w, h] = sizes[ci % sizes.size()];
    std::mt19937 rng(static_cast<unsigned>(ci) * 7717u + 3 + seed * 104729u);
    const Image drawn = contents[ci].draw(w, h, rng);
    const std::array<std::pair<const char*, Image>, 4> changes{
        {{"drawn", drawn},
         {"cropped", cropped(drawn, 3, 5, 8, 4)},
         {"turned", turned(drawn)},
         {"rescaled", rescaled(drawn, 0.77)}}};
    for (int k = 0; k < std::min(per_content, 8); ++k) {
      const auto& [change, img] = changes[static_cast<std::size_t>(k / 2)];
      const Coding& cd = codings[(ci * 3 + static_cast<std::size_t>(k)) % codings.size()];
      PhotoSpec spec{"intact",   img.width,   img.height, cd.quality, cd.progressive,
                     cd.restart, cd.optimize, false,      cd.sampling};
      std::string name = contents[ci].name + "-" + change + "-" + cd.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      out.push_back({contents[ci].name, name, damage_detail::compress(img, spec)});
    }
  }
  return out;
}

// Block-aligned pictures over flat fields (facades, ruled paper, tab bars) at
// the codings cameras and programs write, none with restart markers.
inline std::vector<IntactPhoto> block_aligned_corpus(unsigned seed = 0) {
  using namespace intact_detail;
  struct Coding {
    const char* name;
    Sampling sampling;
    bool progressive;
    bool arithmetic;
  };
  const std::array<Coding, 5> codings{{{"420", Sampling::S420, false, false},
                                       {"422", Sampling::S422, false, false},
                                       {"444-prog", Sampling::S444, true, false},
                                       {"grey", Sampling::Grey, false, false},
                                       {"422-arith", Sampling::S422, false, true}}};
  std::mt19937 rng(seed * 104729u + 11u);
  std::vector<IntactPhoto> out;
  for (const auto& [w, h] : {std::pair{640, 480}, std::pair{1024, 768}}) {
    const std::array<std::pair<const char*, Image>, 3> pictures{
        {{"facade", facade(w, h, rng)},
         {"ruled", ruled(w, h, pick(rng, 1, 4) * 16)},
         {"tabs", tab_bar(w, h, pick(rng, 2, w / 32) * 16, pick(rng, 248, 251))}}};
    for (const auto& [what, img] : pictures)
      for (const Coding& cd : codings) {
        PhotoSpec spec{"intact", w,     h,     pick(rng, 70, 98), cd.progressive,
                       0,        false, false, cd.sampling};
        spec.arithmetic = cd.arithmetic;
        out.push_back({what, std::string(what) + "-" + std::to_string(w) + "-" + cd.name,
                       damage_detail::compress(img, spec)});
      }
  }
  return out;
}

}  // namespace tess::repair::bench
