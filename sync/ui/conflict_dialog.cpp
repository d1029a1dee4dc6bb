// The modal "Face Tag Conflict" dialog: which of the names that the formats
// give one face is right.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "suite/tk/modal.h"
#include "suite/tk/theme.h"
#include "sync/run_text.h"
#include "sync/ui/concordell_app.h"

namespace tess::sync::ui {

using tk::font;
using tk::list;
using tk::Widget;

std::string source_label(FaceSource source) {
  switch (source) {
    case FaceSource::Mwg:
      return "MWG (Lightroom)";
    case FaceSource::Mp:
      return "Microsoft";
    case FaceSource::Acdsee:
      return "ACDSee";
    case FaceSource::Iptc:
      return "IPTC";
    case FaceSource::None:
      break;
  }
  return "";
}

// Where a face's name wraps: the dialog's design width less its margins, the
// source column and the button.
constexpr int NAME_WRAP = 250;

std::string region_text(const std::array<double, 4>& a) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "Region at (%.2f, %.2f) \u2014 size %.2f \u00d7 %.2f", a[0], a[1],
                a[2], a[3]);
  return buf;
}

ConflictAnswer ConcordellApp::show_conflict_dialog(const std::string& filepath,
                                                   const FaceConflict& conflict) {
  tk_.check_thread();
  auto answer = std::make_shared<ConflictAnswer>();
  tk::Var apply_all(tk_, false);
  Widget root = tk_.root();
  Widget dlg = tk_.create("toplevel", root, "-bg", pal_.C_BG);
  dialog_ = dlg;
  try {
    tk_.call("wm", "title", dlg, "Face Tag Conflict");
    tk_.call("wm", "transient", dlg, root);
    tk_.call("wm", "resizable", dlg, 0, 0);

    auto label = [&](const Widget& parent, const std::string& text, tk::Obj fnt,
                     std::string_view fg) {
      return tk_.create("label", parent, "-text", text, "-font", fnt, "-fg", fg, "-bg", pal_.C_BG);
    };
    Widget file =
        label(dlg, "File: " + shown_name(filepath), font("Segoe UI", 9, "bold"), pal_.C_TEXT);
    file.configure("-wraplength", 440, "-justify", "left");
    file.pack("-anchor", "w", "-padx", 16, "-pady", list(12, 2));
    label(dlg, region_text(conflict.region_area), font("Segoe UI", 8), pal_.C_TEXT_DIM)
        .pack("-anchor", "w", "-padx", 16);
    label(dlg, "Different formats disagree on this face's name:", font("Segoe UI", 9), pal_.C_TEXT)
        .pack("-anchor", "w", "-padx", 16, "-pady", list(8, 4));

    Widget options = tk_.create("frame", dlg, "-bg", pal_.C_BG);
    options.pack("-fill", "x", "-padx", 16, "-pady", 4);
    for (const auto& [name, source] : conflict.options) {
      Widget row = tk_.create("frame", options, "-bg", pal_.C_BG);
      row.pack("-fill", "x", "-pady", 2);
      Widget use =
          tk_.create("button", row, "-text", "Use this", "-font", font("Segoe UI", 8), "-bg",
                     pal_.C_ACCENT, "-fg", "#ffffff", "-activebackground", pal_.C_ACCENT_HOVER,
                     "-activeforeground", "#ffffff", "-bd", 0, "-highlightthickness", 0, "-padx",
                     10, "-pady", 2, "-cursor", "hand2");
      // Each button keeps its own row's name.
      use.configure("-command", tk_.command(
                                    [answer, dlg, n = name] {
                                      answer->name = n;
                                      dlg.destroy();
                                    },
                                    use));
      use.pack("-side", "right");
      Widget src = label(row, source_label(source) + ":", font("Segoe UI", 9), pal_.C_TEXT_DIM);
      src.configure("-width", 16, "-anchor", "w");
      src.pack("-side", "left");
      // A long name wraps within the row instead of widening the dialog.
      Widget shown =
          label(row, "\"" + shown_text(name) + "\"", font("Segoe UI", 9, "bold"), pal_.C_TEXT);
      shown.configure("-wraplength", NAME_WRAP, "-justify", "left");
      shown.pack("-side", "left", "-padx", list(0, 8));
    }

    // Packed first from the bottom: a dialog cut to the screen's height loses
    // option rows, never its buttons.
    Widget bottom = tk_.create("frame", dlg, "-bg", pal_.C_BG);
    bottom.pack("-side", "bottom", "-before", file, "-fill", "x", "-padx", 16, "-pady",
                list(8, 12));
    tk_.create("ttk::checkbutton", dlg, "-text", "Apply to all similar conflicts in this session",
               "-variable", apply_all.name())
        .pack("-side", "bottom", "-before", file, "-anchor", "w", "-padx", 16, "-pady", list(8, 4));
    Widget skip = tk_.create("button", bottom, "-text", "Skip this region", "-font",
                             font("Segoe UI", 9), "-bd", 1, "-padx", 12, "-pady", 4);
    skip.configure("-command", tk_.command(
                                   [answer, dlg] {
                                     answer->name.clear();
                                     dlg.destroy();
                                   },
                                   skip));
    skip.pack("-side", "left");
    Widget cancel =
        tk_.create("button", bottom, "-text", "Cancel sync", "-font", font("Segoe UI", 9), "-fg",
                   pal_.C_ERROR, "-bd", 1, "-padx", 12, "-pady", 4);
    cancel.configure("-command", tk_.command(
                                     [answer, dlg] {
                                       answer->cancelled = true;
                                       dlg.destroy();
                                     },
                                     cancel));
    cancel.pack("-side", "right");
    // 480x300 at least; more when the options need it, so the buttons stay in
    // view; over the middle of the main window and within the screen.
    tk_.call("update", "idletasks");
    const int w = std::max(480, dlg.winfo_int("reqwidth"));
    const int h = std::max(300, dlg.winfo_int("reqheight"));
    tk::place_on_screen(dlg, root.winfo_int("rootx") + (root.winfo_int("width") - w) / 2,
                        root.winfo_int("rooty") + (root.winfo_int("height") - h) / 2, w, h);
    tk::close_on_escape(dlg);
    tk::grab_when_mapped(dlg);
  } catch (...) {
    dialog_.reset();
    if (dlg.exists()) dlg.destroy();
    throw;
  }
  // Other runs' posted updates keep arriving while the dialog waits.
  tk_.call("tkwait", "window", dlg);
  dialog_.reset();
  answer->apply_all = apply_all.get_bool();
  // The main window went away with the dialog: the run stops.
  if (!root.exists()) answer->cancelled = true;
  return *answer;
}

}  // namespace tess::sync::ui
