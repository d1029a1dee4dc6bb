// Geometry of the main window's filmstrip: where each thumbnail of the GPS
// phase goes on the strip and how the view eases towards the newest one.
#pragma once

namespace tess::geotagger {

inline constexpr int FILMSTRIP_GAP = 4;               // between thumbnails and before the first
inline constexpr int FILMSTRIP_UNLAID_HEIGHT = 200;   // canvas height before layout
inline constexpr int FILMSTRIP_MIN_LAID_HEIGHT = 40;  // smaller reports mean "not laid out"
inline constexpr int FILMSTRIP_FRAME = 2;             // frame outside the image, and its width
inline constexpr int FILMSTRIP_FRAME_MS = 16;         // one animation frame
inline constexpr double FILMSTRIP_EASE = 0.2;         // share of the distance per frame

struct ThumbPlace {
  int canvas_height = 0;      // as used (the unlaid height when the canvas reported less than 40)
  int width = 0, height = 0;  // of the scaled image
  int x = 0;                  // left edge of the image
  int centre_y = 0;
  int frame_x0 = 0, frame_y0 = 0, frame_x1 = 0, frame_y1 = 0;
  int image_cx = 0;     // where the image's centre is drawn (with centre_y)
  int total_width = 0;  // strip width once this thumbnail is on it
};

// Places a source image of src_w x src_h as the next thumbnail, whose left
// edge is `x` (FILMSTRIP_GAP for the first, then the previous total_width).
ThumbPlace place_thumbnail(int reported_canvas_height, int src_w, int src_h, int x);

// One easing step from `x` towards `target`: the next position and whether
// the scroll has arrived (then the position is the target).
struct ScrollStep {
  double x = 0;
  bool arrived = false;
};
ScrollStep filmstrip_scroll_step(double x, double target);

}  // namespace tess::geotagger
