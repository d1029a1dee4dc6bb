// Drawn application windows and screenshots, shrunk as a screenshot tool
// does and coded at random: undamaged pictures the seam tests must not call
// slipped. Shared by the seam benchmark and the repair tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/repair/damage_kinds.h"
#include "bench/repair/intact_corpus.h"

namespace tess::repair::bench::window_detail {

using intact_detail::Canvas;
using intact_detail::cropped;
using intact_detail::Rgb;
using intact_detail::screenshot;
using intact_detail::snap;
using intact_detail::text;

// lo..hi, both included.
inline int between(std::mt19937& r, int lo, int hi) {
  // The range must not be empty: hi == lo - 1 would make the divisor zero. Each call takes one
  // number from r, even when lo equals hi.
  return lo + static_cast<int>(r() % static_cast<unsigned>(hi - lo + 1));
}
inline Rgb grey(int g) { return {g, g, g}; }
inline Rgb jitter(std::mt19937& r, Rgb c, int a) {
  // Every channel gets its own offset, so the hue shifts as well as the brightness. With a = 30 a
  // grey of 90 can become {60, 120, 95}.
  for (int& v : c) v = std::clamp(v + between(r, -a, a), 0, 255);
  return c;
}

// A window: title bar, toolbar with icons, sidebar, tabs, editor/code panes, status bar.
inline Image window_shot(int w, int h, std::mt19937& r) {
  const bool dark = r() % 3 == 0;
  const int bg = dark ? between(r, 24, 50) : between(r, 228, 255);
  Canvas c(w, h, grey(bg));
  int y = 0;
  // title bar
  const int th = between(r, 22, 40);
  // The greys are drawn for all entries before one is picked, so r advances by the same amount
  // whichever title colour wins.
  const std::array<Rgb, 5> titles{Rgb{44, 62, 118}, grey(between(r, 40, 70)),
                                  grey(between(r, 210, 240)), Rgb{60, 60, 64}, grey(250)};
  const Rgb tc = titles[r() % titles.size()];
  c.rect(0, 0, w, th, tc);
  // 384 is three times 128, so this asks whether the mean channel is above mid-scale. {44, 62,
  // 118} sums to 224 and gets light text; grey(210) sums to 630 and gets dark text.
  const bool tlight = tc[0] + tc[1] + tc[2] > 384;
  text(c, r, between(r, 8, w / 3), th / 2 - 4, w * 2 / 3, th - 2, 1, tlight ? grey(20) : grey(235));
  for (int k = 0; k < 3; ++k)
    c.disc(w - 16 - 22 * k, th / 2, 5, jitter(r, grey(tlight ? 90 : 200), 30));
  // From here y is the top of the area still free; each optional band below is drawn at y and then
  // moves it down.
  y = th;
  // toolbar
  if (r() % 5) {
    const int bh = between(r, 26, 52);
    const int tg = r() % 3 == 0 ? between(r, 40, 80) : between(r, 196, 244);
    c.rect(0, y, w, y + bh, grey(tg));
    int x = between(r, 4, 12);
    // 24 is the largest icon size, so an icon that passes this test ends before three quarters of
    // the width.
    while (x + 24 < w * 3 / 4) {
      const int s = between(r, 14, 24);
      const Rgb ic = r() % 2 ? jitter(r, grey(tg < 128 ? 200 : 80), 40)
                             : Rgb{between(r, 20, 230), between(r, 20, 230), between(r, 20, 230)};
      if (r() % 3 == 0)
        c.disc(x + s / 2, y + bh / 2, s / 2, ic);
      else
        c.rect(x, y + (bh - s) / 2, x + s, y + (bh + s) / 2, ic);
      x += s + between(r, 4, 14);
      if (r() % 6 == 0) x += 12;
    }
    if (r() % 2) c.rect(0, y + bh - 1, w, y + bh, grey(std::clamp(tg - 40, 0, 255)));
    y += bh;
  }
  // Without a status bar sb is 0 and bottom equals h, so the panes reach the lower edge.
  const int sb = r() % 4 ? between(r, 18, 26) : 0;  // status bar
  const int bottom = h - sb;
  if (sb) {
    const std::array<Rgb, 4> sbc{Rgb{0, 122, 204}, grey(between(r, 200, 230)),
                                 grey(between(r, 30, 60)), Rgb{104, 33, 122}};
    const Rgb s = sbc[r() % sbc.size()];
    c.rect(0, bottom, w, h, s);
    text(c, r, 8, bottom + 4, w / 2, h - 2, 1, s[0] + s[1] + s[2] > 384 ? grey(20) : grey(240));
  }
  // sidebar
  int x0 = 0;
  if (r() % 5) {
    const int sw = snap(r, between(r, w * 12 / 100, w * 30 / 100));
    const int sg = r() % 2 ? between(r, 24, 60) : between(r, 190, 246);
    c.rect(0, y, sw, bottom, grey(sg));
    const Rgb ink = sg < 128 ? grey(between(r, 180, 230)) : grey(between(r, 10, 60));
    const int pitch = between(r, 18, 28);
    for (int yy = y + between(r, 4, 12); yy + pitch < bottom; yy += pitch) {
      // The highlight needs no clamp: sg is 24 to 60 or 190 to 246, so the shifted grey stays
      // within 54 to 216.
      if (r() % 9 == 0)
        c.rect(0, yy, sw, yy + pitch - 2,
               r() % 2 ? Rgb{60, 110, 200} : grey(sg < 128 ? sg + 30 : sg - 30));
      if (r() % 3 == 0) c.rect(8, yy + 4, 20, yy + 16, jitter(r, {200, 160, 60}, 50));
      text(c, r, 24, yy + 4, sw - 6, yy + pitch - 2, 1, ink);
    }
    if (r() % 2) c.rect(sw, y, sw + 1, bottom, grey(120));
    // The column at sw stays reserved for the divider even when none is drawn.
    x0 = sw + 1;
  }
  // tabs
  if (r() % 2) {
    const int tb = between(r, 22, 34);
    const int tg = std::clamp(bg + (dark ? 12 : -24), 0, 255);
    c.rect(x0, y, w, y + tb, grey(tg));
    int x = x0;
    // The bound is drawn anew on every pass, which favours few tabs: the first always passes it,
    // the second with chance 4/5, then 3/5, 2/5 and 1/5. Five is the most possible.
    for (int k = 0; k < between(r, 1, 5) && x + 100 < w; ++k) {
      const int tw = between(r, 80, 160);
      // The first tab takes the window's background, so it merges with the pane below like a
      // selected tab.
      c.rect(x, y, x + tw, y + tb, k == 0 ? grey(bg) : grey(tg));
      text(c, r, x + 8, y + 6, x + tw - 8, y + tb - 2, 1, dark ? grey(200) : grey(40));
      x += tw + 1;
    }
    y += tb;
  }
  // panes: optionally a vertical split, optionally a bottom panel
  int split_y = bottom;
  if (r() % 3 == 0) {
    // The range is empty if fewer than 119 rows are left between y and bottom. The bars above and
    // below take at most 152 rows together, so a window height of 272 is enough for any draw.
    split_y = snap(r, between(r, y + (bottom - y) / 2, bottom - 60));
    const int pg = r() % 2 ? between(r, 20, 40) : between(r, 235, 250);
    c.rect(x0, split_y, w, bottom, grey(pg));
    c.rect(x0, split_y, w, split_y + 1, grey(128));
    text(c, r, x0 + 8, split_y + 8, w - 8, bottom - 4, 1, pg < 128 ? grey(210) : grey(30));
  }
  int split_x = w;
  if (r() % 3 == 0) {
    split_x = snap(r, between(r, x0 + (w - x0) / 3, w - (w - x0) / 4));
    const int pg = between(r, 200, 250);
    // The side pane ends at split_y, above the bottom panel, which is why the horizontal split is
    // settled first.
    c.rect(split_x, y, w, split_y, grey(pg));
    c.rect(split_x, y, split_x + 1, split_y, grey(150));
    text(c, r, split_x + 10, y + 10, w - 10, split_y - 10, 1, grey(between(r, 0, 60)));
  }
  // main pane: code with a gutter, or document text
  const bool code = r() % 2;
  if (code) {
    const int gw = between(r, 30, 50);
    c.rect(x0, y, x0 + gw, split_y, grey(std::clamp(bg + (dark ? 8 : -10), 0, 255)));
    const int pitch = between(r, 14, 20);
    for (int yy = y + 4; yy + pitch < split_y; yy += pitch) {
      text(c, r, x0 + 4, yy, x0 + gw - 4, yy + 9, 1, grey(dark ? 110 : 150));
      // A blank code line still has its number in the gutter, since that is drawn before this
      // test.
      if (r() % 7 == 0) continue;
      const int indent = between(r, 0, 4) * 12;
      const std::array<Rgb, 5> inks{Rgb{86, 156, 214}, Rgb{206, 145, 120}, Rgb{106, 153, 85},
                                    dark ? grey(212) : grey(20), Rgb{197, 134, 192}};
      // The current-line band goes down before the text, which would otherwise be painted over.
      if (r() % 12 == 0)
        c.rect(x0 + gw, yy - 2, split_x, yy + pitch - 2,
               grey(std::clamp(bg + (dark ? 20 : -12), 0, 255)));
      text(c, r, x0 + gw + 8 + indent, yy,
           std::min(split_x - 8, x0 + gw + 8 + indent + between(r, 60, 600)), yy + 9, 1,
           inks[r() % inks.size()]);
    }
  } else {
    text(c, r, x0 + 16, y + 16, split_x - 16, split_y - 8, between(r, 1, 2),
         dark ? grey(220) : grey(between(r, 0, 50)));
    if (r() % 2) {
      for (int k = 0; k < 3; ++k) {
        const int bx = x0 + 16 + k * 110, by = (y + split_y) / 2;
        c.rect(bx, by, bx + 96, by + 28, k == 0 ? Rgb{50, 110, 220} : grey(225));
        c.frame(bx, by, bx + 96, by + 28, 1, grey(110));
      }
    }
  }
  return c.take();
}

// Separable resampling with a filter stretched for downscaling (triangle or Lanczos-3).
inline Image resample(const Image& src, int w, int h, bool lanczos) {
  auto weights = [&](int n_in, int n_out, std::vector<std::vector<std::pair<int, double>>>& out) {
    // The filter widens as the picture shrinks, so that every input pixel counts. At scale 0.5 the
    // triangle reaches 2 input pixels to each side and Lanczos 6; when enlarging, the reach stays
    // at 1 or 3.
    const double scale = (double)n_out / n_in,
                 support = (lanczos ? 3.0 : 1.0) / std::min(1.0, scale);
    out.assign(n_out, {});
    for (int o = 0; o < n_out; ++o) {
      // Pixel centres lie at half positions. At scale 0.5, output pixel 1 has its centre at 2.5,
      // midway between inputs 2 and 3.
      const double centre = (o + 0.5) / scale - 0.5;
      double sum = 0;
      for (int i = (int)std::floor(centre - support); i <= (int)std::ceil(centre + support); ++i) {
        const double t = (i - centre) * std::min(1.0, scale);
        double v;
        if (lanczos)
          v = std::abs(t) < 1e-9
                  ? 1
                  : (std::abs(t) >= 3
                         ? 0
                         : 3 * std::sin(M_PI * t) * std::sin(M_PI * t / 3) / (M_PI * M_PI * t * t));
        else
          v = std::max(0.0, 1 - std::abs(t));
        if (v == 0) continue;
        // Positions outside the picture are folded onto the edge pixel, so one index may appear
        // several times in a list and its weights add up.
        out[o].push_back({std::clamp(i, 0, n_in - 1), v});
        sum += v;
      }
      // Weights must sum to 1 or flat areas would change brightness. For the triangle at scale
      // 0.5, output pixel 1 gets 0.25, 0.75, 0.75, 0.25 from inputs 1 to 4, which become 0.125,
      // 0.375, 0.375, 0.125.
      for (auto& p : out[o]) p.second /= sum;
    }
  };
  std::vector<std::vector<std::pair<int, double>>> wx, wy;
  weights(src.width, w, wx);
  weights(src.height, h, wy);
  // The horizontal pass keeps unrounded doubles at the new width and old height, so rounding
  // happens just once, after the vertical pass.
  std::vector<double> mid((size_t)src.height * w * 3);
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) {
        double v = 0;
        for (auto [i, f] : wx[x]) v += f * src.row(y)[i * 3 + k];
        mid[((size_t)y * w + x) * 3 + k] = v;
      }
  Image out = *make_canvas(w, h, PixelMode::Rgb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) {
        double v = 0;
        for (auto [i, f] : wy[y]) v += f * mid[((size_t)i * w + x) * 3 + k];
        // Lanczos has negative weights and can overshoot at sharp edges, so the value is clamped
        // before the cast, which would wrap it.
        out.row(y)[x * 3 + k] = (std::uint8_t)std::clamp((int)std::lround(v), 0, 255);
      }
  return out;
}

