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
// size would cut off the buttons at the bottom. Call again after the content
// grows.
void fit_to_content(const Widget& window, int min_width, int min_height);

// Sets `window` to w x h at (x, y), moved so that all of it lies on the
// screen and, where it is larger than the screen, cut to the screen's size.
void place_on_screen(const Widget& window, int x, int y, int w, int h);

// Escape and the window manager's close button both run `close` (by default
// the window is destroyed, which also ends its grab).
void close_on_escape(const Widget& window, std::function<void()> close = nullptr);

// Takes the input grab once the window is viewable (a grab on an unmapped
// window fails). Tk releases the grab when the window is destroyed.
void grab_when_mapped(const Widget& window);

}  // namespace tess::tk
