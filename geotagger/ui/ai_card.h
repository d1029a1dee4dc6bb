// The card record of the AI window and its decoded photo (shared by the window's files).
#pragma once

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "geotagger/ui/ai_window.h"

namespace tess::geotagger {

namespace ai_card_detail {

inline std::pair<int, int> fit_within(int w, int h, int bw, int bh) {
  const double s = std::min({static_cast<double>(bw) / w, static_cast<double>(bh) / h, 1.0});
  return {std::max(1, static_cast<int>(std::lround(w * s))),
          std::max(1, static_cast<int>(std::lround(h * s)))};
}

inline vips::VImage scaled(const vips::VImage& img, int tw, int th, VipsKernel kernel) {
  if (tw == img.width() && th == img.height()) return img;
  return img.resize(static_cast<double>(tw) / img.width(),
                    vips::VImage::option()
                        ->set("vscale", static_cast<double>(th) / img.height())
                        ->set("kernel", kernel));
}

}  // namespace ai_card_detail

struct AiAnalysisWindow::Decoded {
  bool ready = false;
  bool failed = false;
  std::shared_ptr<const vips::VImage> image;
};

struct AiAnalysisWindow::Card {
  tk::Widget frame, loc, img, result;
  std::optional<tk::Widget> skip_btn;
  int row_type = 0;
  std::string path;  // the photo shown; empty when the card is empty
  unsigned generation = 0;
  bool waiting = false;  // the photo is still being decoded
  bool animate_in = true;
  std::shared_ptr<const vips::VImage> original;  // decoded photo, none when unreadable
  // The original fitted to one canvas box (Lanczos), reused by every frame.
  std::shared_ptr<const vips::VImage> fit_of;
  int fit_cw = 0, fit_ch = 0;
  vips::VImage fit;
  std::unique_ptr<tk::PhotoImage> photo;

  void refit(int cw, int ch) {
    if (fit_of == original && fit_cw == cw && fit_ch == ch) return;
    auto [tw, th] = ai_card_detail::fit_within(original->width(), original->height(), cw, ch);
    fit = ai_card_detail::scaled(*original, tw, th, VIPS_KERNEL_LANCZOS3);
    fit_of = original;
    fit_cw = cw;
    fit_ch = ch;
  }
};

}  // namespace tess::geotagger
