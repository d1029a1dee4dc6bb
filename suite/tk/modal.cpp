#include "suite/tk/modal.h"

#include <algorithm>
#include <memory>
#include <string>

namespace tess::tk {

void fit_to_content(const Widget& window, int min_width, int min_height) {
  Tk& tk = window.tk();
  tk.call("update", "idletasks");
  const int w = std::max(min_width, window.winfo_int("reqwidth"));
  const int h = std::max(min_height, window.winfo_int("reqheight"));
  tk.call("wm", "geometry", window, std::to_string(w) + "x" + std::to_string(h));
}

void place_on_screen(const Widget& window, int x, int y, int w, int h) {
  const int sw = window.winfo_int("screenwidth"), sh = window.winfo_int("screenheight");
  w = std::max(1, std::min(w, sw));
  h = std::max(1, std::min(h, sh));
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
