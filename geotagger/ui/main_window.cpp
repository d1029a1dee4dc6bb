// The window shell: start-up, menu bar, the form and its tooltips.
#include <thread>

#include "geotagger/main_window_rules.h"
#include "geotagger/settings.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/exiftool.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/launcher_menu.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"
#include "suite/update_check.h"

namespace tess::geotagger::ui {

using tk::font;
using tk::list;
using tk::Obj;
using tk::ToolTip;
using tk::Widget;

namespace {

constexpr const char* EXIFTOOL_SITE = "https://exiftool.org/";

}  // namespace

// Fills in the options that the caller left empty, builds the window, then starts the slow work on
// other threads. Tests or other callers can pass their own services, and those are kept.
MarrowickApp::MarrowickApp(tk::Tk& tk, AppOptions options)
    : tk_(tk),
      opt_(std::move(options)),
      pal_(palette_for(ProgramId::Marrowick)),
      alive_(std::make_shared<std::atomic<MarrowickApp*>>(this)) {
  if (opt_.data_dir.empty()) opt_.data_dir = paths().user_data_dir;
  if (opt_.config_file.empty()) opt_.config_file = paths().config_file;
  // The shared pool is handed out by reference and is not owned here, so the shared_ptr gets a
  // deleter that does nothing. A pool passed in by the caller keeps its normal ownership.
  if (!opt_.overpass)
    opt_.overpass = std::shared_ptr<OverpassPool>(&overpass_pool(), [](OverpassPool*) {});
  if (!opt_.nominatim) opt_.nominatim = [] { return nominatim_state(); };
  if (!opt_.exiftool) opt_.exiftool = &exiftool_locator();
  if (!opt_.pick_folder)
    opt_.pick_folder = [](const Widget& p, const std::string& t) {
      return _pick_folder_dialog(p, t);
    };
  install_default_services();
  {
    Alive alive = alive_;
    // The feed may call this from its own thread, so the callback does no more than post; the
    // strip is drained on the Tk thread, and only if the app still exists by then.
    strip_feed_ = std::make_shared<FilmstripFeed>([alive] {
      tk::post([alive] {
        if (MarrowickApp* app = alive->load()) app->drain_filmstrip();
      });
    });
  }

  Widget root = tk_.root();
  tk_.call("wm", "title", root, "Marrowick");
  tk_.call("wm", "geometry", root, "780x620");
  tk_.call("wm", "resizable", root, 1, 1);
  root.configure("-bg", pal_.C_BG);
  tk_.call("wm", "minsize", root, 600, 500);
  tk::apply_theme(tk_, pal_);
  // Check boxes on the white cards.
  tk_.call("ttk::style", "configure", "Card.TCheckbutton", "-background", pal_.C_SURFACE);
  tk_.call("ttk::style", "map", "Card.TCheckbutton", "-background", list("active", pal_.C_SURFACE));

  // The result is kept because it decides two things: whether the defaults are written now, and
  // whether the settings dialog is opened by the start-up timers.
  const bool had_settings = load_settings(opt_.config_file);
  if (!had_settings) {
    // First start: the defaults are written at once (the settings dialog
    // follows once the window runs).
    std::string error;
    // A failed write is logged and start-up goes on with the settings in memory.
    if (!save_settings(&error, opt_.config_file))
      log::warning("Settings could not be saved: " + error);
  }
  _build_menu();
  // This creates exiftool_var_, which the discovery result is written to, so it has to run before
  // the worker below is started.
  _build_ui();

  // The discovery test-runs ExifTool, so it runs beside the window; its
  // answer (or the "not found" box) comes before the start-up timers.
  Alive alive = alive_;
  ExiftoolLocator* locator = opt_.exiftool;
  std::thread([alive, locator, had_settings] {
    bool found = false;
    try {
      // An exception that left a thread function would end the whole process. It is logged
      // instead, and `found` stays false, so the user gets the same "not found" box as for an
      // ordinary miss.
      found = locator->init();
    } catch (const std::exception& e) {
      log::error(std::string("exiftool discovery failed: ") + e.what());
    }
    tk::post([alive, found, had_settings] {
      if (MarrowickApp* app = alive->load()) {
        app->_init_exiftool(found);
        // Scheduling after _init_exiftool means the delays are counted from the moment its message
        // box is closed, so the settings dialog does not open on top of that box.
        app->schedule_startup(!had_settings);
      }
    });
  }).detach();

  if (opt_.update_check) start_update_check();
}

// The back-pointer is cleared first, so callbacks that are still queued do nothing from here on.
// The cancel flag then tells a running batch to stop, before the wait for downloads begins.
MarrowickApp::~MarrowickApp() {
  alive_->store(nullptr);
  flags_->cancel = true;
  // A download stops within one piece; the wait lets it remove its file
  // before the process ends.
  if (!poi_downloads_->close(std::chrono::seconds(15)))
    log::warning("POI data download still running at close: " +
                 std::to_string(poi_downloads_->running()));
}

// Queues `fn` for the Tk thread and drops it silently if the app is gone when its turn comes. The
// check covers the delivery, not the call: alive_ is read through `this`, so the caller itself
// needs a living app.
void MarrowickApp::post(std::function<void(MarrowickApp&)> fn) {
  Alive alive = alive_;
  tk::post([alive, fn = std::move(fn)] {
    if (MarrowickApp* app = alive->load()) fn(*app);
  });
}

// Puts the discovery result into the ExifTool variable. On a miss the variable is emptied, so no
// earlier path remains in it, and the user is told where to get the program.
void MarrowickApp::_init_exiftool(bool found) {
  if (found) {
    exiftool_var_->set(opt_.exiftool->path());
    return;
  }
  exiftool_var_->set("");
  tk::show_info(tk_, "exiftool not found",
                std::string("exiftool was not detected automatically.\n\nUse the Browse button to "
                            "locate ") +
                    EXIFTOOL_FILE + ".\nDownload from: " + EXIFTOOL_SITE,
                tk_.root());
}

void MarrowickApp::schedule_startup(bool first_start) {
  if (!opt_.startup_timers) return;
  Alive alive = alive_;
  // The timer callback captures the shared pointer and the method, not `this`, so a timer that
  // fires after the app is destroyed finds null and does nothing.
  auto later = [this, alive](int ms, void (MarrowickApp::*fn)()) {
    tk_.after(ms, [alive, fn] {
      if (MarrowickApp* app = alive->load()) (app->*fn)();
    });
  };
  // Delays are in milliseconds from this call. On a first start the order is endpoint check at
  // 200, settings dialog at 300 and the expired-names check at 1000; on later starts the middle
  // one is left out.
  later(200, &MarrowickApp::_check_endpoints_async);
  if (first_start) later(300, &MarrowickApp::_show_settings);
  later(1000, &MarrowickApp::_check_expired_geonames);
}

void MarrowickApp::start_update_check() {
  Widget root = tk_.root();
  tk::UpdateNoticeOptions update = opt_.update;
  // The usage figure reads geocache.db, so it is taken on the check's thread.
  std::thread([root, update] {
    const std::int64_t images = get_images_processed(ProgramId::Marrowick);
    tk::startup_update_check(root, "marrowick", APP_VERSION, images, update);
  }).detach();
}

// The menu version of the update check. Unlike at start-up, the usage figure is read on the
// calling thread before the dialog opens.
void MarrowickApp::_check_for_updates() {
  tk::check_for_updates_dialog(tk_.root(), "marrowick", APP_VERSION,
                               get_images_processed(ProgramId::Marrowick), opt_.update);
}

// Common path for starting the sibling tools. `key` is the launcher's identifier and not the text
// shown in the menu.
void MarrowickApp::_launch_tool(const std::string& key) {
  tk::launch_tool(tk_, ProgramId::Marrowick, key, tk_.root(), opt_.launch_places);
}

// Wraps the keyed launch in a method without parameters, which is the shape that `entry` in
// _build_menu accepts.
void MarrowickApp::_show_poi_manager() { _launch_tool("poimanager"); }

void MarrowickApp::_build_menu() {
  Widget root = tk_.root();
  Widget bar = tk_.create("menu", root, "-tearoff", 0);
  w_.menu = bar;
  // Creates a menu below the bar, hangs it in as a cascade and returns it for filling. The menus
  // appear in the order of these calls.
  auto add_menu = [&](const char* label) {
    Widget m = tk_.create("menu", bar, "-tearoff", 0);
    bar("add", "cascade", "-label", label, "-menu", m);
    return m;
  };
  // Adds an item that runs a method without parameters. The method is looked up through the shared
  // back-pointer at click time, so a command that outlives the app has no effect.
  auto entry = [this](const Widget& m, const char* label, void (MarrowickApp::*fn)()) {
    Alive alive = alive_;
    m("add", "command", "-label", label, "-command",
      tk_.command(
          [alive, fn] {
            if (MarrowickApp* app = alive->load()) (app->*fn)();
          },
          m));
  };
  Widget file = add_menu("File");
  entry(file, "Settings...", &MarrowickApp::_show_settings);
  entry(file, "Custom Locations...", &MarrowickApp::_show_custom_locations);
  file("add", "separator");
  file("add", "command", "-label", "Exit", "-command", tk_.command([this] { tk_.quit(); }, file));

  Widget tools = add_menu("Tools");
  entry(tools, "Custom POI Manager...", &MarrowickApp::_show_poi_manager);
  tools("add", "separator");
  // Label and key are listed as pairs because one does not follow from the other: "Concordell" is
  // launched with the key "sync".
  for (auto [label, key] : {std::pair{"Glimmerand", "glimmerand"}, std::pair{"Concordell", "sync"},
                            std::pair{"Judderby", "judderby"}, std::pair{"Ostrevel", "ostrevel"}}) {
    // The key is copied into the command as a string of its own, since the loop variable is gone
    // by the time the item is clicked.
    tools("add", "command", "-label", label, "-command",
          tk_.command([this, k = std::string(key)] { _launch_tool(k); }, tools));
  }

  Widget help = add_menu("Help");
  entry(help, "Check for Updates...", &MarrowickApp::_check_for_updates);
  help("add", "separator");
  entry(help, "User Manual", &MarrowickApp::_open_manual);
  help("add", "separator");
  entry(help, "About...", &MarrowickApp::_show_about);
  entry(help, "Explain...", &MarrowickApp::_show_explain);
  entry(help, "Statistics...", &MarrowickApp::_show_statistics);
  help("add", "separator");
  entry(help, "Donate", &MarrowickApp::_open_donate);
  root.configure("-menu", bar);
}

// Makes a bordered frame and leaves the packing to the caller. Tk draws the highlight ring in one
// colour with focus and another without; giving both the same value turns it into a constant
// one-pixel border.
Widget MarrowickApp::card(const Widget& parent, int padx, int pady) {
  return tk_.create("frame", parent, "-bg", pal_.C_SURFACE, "-highlightbackground", pal_.C_BORDER,
                    "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1, "-padx", padx,
                    "-pady", pady);
}

// Adds a heading with a thin accent line below it. Both are packed at once, so it must be called
// before the card's other children or it would end up beneath them.
void MarrowickApp::caption(const Widget& c, const std::string& text) {
  tk_.create("label", c, "-text", text, "-font", font("Segoe UI", 8, "bold"), "-fg", pal_.C_ACCENT,
             "-bg", pal_.C_SURFACE, "-anchor", "w")
      .pack("-fill", "x");
  tk_.create("frame", c, "-height", 1, "-bg", pal_.C_ACCENT)
      .pack("-fill", "x", "-pady", list(2, 6));
}

// The variables come first because the widgets are tied to them by name as they are created. The
// build calls then run from top to bottom of the window, since each section packs itself below the
// one before.
void MarrowickApp::_build_ui() {
  folder_var_ = std::make_unique<tk::Var>(tk_, "");
  exiftool_var_ = std::make_unique<tk::Var>(tk_, "");
  // The starting state of the form: subfolders, location tagging and continuing after an API
  // failure are on, while overwriting, both POI modes and AI analysis are off.
  subfolder_var_ = std::make_unique<tk::Var>(tk_, true);
  overwrite_var_ = std::make_unique<tk::Var>(tk_, false);
  tag_location_var_ = std::make_unique<tk::Var>(tk_, true);
  poi_sweep_var_ = std::make_unique<tk::Var>(tk_, false);
  quick_poi_var_ = std::make_unique<tk::Var>(tk_, false);
  ai_analyze_var_ = std::make_unique<tk::Var>(tk_, false);
  continue_on_fail_var_ = std::make_unique<tk::Var>(tk_, true);
  progress_var_ = std::make_unique<tk::Var>(tk_, 0.0);
  status_var_ = std::make_unique<tk::Var>(tk_, "Ready");

  // Packed first, so a shrinking window keeps it at the bottom edge.
  w_.statusbar = tk_.create("frame", tk_.root(), "-bg", pal_.C_SURFACE, "-padx", 10, "-pady", 4,
                            "-highlightbackground", pal_.C_BORDER, "-highlightcolor", pal_.C_BORDER,
                            "-highlightthickness", 1);
  w_.statusbar.pack("-side", "bottom", "-fill", "x");
  w_.main_frame = tk_.create("frame", tk_.root(), "-bg", pal_.C_BG, "-padx", 20, "-pady", 16);
  w_.main_frame.pack("-fill", "both", "-expand", 1);

  build_header(w_.main_frame);
  build_folder_card(w_.main_frame);
  build_process_card(w_.main_frame);
  build_options_card(w_.main_frame);
  build_action_bar(w_.main_frame);
  build_display(w_.main_frame);
  build_status_bar();
  // Comes last, once the status bar has been built.
  _update_api_status();
}

void MarrowickApp::build_header(const Widget& main) {
  Widget header = tk_.create("frame", main, "-bg", pal_.C_BG);
  header.pack("-fill", "x", "-pady", list(0, 16));
  tk_.create("label", header, "-text", "Marrowick", "-font", font("Segoe UI", 20, "bold"), "-fg",
             pal_.C_ACCENT, "-bg", pal_.C_BG)
      .pack("-side", "left");
  tk_.create("label", header, "-text", "Reverse geocode your photos", "-font", font("Segoe UI", 10),
             "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG)
      .pack("-side", "left", "-padx", list(12, 0), "-pady", list(8, 0));
}

void MarrowickApp::build_folder_card(const Widget& main) {
  Widget c = card(main, 16, 12);
  c.pack("-fill", "x", "-pady", list(0, 6));
  Widget row = tk_.create("frame", c, "-bg", pal_.C_SURFACE);
  row.pack("-fill", "x", "-pady", list(0, 4));
  tk_.create("label", row, "-text", "Folder", "-width", 8, "-anchor", "w", "-font",
             font("Segoe UI", 9, "bold"), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
      .pack("-side", "left");
  w_.browse_btn = tk_.create("ttk::button", row, "-text", "Browse", "-style", "Accent.TButton");
  w_.browse_btn.configure("-command", tk_.command([this] { _browse(); }, w_.browse_btn));
  // The button is packed before the path entry. Tk gives space in packing order, so a narrow
  // window shortens the entry and leaves the button whole.
  w_.browse_btn.pack("-side", "right");
  ToolTip::attach(w_.browse_btn, "Select the image folder to process.");
  w_.folder_entry = tk_.create("ttk::entry", row, "-textvariable", folder_var_->name());
  w_.folder_entry.pack("-side", "left", "-fill", "x", "-expand", 1, "-padx", list(0, 8));
  ToolTip::attach(w_.folder_entry,
                  "Path to the folder containing your geotagged images.\nAll JPEG/TIFF/PNG images "
                  "with GPS data will be processed.");

  Widget opts = tk_.create("frame", c, "-bg", pal_.C_SURFACE);
  opts.pack("-fill", "x");
  // Equal weights in one uniform group keep both columns the same width whatever their texts need:
  // a row 600 pixels wide is split into 300 and 300.
  for (int col = 0; col < 2; ++col)
    tk_.call("grid", "columnconfigure", opts, col, "-weight", 1, "-uniform", "fopt");
  w_.subfolder_check =
      tk_.create("ttk::checkbutton", opts, "-text", "Include subfolders", "-variable",
                 subfolder_var_->name(), "-style", "Card.TCheckbutton");
  w_.subfolder_check.grid("-row", 0, "-column", 0, "-sticky", "w");
  ToolTip::attach(w_.subfolder_check,
                  "When enabled, images in all subfolders are also processed.\nUseful for "
                  "organized photo libraries with date-based folders.");
  w_.overwrite_check =
      tk_.create("ttk::checkbutton", opts, "-text", "Overwrite existing fields", "-variable",
                 overwrite_var_->name(), "-style", "Card.TCheckbutton");
  w_.overwrite_check.grid("-row", 0, "-column", 1, "-sticky", "w");
  ToolTip::attach(w_.overwrite_check,
                  "When enabled, existing location metadata is replaced.\nWhen disabled (default), "
                  "only empty fields are filled.\nUse this to correct previously written "
                  "metadata.");
}

void MarrowickApp::build_process_card(const Widget& main) {
  Widget c = card(main, 16, 10);
  c.pack("-fill", "x", "-pady", list(0, 6));
  caption(c, "PROCESS IMAGES");
  // Creates a check box tied to `var`, packs it below the previous one and returns it, so the
  // caller can store it and add a command where a click has side effects.
  auto check = [&](const char* text, tk::Var& var, const char* tip) {
    Widget b = tk_.create("ttk::checkbutton", c, "-text", text, "-variable", var.name(), "-style",
                          "Card.TCheckbutton");
    b.pack("-anchor", "w", "-pady", 1);
    ToolTip::attach(b, tip);
    return b;
  };
  w_.tag_location_check =
      check("Tag country, city and subregion", *tag_location_var_,
            "Reverse-geocode GPS coordinates and write\nCountry, State/Province, City and "
            "Sublocation\nto each image's IPTC/XMP metadata.");
  // The label is only the starting text. The two POI toggle handlers may replace it later, which
  // is why this box is kept in w_.
  w_.poi_check =
      check(POI_TEXT_INTERACTIVE, *poi_sweep_var_,
            "Searches for Points of Interest near each photo location.\nFirst checks your local "
            "offline POI database, then queries\nthe Overpass API (OpenStreetMap) if no local "
            "match is found.\nA dialog lets you choose or enter a custom POI name.\nSlower but "
            "adds valuable location detail to your photos.");
  // Tk changes the variable before it runs a check box's command, so the handler already reads the
  // new state.
  w_.poi_check.configure("-command", tk_.command([this] { _on_poi_sweep_toggle(); }, w_.poi_check));
  w_.ai_check =
      check("Use AI for keywords and description (~1\u00a2/5 images, ~60s/image)", *ai_analyze_var_,
            "Uses Kimi K2.5 vision AI to analyze each image.\nIdentifies landmarks, "
            "buildings, food, scenery.\nWrites keywords and description to IPTC/XMP "
            "metadata.\nRequires an API key (Settings > AI).\nCost: ~1 cent per 5 "
            "images. Slow (~60s per image).");
  w_.ai_check.configure("-command", tk_.command([this] { _on_ai_toggle(); }, w_.ai_check));
}

void MarrowickApp::build_options_card(const Widget& main) {
  Widget c = card(main, 16, 10);
  c.pack("-fill", "x", "-pady", list(0, 6));
  caption(c, "OPTIONS");
  Widget row = tk_.create("frame", c, "-bg", pal_.C_SURFACE);
  row.pack("-fill", "x", "-pady", 1);
  // Same equal-width columns as in the folder card, under a group name of their own.
  for (int col = 0; col < 2; ++col)
    tk_.call("grid", "columnconfigure", row, col, "-weight", 1, "-uniform", "optrow");
  w_.quick_poi_check = tk_.create("ttk::checkbutton", row, "-text", "Quick POI only", "-variable",
                                  quick_poi_var_->name(), "-style", "Card.TCheckbutton");
  // This box and the interactive POI box each have a handler that adjusts the other, so a change
  // to one of the two rules needs a look at both.
  w_.quick_poi_check.configure("-command",
                               tk_.command([this] { _on_quick_poi_toggle(); }, w_.quick_poi_check));
  w_.quick_poi_check.grid("-row", 0, "-column", 0, "-sticky", "w");
  ToolTip::attach(w_.quick_poi_check,
                  "Automatically assigns POIs from your saved custom\nlocations and local offline "
                  "database \u2014 no dialog, no\nonline queries. Only selects a POI when there is "
                  "exactly\none match. If multiple candidates are found, none is chosen.\nNote: "
                  "POI may not always be found and may sometimes be\ninaccurate. For best "
                  "results, use interactive POI search.\nMutually exclusive with Tag Point of "
                  "Interest.");
  w_.continue_check =
      tk_.create("ttk::checkbutton", row, "-text", "Continue on API fail", "-variable",
                 continue_on_fail_var_->name(), "-style", "Card.TCheckbutton");
  w_.continue_check.grid("-row", 0, "-column", 1, "-sticky", "w");
  ToolTip::attach(w_.continue_check,
                  "When enabled, processing continues even if all online\nOverpass API endpoints "
                  "are down or rate-limited.\nPOIs will be resolved from your local offline "
                  "database\nand custom locations only. Recommended for large batches.");
}

void MarrowickApp::build_action_bar(const Widget& main) {
  w_.action_bar = tk_.create("frame", main, "-bg", pal_.C_BG);
  w_.action_bar.pack("-fill", "x", "-pady", list(0, 10));
  // Builds a coloured button without packing it, so the caller decides whether and where it shows.
  // The classic Tk button is used because it takes its colours as plain options, while a ttk
  // button gets them from a style.
  auto button = [&](const char* text, Obj fnt, std::string_view bg, std::string_view pressed,
                    int padx, const char* tip) {
    Widget b = tk_.create("button", w_.action_bar, "-text", text, "-font", fnt, "-bg", bg, "-fg",
                          "#ffffff", "-activebackground", pressed, "-activeforeground", "#ffffff",
                          "-bd", 0, "-relief", "flat", "-padx", padx, "-pady", 8, "-cursor",
                          "hand2", "-highlightthickness", 0);
    ToolTip::attach(b, tip);
    return b;
  };
  w_.start_btn = button(
      "Start Processing", font("Segoe UI", 11, "bold"), pal_.C_ACCENT, pal_.C_ACCENT_HOVER, 24,
      "Start batch-processing all images in the selected folder.\nReads GPS "
      "coordinates, reverse-geocodes locations,\nand writes Country, State, City, "
      "Sublocation, and POI\ninto each image's metadata.");
  w_.start_btn.configure("-command", tk_.command([this] { _start(); }, w_.start_btn));
  w_.start_btn.pack("-side", "left");
  w_.browse_photos_btn =
      button("Show Photos", font("Segoe UI", 10), "#2c5aa0", "#1e4a8a", 16,
             "Open Glimmerand \u2014 a fast photo viewer that shows\nyour images with their "
             "location data, keywords, and\ndescriptions. Supports masonry/grid layouts, "
             "filtering,\nsorting, grouping, and live rating editing.");
  w_.browse_photos_btn.configure(
      "-command", tk_.command([this] { _launch_glimmerand(); }, w_.browse_photos_btn));
  w_.browse_photos_btn.pack("-side", "left", "-padx", list(8, 0));
  // Pause and Quit are created with their commands but not packed here, so the idle window shows
  // just Start and Show Photos.
  w_.pause_btn = button("Pause", font("Segoe UI", 10, "bold"), "#3a7bd5", "#2e6bc4", 20,
                        "Pause or resume the current processing.\nAlready-written metadata is "
                        "kept.");
  w_.pause_btn.configure("-command", tk_.command([this] { _toggle_pause(); }, w_.pause_btn));
  w_.quit_btn = button("Quit Processing", font("Segoe UI", 10), "#2c5aa0", "#1e4a8a", 20,
                       "Stop processing completely.\nImages already processed keep their "
                       "metadata.");
  w_.quit_btn.configure("-command", tk_.command([this] { _quit_processing(); }, w_.quit_btn));
}

void MarrowickApp::build_display(const Widget& main) {
  Widget progress = tk_.create("frame", main, "-bg", pal_.C_BG);
  progress.pack("-fill", "x", "-pady", list(0, 4));
  // The variable holds a percentage because the maximum is 100: a value of 25 fills a quarter of
  // the bar.
  w_.progress_bar = tk_.create("ttk::progressbar", progress, "-orient", "horizontal", "-variable",
                               progress_var_->name(), "-maximum", 100);
  w_.progress_bar.pack("-fill", "x");
  w_.status_label =
      tk_.create("label", progress, "-textvariable", status_var_->name(), "-font",
                 font("Segoe UI", 9), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG, "-anchor", "w");
  w_.status_label.pack("-fill", "x", "-pady", list(2, 0));

  w_.display_container = tk_.create("frame", main, "-bg", pal_.C_BG);
  w_.display_container.pack("-fill", "both", "-expand", 1);
  w_.log_card =
      tk_.create("frame", w_.display_container, "-bg", pal_.C_LOG_BG, "-highlightbackground",
                 pal_.C_BORDER, "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  w_.log_card.pack("-fill", "both", "-expand", 1);
  Widget sb = tk_.create("ttk::scrollbar", w_.log_card, "-orient", "vertical");
  w_.log_text = tk_.create("text", w_.log_card, "-wrap", "word", "-font", font("Cascadia Code", 9),
                           "-bg", pal_.C_LOG_BG, "-fg", pal_.C_TEXT, "-bd", 0, "-padx", 10, "-pady",
                           8, "-insertbackground", pal_.C_TEXT, "-selectbackground", pal_.C_ACCENT,
                           "-selectforeground", "#ffffff", "-highlightthickness", 0, "-insertwidth",
                           0);  // no caret in a pane that takes no typing
  // Both callbacks are Tcl command prefixes to which Tk appends arguments. Dragging the bar runs
  // `<text> yview moveto 0.5`, and scrolling the text runs `<scrollbar> set 0.0 0.25`. They are
  // connected here because both widgets must exist first.
  sb.configure("-command", list(w_.log_text.path(), "yview"));
  w_.log_text.configure("-yscrollcommand", list(sb.path(), "set"));
  sb.pack("-side", "right", "-fill", "y");
  w_.log_text.pack("-side", "left", "-fill", "both", "-expand", 1);
  // One tag per level, named by level_name. A log line gets its colour when it is inserted with
  // the tag of the same name.
  for (RunLogLevel level : RUN_LOG_LEVELS)
    w_.log_text("tag", "configure", level_name(level), "-foreground",
                log_level_colour(pal_, level));
  // Read-only without toggling -state: every configure of a text widget
  // re-measures all its lines, which made each log line cost more the longer
  // the log (43 ms per line at 3,000 lines). The pane's own command refuses
  // edits; the window writes through the real one.
  const std::string pane = w_.log_text.path();
  log_writer_ = pane + "__writer";
  // The rename has to come before the proc. Defining a proc under a name that is in use deletes
  // the old command, and Tk destroys a widget whose command is deleted.
  tk_.call("rename", pane, log_writer_);
  // Stands in for the widget's command. Typing "a" makes Tk's own binding call `<pane> insert
  // insert a`, which returns without doing anything; `yview`, `tag`, `get` and other subcommands
  // pass on to the real command. {*} spreads the arguments again, so one that contains spaces
  // stays a single argument. Code that adds log text must use log_writer_, because an insert
  // through the pane's path is dropped without an error.
  tk_.call(
      "proc", pane, list("cmd", "args"),
      "if {$cmd in {insert delete replace}} return\ntailcall " + log_writer_ + " $cmd {*}$args");
  tk::Tk* tk = &tk_;
  // Tk removes the renamed widget command along with the widget, but the proc is an ordinary Tcl
  // command and would stay behind. Renaming it to an empty name deletes it. The handler captures
  // the interpreter and the path, not `this`, because it can run while the window is being torn
  // down.
  w_.log_text.bind("<Destroy>", [tk, pane](const tk::Event&) {
    try {
      tk->call("rename", pane, "");
    } catch (const tk::TclError&) {
      // Already gone with the interpreter: nothing is left to remove.
    }
  });

  // Shares the container with the log card but is not packed here, so the log fills the whole area
  // at first.
  w_.filmstrip_card =
      tk_.create("frame", w_.display_container, "-bg", "#1a1a2e", "-highlightbackground",
                 pal_.C_BORDER, "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  w_.filmstrip_canvas = tk_.create("canvas", w_.filmstrip_card, "-bg", "#1a1a2e",
                                   "-highlightthickness", 0, "-height", 200);
  w_.filmstrip_canvas.pack("-fill", "both", "-expand", 1);
  // Thumbnails are scaled on the feed's thread for the strip's current height.
  std::weak_ptr<FilmstripFeed> feed = strip_feed_;
  w_.filmstrip_canvas.bind("<Configure>", [feed](const tk::Event& e) {
    // The 200 given above is just the requested height. The canvas expands with the window, so the
    // feed is told the height it really got.
    if (auto f = feed.lock()) f->set_height(e.height);
  });
}

// Runs after a click on the interactive POI box. The rule function gets both states and returns
// what the quick box should now be. Setting a variable does not run a check box's command in Tk,
// so the two handlers cannot set each other off.
void MarrowickApp::_on_poi_sweep_toggle() {
  PoiBoxes b = after_poi_sweep_click(poi_sweep_var_->get_bool(), quick_poi_var_->get_bool());
  quick_poi_var_->set(b.quick_poi);
  // The text is optional: an empty result leaves the current label as it is.
  if (b.poi_text) w_.poi_check.configure("-text", *b.poi_text);
}

// The mirror case for a click on the quick box: here the interactive box is the one adjusted. The
// label that may change is still that of the interactive box.
void MarrowickApp::_on_quick_poi_toggle() {
  PoiBoxes b = after_quick_poi_click(poi_sweep_var_->get_bool(), quick_poi_var_->get_bool());
  poi_sweep_var_->set(b.poi_sweep);
  if (b.poi_text) w_.poi_check.configure("-text", *b.poi_text);
}

}  // namespace tess::geotagger::ui
