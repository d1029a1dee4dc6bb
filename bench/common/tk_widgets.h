// Finding the widgets of a Tk window the way a user would: by class, by a
// toplevel's title, by the text a widget shows.
#pragma once

#include <string>
#include <vector>

#include "suite/tk/tk.h"

namespace tess::bench {

// Every widget of class cls below root, depth first.
inline std::vector<std::string> descendants(tk::Tk& tk, const std::string& root,
                                            const std::string& cls) {
  std::vector<std::string> out;
  for (const auto& c : tk.call("winfo", "children", root).to_string_list()) {
    if (tk.call("winfo", "class", c).str() == cls) out.push_back(c);
    for (auto& d : descendants(tk, c, cls)) out.push_back(d);
  }
  return out;
}

// The toplevel with this title, or "" while there is none.
inline std::string toplevel(tk::Tk& tk, const std::string& title) {
  for (const auto& c : tk.call("winfo", "children", ".").to_string_list())
    if (tk.call("winfo", "class", c).str() == "Toplevel" &&
        tk.call("wm", "title", c).str() == title)
      return c;
  return "";
}

// The first widget of class cls below root showing text, or "".
inline std::string with_text(tk::Tk& tk, const std::string& root, const std::string& cls,
                             const std::string& text) {
  for (const auto& w : descendants(tk, root, cls))
    if (tk.call(w, "cget", "-text").str() == text) return w;
  return "";
}

}  // namespace tess::bench
