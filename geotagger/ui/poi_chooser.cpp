// The chooser's window: construction, layout, bindings and closing.
#include "geotagger/ui/poi_chooser.h"

#include <cstdio>

#include "geotagger/settings.h"
#include "suite/corrupt_register.h"
#include "suite/log.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace tess::geotagger::ui {

using tk::font;
using tk::list;
using tk::ToolTip;
using tk::Widget;

namespace {

const char* const LISTBOX_TIP =
    "Select a POI from the list, or choose\n'Add your own...' to enter a custom name.\n"
    "'Save empty POI' permanently marks this location\nas having no POI (won't ask again).\n"
    "Items with + are from this session.\nRight-click + items to remove them.";
const char* const OK_TIP =
    "Confirm the selected POI and write it\nto all images in this location cluster.";
const char* const SKIP_TIP =
    "Skip this location without writing a POI.\nThis skip applies only to the current session.\n"
    "Use 'Save empty POI' in the list to permanently\nmark this location as having no POI.";
const char* const SEARCH_TIP =
    "Search for POIs in a wider 250m radius\nusing the Overpass API (online). Useful when\n"
    "the default search found no results.";
const char* const PERM_TIP =
    "When checked, this custom POI is saved permanently\nto the database and will be "
    "auto-selected for future\nimages at this location. Otherwise it's remembered\nonly for "
    "the current session.";
const char* const SAVE_TIP = "Save the custom POI name you entered.";
const char* const PAUSE_TIP = "Pause the processing pipeline.\nThe POI dialog stays open.";

std::string file_name(const std::filesystem::path& p) { return p.filename().string(); }

// Fixed notation keeps coordinates at an even length: 2.2944813 gives "2.29448" and 48.8 gives
// "48.80000". The fifth decimal is about a metre of latitude. snprintf cuts an overlong result at
// the buffer's end instead of writing past it.
std::string five_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

// Fills just the services the caller left empty, so a caller can replace one and keep the real
// others. After this the dialog can call the four without testing them for null.
PoiChooserOptions with_defaults(PoiChooserOptions o) {
  // The pool comes by reference and belongs to the process. The empty deleter lets it pass as a
  // shared_ptr without the last copy trying to delete it.
  if (!o.overpass)
    o.overpass = std::shared_ptr<OverpassPool>(&overpass_pool(), [](OverpassPool*) {});
  // A function rather than a number, so the setting is read when a radius is needed, not when the
  // dialog opens.
  if (!o.max_search_radius_m)
    o.max_search_radius_m = [] { return S().number("overpass_max_search_radius_m"); };
  if (!o.flag_corrupt) o.flag_corrupt = [](const std::filesystem::path& p) { flag_corrupt(p); };
  if (!o.log_warning) o.log_warning = [](const std::string& m) { log::warning(m); };
  return o;
}

}  // namespace

// Callbacks share token_ and not the dialog itself, so a timer or binding that fires late can find
// out that the dialog is closed or gone. model_ is handed pointers to session_names_ and the
// object behind session_pois_, so both must be initialised before it. A request without session
// POIs gets an empty set of the dialog's own.
PoiChooserDialog::PoiChooserDialog(tk::Tk& tk, const Widget& parent, const ChooserRequest& request,
                                   PoiChooserOptions options)
    : tk_(tk),
      opt_(with_defaults(std::move(options))),
      pal_(palette_for(ProgramId::Marrowick)),
      token_(std::make_shared<Token>(Token{this, true})),
      session_names_(request.session_names),
      session_pois_(request.session_pois ? request.session_pois : std::make_shared<SessionPois>()),
      model_(request.poi_list, &session_names_, session_pois_.get()) {
  tk_.check_thread();
  // C++ runs no destructor for an object whose constructor throws, so what ~PoiChooserDialog would
  // undo has to be undone here as well.
  try {
    build(parent, request);
  } catch (...) {
    // A half-built dialog must not keep the grab or linger on screen.
    token_->open = false;
    // A Tcl error during clean-up is logged and swallowed, so that the caller gets the exception
    // that stopped the build and not a later one. dlg_ is still invalid if creating the toplevel
    // was what failed.
    try {
      if (dlg_.valid() && dlg_.exists()) {
        tk_.call("grab", "release", dlg_);
        dlg_.destroy();
      }
    } catch (const tk::TclError& e) {
      log::warning(std::string("POI dialog clean-up: ") + e.what());
    }
    // Key-binding commands have no owner widget, so destroying the window does not remove them
    // from the interpreter.
    for (const auto& name : loose_commands_) tk_.delete_command(name);
    throw;
  }
}

