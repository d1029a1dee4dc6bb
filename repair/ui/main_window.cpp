/*
 * Builds the main window and ties its controls to the app's methods. The constructor fills in
 * missing options, then creates the menu, a file list on the left and a notebook on the right with
 * Progress, Summary and Review tabs. The widgets are kept in w_, where the app's other methods
 * reach them, so each builder must run before code that uses its widgets. Callbacks that may
 * arrive after the app is gone go through the shared alive_ pointer, which the destructor clears.
 */
#include <algorithm>
#include <filesystem>
#include <thread>

#include "repair/program_setup.h"
#include "repair/repairer.h"
#include "repair/ui/ostrevel_app.h"
#include "suite/paths.h"
#include "suite/platform/desktop.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/launcher_menu.h"
#include "suite/tk/photo.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace fs = std::filesystem;

namespace tess::repair::ui {

namespace {
// The list's columns (220, 80 and 70 px) with its scrollbar and padding need
// 400 px; a narrower pane cuts the status words and sizes off.
constexpr int INITIAL_SASH = 400;
// "Remove" is cut off in a 6-character button in the fonts installed here.
constexpr int LIST_BUTTON_CHARS = 7;
}  // namespace

using tk::font;
using tk::list;
using tk::ToolTip;
using tk::Widget;

// The options are completed first, because the handlers and the update check read opt_ later.
// alive_ starts out pointing to this app, and closures take copies of the shared pointer so that
// it outlives the app.
OstrevelApp::OstrevelApp(tk::Tk& tk, AppOptions options)
    : tk_(tk),
      opt_(std::move(options)),
      pal_(palette_for(ProgramId::Ostrevel)),
      alive_(std::make_shared<std::atomic<OstrevelApp*>>(this)) {
  // A trash function supplied by the caller wins; the platform's own fills in when there is none.
  if (opt_.trash_available && !opt_.trash)
    opt_.trash = [](const fs::path& p, std::string* err) {
      return platform::move_to_trash(p, err);
    };
  // Without a trash, even a supplied function is dropped, and reject_and_trash returns at once
  // when it finds the value empty.
  if (!opt_.trash_available) opt_.trash = nullptr;
  // Here and in the next two lines a value given by the caller stays, and a default is used just
  // for what was left empty.
  if (opt_.corrupt_db.empty()) opt_.corrupt_db = paths().corrupt_db;
  if (opt_.program_folder.empty()) opt_.program_folder = paths().script_dir;
  if (!opt_.output_dir) opt_.output_dir = [](std::string* err) { return temp_repair_dir(err); };

  Widget root = tk_.root();
  tk_.call("wm", "title", root, "Ostrevel");
  tk_.call("wm", "geometry", root, "1100x720");
  tk_.call("wm", "resizable", root, 1, 1);
  tk_.call("wm", "minsize", root, 850, 550);
  root.configure("-bg", pal_.C_BG);
  tk::apply_theme(tk_, pal_);
  // Has to exist before build_ui, which passes its name to the progress bar.
  progress_var_ = std::make_unique<tk::Var>(tk_, 0.0);

  build_menu();
  build_ui();
  set_icon();
  // With background_start off no update check begins here, but the Help menu can still run one.
  if (opt_.background_start)
    tk::start_update_check(root, "ostrevel", tess::APP_VERSION, 0, opt_.update);
}

// Clearing alive_ turns closures still queued for the GUI thread into no-ops. They load the
// pointer and then use it in a second step, so the destructor must run on that same thread to keep
// the app from vanishing in between.
OstrevelApp::~OstrevelApp() {
  alive_->store(nullptr);
  cancel_->store(true);
}

// alive_ is read on the calling thread, so the app must still exist at the time of the call. If it
// is destroyed before fn's turn comes, fn is dropped.
void OstrevelApp::post_to_gui(std::function<void(OstrevelApp&)> fn) {
  Alive alive = alive_;
  tk::post([alive, fn = std::move(fn)] {
    if (OstrevelApp* app = alive->load()) fn(*app);
  });
}

void OstrevelApp::set_icon() {
  // The program folder may hold one beside the executable.
  tk::set_window_icon(tk_.root(), opt_.program_folder / "icon.png");
}

void OstrevelApp::build_menu() {
  Widget root = tk_.root();
  Widget bar = tk_.create("menu", root, "-tearoff", 0);
  w_.menu = bar;
  // Creates a menu as a child of the bar and hooks it in; the order of these calls is the order on
  // the bar.
  auto add_menu = [&](const char* label) {
    Widget m = tk_.create("menu", bar, "-tearoff", 0);
    bar("add", "cascade", "-label", label, "-menu", m);
    return m;
  };
  Widget file = add_menu("File");
  // The accelerator option merely draws the text in the menu. The key itself works through the
  // bind at the end of this method, so a change of shortcut has to be made in both places.
  file("add", "command", "-label", "Add Files...", "-accelerator", "Ctrl+O", "-command",
       tk_.command([this] { add_files(); }, file));
  file("add", "command", "-label", "Add Folder...", "-command",
       tk_.command([this] { add_folder(); }, file));
  file("add", "separator");
  file("add", "command", "-label", "Clear File List", "-command",
       tk_.command([this] { clear_files(); }, file));
  file("add", "separator");
  file("add", "command", "-label", "Exit", "-command", tk_.command([this] { tk_.quit(); }, file));
  Widget tools = add_menu("Tools");
  // The callback owns its key as a string, since it runs long after this helper has returned.
  auto tool = [&](const char* label, const char* key) {
    tools("add", "command", "-label", label, "-command",
          tk_.command([this, k = std::string(key)] { launch_tool(k); }, tools));
  };
  tool("Custom POI Manager...", "poimanager");
  tools("add", "separator");
  tool("Marrowick", "marrowick");
  tool("Glimmerand", "glimmerand");
  tool("Concordell", "concordell");
  tool("Judderby", "judderby");
  Widget help = add_menu("Help");
  help("add", "command", "-label", "Check for Updates...", "-command",
       tk_.command(
           [this] {
             tk::check_for_updates_dialog(tk_.root(), "ostrevel", tess::APP_VERSION, 0,
                                          opt_.update);
           },
           help));
  help("add", "separator");
  help("add", "command", "-label", "About", "-command",
       tk_.command([this] { show_about(); }, help));
  root.configure("-menu", bar);
  // Ctrl with the lower-case letter only.
  root.bind("<Control-o>", [this](const tk::Event&) { add_files(); });
}

void OstrevelApp::launch_tool(const std::string& key) {
  tk::launch_tool(tk_, ProgramId::Ostrevel, key, tk_.root());
}

void OstrevelApp::show_about() {
  // The stage list is fixed text, separate from STAGE_TABLE, so a change to the stages has to be
  // made in both.
  tk::show_info(tk_, "About Ostrevel",
                std::string("Ostrevel v") + tess::APP_VERSION +
                    "\n\nJPEG repair tool for the Tessavane suite.\n\n6-stage repair pipeline:\n"
                    "  1. Structural repair\n  2. Table repair (DQT/DHT)\n  3. Frame/scan repair\n"
                    "  4. Salvage decode\n  5. Forensic fallback\n  6. Advanced recovery",
                tk_.root());
}

void OstrevelApp::build_ui() {
  Widget root = tk_.root();
  // The bottom bar is packed first so that a small window shrinks the panes, not the bar.
  Widget bottom = tk_.create("frame", root, "-bg", pal_.C_BG, "-padx", 12, "-pady", 6);
  bottom.pack("-side", "bottom", "-fill", "x");
  Widget main = tk_.create("frame", root, "-bg", pal_.C_BG);
  main.pack("-fill", "both", "-expand", 1, "-padx", 12, "-pady", 8);
  w_.pw = tk_.create("ttk::panedwindow", main, "-orient", "horizontal");
  w_.pw.pack("-fill", "both", "-expand", 1);
  // Added to the paned window before the right-hand frame, which makes it the left pane and puts
  // divider 0 between the two.
  build_file_panel(w_.pw);

  Widget right = tk_.create("frame", w_.pw, "-bg", pal_.C_BG);
  // The three tab builders add themselves to this notebook, so it has to be created first; they
  // appear in the order of the calls.
  w_.notebook = tk_.create("ttk::notebook", right);
  w_.notebook.pack("-fill", "both", "-expand", 1);
  build_progress_tab();
  build_summary_tab();
  build_compare_tab();
  w_.pw("add", right, "-weight", 1);
  // The divider can't be placed until the panes have been laid out, so this waits 50 ms for the
  // event loop to do that. The timer may outlast the app, hence alive instead of this.
  tk_.after(50, [alive = alive_] {
    if (OstrevelApp* app = alive->load()) app->set_initial_sash();
  });

  Widget action = tk_.create("frame", bottom, "-bg", pal_.C_BG);
  action.pack("-fill", "x");
  w_.start_btn =
      tk_.create("ttk::button", action, "-text", "Start Repair", "-style", "Accent.TButton");
  // Set after creation because tk_.command is given the button as well as the function, so the
  // button must exist first. The other buttons follow the same pattern.
  w_.start_btn.configure("-command", tk_.command([this] { start_repair(); }, w_.start_btn));
  w_.start_btn.pack("-side", "left", "-padx", list(0, 8));
  ToolTip::attach(w_.start_btn, "Begin repairing all files in the list");
  // Starts disabled, as no repair is running when the window opens.
  w_.stop_btn = tk_.create("ttk::button", action, "-text", "Stop", "-state", "disabled");
  w_.stop_btn.configure("-command", tk_.command([this] { stop_repair(); }, w_.stop_btn));
  w_.stop_btn.pack("-side", "left");
  // The bar follows progress_var_ by name, on a scale of 0 to 100: a value of 50 fills 100 of its
  // 200 pixels.
  w_.progress_bar = tk_.create("ttk::progressbar", action, "-variable", progress_var_->name(),
                               "-maximum", 100, "-length", 200);
  // Packed before the status label, so that the label gets the space left between the buttons and
  // the bar, and a long message can't push the bar out.
  w_.progress_bar.pack("-side", "right");
  w_.status_label = tk_.create("label", action, "-text", "Ready", "-bg", pal_.C_BG, "-fg",
                               pal_.C_TEXT_DIM, "-font", font("Segoe UI", 9), "-anchor", "w");
  w_.status_label.pack("-side", "left", "-padx", 12, "-fill", "x", "-expand", 1);
}

void OstrevelApp::set_initial_sash() {
  try {
    // Index 0 is the divider between the file list and the notebook, the only one with two panes.
    w_.pw("sashpos", 0, INITIAL_SASH);
  } catch (const tk::TclError&) {
    // A pane not laid out yet: the divider stays where the toolkit put it.
  }
}

void OstrevelApp::build_file_panel(const Widget& pw) {
  Widget left = tk_.create("frame", pw, "-bg", pal_.C_SURFACE, "-relief", "flat", "-bd", 1);
  Widget hdr = tk_.create("frame", left, "-bg", pal_.C_SURFACE, "-padx", 8, "-pady", 6);
  hdr.pack("-fill", "x");
  w_.file_count_label =
      tk_.create("label", hdr, "-text", "Files (0)", "-font", font("Segoe UI", 11, "bold"), "-bg",
                 pal_.C_SURFACE, "-fg", pal_.C_TEXT);
  w_.file_count_label.pack("-side", "left");
  Widget btns = tk_.create("frame", hdr, "-bg", pal_.C_SURFACE);
  btns.pack("-side", "right");
  struct Btn {
    const char* text;
    std::function<void()> fn;
    const char* tip;
  };
  const Btn list_btns[] = {
      {"+ Add", [this] { add_files(); }, "Add JPEG files to repair (Ctrl+O)"},
      {"Folder", [this] { add_folder(); }, "Add all JPEG files from a folder"},
      {"Remove", [this] { remove_selected(); }, "Remove selected files from list"},
  };
  // One pass creates, connects and packs each button, so a new entry in the table is all that
  // another list button needs.
  for (const Btn& b : list_btns) {
    Widget btn = tk_.create("ttk::button", btns, "-text", b.text, "-width", LIST_BUTTON_CHARS);
    btn.configure("-command", tk_.command(b.fn, btn));
    btn.pack("-side", "left", "-padx", 2);
    ToolTip::attach(btn, b.tip);
  }
  Widget tree_frame = tk_.create("frame", left, "-bg", pal_.C_SURFACE);
  tree_frame.pack("-fill", "both", "-expand", 1, "-padx", 4, "-pady", list(0, 4));
  // Cell 0,0 holds the tree and takes all the spare space in both directions, while the
  // scrollbar's column keeps its own width.
  tk_.call("grid", "rowconfigure", tree_frame, 0, "-weight", 1);
  tk_.call("grid", "columnconfigure", tree_frame, 0, "-weight", 1);
  // The file name sits in the tree column #0, which "tree" in the show option makes visible;
  // status and size are the value columns, in the order load_files passes them.
  w_.file_tree =
      tk_.create("ttk::treeview", tree_frame, "-columns", list("status", "size"), "-show",
                 list("tree", "headings"), "-selectmode", "extended", "-height", 5);
  Widget t = w_.file_tree;
  t("heading", "#0", "-text", "Filename", "-anchor", "w");
  t("heading", "status", "-text", "Status", "-anchor", "center");
  t("heading", "size", "-text", "Size", "-anchor", "e");
  // The three widths add up to 370 px, which leaves 30 of INITIAL_SASH for the scrollbar, border
  // and padding. Widening a column means raising that constant too.
  t("column", "#0", "-width", 220, "-minwidth", 120);
  t("column", "status", "-width", 80, "-minwidth", 60, "-anchor", "center");
  t("column", "size", "-width", 70, "-minwidth", 50, "-anchor", "e");
  // The link runs both ways: dragging the scrollbar calls the tree's yview, and the tree reports
  // its position back through set. With one half missing, the two would drift apart.
  Widget sb = tk_.create("ttk::scrollbar", tree_frame, "-orient", "vertical", "-command",
                         list(t.path(), "yview"));
  t.configure("-yscrollcommand", list(sb.path(), "set"));
  t.grid("-row", 0, "-column", 0, "-sticky", "nsew");
  sb.grid("-row", 0, "-column", 1, "-sticky", "ns");
  // Tk also sends this event when code changes the selection, so select_row in load_files brings
  // up the first new file without a call of its own.
  t.bind("<<TreeviewSelect>>", [this](const tk::Event&) { on_file_select(); });
  // Weight 0 here against 1 for the notebook: when the window grows, the extra width goes to the
  // notebook.
  w_.pw("add", left, "-weight", 0);
}

void OstrevelApp::build_progress_tab() {
  Widget tab = tk_.create("frame", w_.notebook, "-bg", pal_.C_SURFACE);
  w_.notebook("add", tab, "-text", "Progress");
  w_.current_file_label =
      tk_.create("label", tab, "-text", "", "-bg", pal_.C_SURFACE, "-fg", pal_.C_TEXT, "-font",
                 font("Segoe UI", 10, "bold"), "-anchor", "w", "-padx", 10, "-pady", 6);
  w_.current_file_label.pack("-fill", "x");
  Widget strip = tk_.create("frame", tab, "-bg", pal_.C_SURFACE, "-padx", 10, "-pady", 4);
  strip.pack("-fill", "x");
  // Each stage takes two grid columns, a dot and its name: stage index 2 uses columns 4 and 5.
  // w_.stage_labels needs at least as many slots as STAGE_TABLE has entries.
  for (std::size_t i = 0; i < STAGE_TABLE.size(); ++i) {
    Widget ind = tk_.create("label", strip, "-text", "\u25cf", "-fg", pal_.C_SKIP, "-bg",
                            pal_.C_SURFACE, "-font", font("Segoe UI", 12));
    ind.grid("-row", 0, "-column", 2 * i, "-padx", list(0, 2));
    tk_.create("label", strip, "-text", STAGE_TABLE[i].second, "-bg", pal_.C_SURFACE, "-fg",
               pal_.C_TEXT_DIM, "-font", font("Segoe UI", 9))
        .grid("-row", 0, "-column", 2 * i + 1, "-padx", list(0, 12));
    // The dot is kept rather than the name, so that its colour can be changed later from the
    // neutral C_SKIP it starts with.
    w_.stage_labels[i] = ind;
  }
  tk_.create("ttk::separator", tab, "-orient", "horizontal")
      .pack("-fill", "x", "-padx", 8, "-pady", 4);
  Widget area = tk_.create("frame", tab, "-bg", pal_.C_SURFACE);
  area.pack("-fill", "both", "-expand", 1, "-padx", 8, "-pady", list(0, 8));
  // A disabled Tk text widget ignores inserts from code as well as typing, so whoever writes to
  // the log must set its state to normal first and back to disabled afterwards.
  w_.log_text = tk_.create("text", area, "-bg", pal_.C_LOG_BG, "-fg", pal_.C_TEXT, "-font",
                           font("Consolas", 9), "-wrap", "word", "-relief", "flat", "-bd", 1,
                           "-padx", 8, "-pady", 4, "-state", "disabled");
  Widget sb = tk_.create("ttk::scrollbar", area, "-orient", "vertical", "-command",
                         list(w_.log_text.path(), "yview"));
  w_.log_text.configure("-yscrollcommand", list(sb.path(), "set"));
  // Packed before the text, so that a narrow tab takes space from the text and keeps the scrollbar
  // whole.
  sb.pack("-side", "right", "-fill", "y");
  w_.log_text.pack("-side", "left", "-fill", "both", "-expand", 1);
  const std::pair<const char*, std::string_view> tags[] = {{"success", pal_.C_SUCCESS},
                                                           {"error", pal_.C_ERROR},
                                                           {"warn", pal_.C_WARN},
                                                           {"info", pal_.C_TEXT},
                                                           {"dim", pal_.C_TEXT_DIM}};
  // These names are what log lines are tagged with; text under a tag that isn't configured here
  // would appear in the default colour.
  for (const auto& [tag, colour] : tags)
    w_.log_text("tag", "configure", tag, "-foreground", colour);
  // Set apart from the loop because this tag changes the font as well as the colour.
  w_.log_text("tag", "configure", "stage", "-foreground", pal_.C_ACCENT, "-font",
              font("Consolas", 9, "bold"));
}

void OstrevelApp::build_summary_tab() {
  Widget tab = tk_.create("frame", w_.notebook, "-bg", pal_.C_SURFACE);
  w_.notebook("add", tab, "-text", "Summary");
  // The button bar first, so a short window keeps it in view.
  Widget bar = tk_.create("frame", tab, "-bg", pal_.C_SURFACE, "-padx", 8, "-pady", 6);
  bar.pack("-side", "bottom", "-fill", "x");
  w_.export_btn = tk_.create("ttk::button", bar, "-text", "Export CSV...");
  w_.export_btn.configure("-command", tk_.command([this] { export_csv(); }, w_.export_btn));
  w_.export_btn.pack("-side", "right");
  ToolTip::attach(w_.export_btn, "Export summary table to CSV file");
  Widget frame = tk_.create("frame", tab, "-bg", pal_.C_SURFACE, "-padx", 8, "-pady", 8);
  frame.pack("-fill", "both", "-expand", 1);
  // The value columns have to stay in the order in which rows are filled in. Browse mode allows
  // one selected row, unlike the file list.
  w_.summary_tree = tk_.create("ttk::treeview", frame, "-columns",
                               list("original_res", "thumb_res", "result", "details", "time"),
                               "-show", list("tree", "headings"), "-selectmode", "browse");
  Widget t = w_.summary_tree;
  struct Col {
    const char* id;
    const char* heading;
    const char* anchor;
    int width, min;
  };
  // Only Details stretches; a narrow tab scrolls sideways instead of cutting columns off.
  const Col cols[] = {{"#0", "File", "w", 180, 120},
                      {"original_res", "Original", "center", 100, 70},
                      {"thumb_res", "Thumbnail", "center", 100, 70},
                      {"result", "Result", "center", 90, 60},
                      {"details", "Details", "w", 250, 120},
                      {"time", "Time", "e", 60, 40}};
  // The widths add up to 780 px, or 650 with Details at its minimum of 120; below that the
  // sideways scrollbar is needed.
  for (const Col& c : cols) {
    t("heading", c.id, "-text", c.heading, "-anchor", c.anchor);
    // The string_view makes this compare the text; two plain char pointers would be compared by
    // address.
    t("column", c.id, "-width", c.width, "-minwidth", c.min, "-anchor", c.anchor, "-stretch",
      std::string_view(c.id) == "details" ? 1 : 0);
  }
  Widget sb = tk_.create("ttk::scrollbar", frame, "-orient", "vertical", "-command",
                         list(t.path(), "yview"));
  Widget hsb = tk_.create("ttk::scrollbar", frame, "-orient", "horizontal", "-command",
                          list(t.path(), "xview"));
  t.configure("-yscrollcommand", list(sb.path(), "set"), "-xscrollcommand",
              list(hsb.path(), "set"));
  // Grid rather than pack, because the two scrollbars must line up with the tree's right and
  // bottom edges. The weights give all spare room to the tree.
  tk_.call("grid", "rowconfigure", frame, 0, "-weight", 1);
  tk_.call("grid", "columnconfigure", frame, 0, "-weight", 1);
  t.grid("-row", 0, "-column", 0, "-sticky", "nsew");
  sb.grid("-row", 0, "-column", 1, "-sticky", "ns");
  hsb.grid("-row", 1, "-column", 0, "-sticky", "ew");
  t.bind("<Double-1>", [this](const tk::Event&) { summary_jump_to_review(); });
}

void OstrevelApp::build_compare_tab() {
  Widget tab = tk_.create("frame", w_.notebook, "-bg", pal_.C_SURFACE);
  w_.notebook("add", tab, "-text", "Review");
  // Labels made here start out empty; their text is set further down or when a file is shown.
  auto label = [&](const Widget& parent, std::string_view fg, const tk::Obj& f) {
    return tk_.create("label", parent, "-text", "", "-bg", pal_.C_SURFACE, "-fg", fg, "-font", f);
  };
  w_.review_file_label = label(tab, pal_.C_TEXT, font("Segoe UI", 10, "bold"));
  w_.review_file_label.configure("-text", "Select a processed file to review", "-anchor", "w",
                                 "-padx", 10, "-pady", 6);
  w_.review_file_label.pack("-side", "top", "-fill", "x");

  // Bottom-up, so that a short window squeezes the previews rather than the buttons.
  w_.button_bar = tk_.create("frame", tab, "-bg", pal_.C_SURFACE, "-padx", 8, "-pady", 8);
  // The first widget packed at the bottom lies lowest, so the buttons end up under the advice
  // lines.
  w_.button_bar.pack("-side", "bottom", "-fill", "x");
  Widget advice = tk_.create("frame", tab, "-bg", pal_.C_SURFACE, "-padx", 10, "-pady", 4);
  advice.pack("-side", "bottom", "-fill", "x");
  w_.suggested_action_label = label(advice, pal_.C_ACCENT, font("Segoe UI", 9, "bold"));
  w_.suggested_action_label.configure("-anchor", "w", "-wraplength", 700, "-justify", "left");
  w_.suggested_action_label.pack("-fill", "x");
  w_.reason_label = label(advice, pal_.C_TEXT_DIM, font("Segoe UI", 8));
  w_.reason_label.configure("-anchor", "w", "-wraplength", 700, "-justify", "left");
  w_.reason_label.pack("-fill", "x");

  Widget cmp = tk_.create("frame", tab, "-bg", pal_.C_SURFACE);
  cmp.pack("-side", "top", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", list(0, 4));
  // The uniform group keeps both columns equally wide even when one caption or info line is
  // longer, so the two previews can be compared at the same size.
  tk_.call("grid", "columnconfigure", cmp, list(0, 1), "-weight", 1, "-uniform", "cmp");
  // Row 1 holds the canvases and takes the spare height; the captions in row 0 and the info lines
  // in row 2 keep their natural height.
  tk_.call("grid", "rowconfigure", cmp, 1, "-weight", 1);
  const char* captions[] = {"Original", "Repaired"};
  for (int c = 0; c < 2; ++c) {
    Widget cap = label(cmp, pal_.C_TEXT_DIM, font("Segoe UI", 9));
    cap.configure("-text", captions[c]);
    cap.grid("-row", 0, "-column", c, "-pady", list(0, 2));
  }
  // A canvas asks for a few hundred pixels by default, which would hold the tab open. Asking for 1
  // by 1 leaves the size to the grid, which stretches it through the weights and the sticky
  // option.
  w_.before_canvas = tk_.create("canvas", cmp, "-bg", pal_.C_INPUT_BG, "-highlightthickness", 0,
                                "-width", 1, "-height", 1);
  w_.after_canvas = tk_.create("canvas", cmp, "-bg", pal_.C_INPUT_BG, "-highlightthickness", 0,
                               "-width", 1, "-height", 1);
  w_.before_canvas.grid("-row", 1, "-column", 0, "-sticky", "nsew", "-padx", list(0, 4));
  w_.after_canvas.grid("-row", 1, "-column", 1, "-sticky", "nsew", "-padx", list(4, 0));
  w_.before_info = label(cmp, pal_.C_TEXT_DIM, font("Segoe UI", 8));
  w_.after_info = label(cmp, pal_.C_TEXT_DIM, font("Segoe UI", 8));
  w_.before_info.grid("-row", 2, "-column", 0, "-pady", list(2, 0));
  w_.after_info.grid("-row", 2, "-column", 1, "-pady", list(2, 0));

  // Packed before the button frame, so that the status text keeps its place on the right and the
  // buttons share what is left.
  w_.review_status = label(w_.button_bar, pal_.C_TEXT_DIM, font("Segoe UI", 9));
  w_.review_status.configure("-anchor", "e");
  w_.review_status.pack("-side", "right", "-anchor", "n");
  w_.button_flow = tk_.create("frame", w_.button_bar, "-bg", pal_.C_SURFACE);
  w_.button_flow.pack("-side", "left", "-fill", "x", "-expand", 1);
  // Arranging the buttons can change the frame's height, which fires Configure again. Acting on a
  // changed width alone keeps that from repeating, provided flow_width_ holds the width last laid
  // out.
  w_.button_flow.bind("<Configure>", [this](const tk::Event& e) {
    if (e.width != flow_width_) layout_review_buttons();
  });
  // The advice lines wrap at the tab's width.
  advice.bind("<Configure>", [this](const tk::Event& e) {
    // 20 of the 24 px are the frame's own padding of 10 on each side. A width of 724 wraps at 700,
    // while 210 would give 186 and is raised to the floor of 200, so a tab not yet laid out
    // doesn't wrap at a few letters.
    const int wrap = std::max(200, e.width - 24);
    w_.suggested_action_label.configure("-wraplength", wrap);
    w_.reason_label.configure("-wraplength", wrap);
  });
  // field points at the member of w_ that receives the finished button, which lets one table both
  // describe and store them.
  struct Btn {
    Widget* field;
    const char* text;
    std::function<void()> fn;
    bool accent;
    const char* tip;
  };
  // Kept in a named string because the table below stores its c_str() pointer, which is valid only
  // as long as this string lives.
  const std::string reject_trash_tip =
      std::string("Give up on this image: discard repair and move the corrupt original to the ") +
      tess::platform::TRASH_NAME;
  const Btn btns[] = {
      {&w_.btn_accept_fix, "Accept file as fixed", [this] { accept_current(); }, true,
       "Replace the original with the repaired file and remove from Zazaror Aduvo Rivevav"},
      {&w_.btn_accept_thumb, "Accept thumbnail as fixed file",
       [this] { accept_specific("thumbnail"); }, true,
       "Replace the original with the recovered thumbnail and remove from Zazaror Aduvo Rivevav"},
      {&w_.btn_save_copy, "Save fix as copy", [this] { save_fix_as_copy(); }, false,
       "Save the repaired file next to the original (with _fixed suffix)"},
      {&w_.btn_save_thumb_copy, "Save thumbnail as copy",
       [this] { save_specific_as_copy("thumbnail"); }, false,
       "Save the recovered thumbnail next to the original (with _thumb suffix)"},
      {&w_.btn_reject_keep, "Reject fix, keep original", [this] { reject_current(); }, false,
       "Discard the repaired file, keep the corrupt original unchanged"},
      {&w_.btn_reject_trash, "Reject fix \u2014 move original to trash",
       [this] { reject_and_trash(); }, false, reject_trash_tip.c_str()},
  };
  // The buttons are created disabled and not placed: there is no pack or grid call here, and
  // positioning is left to layout_review_buttons. Until that has run they exist but don't show.
  for (const Btn& b : btns) {
    Widget btn = tk_.create("ttk::button", w_.button_flow, "-text", b.text, "-state", "disabled");
    if (b.accent) btn.configure("-style", "Accent.TButton");
    btn.configure("-command", tk_.command(b.fn, btn));
    ToolTip::attach(btn, b.tip);
    *b.field = btn;
  }
}

}  // namespace tess::repair::ui