// A window drawn 1/f as large (f 0.40-1.00) and shrunk to w x h by either
// filter, as a screenshot of it rescaled for a page is.
inline Image shrunk_window(int w, int h, std::mt19937& r) {
  const double f = between(r, 40, 100) / 100.0;
  const Image d = window_shot(static_cast<int>(w / f), static_cast<int>(h / f), r);
  return f < 0.99 ? resample(d, w, h, r() % 2) : d;
}

// Screen `idx` of the benchmark's run: a window (four in five) or a
// screenshot, drawn larger, shrunk by 0.35-0.95 with a triangle or Lanczos
// filter, cropped 0-17 rows and columns, 600-1400 wide, at any sampling,
// q60-98, some progressive, some with restart markers; named by all that.
struct Made {
  std::string kind, name;
  Bytes jpeg;
};

inline Made screen(unsigned idx) {
  // The seed depends on idx alone, so a screen can be made again without its predecessors. All
  // later choices share this generator: an added or removed draw, even inside window_shot, changes
  // what follows for the same idx.
  std::mt19937 r(idx * 2654435761u + 17u);
  const int tw = between(r, 600, 1400);
  const int th = tw * between(r, 45, 80) / 100;
  const double f = between(r, 35, 95) / 100.0;
  // The 20 extra pixels leave 7 to 19 after shrinking, as a margin for the crop below.
  const int sw = static_cast<int>(std::lround(tw / f)) + 20;
  const int sh = static_cast<int>(std::lround(th / f)) + 20;
  const bool window = r() % 5 != 0;
  const Image drawn = window ? window_shot(sw, sh, r) : screenshot(sw, sh, r);
  const bool lanczos = r() % 2;
  const Image sc = resample(drawn, static_cast<int>(std::lround(sw * f)),
                            static_cast<int>(std::lround(sh * f)), lanczos);
  const int ct = between(r, 0, 17), cl = between(r, 0, 17);
  // The crop offset can exceed the margin, so the size is capped by what is left. With tw = 1000
  // and f = 0.5 the shrunk width is 1010; cl = 17 leaves 993, while cl = 3 gives the full 1000.
  const int cw = std::min(tw, sc.width - cl), ch = std::min(th, sc.height - ct);
  const Image img = cropped(sc, cl, ct, sc.width - cl - cw, sc.height - ct - ch);
  const Sampling sams[3] = {Sampling::S444, Sampling::S422, Sampling::S420};
  const Sampling sam = sams[r() % 3];
  const int q = between(r, 60, 98);
  const bool prog = r() % 3 == 0;
  const int rst = r() % 8 == 0 ? between(r, 1, 64) : 0;
  const PhotoSpec spec{"screen", img.width, img.height, q, prog, rst, false, false, sam};
  char nm[200];
  // The name records the final size rather than tw and th, and idx comes first because it is all
  // that is needed to make the picture again.
  std::snprintf(nm, sizeof nm, "s%05u_%s_%dx%d_f%.2f_%s_c%d,%d_%s_q%d%s_r%d", idx,
                window ? "win" : "ss", img.width, img.height, f, lanczos ? "lz" : "tri", ct, cl,
                sam == Sampling::S444   ? "444"
                : sam == Sampling::S422 ? "422"
                                        : "420",
                q, prog ? "_prog" : "", rst);
  return {window ? "window" : "screenshot", nm, damage_detail::compress(img, spec)};
}

}  // namespace tess::repair::bench::window_detail