// The old open state is saved first, because the token is closed before any Tk call: callbacks
// that run while the window is torn down, or timers still queued, then find no dialog. If
// close_with already ran, just the loose commands are left to delete.
PoiChooserDialog::~PoiChooserDialog() {
  bool was_open = token_->open;
  token_->self = nullptr;
  token_->open = false;
  // When tk_ is not the current interpreter object, no Tk call is made through it, and its windows
  // and commands are left alone.
  if (tk::Tk::current() != &tk_) return;
  try {
    if (was_open && dlg_.exists()) {
      tk_.call("grab", "release", dlg_);
      dlg_.destroy();
    }
  } catch (const tk::TclError&) {
    // Already gone with its parent.
  }
  for (const auto& name : loose_commands_) tk_.delete_command(name);
}

// Takes the token alone, so it works after the dialog object has gone. self is tested first
// because dlg_ is reached through it. It is more than a query: on finding the window destroyed it
// marks the token closed, and the dialog then stays closed.
bool PoiChooserDialog::live(const std::shared_ptr<Token>& tok) {
  if (!tok->self || !tok->open) return false;
  // Destroyed by other means (with its parent): every later callback stops.
  if (!tok->self->dlg_.exists()) tok->open = false;
  return tok->open;
}

// Goes through live and not the bare flag, so a wait on this also ends when the window vanished
// with its parent.
bool PoiChooserDialog::is_open() const { return live(token_); }

// Wraps a handler for buttons, timers and bindings so that it does nothing once the dialog has
// closed. The token is captured by value and `this` is not, since Tk may hold the wrapper longer
// than the dialog lives.
std::function<void()> PoiChooserDialog::guarded(std::function<void(PoiChooserDialog&)> fn) const {
  return [tok = token_, fn = std::move(fn)] {
    if (live(tok)) fn(*tok->self);
  };
}

// The order matters: build_left creates the list, the bottom container and the right pane that the
// later steps fill, and bind_all needs the preview widgets of build_right. An exception from any
// step is cleaned up by the constructor.
void PoiChooserDialog::build(const Widget& parent, const ChooserRequest& request) {
  dlg_ = tk_.create("toplevel", parent, "-bg", pal_.C_BG);
  pause_flags_ = request.flags;
  country_code_ = request.country_code;
  overpass_bg_ = request.overpass_bg;
  filepaths_ = request.filepaths;
  // Checked before the first use of front(), which is undefined on an empty vector. The toplevel
  // exists by now; the constructor's handler removes it.
  if (filepaths_.empty()) throw std::invalid_argument("a POI question needs at least one photo");
  std::string title = "Choose POI - " + file_name(filepaths_.front());
  // The named photo is one of the cluster, so a cluster of 3 gives "Choose POI - a.jpg (+2 more)"
  // and a cluster of 1 gets no suffix.
  if (request.cluster_size > 1)
    title += " (+" + std::to_string(request.cluster_size - 1) + " more)";
  tk_.call("wm", "title", dlg_, title);
  cache_ = request.cache;
  lat_ = request.lat;
  lon_ = request.lon;
  tk_.call("wm", "resizable", dlg_, 1, 1);
  tk_.call("wm", "geometry", dlg_, "900x560");
  tk_.call("wm", "minsize", dlg_, 640, 400);
  tk_.call("wm", "transient", dlg_, parent);
  take_grab();

  const Location& g = request.geo_info;
  // The location section is left out when all six fields are empty. country_code and poi count
  // here although build_location has no row for them.
  bool has_geo = !(g.country.empty() && g.country_code.empty() && g.state.empty() &&
                   g.city.empty() && g.sublocation.empty() && g.poi.empty());
  build_left(has_geo ? &g : nullptr);
  fill_listbox();
  // Preselects the first row, so OK or Return has a choice to act on at once. Tk raises
  // <<ListboxSelect>> for user actions and not for a selection set by command, so this does not
  // run _on_select.
  select_row(0);
  w_.listbox.bind("<<ListboxSelect>>",
                  [g = guarded([](auto& d) { d._on_select(); })](const tk::Event&) { g(); });
  // Checks the token directly because the handler needs the event, which guarded does not pass on.
  // e.y is relative to the list and can find the row; the root coordinates are relative to the
  // screen, as a popup menu needs.
  w_.listbox.bind("<Button-3>", [tok = token_](const tk::Event& e) {
    if (live(tok)) tok->self->_on_right_click(e.y, e.x_root, e.y_root);
  });
  build_bottom();
  build_right(request, request.cluster_size);
  bind_all(filepaths_.size() > 1);
}

