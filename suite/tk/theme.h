// Our light ttk theme and the font mapping of the desktop windows.
//
// apply_theme() creates (once) and activates the ttk theme "tessavane" in the
// program's palette: dark text on light surfaces, "TButton" as the secondary
// button and "Accent.TButton" (accent background, white text) as the primary
// one, plus the usual themed widgets (entries, check and radio buttons,
// notebooks, tree views, progress bars, scroll bars, scales).
//
// font() resolves the families the windows are designed with ("Segoe UI",
// "Cascadia Code") to the installed ones (DejaVu Sans, DejaVu Sans Mono), so
// callers write font("Segoe UI", 10, "bold") and get a usable Tk font.
#pragma once

#include <string_view>

#include "suite/palette.h"
#include "suite/tk/tk.h"

namespace tess::tk {

inline constexpr std::string_view THEME_NAME = "tessavane";

// The installed family for a design family; other names pass unchanged.
std::string_view map_font_family(std::string_view family);

// A Tk font description {family size ?style...?}; `styles` is a space-separated
// list such as "bold", "underline" or "bold italic". Size in points.
Obj font(std::string_view family, int size, std::string_view styles = "");

// Sets the standard named fonts (TkDefaultFont and friends) to the mapped
// families, then builds and activates the theme in these colours. Calling it
// again with another palette restyles the live widgets.
void apply_theme(Tk& tk, const tess::Palette& palette);

}  // namespace tess::tk
