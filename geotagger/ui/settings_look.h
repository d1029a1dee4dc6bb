// The look the Settings dialog's tabs share (captions, rules, rows, entries,
// primary and secondary buttons). Internal to the dialog's files.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "suite/palette.h"
#include "suite/tk/theme.h"
#include "suite/tk/tk.h"

namespace tess::geotagger::ui {

// Holds references only, so a SettingsLook must not outlive the Tk and palette it was built from;
// the tab builders make one on the stack for each build. Captions, rules, rows and row labels come
// back already packed, while entries and buttons come back unpacked, so the caller chooses their
// side and padding.
struct SettingsLook {
  tk::Tk& tk;
  const Palette& pal;

  // The pair given to -pady is space above, then space below: caption(outer, "API KEY", 8, 2)
  // leaves 8 pixels over the text and 2 under it.
  tk::Widget caption(const tk::Widget& parent, const std::string& text, int above,
                     int below) const {
    tk::Widget l =
        tk.create("label", parent, "-text", text, "-font", tk::font("Segoe UI", 8, "bold"), "-fg",
                  pal.C_TEXT_DIM, "-bg", pal.C_BG);
    l.pack("-anchor", "w", "-pady", tk::list(above, below));
    return l;
  }
  // The line is an empty frame; with no children to size it, the frame keeps its -height of 1 and
  // shows only its background colour.
  tk::Widget rule(const tk::Widget& parent, int above, int below) const {
    tk::Widget f = tk.create("frame", parent, "-bg", pal.C_BORDER, "-height", 1);
    f.pack("-fill", "x", "-pady", tk::list(above, below));
    return f;
  }
  tk::Widget accent_rule(const tk::Widget& parent, int above, int below) const {
    tk::Widget f = tk.create("frame", parent, "-bg", pal.C_ACCENT, "-height", 2);
    f.pack("-fill", "x", "-pady", tk::list(above, below));
    return f;
  }
  tk::Widget row(const tk::Widget& parent, int above, int below) const {
    tk::Widget f = tk.create("frame", parent, "-bg", pal.C_BG);
    f.pack("-fill", "x", "-pady", tk::list(above, below));
    return f;
  }
  // For a text label -width counts characters, not pixels, so rows given the same width start
  // their entries at the same x.
  tk::Widget row_label(const tk::Widget& row, const std::string& text, int width) const {
    tk::Widget l = tk.create("label", row, "-text", text, "-font", tk::font("Segoe UI", 9), "-fg",
                             pal.C_TEXT, "-bg", pal.C_BG, "-width", width, "-anchor", "w");
    l.pack("-side", "left");
    return l;
  }
  // The entry edits the Tcl variable called var_name directly. The tk::Var behind that name
  // belongs to the caller and has to be kept as long as the entry is in use.
  tk::Widget entry(const tk::Widget& row, const std::string& var_name) const {
    return tk.create("entry", row, "-textvariable", var_name, "-font", tk::font("Segoe UI", 9),
                     "-fg", pal.C_TEXT, "-bg", pal.C_INPUT_BG, "-insertbackground", pal.C_TEXT,
                     "-relief", "solid", "-borderwidth", 1);
  }
  tk::Widget primary(const tk::Widget& parent, const std::string& text, const tk::Obj& font,
                     int padx, int pady, std::function<void()> fn) const {
    tk::Widget b =
        tk.create("button", parent, "-text", text, "-font", font, "-fg", "#ffffff", "-bg",
                  pal.C_ACCENT, "-activebackground", pal.C_ACCENT_HOVER, "-activeforeground",
                  "#ffffff", "-borderwidth", 0, "-cursor", "hand2", "-padx", padx, "-pady", pady);
    // The command is set in a second step because tk.command takes the finished button as its
    // argument.
    b.configure("-command", tk.command(std::move(fn), b));
    return b;
  }
  tk::Widget secondary(const tk::Widget& parent, const std::string& text, const tk::Obj& font,
                       std::string_view fg, int padx, int pady, std::function<void()> fn) const {
    tk::Widget b =
        tk.create("button", parent, "-text", text, "-font", font, "-fg", fg, "-bg", pal.C_BORDER,
                  "-activebackground", pal.C_SKIP, "-activeforeground", "#ffffff", "-borderwidth",
                  0, "-cursor", "hand2", "-padx", padx, "-pady", pady);
    b.configure("-command", tk.command(std::move(fn), b));
    return b;
  }
  // A tab: a plain frame in the notebook and its padded content frame.
  tk::Widget tab(const tk::Widget& nb, const std::string& title) const {
    tk::Widget t = tk.create("frame", nb, "-bg", pal.C_BG);
    nb("add", t, "-text", title);
    // The padded inner frame is what callers fill; the notebook page itself is the unpadded frame
    // t, which is not returned.
    tk::Widget outer = tk.create("frame", t, "-bg", pal.C_BG, "-padx", 16, "-pady", 12);
    outer.pack("-fill", "both", "-expand", 1);
    return outer;
  }
};

}  // namespace tess::geotagger::ui