void PoiChooserDialog::take_grab() {
  // Tk grants a grab only to a viewable window; until the window manager has
  // shown the dialog the grab is retried.
  try {
    tk_.call("grab", "set", dlg_);
    return;
  } catch (const tk::TclError&) {
    // Not viewable yet: retried below.
  }
  // The function refers to itself through a weak pointer; a shared one would form a cycle and
  // never be freed. Each waiting timer holds the strong reference that keeps it alive until its
  // turn.
  auto retry = std::make_shared<std::function<void(int)>>();
  std::weak_ptr<std::function<void(int)>> weak = retry;
  *retry = [this, tok = token_, weak](int tries) {
    // Must come before the first use of `this`, which may be gone by the time the timer fires.
    if (!live(tok)) return;
    try {
      tk_.call("grab", "set", dlg_);
    } catch (const tk::TclError&) {
      auto again = weak.lock();
      // With 250 tries at 20 ms, the attempts go on for about 5 seconds. After that the dialog
      // stays open without a grab, and the main window can still be clicked.
      if (again && tries > 0) tk_.after(20, [again, tries] { (*again)(tries - 1); });
    }
  };
  tk_.after_idle([retry] { (*retry)(250); });
}

void PoiChooserDialog::build_location(const Widget& parent, const Location& geo) {
  Widget info = tk_.create("frame", parent, "-bg", pal_.C_SURFACE);
  w_.info_frame = info;
  info.pack("-fill", "x", "-pady", list(0, 8));
  tk_.create("label", info, "-text", "LOCATION", "-font", font("Segoe UI", 8, "bold"), "-fg",
             pal_.C_ACCENT, "-bg", pal_.C_SURFACE)
      .pack("-anchor", "w");
  tk_.create("frame", info, "-bg", pal_.C_ACCENT, "-height", 2)
      .pack("-fill", "x", "-pady", list(2, 5));
  const std::pair<const char*, const std::string*> fields[] = {{"Country", &geo.country},
                                                               {"State", &geo.state},
                                                               {"City", &geo.city},
                                                               {"Area", &geo.sublocation}};
  for (const auto& [title, value] : fields) {
    // Empty parts get no row: a location with just a country and a city shows two rows and no gaps
    // between them.
    if (value->empty()) continue;
    Widget row = tk_.create("frame", info, "-bg", pal_.C_SURFACE);
    row.pack("-fill", "x", "-pady", 1);
    tk_.create("label", row, "-text", std::string(title) + ":", "-width", 9, "-anchor", "w",
               "-font", font("Segoe UI", 9), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
        .pack("-side", "left");
    tk_.create("label", row, "-text", *value, "-font", font("Segoe UI", 9, "bold"), "-fg",
               pal_.C_TEXT, "-bg", pal_.C_SURFACE, "-anchor", "w")
        .pack("-side", "left");
  }
}

void PoiChooserDialog::build_left(const Location* geo_info) {
  w_.pw = tk_.create("panedwindow", dlg_, "-orient", "horizontal", "-bg", pal_.C_BG, "-sashwidth",
                     5, "-sashrelief", "flat", "-opaqueresize", 1, "-bd", 0);
  w_.pw.pack("-fill", "both", "-expand", 1, "-padx", 10, "-pady", 10);
  auto pane = [&] {
    return tk_.create("frame", w_.pw, "-bg", pal_.C_SURFACE, "-highlightbackground", pal_.C_BORDER,
                      "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  };
  w_.left = pane();
  w_.right = pane();
  // "never" here and "always" on the right pane send extra width to the preview: widening the
  // window by 100 pixels leaves the list as it was. The user can still move the sash, down to each
  // pane's minimum size.
  w_.pw("add", w_.left, "-width", 350, "-minsize", 280, "-stretch", "never");
  w_.pw("add", w_.right, "-minsize", 200, "-stretch", "always");

  Widget inner = tk_.create("frame", w_.left, "-bg", pal_.C_SURFACE);
  inner.pack("-fill", "both", "-expand", 1, "-padx", 10, "-pady", 10);
  if (geo_info) build_location(inner, *geo_info);
  tk_.create("label", inner, "-text", "SELECT POI", "-font", font("Segoe UI", 8, "bold"), "-fg",
             pal_.C_ACCENT, "-bg", pal_.C_SURFACE)
      .pack("-anchor", "w");
  tk_.create("frame", inner, "-bg", pal_.C_ACCENT, "-height", 2)
      .pack("-fill", "x", "-pady", list(2, 5));
  // The bottom area is packed before the list so a short window shrinks the list, not it.
  w_.bottom_container = tk_.create("frame", inner, "-bg", pal_.C_SURFACE, "-height", 80);
  w_.bottom_container.pack("-side", "bottom", "-fill", "x");
  w_.bottom_container("configure", "-height", 80);
  // Without this, pack would resize the container to fit its contents. Fixed at 80 pixels, it does
  // not push the list about when other contents are packed into it.
  tk_.call("pack", "propagate", w_.bottom_container, 0);

  Widget list_frame =
      tk_.create("frame", inner, "-bg", pal_.C_LOG_BG, "-highlightbackground", pal_.C_BORDER,
                 "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  list_frame.pack("-fill", "both", "-expand", 1, "-pady", list(0, 6));
  w_.listbox = tk_.create("listbox", list_frame, "-font", font("Segoe UI", 10), "-selectmode",
                          "browse", "-fg", pal_.C_TEXT, "-bg", pal_.C_LOG_BG, "-selectforeground",
                          "#ffffff", "-selectbackground", pal_.C_ACCENT, "-bd", 0,
                          "-highlightthickness", 0, "-activestyle", "none",
                          // Keeps the candidate selection while text is selected in the name entry
                          // or a suggestion is taken.
                          "-exportselection", 0);
  w_.lb_scroll = tk_.create("ttk::scrollbar", list_frame, "-orient", "vertical", "-command",
                            tk_.command(
                                [lb = w_.listbox](const tk::Args& a) {
                                  // Tk appends its own words to a scrollbar command, such as
                                  // "moveto 0.25" or "scroll 1 units". They are passed on
                                  // unchanged after the list's path and "yview", which makes a
                                  // complete Tk command.
                                  std::vector<tk::Obj> words{tk::Obj(lb.path()), tk::Obj("yview")};
                                  for (const auto& s : a) words.emplace_back(s);
                                  lb.tk().call_objv(words);
                                },
                                w_.listbox));
  w_.listbox.configure("-yscrollcommand", tk_.command(
                                              [sb = w_.lb_scroll](const tk::Args& a) {
                                                // The list reports the first and last visible
                                                // fraction, for instance 0.0 and 0.4 when the top 40
                                                // percent shows. The existence test covers teardown,
                                                // when the scrollbar may be destroyed before the
                                                // list.
                                                if (a.size() == 2 && sb.exists())
                                                  sb("set", a[0], a[1]);
                                              },
                                              w_.listbox));
  // Packed before the list so that, in a narrow pane, the list gives up width and the scrollbar
  // stays visible.
  w_.lb_scroll.pack("-side", "right", "-fill", "y");
  w_.listbox.pack("-side", "left", "-fill", "both", "-expand", 1, "-padx", 2, "-pady", 2);
  ToolTip::attach(w_.listbox, LISTBOX_TIP);
}

// Rebuilds the rows in the model's order, so a row number in the list is also an index into
// model_.texts(). The deletion drops the selection too, and the caller has to set it again.
void PoiChooserDialog::fill_listbox() {
  w_.listbox("delete", 0, "end");
  if (model_.size() == 0) return;
  // One insert call takes all the texts, each as a separate Tcl object. Names with spaces, braces
  // or dollar signs therefore need no quoting and stay one row each.
  std::vector<tk::Obj> words{tk::Obj(w_.listbox.path()), tk::Obj("insert"), tk::Obj("end")};
  for (const auto& t : model_.texts()) words.emplace_back(t);
  tk_.call_objv(words);
}

void PoiChooserDialog::select_row(std::size_t idx) {
  // "selection set" adds to the selection even in browse mode, so without the clear the old row
  // would stay selected beside the new one.
  w_.listbox("selection", "clear", 0, "end");
  w_.listbox("selection", "set", static_cast<long>(idx));
}

// curselection yields a list of row numbers, empty when nothing is selected. Browse mode and
// select_row keep it to one row, so the first entry is enough.
std::optional<std::size_t> PoiChooserDialog::selected_row() const {
  auto sel = w_.listbox("curselection").to_list();
  if (sel.empty()) return std::nullopt;
  return static_cast<std::size_t>(sel.front().to_int());
}

void PoiChooserDialog::build_bottom() {
  // Shared look for the dialog's flat buttons. The click handler is wrapped by guarded, so a click
  // that arrives after closing is ignored.
  auto flat_button = [&](const Widget& parent, const char* text, tk::Obj fnt, std::string_view fg,
                         std::string_view bg, std::string_view active, int px, int py,
                         std::function<void(PoiChooserDialog&)> fn) {
    return tk_.create("button", parent, "-text", text, "-font", fnt, "-fg", fg, "-bg", bg,
                      "-activeforeground", "#ffffff", "-activebackground", active, "-bd", 0,
                      "-relief", "flat", "-highlightthickness", 0, "-padx", px, "-pady", py,
                      "-cursor", "hand2", "-command", tk_.command(guarded(std::move(fn)), dlg_));
  };
  w_.btn_frame = tk_.create("frame", w_.bottom_container, "-bg", pal_.C_SURFACE);
  w_.btn_frame.pack("-fill", "x", "-pady", list(4, 0));
  w_.ok_btn = flat_button(w_.btn_frame, "OK", font("Segoe UI", 10, "bold"), "#ffffff",
                          pal_.C_ACCENT, pal_.C_ACCENT_HOVER, 20, 6, [](auto& d) { d._ok(); });
  w_.ok_btn.pack("-side", "left", "-padx", list(0, 6));
  w_.skip_btn = flat_button(w_.btn_frame, "Skip", font("Segoe UI", 10), pal_.C_TEXT_DIM,
                            pal_.C_BORDER, pal_.C_SKIP, 16, 6, [](auto& d) { d._skip(); });
  w_.skip_btn.pack("-side", "left", "-padx", list(0, 6));
  w_.search5x_btn = flat_button(w_.btn_frame, "Update with 250m", font("Segoe UI", 9), "#ffffff",
                                pal_.C_WARN, "#d4a830", 12, 6, [](auto& d) { d._search_wider(); });
  w_.search5x_btn.pack("-side", "left");
  ToolTip::attach(w_.ok_btn, OK_TIP);
  ToolTip::attach(w_.skip_btn, SKIP_TIP);
  ToolTip::attach(w_.search5x_btn, SEARCH_TIP);

  // Built here but not packed: the dialog opens with the button row in the bottom container, and
  // the name entry stays hidden until its frame is packed.
  w_.custom_frame = tk_.create("frame", w_.bottom_container, "-bg", pal_.C_SURFACE);
  tk_.create("label", w_.custom_frame, "-text", "Name:", "-font", font("Segoe UI", 9), "-fg",
             pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
      .pack("-anchor", "w");
  Widget entry_frame = tk_.create("frame", w_.custom_frame, "-bg", pal_.C_SURFACE);
  entry_frame.pack("-fill", "x", "-pady", list(2, 4));
  // Created before the entry, which is tied to it by name. It is a member because the entry and
  // the change handler need it for as long as the dialog is open.
  custom_var_ = std::make_unique<tk::Var>(tk_, "");
  w_.custom_entry = tk_.create("entry", entry_frame, "-textvariable", custom_var_->name(), "-font",
                               font("Segoe UI", 10), "-fg", pal_.C_TEXT, "-bg", pal_.C_INPUT_BG,
                               "-insertbackground", pal_.C_TEXT, "-relief", "solid", "-bd", 1,
                               "-exportselection", 0);
  w_.custom_entry.pack("-fill", "x");
  w_.custom_entry.bind("<Return>",
                       [g = guarded([](auto& d) { d._save_custom(); })](const tk::Event&) { g(); });
  // The suggestion list is also left unpacked, so it takes no room until there is something to
  // show.
  w_.ac_listbox = tk_.create(
      "listbox", entry_frame, "-font", font("Segoe UI", 9), "-height", 4, "-fg", pal_.C_TEXT, "-bg",
      pal_.C_SURFACE, "-selectforeground", "#ffffff", "-selectbackground", pal_.C_ACCENT, "-relief",
      "solid", "-bd", 1, "-highlightthickness", 0, "-activestyle", "none", "-exportselection", 0);
  // The names are read once, while the dialog is built, so typing need not query the cache for
  // them. With no cache the suggestions simply start out empty.
  if (cache_) ac_names_ = cache_->all_custom_poi_names();
  custom_var_->on_change(guarded([](auto& d) { d._on_custom_typing(); }));
  auto ac_select = guarded([](auto& d) { d._on_ac_select(); });
  w_.ac_listbox.bind("<<ListboxSelect>>", [ac_select](const tk::Event&) { ac_select(); });
  w_.ac_listbox.bind("<Return>", [ac_select](const tk::Event&) { ac_select(); });
  // Down moves the keyboard from the entry into the suggestions, where Return takes one. The
  // mapped test keeps the focus in the entry while the suggestion list is hidden.
  w_.custom_entry.bind("<Down>", [tok = token_](const tk::Event&) {
    if (!live(tok)) return;
    const Widget& ac = tok->self->w_.ac_listbox;
    if (ac.winfo("ismapped") == "1") tok->self->tk_.call("focus", ac);
  });

  // Starts unticked, so a custom name is kept for the session unless the user asks for more.
  save_perm_var_ = std::make_unique<tk::Var>(tk_, false);
  Widget save_row = tk_.create("frame", w_.custom_frame, "-bg", pal_.C_SURFACE);
  save_row.pack("-fill", "x");
  w_.cb_perm = tk_.create("checkbutton", save_row, "-text", "Save permanently", "-variable",
                          save_perm_var_->name(), "-font", font("Segoe UI", 8), "-fg",
                          pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE, "-selectcolor", pal_.C_INPUT_BG,
                          "-activebackground", pal_.C_SURFACE, "-activeforeground", pal_.C_TEXT,
                          "-highlightthickness", 0, "-bd", 0);
  w_.cb_perm.pack("-side", "left");
  w_.save_btn = flat_button(save_row, "Save", font("Segoe UI", 9, "bold"), "#ffffff", pal_.C_ACCENT,
                            pal_.C_ACCENT_HOVER, 14, 3, [](auto& d) { d._save_custom(); });
  w_.save_btn.pack("-side", "right");
  ToolTip::attach(w_.cb_perm, PERM_TIP);
  ToolTip::attach(w_.save_btn, SAVE_TIP);
}

void PoiChooserDialog::build_right(const ChooserRequest& request, int cluster_size) {
  w_.right_frame = tk_.create("frame", w_.right, "-bg", pal_.C_SURFACE);
  // The one-pixel request keeps the canvas from claiming space of its own; its real size comes
  // from the expanding pack. The preview thus follows the pane and does not dictate its size.
  w_.preview_canvas = tk_.create("canvas", w_.right_frame, "-bg", pal_.C_SURFACE,
                                 "-highlightthickness", 0, "-width", 1, "-height", 1);
  w_.preview_canvas.pack("-fill", "both", "-expand", 1);
  screen_w_ = dlg_.winfo_int("screenwidth");
  screen_h_ = dlg_.winfo_int("screenheight");
  _load_image(filepaths_.front());

  Widget info = tk_.create("frame", w_.right, "-bg", pal_.C_SURFACE);
  // A cluster of one has no counter. The total is cluster_size, whereas bind_all turns on browsing
  // by the number of paths in filepaths_.
  if (cluster_size > 1) {
    w_.counter_label = tk_.create(
        "label", info, "-text", "Image 1 of " + std::to_string(cluster_size), "-font",
        font("Segoe UI", 9, "bold"), "-fg", pal_.C_ACCENT, "-bg", pal_.C_SURFACE, "-anchor", "w");
    w_.counter_label.pack("-fill", "x");
  }
  w_.filepath_label = tk_.create("label", info, "-text", filepaths_.front().string(), "-font",
                                 font("Segoe UI", 7), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE,
                                 "-anchor", "w", "-justify", "left", "-wraplength", 500);
  w_.filepath_label.pack("-fill", "x");
  w_.gps_label = tk_.create(
      "label", info, "-text",
      "GPS: " + five_decimals(request.lat) + ", " + five_decimals(request.lon), "-font",
      font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE, "-anchor", "w");
  w_.gps_label.pack("-fill", "x");

  Widget pause_frame;
  // Pausing needs the run's flags. A request without them gets no pause button, and w_.pause_btn
  // stays an empty widget.
  if (pause_flags_) {
    pause_frame = tk_.create("frame", w_.right, "-bg", pal_.C_SURFACE);
    w_.pause_btn = tk_.create(
        "button", pause_frame, "-text", "Pause processing", "-font", font("Segoe UI", 8), "-fg",
        "#ffffff", "-bg", "#3a7bd5", "-activeforeground", "#ffffff", "-activebackground", "#2e6bc4",
        "-bd", 0, "-relief", "flat", "-highlightthickness", 0, "-padx", 12, "-pady", 3, "-cursor",
        "hand2", "-command",
        tk_.command(guarded([](auto& d) { d._toggle_pause_from_dlg(); }), dlg_));
    w_.pause_btn.pack("-side", "right");
    ToolTip::attach(w_.pause_btn, PAUSE_TIP);
  }
  // Bottom rows first, so the preview takes only the height they leave.
  if (pause_flags_)
    pause_frame.pack("-side", "bottom", "-fill", "x", "-padx", 8, "-pady", list(0, 6));
  // Both rows are packed against the bottom edge, so the one packed first lies lowest: the pause
  // button is at the very bottom and the photo details sit above it.
  info.pack("-side", "bottom", "-fill", "x", "-padx", 8, "-pady", list(0, 6));
  w_.right_frame.pack("-side", "top", "-fill", "both", "-expand", 1, "-padx", 6, "-pady", 6);
}

// `several` is true when there are at least two paths. With one photo the arrow keys and clicks on
// the preview stay unbound, as there is nowhere to go.
void PoiChooserDialog::bind_all(bool several) {
  w_.right_frame.bind("<Configure>", [g = guarded([](auto& d) { d._on_preview_resize(); })](
                                         const tk::Event&) { g(); });
  // The first photo was loaded before its frame was packed, when the pane had no real size yet.
  // This fits it again after the layout has had time to settle; guarded covers a dialog closed
  // within those 150 ms.
  tk_.after(150, guarded([](auto& d) { d._fit_image(); }));
  if (several) {
    w_.preview_canvas.bind("<Button-1>", [tok = token_](const tk::Event& e) {
      if (live(tok)) tok->self->_on_canvas_click(e.x);
    });
    bind_dialog("<Left>", [](auto& d) { d._navigate(-1); });
    bind_dialog("<Right>", [](auto& d) { d._navigate(1); });
  }
  // The title bar's close button counts as Skip. Left to itself, Tk would destroy the window
  // without running any of the dialog's own handlers.
  tk_.call("wm", "protocol", dlg_, "WM_DELETE_WINDOW",
           tk_.command(guarded([](auto& d) { d._skip(); }), dlg_));
  bind_dialog("<Return>", [](auto& d) { d._ok(); });
  bind_dialog("<Escape>", [](auto& d) { d._skip(); });
  // Polling starts only if a background search came with the request. The timer fires once, after
  // 300 ms, so any further poll has to be scheduled by _poll_overpass. Both flags are set before
  // it can run.
  if (overpass_bg_) {
    overpass_added_ = false;
    polls_ = true;
    tk_.after(300, guarded([](auto& d) { d._poll_overpass(); }));
  }
}

void PoiChooserDialog::bind_dialog(std::string_view sequence,
                                   std::function<void(PoiChooserDialog&)> fn) {
  // A key reaches the dialog's binding after the widget's own, which may have
  // closed the dialog; so these commands outlive the window (until the object
  // goes) and find the token closed instead of a missing command.
  std::string name = tk_.command(guarded(std::move(fn)));
  // Remembered so that the destructor, or the constructor's error path, can delete the command
  // later.
  loose_commands_.push_back(name);
  // Tk also offers a key pressed in a child widget to its toplevel, so one binding here serves
  // wherever the focus is. tk::list quotes the name, which keeps it a single word in the script.
  tk_.call("bind", dlg_, sequence, tk::list(name));
}

// The first answer wins: a second call, say from a Return that both the entry and the dialog react
// to, returns at once and leaves result_ alone.
void PoiChooserDialog::close_with(std::string result) {
  if (!token_->open) return;
  result_ = std::move(result);
  // Closed before the Tk calls below, so that callbacks set off by releasing the grab or
  // destroying the window do nothing.
  token_->open = false;
  try {
    // A failed release is just logged, because the window must still be destroyed for the main
    // window to be usable again.
    tk_.call("grab", "release", dlg_);
  } catch (const tk::TclError& e) {
    log::warning(std::string("POI dialog grab release: ") + e.what());
  }
  if (dlg_.exists()) dlg_.destroy();
}

// Blocks its caller but keeps handling Tk events, so the dialog, timers and the rest of the GUI go
// on working. The result is the user's answer, or none() if the dialog could not be built or an
// exception came out of the wait.
ChooserAnswer run_poi_chooser(tk::Tk& tk, const Widget& parent, const ChooserRequest& request,
                              PoiChooserOptions options,
                              std::function<void(const std::string&)> log_error) {
  try {
    PoiChooserDialog dlg(tk, parent, request, std::move(options));
    // No time limit, since the user may take as long as they like. The loop ends on any way of
    // closing, including the destruction of the parent window.
    tk.pump_until([&] { return !dlg.is_open(); }, tk::NO_TIME_LIMIT);
    // The answer is copied out before dlg is destroyed at the end of the block.
    return dlg.answer();
  } catch (const std::exception& e) {
    // A failing dialog costs this one question and not the run: the error goes to the caller's log
    // if there is one, otherwise to the program's.
    std::string line = std::string("POI dialog EXCEPTION: ") + e.what();
    if (log_error)
      log_error(line);
    else
      log::error(line);
    return ChooserAnswer::none();
  }
}

}  // namespace tess::geotagger::ui
