/*
 * Sizes, places, scrolls and closes dialog windows through Tk's wm, pack and grab commands. The
 * sizing functions share screen_room() as their upper limit: fit_to_content() measures the content
 * and hands the result to resize_within_screen(), while place_on_screen() cuts and shifts a given
 * rectangle. The scrolling, closing and grab helpers can leave callbacks behind for the event
 * loop, with their state in shared pointers.
 */
#include "suite/tk/modal.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

namespace tess::tk {

namespace {

// Left free beside a window: a desktop panel, the title bar and frame.
constexpr int SCREEN_MARGIN_X = 40;
constexpr int SCREEN_MARGIN_Y = 80;
constexpr int SMALLEST_ROOM = 200;  // on a tiny screen the window still gets this

// from_chars ignores the locale, so Tk's "0.25" is read correctly even where the decimal sign is a
// comma.
double number(const std::string& text, double fallback) {
  double v = fallback;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() ? v : fallback;
}

}  // namespace

void fit_to_content(const Widget& window, int min_width, int min_height) {
  Tk& tk = window.tk();
  // Tk works out requested sizes when idle; without this the numbers below could predate the last
  // widgets packed.
  tk.call("update", "idletasks");
  const int w = std::max(min_width, window.winfo_int("reqwidth"));
  const int h = std::max(min_height, window.winfo_int("reqheight"));
  resize_within_screen(window, w, h);
}

ScreenRoom screen_room(const Widget& window) {
  return {std::max(SMALLEST_ROOM, window.winfo_int("screenwidth") - SCREEN_MARGIN_X),
          std::max(SMALLEST_ROOM, window.winfo_int("screenheight") - SCREEN_MARGIN_Y)};
}

bool resize_within_screen(const Widget& window, int width, int height) {
  const ScreenRoom room = screen_room(window);
  const int w = std::min(width, room.width), h = std::min(height, room.height);
  window.tk().call("wm", "geometry", window, std::to_string(w) + "x" + std::to_string(h));
  return w < width || h < height;
}

void scroll_when_taller(const Widget& view, const Widget& scrollbar) {
  scrollbar.configure("-orient", "vertical", "-command", list(view.path(), "yview"));
  auto shown = std::make_shared<bool>(false);
  auto update = [view, scrollbar, shown](const Args& a) {
    if (a.size() < 2 || !scrollbar.exists()) return;
    scrollbar("set", a[0], a[1]);
    // The two numbers are the visible part as fractions: "0 1" means all is shown, "0 0.5" that
    // half lies below the edge.
    const bool taller = number(a[0], 0) > 0 || number(a[1], 1) < 1;
    // Packing starts a new layout and so a new report; acting only on a change ends that loop.
    if (taller == *shown) return;
    *shown = taller;
    if (taller)
      scrollbar.pack("-side", "right", "-fill", "y", "-before", view);
    else
      view.tk().call("pack", "forget", scrollbar);
  };
  // The view reports its extent after every layout, the next one included.
  view.configure("-yscrollcommand", view.tk().command(update, view));
}

void place_on_screen(const Widget& window, int x, int y, int w, int h) {
  const int sw = window.winfo_int("screenwidth"), sh = window.winfo_int("screenheight");
  const ScreenRoom room = screen_room(window);
  w = std::max(1, std::min(w, room.width));
  h = std::max(1, std::min(h, room.height));
  // On a screen 1920 wide, a window of 800 asked for at x = 1500 moves to 1120.
  x = std::clamp(x, 0, sw - w);
  y = std::clamp(y, 0, sh - h);
  window.tk().call("wm", "geometry", window,
                   std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                       std::to_string(y));
}

void close_on_escape(const Widget& window, std::function<void()> close) {
  if (!close) close = [window] { window.destroy(); };
  auto shared = std::make_shared<std::function<void()>>(std::move(close));
  window.bind("<Escape>", [shared](const Event&) { (*shared)(); });
  window.tk().call("wm", "protocol", window, "WM_DELETE_WINDOW",
                   window.tk().command([shared] { (*shared)(); }, window));
}

void grab_when_mapped(const Widget& window) {
  Tk& tk = window.tk();
  auto try_grab = std::make_shared<std::function<void(int)>>();
  // A strong pointer inside its own function would be a cycle that is never freed. Between tries
  // the timer's closure holds the strong one.
  std::weak_ptr<std::function<void(int)>> weak = try_grab;
  *try_grab = [&tk, window, weak](int tries) {
    if (!window.exists()) return;
    try {
      tk.call("grab", "set", window);
    } catch (const TclError&) {
      // Not viewable yet: try again shortly, for up to two seconds.
      auto again = weak.lock();
      if (again && tries > 0) tk.after(20, [again, tries] { (*again)(tries - 1); });
    }
  };
  // Usually the window can be shown at once; otherwise the retries take over.
  tk.update(true);
  (*try_grab)(100);
}

}  // namespace tess::tk
