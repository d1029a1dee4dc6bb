/*
 * Turns canvas and image sizes into strip positions in whole pixels, with no state of its own: the
 * caller feeds each total_width back in as the next x.
 */
#include "geotagger/filmstrip_layout.h"

#include <algorithm>
#include <cmath>

namespace tess::geotagger {

ThumbPlace place_thumbnail(int reported_canvas_height, int src_w, int src_h, int x) {
  ThumbPlace p;
  p.canvas_height = reported_canvas_height < FILMSTRIP_MIN_LAID_HEIGHT ? FILMSTRIP_UNLAID_HEIGHT
                                                                       : reported_canvas_height;
  p.height = p.canvas_height - 2 * FILMSTRIP_GAP;
  const double scale = src_h > 0 ? static_cast<double>(p.height) / src_h : 1.0;
  // A 300 x 96 source on a 200 high canvas becomes 600 x 192; the minimum of 1 saves very narrow
  // sources from width 0.
  p.width = std::max(1, static_cast<int>(src_w * scale));
  p.x = x;
  p.centre_y = p.canvas_height / 2;
  const int half = p.height / 2;
  p.frame_x0 = x - FILMSTRIP_FRAME;
  p.frame_y0 = p.centre_y - half - FILMSTRIP_FRAME;
  p.frame_x1 = x + p.width + FILMSTRIP_FRAME;
  p.frame_y1 = p.centre_y + half + FILMSTRIP_FRAME;
  p.image_cx = x + p.width / 2;
  p.total_width = x + p.width + FILMSTRIP_GAP;
  return p;
}

ScrollStep filmstrip_scroll_step(double x, double target) {
  const double dx = target - x;
  // Easing alone only nears the target (0 to 100 goes 20, 36, ...), so the last pixel is jumped.
  if (std::fabs(dx) < 1.0) return {target, true};
  return {x + dx * FILMSTRIP_EASE, false};
}

}  // namespace tess::geotagger
