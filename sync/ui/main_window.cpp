/*
 * Sets up the program's window and answers its menu and its Browse button. The constructor fills
 * in the option callbacks left empty, styles the root window, then builds the menu and the
 * notebook pages before it looks for exiftool, because a failed search is shown on labels that the
 * pages create. The image count runs on another thread and comes back through functions posted to
 * the GUI thread. Posted functions hold alive_, a shared atomic pointer to the window, and do
 * nothing once the destructor has set it to null.
 */
#include <thread>

#include "suite/exiftool.h"
#include "suite/paths.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/launcher_menu.h"
#include "suite/tk/theme.h"
#include "sync/exiftool_setup.h"
#include "sync/ui/concordell_app.h"

namespace fs = std::filesystem;

namespace tess::sync::ui {

using tk::font;
using tk::list;
using tk::Widget;

namespace {
// Takes the file name from EXIFTOOL_FILE, as the error box in start_checks does, so both messages
// name the same file.
const std::string EXIFTOOL_MISSING =
    std::string("\u26a0 exiftool not found! Place ") + EXIFTOOL_FILE + " in the same folder.";
}

ConcordellApp::ConcordellApp(tk::Tk& tk, AppOptions options)
    : tk_(tk),
      opt_(std::move(options)),
      pal_(palette_for(ProgramId::Concordell)),
      alive_(std::make_shared<std::atomic<ConcordellApp*>>(this)) {
  // A callback the caller has set is kept, so a test can put in its own lookup, folder picker or
  // conflict answer.
  if (!opt_.find_exiftool) opt_.find_exiftool = [] { return find_exiftool(); };
  if (!opt_.pick_folder)
    opt_.pick_folder = [this] {
      return tk::ask_directory(tk_, "Select image folder", {}, tk_.root());
    };
  if (!opt_.conflict_answer) {
    // The callback is copied into the face run's detached thread and can outlive the window, so it
    // holds alive and not this.
    Alive alive = alive_;
    // The worker waits for the dialog on the GUI thread; a window that is
    // gone or a dialog that fails answers Cancel (nullopt, or a throw).
    opt_.conflict_answer = [alive](const std::string& path,
                                   const FaceConflict& c) -> std::optional<ConflictAnswer> {
      return tk::post_wait([&]() -> std::optional<ConflictAnswer> {
        // Loaded on the GUI thread, not when the worker asks, so a window closed in between is
        // noticed.
        ConcordellApp* app = alive->load();
        if (!app) return std::nullopt;
        return app->show_conflict_dialog(path, c);
      });
    };
  }

  Widget root = tk_.root();
  tk_.call("wm", "title", root, "Concordell");
  tk_.call("wm", "geometry", root, "750x620");
  tk_.call("wm", "minsize", root, 600, 500);
  root.configure("-bg", pal_.C_BG);
  // ttk stores style settings in the theme current at the time, so the Card styles below are set
  // after the theme is applied.
  tk::apply_theme(tk_, pal_);
  for (const char* style : {"Card.TCheckbutton", "Card.TRadiobutton"}) {
    tk_.call("ttk::style", "configure", style, "-background", pal_.C_SURFACE);
    // Without this entry, hovering could bring in the active background of the base style that the
    // Card style inherits from.
    tk_.call("ttk::style", "map", style, "-background", list("active", pal_.C_SURFACE));
  }
  build_menu();
  build_ui();
  check_exiftool();
  if (opt_.update_check) tk::start_update_check(root, "concordell", APP_VERSION, 0, opt_.updates);
}

ConcordellApp::~ConcordellApp() { alive_->store(nullptr); }

void ConcordellApp::build_menu() {
  Widget root = tk_.root();
  Widget bar = tk_.create("menu", root, "-tearoff", 0);
  w_.menu = bar;
  Widget tools = tk_.create("menu", bar, "-tearoff", 0);
  bar("add", "cascade", "-label", "Tools", "-menu", tools);
  // The key is copied into a string owned by the command, which runs long after build_menu has
  // returned.
  auto tool = [&](const char* label, const char* key) {
    tools("add", "command", "-label", label, "-command",
          tk_.command([this, k = std::string(key)] { launch_tool(k); }, tools));
  };
  tool("Custom POI Manager...", "poimanager");
  tools("add", "separator");
  tool("Marrowick", "marrowick");
  tool("Glimmerand", "glimmerand");
  tool("Judderby", "judderby");
  tool("Ostrevel", "ostrevel");
  Widget help = tk_.create("menu", bar, "-tearoff", 0);
  bar("add", "cascade", "-label", "Help", "-menu", help);
  help("add", "command", "-label", "Check for Updates...", "-command",
       tk_.command(
           [this] {
             tk::check_for_updates_dialog(tk_.root(), "concordell", APP_VERSION, 0, opt_.updates);
           },
           help));
  root.configure("-menu", bar);
}

void ConcordellApp::launch_tool(const std::string& key) {
  tk::launch_tool(tk_, ProgramId::Concordell, key, tk_.root(), opt_.launch_places);
}

// The Tcl variables come first, since the entry, the count label and the checkbox are bound to
// them by name.
void ConcordellApp::build_ui() {
  Widget root = tk_.root();
  folder_var_ = std::make_unique<tk::Var>(tk_, "");
  subfolder_var_ = std::make_unique<tk::Var>(tk_, true);
  count_var_ = std::make_unique<tk::Var>(tk_, "");

  Widget header = tk_.create("frame", root, "-bg", pal_.C_BG, "-padx", 16, "-pady", 10);
  header.pack("-side", "top", "-fill", "x");
  tk_.create("label", header, "-text", "Concordell", "-font", font("Segoe UI", 15, "bold"), "-fg",
             pal_.C_TEXT, "-bg", pal_.C_BG)
      .pack("-side", "left");
  tk_.create("label", header, "-text", "Synchronize image metadata fields", "-font",
             font("Segoe UI", 9), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG)
      .pack("-side", "left", "-padx", list(12, 0), "-pady", list(4, 0));

  Widget card = tk_.create("frame", root, "-bg", pal_.C_SURFACE, "-padx", 16, "-pady", 12,
                           "-highlightbackground", pal_.C_BORDER, "-highlightcolor", pal_.C_BORDER,
                           "-highlightthickness", 1);
  card.pack("-fill", "x", "-padx", 16, "-pady", list(0, 8));
  Widget row = tk_.create("frame", card, "-bg", pal_.C_SURFACE);
  row.pack("-fill", "x");
  tk_.create("label", row, "-text", "Folder", "-width", 7, "-anchor", "w", "-font",
             font("Segoe UI", 9, "bold"), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
      .pack("-side", "left");
  // Packed before the entry, so in a narrow row the button gets its width first and the entry
  // shrinks.
  w_.browse_btn = tk_.create("ttk::button", row, "-text", "Browse", "-style", "Accent.TButton");
  w_.browse_btn.configure("-command", tk_.command([this] { browse(); }, w_.browse_btn));
  w_.browse_btn.pack("-side", "right");
  w_.folder_entry = tk_.create("ttk::entry", row, "-textvariable", folder_var_->name());
  w_.folder_entry.pack("-side", "left", "-fill", "x", "-expand", 1, "-padx", list(0, 8));
  w_.count_lbl = tk_.create("label", card, "-textvariable", count_var_->name(), "-font",
                            font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE);
  w_.count_lbl.pack("-anchor", "w", "-pady", list(4, 0));
  w_.subfolder_box = tk_.create("ttk::checkbutton", card, "-text", "Process subfolders",
                                "-variable", subfolder_var_->name(), "-style", "Card.TCheckbutton");
  w_.subfolder_box.pack("-anchor", "w", "-pady", list(4, 0));

  // Packed last and expanding, so it takes the height left by the header and the card. Tabs appear
  // in the order the pages are built.
  w_.notebook = tk_.create("ttk::notebook", root);
  w_.notebook.pack("-fill", "both", "-expand", 1, "-padx", 16, "-pady", list(0, 8));
  build_iptc_page();
  build_face_page();
  build_cache_page();
}

// Changes nothing but the labels. start_checks searches again at each start, so an exiftool put in
// place later is found without reopening the window.
void ConcordellApp::check_exiftool() {
  if (opt_.find_exiftool()) return;
  for (const Widget& lbl : {w_.iptc.status_lbl, w_.face.status_lbl, w_.cache.status_lbl})
    lbl.configure("-text", EXIFTOOL_MISSING, "-fg", pal_.C_ERROR);
}

void ConcordellApp::browse() {
  std::optional<fs::path> folder = opt_.pick_folder();
  if (!folder || folder->empty()) return;
  folder_var_->set(folder->string());
  count_images(folder->string());
}

// Numbers each count so that late results can be told apart: if one count gets 1 and the next gets
// 2, texts from the first fail is_latest and are dropped. The subfolder setting is read before the
// thread starts, which keeps Tk variables on the GUI thread.
void ConcordellApp::count_images(const std::string& folder) {
  count_var_->set("Scanning...");
  const bool sub = subfolder_var_->get_bool();
  const std::uint64_t gen = count_gens_.next();
  Alive alive = alive_;
  std::thread([folder, sub, gen, alive] {
    sync::count_images(folder, sub, [&](const std::string& text) {
      tk::post([alive, gen, text] {
        ConcordellApp* app = alive->load();
        // A later Browse owns the line now.
        if (app && app->count_gens_.is_latest(gen)) app->count_var_->set(text);
      });
    });
  }).detach();
}

}  // namespace tess::sync::ui
