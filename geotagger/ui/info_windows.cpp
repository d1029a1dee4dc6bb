// The windows of the File and Help menus besides Settings: Custom Locations,
// Statistics, About, the explanation, the user manual and the donation page.
#include <filesystem>
#include <thread>

#include "geotagger/geocache.h"
#include "geotagger/settings_rules.h"
#include "geotagger/ui/marrowick_app.h"
#include "geotagger/ui/settings_tabs.h"
#include "suite/about.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/platform/desktop.h"
#include "suite/text.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/modal.h"
#include "suite/tk/theme.h"

namespace tess::geotagger::ui {

using tk::font;
using tk::list;
using tk::Widget;

namespace {

// Returns the button unpacked, so each caller picks its place by chaining pack or keeping the
// widget. The command is attached in a second step because tk.command takes the finished button as
// an argument. The text turns white while the button is active, whatever fg is, so active_bg has
// to contrast with white.
Widget flat_button(tk::Tk& tk, const Widget& parent, const std::string& text, const tk::Obj& f,
                   std::string_view fg, std::string_view bg, std::string_view active_bg, int padx,
                   int pady, std::function<void()> fn) {
  Widget b = tk.create("button", parent, "-text", text, "-font", f, "-fg", fg, "-bg", bg,
                       "-activebackground", active_bg, "-activeforeground", "#ffffff",
                       "-borderwidth", 0, "-padx", padx, "-pady", pady, "-cursor", "hand2");
  b.configure("-command", tk.command(std::move(fn), b));
  return b;
}

// Prepares the toplevel but does not take the grab: each caller fills the window first, then sizes
// it and calls grab_when_mapped last. resizable applies to both axes at once. The window is
// transient for its parent, which keeps it above that parent.
Widget modal_toplevel(tk::Tk& tk, const Widget& parent, const std::string& title,
                      std::string_view bg, bool resizable) {
  Widget w = tk.create("toplevel", parent, "-bg", bg);
  tk.call("wm", "title", w, title);
  tk.call("wm", "resizable", w, resizable ? 1 : 0, resizable ? 1 : 0);
  tk.call("wm", "transient", w, parent);
  return w;
}

// ---- Custom Locations ----

struct CustomLocations {
  // Closed explicitly by the window's close handler, before the window is destroyed.
  std::unique_ptr<GeoCache> store;
  // The canvas is the scrolling view, and inner is the frame embedded in it that holds the rows.
  Widget win, canvas, inner;
};

// Declared ahead because the calls form a circle: the refresh builds rows, a row's buttons open
// edit_poi or delete_poi, and both of those end in a refresh.
void refresh_custom_locations(tk::Tk& tk, const Palette& pal,
                              const std::shared_ptr<CustomLocations>& st);

// Closes the rename dialog and gives the grab back to the list, so the main
// window still takes no input.
void close_rename(const Widget& dlg, const std::weak_ptr<CustomLocations>& weak) {
  // The dialog goes first, then the list takes the grab again. Both checks are needed: the state
  // may already be released, or it may still be held while its window is gone, and a grab on a
  // destroyed window would fail.
  dlg.destroy();
  if (auto s = weak.lock(); s && s->win.exists()) tk::grab_when_mapped(s->win);
}

// Opens the rename dialog and returns at once; the work happens later in save. The callbacks keep
// the addresses of tk and pal, so both must outlive the dialog, which holds for the window members
// that _show_custom_locations passes down.
void edit_poi(tk::Tk& tk, const Palette& pal, const std::shared_ptr<CustomLocations>& st,
              std::int64_t poi_id, const std::string& current_name) {
  Widget dlg = modal_toplevel(tk, st->win, "Edit Location Name", pal.C_SURFACE, false);
  Widget frame = tk.create("frame", dlg, "-bg", pal.C_SURFACE, "-padx", 20, "-pady", 16);
  frame.pack("-fill", "both", "-expand", 1);
  tk.create("label", frame, "-text", "Location name:", "-font", font("Segoe UI", 9), "-fg",
            pal.C_TEXT_DIM, "-bg", pal.C_SURFACE)
      .pack("-anchor", "w");
  // The entry knows the variable only by its name. Sharing the Var into save, which is copied into
  // the button command and the Return binding, keeps it in existence after this function returns.
  auto var = std::make_shared<tk::Var>(tk, current_name);
  Widget entry = tk.create("entry", frame, "-textvariable", var->name(), "-font",
                           font("Segoe UI", 10), "-fg", pal.C_TEXT, "-bg", pal.C_INPUT_BG,
                           "-insertbackground", pal.C_TEXT, "-borderwidth", 1, "-relief", "solid");
  entry.pack("-fill", "x", "-pady", list(4, 10));
  Widget buttons = tk.create("frame", frame, "-bg", pal.C_SURFACE);
  buttons.pack("-fill", "x");
  // The whole old name is selected and the entry focused, so typing replaces it straight away,
  // while an arrow key keeps it for a small correction.
  entry("selection", "range", 0, "end");
  tk.call("focus", entry);
  std::weak_ptr<CustomLocations> weak = st;
  auto save = [tkp = &tk, palp = &pal, weak, var, dlg, poi_id] {
    const std::string name = trim_unicode(var->str());
    // A name of nothing but blanks is not stored, and the dialog stays open for another try.
    if (name.empty()) return;
    auto s = weak.lock();
    if (!s) return;
    // The new name is stored before the list is read again, since the refresh takes its rows from
    // the store. The grab is back on the list by the time its rows are rebuilt.
    s->store->rename_custom_poi(poi_id, name);
    close_rename(dlg, weak);
    refresh_custom_locations(*tkp, *palp, s);
  };
  flat_button(tk, buttons, "Save", font("Segoe UI", 9, "bold"), "#ffffff", pal.C_ACCENT,
              pal.C_ACCENT_HOVER, 14, 3, save)
      .pack("-side", "right");
  // Packed to the right after Save, so it stands to the left of it, with the 6 px between the two.
  flat_button(tk, buttons, "Cancel", font("Segoe UI", 9), pal.C_TEXT_DIM, pal.C_BORDER, pal.C_SKIP,
              14, 3, [dlg, weak] { close_rename(dlg, weak); })
      .pack("-side", "right", "-padx", list(0, 6));
  // Return does the same as the Save button, including the refusal of an empty name.
  entry.bind("<Return>", [save](const tk::Event&) { save(); });
  tk::fit_to_content(dlg, 350, 120);
  tk::close_on_escape(dlg, [dlg, weak] { close_rename(dlg, weak); });
  tk::grab_when_mapped(dlg);
}

// Asks with the list window as the parent of the question. Any answer but yes leaves the store and
// the rows untouched; after a yes the whole list is rebuilt rather than one row removed, which
// also brings up the "no locations" label when the last entry goes.
void delete_poi(tk::Tk& tk, const Palette& pal, const std::shared_ptr<CustomLocations>& st,
                std::int64_t poi_id, const std::string& name) {
  if (!tk::ask_yes_no(tk, "Delete Location", delete_question(name), st->win)) return;
  st->store->delete_custom_poi(poi_id);
  refresh_custom_locations(tk, pal, st);
}

// Adds one row and a 1 px line below it to inner. The detail text needs a store lookup at the
// position for each row, so the time to fill the list grows with the number of entries, and the
// store must be open.
void add_poi_row(tk::Tk& tk, const Palette& pal, const std::shared_ptr<CustomLocations>& st,
                 const CustomPoi& poi) {
  Widget row = tk.create("frame", st->inner, "-bg", pal.C_SURFACE, "-padx", 12, "-pady", 4);
  row.pack("-fill", "x");
  tk.create("frame", st->inner, "-bg", pal.C_BORDER, "-height", 1).pack("-fill", "x");
  Widget info = tk.create("frame", row, "-bg", pal.C_SURFACE);
  const std::string detail = poi_detail_text(poi.lat, poi.lon, st->store->lookup(poi.lat, poi.lon));
  std::weak_ptr<CustomLocations> weak = st;
  // Copied for the callbacks: poi belongs to a vector local to refresh_custom_locations, which is
  // gone before a button can be clicked.
  const std::int64_t id = poi.id;
  const std::string name = poi.name;
  // Edit is packed to the right first and so takes the outer edge; Del, packed next, lands on its
  // left with Edit's 4 px margin between them.
  flat_button(tk, row, "Edit", font("Segoe UI", 8), "#ffffff", pal.C_ACCENT, pal.C_ACCENT_HOVER, 8,
              2,
              [tkp = &tk, palp = &pal, weak, id, name] {
                // The state is locked at the click, not when the row is built, so a row's button
                // does not itself keep the store alive.
                if (auto s = weak.lock()) edit_poi(*tkp, *palp, s, id, name);
              })
      .pack("-side", "right", "-padx", list(4, 0));
  flat_button(tk, row, "Del", font("Segoe UI", 8), "#ffffff", pal.C_ERROR, "#c02838", 8, 2,
              [tkp = &tk, palp = &pal, weak, id, name] {
                if (auto s = weak.lock()) delete_poi(*tkp, *palp, s, id, name);
              })
      .pack("-side", "right");
  // Packed after both buttons although created before them. The packer serves widgets in packing
  // order, so a long name or detail is cut in a narrow window while Edit and Del keep their full
  // width.
  info.pack("-side", "left", "-fill", "x", "-expand", 1);
  tk.create("label", info, "-text", name, "-font", font("Segoe UI", 10, "bold"), "-fg", pal.C_TEXT,
            "-bg", pal.C_SURFACE)
      .pack("-side", "left");
  tk.create("label", info, "-text", "  " + detail, "-font", font("Segoe UI", 8), "-fg",
            pal.C_TEXT_DIM, "-bg", pal.C_SURFACE)
      .pack("-side", "left");
}

// Rebuilds the list from the store instead of patching it. The old rows are destroyed before the
// store is read, so an exception from the read leaves an empty list, not stale rows. The scroll
// region needs no call here: the Configure binding on inner follows its size.
void refresh_custom_locations(tk::Tk& tk, const Palette& pal,
                              const std::shared_ptr<CustomLocations>& st) {
  // Asking Tk for the children also catches the separator lines and the "no locations" label,
  // which no variable remembers. Destroying a row takes its buttons and labels along.
  for (const std::string& child : tk.call("winfo", "children", st->inner).to_string_list())
    tk.call("destroy", child);
  const std::vector<CustomPoi> pois = st->store->list_custom_pois(true);
  if (pois.empty()) {
    tk.create("label", st->inner, "-text", "No custom locations saved yet.", "-font",
              font("Segoe UI", 10), "-fg", pal.C_TEXT_DIM, "-bg", pal.C_SURFACE, "-padx", 16,
              "-pady", 20)
        .pack("-side", "top");
    return;
  }
  for (const CustomPoi& poi : pois) add_poi_row(tk, pal, st, poi);
}

// ---- Statistics ----

Widget stats_table(tk::Tk& tk, const Palette& pal, const Widget& parent, int below,
                   const std::vector<std::tuple<std::string, std::string, int>>& columns) {
  Widget frame = tk.create("frame", parent, "-bg", pal.C_SURFACE, "-highlightthickness", 1,
                           "-highlightbackground", pal.C_BORDER, "-highlightcolor", pal.C_BORDER);
  frame.pack("-fill", "both", "-expand", 1, "-pady", list(0, below));
  std::vector<std::string> ids;
  for (const auto& c : columns) ids.push_back(std::get<0>(c));
  // Showing only the headings hides the tree column that a treeview has by default, so the first
  // value of a row falls under the first heading.
  Widget tree =
      tk.create("ttk::treeview", frame, "-columns", ids, "-show", "headings", "-height", 8);
  for (const auto& [id, heading, width] : columns) {
    tree("heading", id, "-text", heading);
    tree("column", id, "-width", width);
    // The id decides the alignment: a column called "count" is set flush right so its digits line
    // up, and the others keep the default.
    if (id == "count") tree("column", id, "-anchor", "e");
  }
  // Scrollbar and tree refer to each other by path: the bar moves the tree through yview, and the
  // tree reports its visible part back through set. Both links are needed for the slider to follow
  // the wheel or the keyboard.
  Widget bar = tk.create("ttk::scrollbar", frame, "-orient", "vertical", "-command",
                         list(tree.path(), "yview"));
  tree.configure("-yscrollcommand", list(bar.path(), "set"));
  // Packed before the tree, so that a narrow window takes width from the columns and not from the
  // scrollbar.
  bar.pack("-side", "right", "-fill", "y");
  tree.pack("-side", "left", "-fill", "both", "-expand", 1);
  return tree;
}

// A heading with a 2 px line under it; the 6 px below the line keep it off the table that follows.
void stats_caption(tk::Tk& tk, const Palette& pal, const Widget& parent, const char* text) {
  tk.create("label", parent, "-text", text, "-font", font("Segoe UI", 10, "bold"), "-fg",
            pal.C_ACCENT, "-bg", pal.C_BG)
      .pack("-anchor", "w");
  tk.create("frame", parent, "-bg", pal.C_ACCENT, "-height", 2)
      .pack("-fill", "x", "-pady", list(2, 6));
}

// ---- About ----

void show_about_window(tk::Tk& tk, const Palette& pal, const std::string& version) {
  Widget win = modal_toplevel(tk, tk.root(), "About Marrowick", pal.C_SURFACE, false);
  Widget f = tk.create("frame", win, "-bg", pal.C_SURFACE, "-padx", 24, "-pady", 20);
  f.pack("-fill", "both", "-expand", 1);
  tk.create("label", f, "-text", "Marrowick", "-font", font("Segoe UI", 18, "bold"), "-fg",
            pal.C_ACCENT, "-bg", pal.C_SURFACE)
      .pack("-anchor", "w");
  tk.create("label", f, "-text", std::string("Version ") + APP_VERSION, "-font",
            font("Segoe UI", 10), "-fg", pal.C_TEXT_DIM, "-bg", pal.C_SURFACE)
      .pack("-anchor", "w", "-pady", list(0, 12));
  Widget info = tk.create("frame", f, "-bg", pal.C_SURFACE);
  info.pack("-fill", "x", "-pady", list(0, 12));
  const std::pair<const char*, std::string> rows[] = {
      {"Author:", MAKER_NAME},
      {"exiftool:", "v" + version + " by " + EXIFTOOL_AUTHOR},
      {"Geocoding:", "Nominatim (OpenStreetMap)"},
      {"POI data:", "Overpass API (OpenStreetMap)"},
      {"Offline POI:", "OpenStreetMap via Geofabrik (© ODbL)"}};
  for (const auto& [caption, value] : rows) {
    Widget row = tk.create("frame", info, "-bg", pal.C_SURFACE);
    row.pack("-fill", "x", "-pady", 1);
    // The captions share one fixed width, so the values beside them start at the same x although
    // each row is a frame of its own.
    tk.create("label", row, "-text", caption, "-width", 11, "-anchor", "w", "-font",
              font("Segoe UI", 9, "bold"), "-fg", pal.C_TEXT_DIM, "-bg", pal.C_SURFACE)
        .pack("-side", "left");
    tk.create("label", row, "-text", value, "-font", font("Segoe UI", 9), "-fg", pal.C_TEXT, "-bg",
              pal.C_SURFACE)
        .pack("-side", "left");
  }
  // The wrap length matches the width of 460 asked for below: less the 24 px of padding on each
  // side, 412 px remain, and lines of 410 px fit just inside.
  tk.create("label", f, "-text",
            "Batch reverse-geocodes your geotagged photos using their GPS coordinates. Fills in "
            "Country, State, City, Sublocation and Point of Interest (POI) into image "
            "EXIF/IPTC/XMP metadata. Uses a local cache to minimize API calls for nearby photos.",
            "-font", font("Segoe UI", 9), "-fg", pal.C_TEXT, "-bg", pal.C_SURFACE, "-wraplength",
            410, "-justify", "left")
      .pack("-anchor", "w", "-pady", list(0, 10));
  tk.create("label", f, "-text",
            "Disclaimer: The authors are not responsible for any damage to your files caused by "
            "this program. We strongly recommend always keeping your photos backed up before "
            "processing.",
            "-font", font("Segoe UI", 8), "-fg", pal.C_ERROR, "-bg", pal.C_SURFACE, "-wraplength",
            410, "-justify", "left")
      .pack("-anchor", "w", "-pady", list(0, 16));
  flat_button(tk, f, "OK", font("Segoe UI", 10), "#ffffff", pal.C_ACCENT, pal.C_ACCENT_HOVER, 20, 5,
              [win] { win.destroy(); })
      .pack("-anchor", "e");
  tk::fit_to_content(win, 460, 380);
  tk::close_on_escape(win);
  tk::grab_when_mapped(win);
}

// ---- Explanation ----

constexpr const char* EXPLAIN_TEXT[][2] = {
    {"h1", "How Marrowick Works"},
    {"h2", "What is a POI?"},
    {"body",
     "A Point of Interest (POI) is a specific named location near where your photo was taken — "
     "for example a restaurant, museum, park, or hotel. The program finds nearby POIs using "
     "OpenStreetMap data and lets you choose which one to tag your photo with. You can also type "
     "your own names like \"Home\" or \"Office\"."},
    {"h2", "Reverse Geocoding"},
    {"body",
     "Your photos contain GPS coordinates in their EXIF data. The program sends these coordinates "
     "to Nominatim (OpenStreetMap's geocoding service) which returns the address: country, state, "
     "city, and neighborhood. This information is then written into the image's IPTC metadata "
     "fields."},
    {"h2", "POI Sweep"},
    {"body",
     "When enabled, the program also queries the Overpass API to find all named places within 20 "
     "meters of the photo's location. If multiple places are found, you get to choose the right "
     "one. The selected POI is saved in the XMP LocationName field."},
    {"h2", "How the Cache Works"},
    {"body",
     "To avoid making repeated API calls for photos taken in the same area, the program keeps a "
     "local SQLite database (geocache.db). When a new photo is within about 100 meters of a "
     "previously geocoded location, the cached result is reused instantly. This makes processing "
     "large batches of photos from the same trip much faster."},
    {"h2", "Custom & Session POIs"},
    {"body",
     "When you type your own POI name, it is remembered for the current session and offered as a "
     "quick-select option for nearby photos. If you check \"Save permanently\", it is stored in "
     "the database and will be used automatically in future sessions whenever a photo is taken "
     "at that location."},
};

}  // namespace

// Opens the store, builds the frame of the window, fills the list and takes the grab last. The
// callbacks hold the state weakly, so the reference given to keep_with_dialog is the only strong
// one that can outlast this function; without it the buttons would find nothing to work on.
void MarrowickApp::_show_custom_locations() {
  auto st = std::make_shared<CustomLocations>();
  // A store that cannot be opened ends the command: no window.
  try {
    st->store = std::make_unique<GeoCache>(opt_.data_dir / "geocache.db");
  } catch (const std::exception& e) {
    log::error(std::string("Custom Locations: the geocode store cannot be opened: ") + e.what());
    return;
  }
  Widget win = modal_toplevel(tk_, tk_.root(), "Custom Locations", pal_.C_BG, true);
  st->win = win;
  keep_with_dialog(win, st);
  std::weak_ptr<CustomLocations> weak = st;
  // Shared by Escape and the Close button. The store is closed before the window is destroyed, and
  // a call after the state is released does nothing.
  auto close = [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->store->close();
    s->win.destroy();
  };
  tk::close_on_escape(win, close);

  Widget content = tk_.create("frame", win, "-bg", pal_.C_BG, "-padx", 16, "-pady", 16);
  content.pack("-fill", "both", "-expand", 1);
  tk_.create("label", content, "-text", "SAVED CUSTOM LOCATIONS", "-font",
             font("Segoe UI", 10, "bold"), "-fg", pal_.C_ACCENT, "-bg", pal_.C_BG)
      .pack("-anchor", "w");
  tk_.create("frame", content, "-bg", pal_.C_ACCENT, "-height", 2)
      .pack("-fill", "x", "-pady", list(2, 10));
  // The Close button is packed from the bottom first so a short window
  // shrinks the list, never the button.
  Widget close_btn = flat_button(tk_, content, "Close", font("Segoe UI", 10), pal_.C_TEXT_DIM,
                                 pal_.C_BORDER, pal_.C_SKIP, 20, 5, close);
  close_btn.pack("-side", "bottom", "-anchor", "e", "-pady", list(10, 0));
  Widget list_frame =
      tk_.create("frame", content, "-bg", pal_.C_SURFACE, "-highlightthickness", 1,
                 "-highlightbackground", pal_.C_BORDER, "-highlightcolor", pal_.C_BORDER);
  list_frame.pack("-fill", "both", "-expand", 1);
  st->canvas = tk_.create("canvas", list_frame, "-bg", pal_.C_SURFACE, "-highlightthickness", 0);
  Widget bar = tk_.create("ttk::scrollbar", list_frame, "-orient", "vertical", "-command",
                          list(st->canvas.path(), "yview"));
  st->canvas.configure("-yscrollcommand", list(bar.path(), "set"));
  bar.pack("-side", "right", "-fill", "y");
  st->canvas.pack("-side", "left", "-fill", "both", "-expand", 1);
  st->inner = tk_.create("frame", st->canvas, "-bg", pal_.C_SURFACE);
  // Anchored by its top left corner at 0,0, so the rows start at the top of the view and grow
  // downwards.
  st->canvas("create", "window", 0, 0, "-window", st->inner, "-anchor", "nw");

  // The bindings below copy this handle rather than st, so they do not keep the store alive.
  Widget canvas = st->canvas;
  // Fires whenever the rows change the frame's size, also after a rename or a deletion. With rows
  // 900 px high in total, the region becomes 900 px high and the scrollbar adapts without the
  // refresh knowing about it.
  st->inner.bind("<Configure>", [canvas](const tk::Event&) {
    canvas.configure("-scrollregion", canvas("bbox", "all"));
  });
  auto scroll = [canvas](int delta) {
    // A delta that converts to no whole unit does not scroll.
    if (const int units = wheel_units(delta); units != 0) canvas("yview", "scroll", units, "units");
  };
  canvas.bind("<MouseWheel>", [scroll](const tk::Event& e) { scroll(e.delta); });
  // X11 reports the wheel as buttons 4 and 5.
  canvas.bind("<Button-4>", [scroll](const tk::Event&) { scroll(120); });
  canvas.bind("<Button-5>", [scroll](const tk::Event&) { scroll(-120); });
  // Tk may send wheel events to the window with the focus instead of the one under the pointer, so
  // the canvas takes the focus when the pointer enters it.
  canvas.bind("<Enter>", [this, canvas](const tk::Event&) { tk_.call("focus", canvas); });

  // A failed read is logged and the window still opens, with the rows added up to that point, so
  // sizing and grab stay outside the try.
  try {
    refresh_custom_locations(tk_, pal_, st);
  } catch (const std::exception& e) {
    log::error(std::string("Custom Locations: the list cannot be read: ") + e.what());
  }
  tk::fit_to_content(win, 700, 450);
  tk::grab_when_mapped(win);
}

// Shows the counters as they are at opening; nothing refreshes them later. The store is opened
// before any widget exists, so a failure leaves no half-built window behind.
void MarrowickApp::_show_statistics() {
  std::shared_ptr<GeoCache> store;
  try {
    store = std::make_shared<GeoCache>(opt_.data_dir / "geocache.db");
  } catch (const std::exception& e) {
    log::error(std::string("Statistics: the geocode store cannot be opened: ") + e.what());
    return;
  }
  Widget win = modal_toplevel(tk_, tk_.root(), "Statistics", pal_.C_BG, true);
  keep_with_dialog(win, store);
  auto close = [store, win] {
    store->close();
    win.destroy();
  };
  tk::close_on_escape(win, close);
  Widget content = tk_.create("frame", win, "-bg", pal_.C_BG, "-padx", 16, "-pady", 16);
  content.pack("-fill", "both", "-expand", 1);
  // Packed at the bottom before the captions and tables, so the two tables share the height that
  // is left and the button stays visible.
  flat_button(tk_, content, "Close", font("Segoe UI", 10), pal_.C_TEXT_DIM, pal_.C_BORDER,
              pal_.C_SKIP, 20, 5, close)
      .pack("-side", "bottom", "-anchor", "e");
  stats_caption(tk_, pal_, content, "LOCATIONS");
  Widget places = stats_table(tk_, pal_, content, 12,
                              {{"country", "Country", 140},
                               {"state", "State", 140},
                               {"city", "City", 140},
                               {"count", "Count", 60}});
  stats_caption(tk_, pal_, content, "POINTS OF INTEREST");
  Widget pois =
      stats_table(tk_, pal_, content, 8, {{"name", "POI Name", 400}, {"count", "Count", 60}});
  // One try covers both tables: if reading the locations fails, the second table stays empty too,
  // but the window opens with whatever was inserted. The values are listed in the column order
  // given above.
  try {
    for (const LocationTally& t : store->get_stats_locations())
      places("insert", "", "end", "-values", list(t.country, t.state, t.city, t.count));
    for (const PoiTally& t : store->get_stats_pois())
      pois("insert", "", "end", "-values", list(t.name, t.count));
  } catch (const std::exception& e) {
    log::error(std::string("Statistics: the counters cannot be read: ") + e.what());
  }
  tk::fit_to_content(win, 600, 500);
  tk::grab_when_mapped(win);
}

// Runs the probe on a detached thread and comes back to the GUI thread through tk::post to build
// the window. If the main window has gone in the meantime, alive yields null and the answer is
// dropped.
void MarrowickApp::_show_about() {
  // The probe may take up to 5 s: it runs beside the window, which opens when it answers.
  const std::string command = opt_.exiftool->get();
  Alive alive = alive_;
  std::thread([alive, command] {
    const std::string version = exiftool_version(command);
    tk::post([alive, version] {
      if (MarrowickApp* app = alive->load()) show_about_window(app->tk_, app->pal_, version);
    });
  }).detach();
}

// Builds a read-only text, then sizes the window in two passes: first the design size, then a
// taller one if the laid-out text turns out not to fit.
void MarrowickApp::_show_explain() {
  Widget win = modal_toplevel(tk_, tk_.root(), "How Marrowick Works", pal_.C_SURFACE, true);
  Widget f = tk_.create("frame", win, "-bg", pal_.C_SURFACE, "-padx", 24, "-pady", 20);
  f.pack("-fill", "both", "-expand", 1);
  flat_button(tk_, f, "OK", font("Segoe UI", 10), "#ffffff", pal_.C_ACCENT, pal_.C_ACCENT_HOVER, 20,
              5, [win] { win.destroy(); })
      .pack("-side", "bottom", "-anchor", "e", "-pady", list(8, 0));
  // A small requested size: the window's size decides, and the text wraps to it.
  Widget text = tk_.create("text", f, "-wrap", "word", "-font", font("Segoe UI", 10), "-bg",
                           pal_.C_SURFACE, "-fg", pal_.C_TEXT, "-borderwidth", 0, "-padx", 4,
                           "-pady", 4, "-width", 20, "-height", 5, "-highlightthickness", 0);
  text.pack("-fill", "both", "-expand", 1);
  text("tag", "configure", "h1", "-font", font("Segoe UI", 14, "bold"), "-foreground",
       pal_.C_ACCENT, "-spacing3", 6);
  text("tag", "configure", "h2", "-font", font("Segoe UI", 11, "bold"), "-foreground",
       pal_.C_ACCENT, "-spacing1", 10, "-spacing3", 4);
  text("tag", "configure", "body", "-font", font("Segoe UI", 10), "-foreground", pal_.C_TEXT,
       "-spacing3", 4, "-lmargin1", 4, "-lmargin2", 4);
  // The first string of each pair is the name of a text tag configured above, so a new kind of
  // paragraph needs its tag there too. A body ends with an empty line, while a heading is followed
  // directly by its text.
  for (const auto& [tag, line] : EXPLAIN_TEXT)
    text("insert", "end", std::string(line) + (std::string_view(tag) == "body" ? "\n\n" : "\n"),
         tag);
  // Only after the inserts: a disabled text widget ignores insertions, from the program as well as
  // from the user.
  text.configure("-state", "disabled");
  bool cut = tk::resize_within_screen(win, 520, 480);
  tk::close_on_escape(win);
  tk::grab_when_mapped(win);
  // A taller window when the fonts here need more room than the design's
  // (measured once the text is laid out at its real width), up to the
  // screen's height.
  tk_.update();
  // The update above handles pending events, among them a click that closes this window, so the
  // widget may be gone by now.
  if (!text.exists()) return;
  // Height of the whole text in pixels as wrapped at the present width; -update makes Tk finish
  // the line layout before it counts.
  const int need = static_cast<int>(text("count", "-update", "-ypixels", "1.0", "end").to_int());
  // The 8 px are the text's own padding of 4 above and 4 below; its border and highlight are 0, so
  // nothing else has to come off.
  const int have = text.winfo_int("height") - 8;
  // Adds the missing height and 4 px to spare: with 500 needed and 400 available, 480 + 500 - 400
  // + 4 asks for 584. cut is replaced by the result for this larger size, so the check below
  // refers to the final window.
  if (need > have) cut = tk::resize_within_screen(win, 520, 480 + need - have + 4);
  // A screen too low for the whole text: it scrolls above the OK button.
  if (cut) tk::scroll_when_taller(text, tk_.create("ttk::scrollbar", f));
}

// Opens the first candidate that exists and stops there, even if opening it fails, which is only
// logged. The message box appears when no candidate exists.
void MarrowickApp::_open_manual() {
  for (const std::filesystem::path& p : manual_candidates(opt_.data_dir, paths().script_dir)) {
    std::error_code ec;
    // With the error code a path that cannot be examined counts as absent instead of throwing, and
    // the search goes on.
    if (!std::filesystem::exists(p, ec)) continue;
    std::string error;
    if (!platform::open_url(platform::file_url(p), &error))
      log::warning("The user manual could not be opened: " + error);
    return;
  }
  tk::show_info(tk_, "Manual not found",
                "User manual not found.\nIt is included with the installer.", tk_.root());
}

void MarrowickApp::_open_donate() {
  // An empty address ends the command with a log entry alone; the user sees no message.
  if (std::string(DONATION_URL).empty()) {
    log::info("Donate: this build names no donation page.");
    return;
  }
  std::string error;
  if (!platform::open_url(DONATION_URL, &error))
    log::warning("The donation page could not be opened: " + error);
}

}  // namespace tess::geotagger::ui
