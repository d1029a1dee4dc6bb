// The service status bar: one indicator per Overpass endpoint and one for
// Nominatim, the start-up probe of every endpoint and the repaint during runs.
#include <thread>

#include "geotagger/ui/marrowick_app.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace tess::geotagger::ui {

using tk::font;
using tk::list;
using tk::ToolTip;
using tk::Widget;

namespace {

// Shares the key column of api_indicators_ with the endpoint URLs; _update_api_status uses it to
// pick the Nominatim branch.
constexpr const char* NOMINATIM_KEY = "nominatim";
constexpr int REFRESH_MS = 2000;

// The set yields the codes sorted and without repeats: {"FR", "DE"} with "/" gives "DE/FR", and an
// empty set gives an empty string.
std::string joined(const std::set<std::string>& codes, const std::string& sep) {
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : sep) + c;
  return out;
}

}  // namespace

// Creates the label and the indicator groups but does not place them; flow_status_bar does that
// from status_items_. It appends to the lists, so it is meant to run once per window.
void MarrowickApp::build_status_bar() {
  const Widget bar = w_.statusbar;
  Widget api = tk_.create("label", bar, "-text", "API", "-font", font("Segoe UI", 8, "bold"), "-fg",
                          pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE);
  status_items_.push_back({api, 8});
  // The children are packed inside g at once, so Tk can work out the requested width that the line
  // breaking needs, although g itself is not placed yet.
  auto group = [&](const std::string& key, const std::string& name, const std::string& tip) {
    Widget g = tk_.create("frame", bar, "-bg", pal_.C_SURFACE);
    status_items_.push_back({g, 12});
    Widget sym = tk_.create("label", g, "-text", "\u25cf", "-font", font("Segoe UI", 10), "-fg",
                            pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE);
    sym.pack("-side", "left", "-padx", list(0, 3));
    tk_.create("label", g, "-text", name, "-font", font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM,
               "-bg", pal_.C_SURFACE)
        .pack("-side", "left");
    ToolTip::attach(g, tip);
    api_indicators_.emplace_back(key, sym);
  };
  const OverpassEndpoints& eps = opt_.overpass->endpoints();
  for (const std::string& url : eps.all()) {
    const std::string host = url_host(url);
    std::string name = host;
    std::string tip = "Overpass API endpoint: " + host;
    // A null result means the endpoint has no country restriction, and name and tip stay plain.
    if (const std::set<std::string>* codes = eps.countries_of(url)) {
      name += " (" + joined(*codes, "/") + ")";
      tip += "\nRestricted to: " + joined(*codes, ", ") + " only";
    }
    tip +=
        "\n\u25cf Gray = not tested yet\n\u2713 Green = online and working\n\u2717 Red = offline "
        "or failed at startup\n\u23f3 Yellow = temporary cooldown (120s)";
    group(url, name, tip);
  }
  group(NOMINATIM_KEY, "nominatim",
        "Nominatim reverse geocoding service.\nConverts GPS coordinates to addresses\n(Country, "
        "State, City, Sublocation).\nRate limited to 1 request per second.");
  flow_status_bar();
  // The handler captures the shared holder, not this, and does nothing once the holder yields
  // null.
  Alive alive = alive_;
  bar.bind("<Configure>", [alive](const tk::Event&) {
    if (MarrowickApp* app = alive->load()) app->flow_status_bar();
  });
}

