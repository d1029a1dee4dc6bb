// The chooser's background merge, wider search and session-name removal.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "geotagger/ui/poi_chooser.h"
#include "suite/log.h"
#include "suite/text.h"

namespace tess::geotagger::ui {

// Reschedules itself every 500 ms until the background query is done, then merges its results
// once. An answer already given, or an earlier merge, ends the chain.
void PoiChooserDialog::_poll_overpass() {
  if (overpass_added_ || result_) {
    polls_ = false;
    return;
  }
  if (!overpass_bg_->done()) {
    tk_.after(500, guarded([](auto& d) { d._poll_overpass(); }));
    return;
  }
  // The model reports where it put the new rows, and the same texts go into the listbox at that
  // index. Both must stay equal row for row, because handlers use a listbox index directly on the
  // model.
  auto ins = model_.merge_background(overpass_bg_->results());
  if (!ins.texts.empty()) {
    std::vector<tk::Obj> words{tk::Obj(w_.listbox.path()), tk::Obj("insert"),
                               tk::Obj(static_cast<long>(ins.at))};
    for (const auto& t : ins.texts) words.emplace_back(t);
    tk_.call_objv(words);
  }
  overpass_added_ = true;
  polls_ = false;
}

// Each further search doubles the last radius up to the configured cap: with a cap of 1200 the
// steps are 250, 500, 1000 and 1200 m.
void PoiChooserDialog::_search_wider() {
  int radius = FIRST_WIDER_RADIUS_M;
  if (wider_radius_) {
    double cap = opt_.max_search_radius_m();
    radius = static_cast<int>(std::min<double>(2.0 * *wider_radius_, cap));
  }
  wider_radius_ = radius;
  // The button stays disabled while the search runs, so a second click cannot start an overlapping
  // one; apply_wider_results enables it again if a wider step is left.
  w_.search5x_btn.configure("-state", "disabled", "-text",
                            "Searching " + std::to_string(radius) + "m...");

  // The offline box query can read tens of thousands of rows at 2 km, so it
  // runs on the search thread too; its records join the list with the rest.
  std::set<std::string> existing_names = model_.candidate_names();
  OverpassQuery q;
  q.lat = lat_;
  q.lon = lon_;
  q.radius_m = radius;
  q.force_all_endpoints = true;
  q.country_code = country_code_;
  // Widgets may only be touched on the GUI thread, so the status text is posted there, and the
  // token is checked on arrival because the dialog may have closed meanwhile.
  q.status_callback = [tok = token_](const std::string& msg) {
    tk::post([tok, text = utf8_prefix(msg, WIDER_STATUS_CHARS)] {
      if (live(tok)) tok->self->w_.search5x_btn.configure("-text", text);
    });
  };
  // The thread owns copies or shared pointers of what it needs and reads the position from q, not
  // from the dialog, which may be destroyed before the search ends.
  std::thread([tok = token_, pool = opt_.overpass, cache = cache_, q = std::move(q),
               existing = std::move(existing_names), radius]() mutable {
    std::vector<PoiCandidate> offline;
    if (cache) {
      try {
        for (const auto& g : cache->lookup_geonames(q.lat, q.lon, radius)) {
          // insert() fails for a name already listed or met earlier in this loop, so each name is
          // added once. The grown set travels on to apply_wider_results as the known names.
          if (!existing.insert(g.name).second) continue;
          offline.push_back({g.name, "OSM (" + std::to_string(g.distance_m) + "m)"});
        }
      } catch (const std::exception& e) {
        // No offline tables here: the search goes on with Overpass alone.
        log::debug(std::string("Wider search offline step: ") + e.what());
      }
    }
    auto pois = query_overpass_pois(q, *pool);
    tk::post([tok, offline = std::move(offline), pois = std::move(pois),
              existing = std::move(existing), radius] {
      if (live(tok)) tok->self->apply_wider_results(offline, pois, existing, radius);
    });
  }).detach();
}

// Offline records are appended to the model before the Overpass results, and their number is the
// count apply_wider starts from. The listbox is then refilled as a whole and the selection returns
// to the first row.
void PoiChooserDialog::apply_wider_results(const std::vector<PoiCandidate>& offline,
                                           const std::vector<PoiCandidate>& wider_pois,
                                           const std::set<std::string>& existing_names,
                                           int radius) {
  int new_count = static_cast<int>(offline.size());
  for (const auto& o : offline) model_.poi_list().push_back(o);
  int count = model_.apply_wider(wider_pois, existing_names, new_count);
  if (wider_pois.empty() && new_count == 0) {
    char line[160];
    std::snprintf(line, sizeof line, "Wider search: 0 results at %.5f,%.5f r=%dm", lat_, lon_,
                  radius);
    opt_.log_warning(line);
  }
  fill_listbox();
  select_row(0);
  // The announced step uses the same formula as _search_wider: after 1000 m with a cap of 1500 the
  // label offers 1500 m. Once the radius reaches the cap, the button keeps its disabled state.
  double max = opt_.max_search_radius_m();
  if (radius < max) {
    int next = static_cast<int>(std::min<double>(2.0 * radius, max));
    w_.search5x_btn.configure(
        "-text", "+" + std::to_string(count) + " found | Widen to " + std::to_string(next) + "m",
        "-state", "normal");
  } else {
    w_.search5x_btn.configure("-text", "+" + std::to_string(count) + " found | Max range reached");
  }
}

void PoiChooserDialog::_on_right_click(int y, int x_root, int y_root) {
  long idx = static_cast<long>(w_.listbox("nearest", y).to_int());
  auto name = model_.removable_at(idx);
  if (!name) return;
  select_row(static_cast<std::size_t>(idx));
  // The previous menu is destroyed before a new one is created, so repeated right clicks do not
  // pile up menus under the dialog.
  if (w_.context_menu.valid() && w_.context_menu.exists()) w_.context_menu.destroy();
  w_.context_menu = tk_.create("menu", dlg_, "-tearoff", 0);
  auto remove = guarded(
      [idx, n = *name](auto& d) { d._remove_session_poi(static_cast<std::size_t>(idx), n); });
  w_.context_menu("add", "command", "-label", "Remove \"" + *name + "\"", "-command",
                  tk_.command(remove, w_.context_menu));
  tk_.call("tk_popup", w_.context_menu, x_root, y_root);
}

void PoiChooserDialog::_remove_session_poi(std::size_t idx, const std::string& name) {
  // Background results merged while the menu was open move the session rows
  // down: the row of that name is removed, never the one now at `idx`.
  const auto& names = model_.poi_names();
  const std::optional<std::string> wanted(name);
  // The size test comes first, so names[idx] is not read past the end. The search by name starts
  // at the session rows, so a candidate of the same name above them is not hit.
  if (idx >= names.size() || idx < model_.session_start_idx() || names[idx] != wanted) {
    auto it = std::find(names.begin() + static_cast<long>(model_.session_start_idx()), names.end(),
                        wanted);
    if (it == names.end()) return;
    idx = static_cast<std::size_t>(it - names.begin());
  }
  // Model and listbox drop the same index together, which keeps their rows aligned.
  model_.remove_session(idx, name);
  w_.listbox("delete", static_cast<long>(idx));
  select_row(0);
}

}  // namespace tess::geotagger::ui
