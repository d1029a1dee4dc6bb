// The Settings dialog and its General tab.
#include "geotagger/ui/settings_dialog.h"

#include <map>
#include <thread>

#include "geotagger/settings.h"
#include "geotagger/settings_rules.h"
#include "geotagger/ui/marrowick_app.h"
#include "geotagger/ui/settings_look.h"
#include "geotagger/ui/settings_tabs.h"
#include "suite/exiftool.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/platform/desktop.h"
#include "suite/text.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/modal.h"
#include "suite/tk/tooltip.h"

namespace tess::geotagger::ui {

using tk::font;
using tk::ToolTip;
using tk::Widget;

namespace {

// Label widths in characters: the design's 10 and 14, plus room for this
// platform's wider font ("Date format:" and "Thumbnail cache:" touched their
// neighbours).
constexpr int ROW_LABEL_WIDTH = 12;
// The longest label it has to hold, "Thumbnail cache:", is exactly 16 characters.
constexpr int WIDE_LABEL_WIDTH = 16;

// What the General tab's callbacks share. keep_with_dialog holds it for as long as the dialog
// exists; the worker threads hold only weak pointers. The Vars must live as long as the widgets
// that are bound to them by name.
struct GeneralState {
  std::unique_ptr<tk::Var> et_settings_var, date_format_var, pw_var;
  // Keyed by "geocache", "imagecache" and "thumbcache". build_general_tab and apply_sizes must use
  // the same keys, as a key that is not found is skipped without a word.
  std::map<std::string, Widget> cache_labels;
  Widget df_preview, save_btn;
};

// Adds one row with a label, the path and a button that opens it. The button's command keeps its
// own copy of the path, since it runs long after this call has returned.
void path_row(const SettingsLook& look, const Widget& parent, const std::string& label_text,
              const std::filesystem::path& path) {
  Widget row = look.row(parent, 2, 2);
  look.row_label(row, label_text, WIDE_LABEL_WIDTH);
  // Packed before the path label so a long path gives way to the button.
  look.secondary(row, "Open", font("Segoe UI", 8), look.pal.C_TEXT, 10, 2,
                 [path] {
                   std::string error;
                   if (!platform::open_path(path, &error))
                     log::warning("Cannot open " + path.string() + ": " + error);
                 })
      .pack("-side", "right");
  look.tk
      .create("label", row, "-text", path, "-font", font("Segoe UI", 8), "-fg", look.pal.C_TEXT_DIM,
              "-bg", look.pal.C_BG, "-anchor", "w")
      .pack("-side", "left", "-fill", "x", "-expand", 1);
}

// Puts the measured sizes into the labels. Runs on the GUI thread, posted by start_cache_sizes.
void apply_sizes(GeneralState& st, const CacheSizes& sizes) {
  const std::pair<const char*, std::uint64_t> values[] = {{"geocache", sizes.geocache},
                                                          {"imagecache", sizes.imagecache},
                                                          {"thumbcache", sizes.thumbcache}};
  for (auto [key, n] : values) {
    auto it = st.cache_labels.find(key);
    // The state can still be held for a moment after its widgets were destroyed, so each label is
    // checked before it is touched.
    if (it == st.cache_labels.end() || !it->second.exists()) continue;
    it->second.configure("-text", cache_label_text(n));
  }
}

// Measures the caches beside the dialog; a result for a closed dialog is dropped.
void start_cache_sizes(const std::shared_ptr<GeneralState>& st,
                       const std::filesystem::path& data_dir) {
  // Weak, so that measuring does not keep a closed dialog's state alive. It is locked only in the
  // posted function, which also keeps the Vars from being destroyed on the worker thread.
  std::weak_ptr<GeneralState> weak = st;
  std::thread([weak, data_dir] {
    const CacheSizes sizes = calc_cache_sizes(data_dir);
    tk::post([weak, sizes] {
      if (auto s = weak.lock()) apply_sizes(*s, sizes);
    });
  }).detach();
}

// Changes only the dialog's own variable; the chosen file is tested when Save is pressed. A
// cancelled file dialog gives no value and leaves the field as it was.
void browse_exiftool(tk::Tk& tk, const Widget& dlg, tk::Var& var) {
  tk::FileDialogOptions o;
  o.title = std::string("Locate ") + EXIFTOOL_FILE;
  o.file_types = {{"exiftool", {EXIFTOOL_FILE}}, {"All files", {"*"}}};
  o.parent = dlg;
  if (auto p = tk::ask_open_file(tk, o)) var.set(p->string());
}

// What Save takes from the tab, read when it is pressed.
struct GeneralValues {
  // Plain copies, so store_general needs neither the Vars nor the widgets, which may be gone once
  // the path check has answered.
  std::string date_format, password;
  std::filesystem::path config_file;
};

// Stores the date format and password; on a failed write S is put back and
// the dialog stays open. Also runs when the dialog was closed while the
// ExifTool path was being checked: the values were saved by the user.
void store_general(tk::Tk& tk, const Widget& dlg, const GeneralValues& v,
                   const std::weak_ptr<GeneralState>& weak) {
  // Kept as Json and not as text, so a stored value that is not a string can also be put back
  // unchanged.
  const Json old_format = S().get("date_format");
  const Json old_password = S().get("private_password");
  // S() is changed before the write because save_settings is given no values, only the error text
  // and the file.
  S().set("date_format", v.date_format);
  S().set("private_password", v.password);
  std::string error;
  if (!save_settings(&error, v.config_file)) {
    S().set("date_format", old_format);
    S().set("private_password", old_password);
    // save_general disabled the button for the path check. After a failed write it must work again
    // so the user can retry, provided the dialog is still open.
    if (auto st = weak.lock(); st && st->save_btn.exists())
      st->save_btn.configure("-state", "normal");
    show_save_error(tk, dlg, error);
    return;
  }
  // The user may have closed the dialog during the path check, so it is destroyed only if it still
  // exists.
  if (dlg.exists()) dlg.destroy();
}

// Saves in one of two ways. With an empty path the values are stored at once; otherwise the path
// is tested on a thread first and store_general is posted afterwards.
void save_general(const SettingsDialogContext& ctx, const std::shared_ptr<GeneralState>& st) {
  // Read now, on the GUI thread, so that what is typed during the path check does not get into
  // this save.
  const GeneralValues values{st->date_format_var->str(), st->pw_var->str(), ctx.app.config_file()};
  const std::string path = trim_unicode(st->et_settings_var->str());
  // A path of nothing but blanks counts as empty and skips the test.
  if (path.empty()) {
    store_general(ctx.tk, ctx.dlg, values, st);
    return;
  }
  ctx.app.exiftool_var().set(path);
  // The path is test-run (up to 10 s) beside the dialog; the settings are
  // stored once it has answered, so the two writes of config.json keep their order.
  st->save_btn.configure("-state", "disabled");
  // The thread holds plain pointers to the locator and to Tk, so both must outlive the check. The
  // dialog's state need not, as it is held weakly.
  ExiftoolLocator* locator = &ctx.app.exiftool();
  std::weak_ptr<GeneralState> weak = st;
  tk::Tk* tk = &ctx.tk;
  const Widget dlg = ctx.dlg;
  std::thread([weak, locator, path, values, tk, dlg] {
    std::string error;
    // A refused path is only logged. The date format and password are stored either way, since
    // they do not depend on it.
    if (!locator->set_path(path, &error))
      log::info("The ExifTool path from Settings was not accepted: " + error);
    tk::post([weak, values, tk, dlg] { store_general(*tk, dlg, values, weak); });
  }).detach();
}

// Builds the tab from top to bottom and fills `st` on the way. `ctx` is used by reference only
// during this call; the callbacks copy what they need from it.
void build_general_tab(const SettingsDialogContext& ctx, const std::shared_ptr<GeneralState>& st) {
  const SettingsLook look{ctx.tk, ctx.pal};
  tk::Tk& tk = ctx.tk;
  Widget info_outer = look.tab(ctx.nb, "  General  ");

  look.caption(info_outer, "EXIFTOOL", 4, 2);
  look.rule(info_outer, 0, 6);
  Widget et_row = look.row(info_outer, 0, 8);
  look.row_label(et_row, "Path:", ROW_LABEL_WIDTH);
  // A separate variable that starts with the main window's path. Typing or browsing changes only
  // this one, and Save passes it on, so Cancel has nothing to undo.
  st->et_settings_var = std::make_unique<tk::Var>(tk, ctx.app.exiftool_var().str());
  // The plain pointer stays valid for the Browse command because the state is kept until the
  // dialog is destroyed.
  tk::Var* et_var = st->et_settings_var.get();
  Widget dlg = ctx.dlg;
  look.primary(et_row, "Browse", font("Segoe UI", 9), 14, 4,
               [tkp = &tk, dlg, et_var] { browse_exiftool(*tkp, dlg, *et_var); })
      .pack("-side", "right");
  Widget et_entry = look.entry(et_row, st->et_settings_var->name());
  et_entry.pack("-side", "left", "-fill", "x", "-expand", 1, "-padx", tk::list(0, 8));
  ToolTip::attach(et_entry, std::string("Path to ") + EXIFTOOL_FILE +
                                ". Auto-detected if in the app folder or on the search path.");

  look.caption(info_outer, "PATHS", 12, 2);
  look.rule(info_outer, 0, 6);
  path_row(look, info_outer, "Install folder:", paths().script_dir);
  path_row(look, info_outer, "Data folder:", ctx.data_dir);

  look.caption(info_outer, "CACHE SIZES", 12, 2);
  look.rule(info_outer, 0, 6);
  for (auto [key, name] :
       {std::pair{"geocache", "Geocache DB"}, std::pair{"imagecache", "Metadata cache"},
        std::pair{"thumbcache", "Thumbnail cache"}}) {
    Widget row = look.row(info_outer, 1, 1);
    look.row_label(row, std::string(name) + ":", WIDE_LABEL_WIDTH);
    Widget size = tk.create("label", row, "-text", "calculating...", "-font", font("Segoe UI", 8),
                            "-fg", ctx.pal.C_TEXT_DIM, "-bg", ctx.pal.C_BG, "-anchor", "w");
    size.pack("-side", "left");
    st->cache_labels[key] = size;
  }
  // Started after the loop, when cache_labels holds the labels that apply_sizes will look for.
  // Until the result arrives they read "calculating...".
  start_cache_sizes(st, ctx.data_dir);

  look.caption(info_outer, "DISPLAY", 12, 2);
  look.rule(info_outer, 0, 6);
  Widget df_row = look.row(info_outer, 0, 8);
  look.row_label(df_row, "Date format:", ROW_LABEL_WIDTH);
  // A missing setting or one that is not text, such as a number, falls back to "D.M.YYYY" instead
  // of failing the conversion.
  const Json stored_format = S().get("date_format");
  st->date_format_var = std::make_unique<tk::Var>(
      tk, stored_format.is_string() ? stored_format.get<std::string>() : "D.M.YYYY");
  // Read-only, so the user can pick one of the offered formats but cannot type another.
  Widget combo = tk.create("ttk::combobox", df_row, "-textvariable", st->date_format_var->name(),
                           "-values", date_format_options(), "-state", "readonly", "-font",
                           font("Segoe UI", 9), "-width", 14);
  combo.pack("-side", "left", "-padx", tk::list(0, 8));
  ToolTip::attach(combo,
                  "Date display format used in Glimmerand.\nChanges take effect on next "
                  "Glimmerand launch.");
  st->df_preview = tk.create("label", df_row, "-text", "", "-font", font("Segoe UI", 9), "-fg",
                             ctx.pal.C_TEXT_DIM, "-bg", ctx.pal.C_BG);
  st->df_preview.pack("-side", "left");
  // A plain pointer on purpose: the callback belongs to a Var inside this state, and a shared
  // pointer there would keep the state from ever being freed.
  GeneralState* raw = st.get();
  auto update_preview = [raw] {
    // If date_preview gives nothing for a format, the label keeps its last text.
    if (auto p = date_preview(raw->date_format_var->str()))
      if (raw->df_preview.exists()) raw->df_preview.configure("-text", *p);
  };
  st->date_format_var->on_change(update_preview);
  // on_change covers later changes only; this first call fills the label, which was created empty.
  update_preview();

  look.caption(info_outer, "PRIVACY", 12, 2);
  look.rule(info_outer, 0, 6);
  tk.create("label", info_outer, "-text",
            "This password does not encrypt or protect the image files.\nIt prevents accidentally "
            "showing images tagged as private\nin Glimmerand.",
            "-font", font("Segoe UI", 8), "-fg", ctx.pal.C_TEXT_DIM, "-bg", ctx.pal.C_BG,
            "-justify", "left", "-anchor", "w")
      .pack("-anchor", "w", "-pady", tk::list(0, 4));
  Widget pw_row = look.row(info_outer, 0, 4);
  look.row_label(pw_row, "Password:", ROW_LABEL_WIDTH);
  const Json stored_pw = S().get("private_password");
  st->pw_var =
      std::make_unique<tk::Var>(tk, stored_pw.is_string() ? stored_pw.get<std::string>() : "");
  Widget pw_entry = look.entry(pw_row, st->pw_var->name());
  // Changes only what is displayed; pw_var still holds the typed characters.
  pw_entry.configure("-show", "\u2022");
  pw_entry.pack("-side", "left", "-fill", "x", "-expand", 1, "-padx", tk::list(0, 8));
  ToolTip::attach(pw_entry,
                  "Password for private images in Glimmerand.\nLeave empty to disable the private "
                  "images feature.");

  Widget gen_info_btn = look.row(info_outer, 16, 0);
  // `ctx` is a local of _show_settings, which returns while the dialog is still open, so the Save
  // command needs its own copy.
  SettingsDialogContext c = ctx;
  st->save_btn = look.primary(gen_info_btn, "Save", font("Segoe UI", 10, "bold"), 24, 6,
                              [c, raw = std::weak_ptr<GeneralState>(st)] {
                                if (auto s = raw.lock()) save_general(c, s);
                              });
  st->save_btn.pack("-side", "left", "-padx", tk::list(0, 8));
  look.secondary(gen_info_btn, "Cancel", font("Segoe UI", 9), ctx.pal.C_TEXT_DIM, 16, 6,
                 [dlg] { dlg.destroy(); })
      .pack("-side", "left");
}

}  // namespace

// Writes to the same file as store_general. It does not put old values back into S() on failure;
// that is left to the caller.
bool store_settings(const SettingsDialogContext& ctx, std::string* error) {
  return save_settings(error, ctx.app.config_file());
}

// The message says that nothing was changed, so the caller must restore the old values in S()
// first, as store_general does.
void show_save_error(tk::Tk& tk, const Widget& dlg, const std::string& error) {
  log::error("Settings could not be saved: " + error);
  // A save can fail after its dialog was closed; the message then belongs to the main window.
  const Widget parent = dlg.exists() ? dlg : tk.root();
  tk::show_error(tk, "Settings not saved",
                 "The settings could not be saved:\n" + error + "\n\nNothing was changed.", parent);
}

// Accepts state of any type: a shared_ptr<void> still destroys the object as its original type.
// The command itself does nothing; what counts is the pointer it captured.
void keep_with_dialog(const Widget& dlg, std::shared_ptr<void> state) {
  // A command owned by the dialog holds the state until the dialog is destroyed.
  dlg.tk().command([state] {}, dlg);
}

// Builds the dialog with its tabs and returns while it is open. From then on the dialog's own
// commands do the work.
void MarrowickApp::_show_settings() {
  Widget dlg = tk_.create("toplevel", tk_.root(), "-bg", pal_.C_BG);
  tk_.call("wm", "title", dlg, "Settings");
  tk_.call("wm", "resizable", dlg, 1, 1);
  tk_.call("wm", "transient", dlg, tk_.root());
  Widget nb = tk_.create("ttk::notebook", dlg);
  nb.pack("-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8);
  const SettingsDialogContext ctx{tk_, *this, dlg, nb, pal_, opt_.data_dir};

  auto general = std::make_shared<GeneralState>();
  // Done before the tab is built, because `general` is a local and the tab's callbacks hold only
  // weak or plain pointers. Without this the state would be gone on return, and Save would do
  // nothing.
  keep_with_dialog(dlg, general);
  build_general_tab(ctx, general);
  build_distances_tab(ctx);
  try {
    build_poi_database_tab(ctx);
  } catch (const std::exception& e) {
    // The other tabs stay usable when the offline data cannot be shown.
    log::error(std::string("The POI Database tab could not be built: ") + e.what());
  }
  build_ai_tab(ctx);

  // Comes after the tabs, so that the size is fitted to their finished content.
  tk::fit_to_content(dlg, 620, 620);
  tk::close_on_escape(dlg);
  // Tk refuses a grab on a window that is not yet visible, so the grab waits until the dialog is
  // mapped.
  tk::grab_when_mapped(dlg);
}

}  // namespace tess::geotagger::ui
