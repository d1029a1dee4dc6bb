/*
 * Builds the main window of a photo quality checker and ties its widgets to Tk variables. The
 * constructor fills in default hooks, builds the menu and the widgets, and only then loads stored
 * settings, because loading writes to variables that build_ui() creates. Those variables hold the
 * live settings: the sliders and buttons change them, current_settings() reads them into a plain
 * struct, and load_ui_settings() sets them again. Counting a folder runs on a detached thread,
 * which posts its result back to the GUI and finds the window through the shared alive_ cell. The
 * destructor nulls that cell, so late results are dropped.
 */
#include <filesystem>
#include <thread>

#include "rater/analysis.h"
#include "rater/ui/judderby_app.h"
#include "suite/exiftool.h"
#include "suite/log.h"
#include "suite/number_text.h"
#include "suite/paths.h"
#include "suite/platform/desktop.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/launcher_menu.h"
#include "suite/tk/modal.h"
#include "suite/tk/photo.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace fs = std::filesystem;

namespace tess::rater::ui {

using tk::font;
using tk::list;
using tk::Obj;
using tk::ToolTip;
using tk::Widget;

namespace {

// The texts of one threshold row. The row number also indexes enabled_vars_, threshold_vars_ and
// the numbered reads in current_settings(), so adding or moving a row means changing all of these
// together.
struct RowText {
  const char* check;
  const char* tooltip;
};
// Same order as SLIDER_DEFS.
constexpr RowText ROWS[5] = {
    {"Blurry images",
     "Laplacian variance \u2014 measures edge sharpness.\nSharp photos typically score 200+.\nVery "
     "blurry "
     "photos score below 50."},
    {"Too dark", "Mean brightness (0-255).\nPhotos below this value are flagged as too dark."},
    {"Too bright", "Mean brightness (0-255).\nPhotos above this value are flagged as overexposed."},
    {"Low contrast",
     "Standard deviation of brightness.\nLow values indicate flat, washed-out images."},
    {"Low entropy",
     "Information content (0-8).\nLow values indicate images with very little detail."},
};

// The error_code overload reports failure through ec instead of throwing, so a missing or
// unreadable path simply counts as "not a folder". An empty string is turned down before the file
// system is asked.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

// Accepts two forms: "--mode rate PATH", or a folder as the first argument. An empty result means
// that no start folder was given or that the path does not exist.
std::string start_folder_from_args(const std::vector<std::string>& args) {
  std::error_code ec;
  if (args.size() >= 2 && args[0] == "--mode" && args[1] == "rate") {
    // Once the mode form is recognised, the function returns from inside this block, so "--mode"
    // itself is never tried as a folder name.
    if (args.size() < 3) return {};
    const std::string& p = args[2];
    if (fs::is_directory(p, ec)) return p;
    // An existing path that is not a folder, such as a photo, stands for the folder that holds it.
    if (fs::exists(p, ec)) {
      std::string parent = fs::path(p).parent_path().string();
      // A bare file name has no parent part: "a.jpg" gives an empty parent, which would read as
      // "no folder", so the current directory "." is returned instead.
      return parent.empty() ? "." : parent;
    }
    return {};
  }
  if (!args.empty() && fs::is_directory(args[0], ec)) return args[0];
  return {};
}

// Runs on the GUI thread. The alive_ cell is created with the members, before any thread starts,
// so each closure that copies it finds a valid cell.
JudderbyApp::JudderbyApp(tk::Tk& tk, AppOptions options)
    : tk_(tk),
      opt_(std::move(options)),
      pal_(palette_for(ProgramId::Judderby)),
      alive_(std::make_shared<std::atomic<JudderbyApp*>>(this)) {
  // Each hook is filled in only when the caller left it empty, so a caller can replace single ones
  // and keep the standard behaviour of the others.
  if (!opt_.exiftool_known) opt_.exiftool_known = [] { return !exiftool_locator().path().empty(); };
  if (!opt_.init_exiftool) opt_.init_exiftool = [] { return tess::init_exiftool(); };
  if (!opt_.exiftool) opt_.exiftool = suite_exiftool_runner();
  if (!opt_.trash)
    opt_.trash = [](const fs::path& p, std::string* err) {
      return platform::move_to_trash(p, err);
    };
  if (opt_.program_folder.empty()) opt_.program_folder = paths().script_dir;

  Widget root = tk_.root();
  tk_.call("wm", "title", root, "Judderby");
  tk_.call("wm", "geometry", root, "780x700");
  tk_.call("wm", "resizable", root, 1, 1);
  tk_.call("wm", "minsize", root, 640, 580);
  root.configure("-bg", pal_.C_BG);
  tk::apply_theme(tk_, pal_);
  // Check and radio buttons that sit on white cards.
  for (const char* style : {"Card.TCheckbutton", "Card.TRadiobutton"}) {
    tk_.call("ttk::style", "configure", style, "-background", pal_.C_SURFACE);
    // Mapping the active state to the same surface colour keeps the background from changing when
    // the pointer passes over the button.
    tk_.call("ttk::style", "map", style, "-background", list("active", pal_.C_SURFACE));
  }
  set_icon(root);

  build_menu();
  build_ui();
  load_ui_settings();

  if (opt_.background_start) {
    // The hook is copied into a local so that the detached thread captures no pointer to this
    // window, which may be destroyed before discovery ends.
    auto init = opt_.init_exiftool;
    std::thread([init] {
      // An exception that left the thread function would end the whole program through
      // std::terminate, so it is caught and logged here.
      try {
        init();
      } catch (const std::exception& e) {
        // Start checks the path again and says what is missing.
        tess::log::warning(std::string("exiftool discovery failed: ") + e.what());
      }
    }).detach();
    start_update_check();
  }
  // A start folder that is not a directory is ignored, leaving the entry empty and the status at
  // "Ready".
  if (is_dir(opt_.start_folder)) {
    folder_var_->set(opt_.start_folder);
    count_images(opt_.start_folder);
  }
}

// The cell is nulled first, so closures still queued find no window. Then a worker waiting on a
// review is released with "skip", and the cancel flag tells the run to stop.
JudderbyApp::~JudderbyApp() {
  alive_->store(nullptr);
  if (review_wait_) release_review(review_wait_, ReviewAnswer::skip());
  flags_->cancel = true;
}

// Queues fn for the GUI thread. The closure keeps the shared cell, not this, and looks the window
// up only when it runs; if the window has gone by then, fn is dropped without being called.
void JudderbyApp::post_to_gui(std::function<void(JudderbyApp&)> fn) {
  std::shared_ptr<std::atomic<JudderbyApp*>> alive = alive_;
  tk::post([alive, fn = std::move(fn)] {
    if (JudderbyApp* app = alive->load()) fn(*app);
  });
}

void JudderbyApp::set_icon(const Widget& window) {
  // The program folder may hold one beside the executable.
  tk::set_window_icon(window, opt_.program_folder / "icon.png");
}

// Builds the menu bar. It is attached to the root window last, when its entries are in place.
void JudderbyApp::build_menu() {
  Widget root = tk_.root();
  Widget bar = tk_.create("menu", root, "-tearoff", 0);
  w_.menu = bar;
  auto add_menu = [&](const char* label) {
    Widget m = tk_.create("menu", bar, "-tearoff", 0);
    bar("add", "cascade", "-label", label, "-menu", m);
    return m;
  };
  Widget file = add_menu("File");
  file("add", "command", "-label", "Exit", "-command", tk_.command([this] { tk_.quit(); }, file));
  Widget tools = add_menu("Tools");
  // The key, not the label, selects the program to launch, and the two can differ: "Concordell" is
  // launched by the key "sync". The key is copied into a string that the callback owns.
  auto tool = [&](const char* label, const char* key) {
    tools("add", "command", "-label", label, "-command",
          tk_.command([this, k = std::string(key)] { launch_tool(k); }, tools));
  };
  tool("Custom POI Manager...", "poimanager");
  tools("add", "separator");
  tool("Marrowick", "marrowick");
  tool("Glimmerand", "glimmerand");
  tool("Concordell", "sync");
  tool("Ostrevel", "ostrevel");
  Widget help = add_menu("Help");
  help("add", "command", "-label", "Check for Updates...", "-command",
       tk_.command([this] { check_for_updates(); }, help));
  help("add", "separator");
  help("add", "command", "-label", "About...", "-command",
       tk_.command([this] { show_about(); }, help));
  root.configure("-menu", bar);
}

void JudderbyApp::launch_tool(const std::string& key) {
  tk::launch_tool(tk_, ProgramId::Judderby, key, tk_.root(), opt_.launch_places);
}

// Returns a bordered frame on the surface colour without packing it, so the caller decides when it
// becomes visible. The folder card is packed at once, while the analysis, action and stats cards
// are left unpacked by their builders.
Widget JudderbyApp::card(int padx, int pady) {
  return tk_.create("frame", w_.outer, "-bg", pal_.C_SURFACE, "-highlightbackground", pal_.C_BORDER,
                    "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1, "-padx", padx,
                    "-pady", pady);
}

void JudderbyApp::section_title(const Widget& c, const std::string& text) {
  tk_.create("label", c, "-text", text, "-font", font("Segoe UI", 8, "bold"), "-fg", pal_.C_ACCENT,
             "-bg", pal_.C_SURFACE, "-anchor", "w")
      .pack("-fill", "x");
  tk_.create("frame", c, "-height", 1, "-bg", pal_.C_ACCENT)
      .pack("-fill", "x", "-pady", list(2, 6));
}

// Puts a caption in column 0 and a count starting at "0" in column 1. Only the count label is
// returned, since it is the part that callers keep in w_ for later updates.
Widget JudderbyApp::stat_row(const Widget& parent, int row, const std::string& caption,
                             std::string_view colour) {
  tk_.create("label", parent, "-text", caption, "-font", font("Segoe UI", 9), "-fg", colour, "-bg",
             pal_.C_SURFACE)
      .grid("-row", row, "-column", 0, "-sticky", "w", "-padx", list(0, 8));
  Widget value = tk_.create("label", parent, "-text", "0", "-font", font("Segoe UI", 9, "bold"),
                            "-fg", colour, "-bg", pal_.C_SURFACE, "-anchor", "w");
  value.grid("-row", row, "-column", 1, "-sticky", "w");
  return value;
}

// Builds one row from check button, slider, marker strip and number. The widgets do not know each
// other: the slider writes the threshold variable, and the number label follows that variable.
void JudderbyApp::threshold_row(const Widget& grid, int row) {
  const SliderDef& def = SLIDER_DEFS[row];
  // Whole-number thresholds show no decimals and the others show one, both at creation and on
  // later changes.
  const int decimals = def.is_float ? 1 : 0;
  tk::Var& enabled = *enabled_vars_[row];
  tk::Var& thresh = *threshold_vars_[row];

  Widget check = tk_.create("ttk::checkbutton", grid, "-text", ROWS[row].check, "-variable",
                            enabled.name(), "-style", "Card.TCheckbutton");
  check.grid("-row", row, "-column", 0, "-sticky", "w", "-pady", 2);
  ToolTip::attach(check, ROWS[row].tooltip);

  Widget box = tk_.create("frame", grid, "-bg", pal_.C_SURFACE);
  box.grid("-row", row, "-column", 1, "-sticky", "ew", "-padx", list(8, 0), "-pady", 2);
  Widget scale = tk_.create("ttk::scale", box, "-from", def.min, "-to", def.max, "-orient",
                            "horizontal", "-variable", thresh.name());
  scale.pack("-fill", "x");
  Widget strip =
      tk_.create("canvas", box, "-height", 6, "-bg", pal_.C_SURFACE, "-highlightthickness", 0);
  strip.pack("-fill", "x");
  // Strips and value labels are appended in row order, so their index in these vectors equals the
  // row number.
  w_.marker_strips.push_back(strip);
  // The marker shows the default, not the current threshold.
  strip.bind("<Configure>", [this, strip, def](const tk::Event&) {
    // Each resize starts from an empty strip; otherwise old markers would stay behind at their
    // former positions.
    strip("delete", "all");
    int w = strip.winfo_int("width");
    // The marker track leaves 14 pixels free at each end, 28 in all, so a strip narrower than 30
    // has practically no track. This also covers the tiny size a widget has before its first
    // layout.
    if (w < 30) return;
    // Equal limits would divide by zero, so the marker then sits in the middle. Otherwise, a
    // default halfway along the range on a strip 228 wide gives x = 14 + 0.5 * 200 = 114.
    double frac = def.max == def.min ? 0.5 : (def.def - def.min) / (def.max - def.min);
    double x = 14 + frac * (w - 28);
    // A small triangle with its base on the lower edge and its tip at y = 1, pointing up at the
    // slider above.
    strip("create", "polygon", x - 4, 6, x + 4, 6, x, 1, "-fill", pal_.C_ACCENT, "-outline", "");
  });

  Widget value =
      tk_.create("label", grid, "-text", fixed_text(def.def, decimals), "-width", 5, "-font",
                 font("Segoe UI", 9), "-fg", pal_.C_TEXT, "-bg", pal_.C_SURFACE, "-anchor", "e");
  value.grid("-row", row, "-column", 2, "-padx", list(4, 0), "-pady", 2);
  w_.value_labels.push_back(value);
  // Every change of the variable (slider or stored settings) refreshes the label.
  tk::Var* var = &thresh;
  // The raw pointer stays valid while the vector grows, because the vector holds unique_ptrs and
  // the variable itself does not move. The label was created with the default text, so it is right
  // before the first change.
  thresh.on_change([var, value, decimals] {
    try {
      value.configure("-text", fixed_text(var->get_double(), decimals));
    } catch (const std::exception&) {
      // A half-typed value (not a number yet) keeps the last shown one.
    }
  });
}

void JudderbyApp::build_ui() {
  // The variables must come first, since the widgets below are created with their names.
  make_variables();
  w_.outer = tk_.create("frame", tk_.root(), "-bg", pal_.C_BG, "-padx", 20, "-pady", 16);
  w_.outer.pack("-fill", "both", "-expand", 1);
  Widget header = build_header();
  build_folder_card();
  build_setup_cards();
  build_processing_cards();
  build_button_bar();
  Widget progress = build_progress_area();
  Widget log_card = build_log_card();

  // Packed from the bottom before the cards, so that in a small window the
  // cards above give way while the log keeps its five lines.
  log_card.pack("-side", "bottom", "-fill", "both", "-expand", 1, "-before", header);
  // Each "-before" puts the widget directly ahead of the header, so the packing order becomes log,
  // progress, action bar, header. From the window's lower edge upwards the log therefore comes
  // first and the action bar third.
  progress.pack("-side", "bottom", "-fill", "x", "-pady", list(0, 4), "-before", header);
  w_.action_bar.pack("-side", "bottom", "-fill", "x", "-pady", list(0, 10), "-before", header);
  show_setup_ui();
}

// Creates the variables with the values that apply when nothing is stored. The two vectors get one
// entry for each slider definition, in that order, which is what makes the row number a valid
// index.
void JudderbyApp::make_variables() {
  folder_var_ = std::make_unique<tk::Var>(tk_, "");
  subfolder_var_ = std::make_unique<tk::Var>(tk_, true);
  skip_rated_var_ = std::make_unique<tk::Var>(tk_, true);
  // This text has to equal the value of one of the radio buttons, or none of them would appear
  // selected.
  action_var_ = std::make_unique<tk::Var>(tk_, "choose");
  progress_var_ = std::make_unique<tk::Var>(tk_, 0.0);
  status_var_ = std::make_unique<tk::Var>(tk_, "Ready");
  for (const SliderDef& d : SLIDER_DEFS) {
    enabled_vars_.push_back(std::make_unique<tk::Var>(tk_, true));
    threshold_vars_.push_back(std::make_unique<tk::Var>(tk_, d.def));
  }
}

Widget JudderbyApp::build_header() {
  Widget header = tk_.create("frame", w_.outer, "-bg", pal_.C_BG);
  header.pack("-fill", "x", "-pady", list(0, 16));
  tk_.create("label", header, "-text", "Judderby", "-font", font("Segoe UI", 20, "bold"), "-fg",
             pal_.C_ACCENT, "-bg", pal_.C_BG)
      .pack("-side", "left");
  tk_.create("label", header, "-text", "Find and rate poor quality photos", "-font",
             font("Segoe UI", 10), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG)
      .pack("-side", "left", "-padx", list(12, 0), "-pady", list(8, 0));
  return header;
}

// The entry and the Browse button share folder_var_. This function attaches no callback to typing;
// a count is started by Browse or by switching the subfolder option.
void JudderbyApp::build_folder_card() {
  w_.paths_card = card(16, 12);
  w_.paths_card.pack("-fill", "x", "-pady", list(0, 6));
  Widget row1 = tk_.create("frame", w_.paths_card, "-bg", pal_.C_SURFACE);
  row1.pack("-fill", "x", "-pady", list(0, 4));
  tk_.create("label", row1, "-text", "Folder", "-width", 8, "-anchor", "w", "-font",
             font("Segoe UI", 9, "bold"), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
      .pack("-side", "left");
  Widget browse = tk_.create("ttk::button", row1, "-text", "Browse", "-style", "Accent.TButton");
  // The local widget hides the method of the same name, so the explicit this-> is needed to reach
  // the method.
  browse.configure("-command", tk_.command([this] { this->browse(); }, browse));
  browse.pack("-side", "right");
  ToolTip::attach(browse, "Select the image folder to analyse.");
  Widget entry = tk_.create("ttk::entry", row1, "-textvariable", folder_var_->name());
  entry.pack("-side", "left", "-fill", "x", "-expand", 1, "-padx", list(0, 8));
  ToolTip::attach(entry, "Path to the folder containing images to analyse.");
  Widget row2 = tk_.create("frame", w_.paths_card, "-bg", pal_.C_SURFACE);
  row2.pack("-fill", "x");
  Widget sub = tk_.create("ttk::checkbutton", row2, "-text", "Include subfolders", "-variable",
                          subfolder_var_->name(), "-style", "Card.TCheckbutton");
  sub.configure("-command", tk_.command([this] { on_subfolder_toggle(); }, sub));
  sub.pack("-side", "left");
  ToolTip::attach(sub, "When enabled, images in all subfolders are also analysed.");
  Widget skip = tk_.create("ttk::checkbutton", row2, "-text", "Skip already rated", "-variable",
                           skip_rated_var_->name(), "-style", "Card.TCheckbutton");
  skip.pack("-side", "left", "-padx", list(12, 0));
  ToolTip::attach(
      skip,
      "Skip images that already have an XMP:Rating value.\nUseful to avoid re-analysing previously "
      "rated images.");
}

// Creates the analysis and action cards with their contents but packs neither of them; build_ui()
// calls show_setup_ui() once everything exists.
void JudderbyApp::build_setup_cards() {
  // Analysis card.
  w_.analysis_card = card(16, 10);
  section_title(w_.analysis_card, "ANALYSIS SETTINGS");
  Widget grid = tk_.create("frame", w_.analysis_card, "-bg", pal_.C_SURFACE);
  grid.pack("-fill", "x");
  // Column 1 holds the slider and takes the spare width, so the captions and numbers keep their
  // natural size when the window is widened.
  tk_.call("grid", "columnconfigure", grid, 1, "-weight", 1);
  for (int r = 0; r < static_cast<int>(SLIDER_DEFS.size()); ++r) threshold_row(grid, r);

  // Action card.
  w_.action_card = card(16, 10);
  section_title(w_.action_card, "ACTION FOR POOR QUALITY");
  // The value is the text stored in action_var_ and later read by parse_action(), so changing it
  // here also affects the settings. The tip is a std::string because one of them is joined with
  // the platform's trash name at run time.
  struct Choice {
    const char* text;
    const char* value;
    std::string tip;
  };
  for (const Choice& c :
       {Choice{
            "Choose individually (review each image)", "choose",
            "Opens each poor quality image for individual review.\nYou can skip, rate, or delete "
            "each image."},
        Choice{"Rate as 1 star", "rate",
               "Automatically writes XMP:Rating=1 to all poor\nquality images without individual "
               "review."},
        Choice{"Delete photo to trash", "delete",
               std::string("Sends all poor quality images to the ") + platform::TRASH_NAME +
                   ".\nFiles can be restored from the " + platform::TRASH_NAME + " if needed."}}) {
    Widget rb = tk_.create("ttk::radiobutton", w_.action_card, "-text", c.text, "-value", c.value,
                           "-variable", action_var_->name(), "-style", "Card.TRadiobutton");
    rb.pack("-anchor", "w", "-pady", 1);
    ToolTip::attach(rb, c.tip);
  }
}

// Builds the filmstrip and the counters up front, so a run only has to show them and update the
// labels kept in w_.
void JudderbyApp::build_processing_cards() {
  // Filmstrip and counters (processing view; not packed yet).
  w_.filmstrip_frame =
      tk_.create("frame", w_.outer, "-bg", "#1a1a2e", "-highlightbackground", pal_.C_BORDER,
                 "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  // The height makes room for two thumbnails one above the other, with a gap above, between and
  // below them.
  w_.fs_canvas = tk_.create("canvas", w_.filmstrip_frame, "-bg", "#1a1a2e", "-highlightthickness",
                            0, "-height", 2 * THUMB_H + 3 * THUMB_GAP);
  w_.fs_canvas.pack("-fill", "both", "-expand", 1);
  w_.stats_frame = card(16, 10);
  section_title(w_.stats_frame, "ANALYSIS PROGRESS");
  Widget cols = tk_.create("frame", w_.stats_frame, "-bg", pal_.C_SURFACE);
  cols.pack("-fill", "x");
  Widget left = tk_.create("frame", cols, "-bg", pal_.C_SURFACE);
  left.pack("-side", "left", "-anchor", "n", "-padx", list(0, 24));
  Widget right = tk_.create("frame", cols, "-bg", pal_.C_SURFACE);
  right.pack("-side", "left", "-anchor", "n");
  w_.st_analysed = stat_row(left, 0, "Analysed:", pal_.C_TEXT);
  w_.st_poor = stat_row(left, 1, "Poor quality:", pal_.C_WARN);
  w_.st_blurry = stat_row(right, 0, "Blurry:", pal_.C_TEXT_DIM);
  w_.st_dark = stat_row(right, 1, "Too dark:", pal_.C_TEXT_DIM);
  w_.st_bright = stat_row(right, 2, "Too bright:", pal_.C_TEXT_DIM);
  w_.st_contrast = stat_row(right, 3, "Low contrast:", pal_.C_TEXT_DIM);
  w_.st_entropy = stat_row(right, 4, "Low entropy:", pal_.C_TEXT_DIM);
}

// Creates Start, Pause and Quit together but packs only Start, since the other two have no use
// until a run is going.
void JudderbyApp::build_button_bar() {
  w_.action_bar = tk_.create("frame", w_.outer, "-bg", pal_.C_BG);
  auto bar_button = [&](const char* text, Obj fnt, std::string_view bg, std::string_view active,
                        int px, const char* tip) {
    // Classic Tk buttons take their colours as widget options, whereas ttk buttons get them from a
    // style. That lets each button here have its own pair of normal and active colours.
    Widget b = tk_.create("button", w_.action_bar, "-text", text, "-font", fnt, "-bg", bg, "-fg",
                          "#ffffff", "-activebackground", active, "-activeforeground", "#ffffff",
                          "-bd", 0, "-padx", px, "-pady", 8, "-cursor", "hand2");
    ToolTip::attach(b, tip);
    return b;
  };
  w_.start_btn = bar_button(
      "Start Processing", font("Segoe UI", 11, "bold"), pal_.C_ACCENT, pal_.C_ACCENT_HOVER, 24,
      "Start analysing images in the selected folder.\nScans for quality issues, then "
      "applies the chosen action.");
  w_.start_btn.configure("-command", tk_.command([this] { start(); }, w_.start_btn));
  w_.start_btn.pack("-side", "left");
  w_.pause_btn = bar_button("Pause", font("Segoe UI", 10, "bold"), "#3a7bd5", "#2e6bc4", 20,
                            "Pause or resume the current processing.");
  w_.pause_btn.configure("-command", tk_.command([this] { toggle_pause(); }, w_.pause_btn));
  w_.quit_btn = bar_button("Quit Processing", font("Segoe UI", 10), "#2c5aa0", "#1e4a8a", 20,
                           "Stop processing completely.");
  w_.quit_btn.configure("-command", tk_.command([this] { quit_processing(); }, w_.quit_btn));
}

// Both widgets follow variables: setting progress_var_ to a value from 0 to 100 moves the bar, and
// setting status_var_ changes the text below it. The frame is returned unpacked for build_ui() to
// place.
Widget JudderbyApp::build_progress_area() {
  Widget progress = tk_.create("frame", w_.outer, "-bg", pal_.C_BG);
  w_.progress_bar =
      tk_.create("ttk::progressbar", progress, "-variable", progress_var_->name(), "-maximum", 100);
  w_.progress_bar.pack("-fill", "x");
  tk_.create("label", progress, "-textvariable", status_var_->name(), "-font", font("Segoe UI", 9),
             "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG, "-anchor", "w")
      .pack("-fill", "x", "-pady", list(2, 0));
  return progress;
}

// The text widget is disabled so that users cannot type in it. Tk then ignores inserts made by the
// program as well, so code that appends a line has to set the state to normal first.
Widget JudderbyApp::build_log_card() {
  Widget log_card =
      tk_.create("frame", w_.outer, "-bg", pal_.C_LOG_BG, "-highlightbackground", pal_.C_BORDER,
                 "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  Widget sb = tk_.create("ttk::scrollbar", log_card, "-orient", "vertical");
  w_.log_text =
      tk_.create("text", log_card, "-state", "disabled", "-wrap", "word", "-height", 5, "-font",
                 font("Cascadia Code", 9), "-bg", pal_.C_LOG_BG, "-fg", pal_.C_TEXT, "-bd", 0,
                 "-padx", 10, "-pady", 8, "-insertbackground", pal_.C_TEXT, "-selectbackground",
                 pal_.C_ACCENT, "-selectforeground", "#ffffff", "-highlightthickness", 0);
  // The link goes both ways: the scrollbar moves the text through yview, and the text reports its
  // visible part back through set. With only one of them, either dragging or the thumb position
  // would fail.
  sb.configure("-command", list(w_.log_text.path(), "yview"));
  w_.log_text.configure("-yscrollcommand", list(sb.path(), "set"));
  sb.pack("-side", "right", "-fill", "y");
  w_.log_text.pack("-side", "left", "-fill", "both", "-expand", 1);
  // One tag for each log level, named by level_name(). A line inserted with that tag takes the
  // level's colour without any further styling.
  for (RunLogLevel level : RUN_LOG_LEVELS)
    w_.log_text("tag", "configure", level_name(level), "-foreground",
                log_level_colour(pal_, level));
  return log_card;
}

// Takes a snapshot of the Tk variables. The numbers are row positions: 0 blur, 1 dark, 2 bright, 3
// contrast, 4 entropy, the same as in ROWS.
RaterSettings JudderbyApp::current_settings() const {
  RaterSettings s;
  auto on = [&](int r) { return enabled_vars_[r]->get_bool(); };
  auto num = [&](int r) { return threshold_vars_[r]->get_double(); };
  s.blur_enabled = on(0);
  s.blur_threshold = num(0);
  s.dark_enabled = on(1);
  s.dark_threshold = num(1);
  s.bright_enabled = on(2);
  s.bright_threshold = num(2);
  s.contrast_enabled = on(3);
  s.contrast_threshold = num(3);
  s.entropy_enabled = on(4);
  s.entropy_threshold = num(4);
  // Text that parse_action() does not recognise falls back to Choose, which asks about each photo
  // instead of rating or deleting them all.
  s.action = parse_action(action_var_->str()).value_or(PoorAction::Choose);
  s.skip_rated = skip_rated_var_->get_bool();
  return s;
}

Json JudderbyApp::get_analysis_settings() const { return analysis_settings(current_settings()); }

// Starts from the current values, lets apply_section() change that copy, and writes the whole copy
// back. With an empty section the values from make_variables() stay. The folder and the subfolder
// option are not restored here.
void JudderbyApp::load_ui_settings() {
  Json section = load_judderby_settings(opt_.config_file);
  if (section.empty()) return;
  RaterSettings s = current_settings();
  apply_section(section, s);
  bool on[5] = {s.blur_enabled, s.dark_enabled, s.bright_enabled, s.contrast_enabled,
                s.entropy_enabled};
  double th[5] = {s.blur_threshold, s.dark_threshold, s.bright_threshold, s.contrast_threshold,
                  s.entropy_threshold};
  // The two arrays above list the checks in row order, so r means the same row as in the variable
  // vectors. Setting a threshold also refreshes its number label through the change handler.
  for (int r = 0; r < 5; ++r) {
    enabled_vars_[r]->set(on[r]);
    threshold_vars_[r]->set(th[r]);
  }
  action_var_->set(action_name(s.action));
  skip_rated_var_->set(s.skip_rated);
}

// Stores what current_settings() collects, so the folder and the subfolder option are not saved.
// The result and any error text are left to the caller to handle.
bool JudderbyApp::save_ui_settings(std::string* error) {
  return save_judderby_settings(to_section(current_settings()), error, opt_.config_file);
}

void JudderbyApp::browse() {
  auto folder = tk::ask_directory(tk_, "Select image folder", {}, tk_.root());
  // A cancelled dialog gives no folder, and the present path and status text then stay as they
  // are.
  if (!folder) return;
  folder_var_->set(folder->string());
  count_images(folder->string());
}

// The switch changes which files are counted, so the count is repeated. The path may have been
// typed by hand, hence the trimming and the check; if it is no folder, nothing happens.
void JudderbyApp::on_subfolder_toggle() {
  std::string folder = trim(folder_var_->str());
  if (is_dir(folder)) count_images(folder);
}

// Counts in the background because a large folder tree would freeze the window. The subfolder
// option is read here, on the GUI thread, and the worker gets only plain copies and the alive_
// cell.
void JudderbyApp::count_images(const std::string& folder) {
  bool recursive = subfolder_var_->get_bool();
  std::shared_ptr<std::atomic<JudderbyApp*>> alive = alive_;
  std::thread([folder, recursive, alive] {
    // The qualification is needed because the member function of the same name hides the free
    // function. Zero or a negative result is shown as "No images found".
    long long n = rater::count_images(folder, recursive);
    std::string text = n > 0 ? with_separators(n) + " images found" : "No images found";
    tk::post([alive, text] {
      if (JudderbyApp* app = alive->load()) app->status_var_->set(text);
    });
  }).detach();
}

void JudderbyApp::show_about() {
  Widget dlg = tk_.create("toplevel", tk_.root(), "-bg", pal_.C_BG);
  tk_.call("wm", "title", dlg, "About Judderby");
  tk_.call("wm", "resizable", dlg, 0, 0);
  // Marks the dialog as belonging to the main window, so the window manager keeps the two
  // together.
  tk_.call("wm", "transient", dlg, tk_.root());
  Widget frame = tk_.create("frame", dlg, "-bg", pal_.C_SURFACE, "-padx", 24, "-pady", 20,
                            "-highlightbackground", pal_.C_BORDER, "-highlightcolor", pal_.C_BORDER,
                            "-highlightthickness", 1);
  frame.pack("-fill", "both", "-expand", 1, "-padx", 16, "-pady", 16);
  tk_.create("label", frame, "-text", "Judderby", "-font", font("Segoe UI", 16, "bold"), "-fg",
             pal_.C_ACCENT, "-bg", pal_.C_SURFACE)
      .pack("-anchor", "w");
  tk_.create("label", frame, "-text", std::string("Version ") + APP_VERSION, "-font",
             font("Segoe UI", 10), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
      .pack("-anchor", "w", "-pady", list(2, 8));
  tk_.create("label", frame, "-text",
             "Find and rate poor quality images using\nautomated blur, brightness, contrast, "
             "and\nentropy "
             "analysis.\n\nPart of the Tessavane suite.",
             "-font", font("Segoe UI", 9), "-fg", pal_.C_TEXT, "-bg", pal_.C_SURFACE, "-justify",
             "left")
      .pack("-anchor", "w");
  Widget ok = tk_.create("ttk::button", frame, "-text", "OK", "-style", "Accent.TButton");
  ok.configure("-command", tk_.command([dlg] { dlg.destroy(); }, ok));
  ok.pack("-anchor", "e", "-pady", list(8, 0));
  tk::fit_to_content(dlg, 380, 220);
  tk::close_on_escape(dlg);
  // Tk refuses a grab on a window that is not yet viewable, so the grab has to wait until the
  // dialog is on screen.
  tk::grab_when_mapped(dlg);
}

}  // namespace tess::rater::ui
