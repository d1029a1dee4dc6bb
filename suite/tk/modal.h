// Dialog windows of the suite: sized to what they hold, closed by Escape as
// by their close button, and holding the input grab while they live.
//
//   Widget dlg = tk.create("toplevel", tk.root());
//   ... fill it ...
//   tk::fit_to_content(dlg, 380, 220);   // a design size is only the minimum
//   tk::close_on_escape(dlg);
//   tk::grab_when_mapped(dlg);
#pragma once

#include <functional>

#include "suite/tk/tk.h"

namespace tess::tk {

// Gives `window` the size its content asks for, never below min_width x
// min_height: the fonts standing in for the design's are wider, and a fixed
// size would cut off the buttons at the bottom. Never larger than
// screen_room(). Call again after the content grows.
void fit_to_content(const Widget& window, int min_width, int min_height);

// The largest size a window may take and still show whole on its screen,
// with room left for a desktop panel and the window's title bar.
struct ScreenRoom {
  int width = 0, height = 0;
};
ScreenRoom screen_room(const Widget& window);

// Gives `window` width x height, each cut to screen_room(); true when cut.
// Content that no longer fits must scroll (see scroll_when_taller).
bool resize_within_screen(const Widget& window, int width, int height);

// Packs the vertical `scrollbar` at the right of `view` (a text, canvas or
// listbox packed in the same frame) while the view's content is taller than
// the view, e.g. in a window cut to the screen. (The narrower view a shown
// bar leaves only makes wrapped content taller, so the two never flip.)
void scroll_when_taller(const Widget& view, const Widget& scrollbar);

// Sets `window` to w x h at (x, y), moved so that all of it lies on the
// screen and, where it is larger, cut to screen_room().
void place_on_screen(const Widget& window, int x, int y, int w, int h);

// Escape and the window manager's close button both run `close` (by default
// the window is destroyed, which also ends its grab).
void close_on_escape(const Widget& window, std::function<void()> close = nullptr);

// Takes the input grab once the window is viewable (a grab on an unmapped
// window fails). Tk releases the grab when the window is destroyed.
void grab_when_mapped(const Widget& window);

}  // namespace tess::tk
