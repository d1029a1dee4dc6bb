// The card record of the AI window and its decoded photo (shared by the window's files).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geotagger/ui/ai_window.h"
#include "suite/pixels.h"

namespace tess::geotagger {

namespace ai_card_detail {

// The size of a w x h picture fitted into bw x bh, aspect kept, never enlarged.
inline std::pair<int, int> fit_within(int w, int h, int bw, int bh) {
  const double s = std::min({static_cast<double>(bw) / w, static_cast<double>(bh) / h, 1.0});
  return {std::max(1, static_cast<int>(std::lround(w * s))),
          std::max(1, static_cast<int>(std::lround(h * s)))};
}

// Reduction by area averaging: every source pixel counts once, so fine detail does not
// alias; cheap enough for animation frames on the GUI thread (no thread pool involved).
inline Pixels reduce(const Pixels& src, int tw, int th) {
  if (tw == src.width && th == src.height) return src;
  Pixels out;
  out.width = tw;
  out.height = th;
  out.channels = src.channels;
  out.data.resize(static_cast<std::size_t>(tw) * th * src.channels);
  std::vector<int> x0(tw + 1);
  for (int x = 0; x <= tw; ++x)
    x0[x] = static_cast<int>(static_cast<long long>(x) * src.width / tw);
  const int ch = src.channels;
  std::vector<std::uint32_t> sum(static_cast<std::size_t>(tw) * ch);
  for (int y = 0; y < th; ++y) {
    const int ya = static_cast<int>(static_cast<long long>(y) * src.height / th);
    const int yb =
        std::max(ya + 1, static_cast<int>(static_cast<long long>(y + 1) * src.height / th));
    std::fill(sum.begin(), sum.end(), 0);
    for (int sy = ya; sy < yb; ++sy) {
      const std::uint8_t* row = &src.data[static_cast<std::size_t>(sy) * src.width * ch];
      for (int x = 0; x < tw; ++x) {
        const int xb = std::max(x0[x] + 1, x0[x + 1]);
        for (int sx = x0[x]; sx < xb; ++sx)
          for (int c = 0; c < ch; ++c) sum[x * ch + c] += row[sx * ch + c];
      }
    }
    std::uint8_t* dst = &out.data[static_cast<std::size_t>(y) * tw * ch];
    for (int x = 0; x < tw; ++x) {
      const std::uint32_t n =
          static_cast<std::uint32_t>((yb - ya) * std::max(1, x0[x + 1] - x0[x]));
      for (int c = 0; c < ch; ++c)
        dst[x * ch + c] = static_cast<std::uint8_t>((sum[x * ch + c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace ai_card_detail

struct AiAnalysisWindow::Decoded {
  bool ready = false;
  bool failed = false;
  std::shared_ptr<const Pixels> image;
  // The image already fitted (on the decoding thread) to the canvas boxes of the three
  // rows as they were when the decode began.
  std::vector<std::pair<std::pair<int, int>, std::shared_ptr<const Pixels>>> fits;
};

struct AiAnalysisWindow::Card {
  tk::Widget frame, loc, img, result;
  std::optional<tk::Widget> skip_btn;
  int row_type = 0;
  std::string path;  // the photo shown; empty when the card is empty
  unsigned generation = 0;
  bool waiting = false;  // the photo is still being decoded
  bool animate_in = true;
  std::shared_ptr<const Pixels> original;  // decoded photo, none when unreadable
  std::shared_ptr<const Decoded> source;   // where `original` came from
  // The original fitted to one canvas box, reused by every frame of that box.
  std::shared_ptr<const Pixels> fit_of;
  int fit_cw = 0, fit_ch = 0;
  std::shared_ptr<const Pixels> fit;
  std::unique_ptr<tk::PhotoImage> photo;

  void refit(int cw, int ch) {
    if (fit && fit_of == original && fit_cw == cw && fit_ch == ch) return;
    fit.reset();
    if (source && source->image == original)
      for (const auto& [box, pixels] : source->fits)
        if (box == std::make_pair(cw, ch)) fit = pixels;
    if (!fit) {
      auto [tw, th] = ai_card_detail::fit_within(original->width, original->height, cw, ch);
      fit = std::make_shared<const Pixels>(ai_card_detail::reduce(*original, tw, th));
    }
    fit_of = original;
    fit_cw = cw;
    fit_ch = ch;
  }
};

}  // namespace tess::geotagger