void MarrowickApp::flow_status_bar() {
  // The installed fonts are wider than the design's, so the long host names
  // may not fit one line: the groups flow onto as many lines as they need.
  const int avail = w_.statusbar.winfo_int("width") - 2 * 10 - 2;
  // A window not yet laid out reports a width of 1, which gives -21 here. The first call goes on
  // and puts everything on one line; later calls with such a width keep the layout they find.
  if (avail <= 1 && !status_rows_.empty()) return;
  std::vector<int> row_of;
  int x = 0, row = 0;
  for (const StatusItem& item : status_items_) {
    const int w = item.widget.winfo_int("reqwidth") + item.gap;
    // The x > 0 test lets a group wider than the whole bar take a line of its own without leaving
    // an empty line before it.
    if (x > 0 && avail > 1 && x + w > avail) ++row, x = 0;
    row_of.push_back(row);
    x += w;
  }
  // Repacking can change the bar's height and so raise <Configure> again; stopping when no group
  // changes line ends that cycle.
  if (row_of == status_row_of_) return;
  status_row_of_ = row_of;
  const int rows = row + 1;
  // Row frames are kept for reuse. When fewer lines are needed, the surplus frames are only
  // unpacked below.
  while (static_cast<int>(status_rows_.size()) < rows)
    status_rows_.push_back(tk_.create("frame", w_.statusbar, "-bg", pal_.C_SURFACE));
  for (const StatusItem& item : status_items_) tk_.call("pack", "forget", item.widget);
  for (int r = 0; r < static_cast<int>(status_rows_.size()); ++r) {
    if (r < rows)
      status_rows_[r].pack("-side", "top", "-fill", "x");
    else
      tk_.call("pack", "forget", status_rows_[r]);
  }
  for (size_t i = 0; i < status_items_.size(); ++i) {
    const StatusItem& item = status_items_[i];
    // The groups are children of the bar, not of a row frame; -in lets any row place them without
    // creating them anew.
    item.widget.pack("-in", status_rows_[row_of[i]], "-side", "left", "-padx", list(0, item.gap));
    tk_.call("raise", item.widget);  // above the row frames made after it
  }
}

void MarrowickApp::_update_api_status() {
  OverpassPool& pool = *opt_.overpass;
  // One time for the whole pass, so all cooldowns are judged against the same moment.
  const auto now = pool.now();
  for (const auto& [key, label] : api_indicators_) {
    std::string_view symbol = "\u25cf", colour = pal_.C_TEXT_DIM;
    if (key == NOMINATIM_KEY) {
      switch (opt_.nominatim()) {
        case ServiceState::Unknown:
          break;
        case ServiceState::Up:
          symbol = "\u2713", colour = pal_.C_SUCCESS;
          break;
        case ServiceState::Down:
          symbol = "\u2717", colour = pal_.C_ERROR;
          break;
      }
    } else if (std::optional<EndpointState> st = pool.state(key)) {
      // An endpoint for which the pool has no state skips this switch and keeps the grey dot.
      switch (st->kind) {
        case EndpointState::Kind::Alive:
          symbol = "\u2713", colour = pal_.C_SUCCESS;
          break;
        case EndpointState::Kind::Dead:
          symbol = "\u2717", colour = pal_.C_ERROR;
          break;
        case EndpointState::Kind::Cooling:
          // A cooldown that has run out, including one ending exactly now, is painted as up even
          // though the pool still records Cooling.
          if (now < st->until)
            symbol = "\u23f3", colour = pal_.C_WARN;
          else
            symbol = "\u2713", colour = pal_.C_SUCCESS;
          break;
      }
    }
    label.configure("-text", symbol, "-fg", colour);
  }
}

// The probe thread holds the pool and the alive holder, never this, so the window may close while
// it runs. The app pointer is loaded inside the posted calls, not on the probe thread.
void MarrowickApp::_check_endpoints_async() {
  Alive alive = alive_;
  std::shared_ptr<OverpassPool> pool = opt_.overpass;
  std::thread([alive, pool] {
    pool->check_overpass_endpoints([alive](const std::string& line) {
      tk::post([alive, line] {
        if (MarrowickApp* app = alive->load()) app->_log("info", line);
      });
    });
    tk::post([alive] {
      if (MarrowickApp* app = alive->load()) app->_update_api_status();
    });
  }).detach();
}

// Repaints, then books its own next run 2000 ms later. The chain ends by itself at the first call
// that finds no live worker, so each run has to start it again.
void MarrowickApp::_schedule_api_status_refresh() {
  if (!worker_alive()) return;
  _update_api_status();
  Alive alive = alive_;
  api_refresh_id_ = tk_.after(REFRESH_MS, [alive] {
    if (MarrowickApp* app = alive->load()) {
      // This timer has fired, so its id is cleared before the next call either books a new one or
      // stops.
      app->api_refresh_id_ = 0;
      app->_schedule_api_status_refresh();
    }
  });
}

}  // namespace tess::geotagger::ui
