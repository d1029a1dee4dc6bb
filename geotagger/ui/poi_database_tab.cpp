// The Settings dialog's POI Database tab: choose and download a country's map
// extract, see what is stored, update, remove, verify or re-download it.
// Downloads, probes and the country list run on threads; every widget change
// they cause is posted and checks that the dialog still exists.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "geotagger/osm_data.h"
#include "geotagger/poi_database_model.h"
#include "geotagger/ui/marrowick_app.h"
#include "geotagger/ui/settings_dialog.h"
#include "geotagger/ui/settings_tabs.h"
#include "suite/log.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace tess::geotagger::ui {

std::string MarrowickApp::extract_server() const {
  // The setting wins when it holds text; an empty one falls back to the built-in default, so
  // callers get a server string without testing the option themselves.
  return opt_.extract_server.empty() ? std::string(DEFAULT_EXTRACT_SERVER) : opt_.extract_server;
}

namespace {

using tk::Widget;

constexpr const char* EXPLANATION =
    "A locally downloaded POI database significantly speeds up processing by eliminating online "
    "API queries. It also enables manual location tagging in Glimmerand for photos without GPS "
    "coordinates.\n\nDownload at least your home country and every country where you have taken "
    "many photos. Data from OpenStreetMap via Geofabrik (\u00a9 ODbL).";
constexpr const char* READING_NOTICE = "Reading the downloaded data...";
const std::string READ_FAILED_NOTICE = "\u26a0 The downloaded data could not be read: ";
constexpr std::chrono::milliseconds FILL_SLICE{8};  // tree rows inserted per slice

// State and actions of one tab, handed around as a shared_ptr. Workers capture that pointer
// strongly, so they can read `db`, `server` and `scope` even after the dialog has closed; timers
// and widget commands hold it weakly and do nothing once it is gone. It must be created through
// make_shared, because post(), worker bodies and the builders call shared_from_this().
struct Tab : std::enable_shared_from_this<Tab> {
  SettingsDialogContext ctx;
  std::string server;
  std::filesystem::path db;
  std::shared_ptr<DownloadScope> scope;  // the window's; its closing cancels our downloads
  // Tk variables tied to widgets by name. They are pointers because they need the interpreter and
  // are made while the tab is built, each just before the widget that names it.
  std::unique_ptr<tk::Var> country_var, progress_var;
  Widget country_combo, size_label, progress_bar, progress_label, dl_button, dl_tree, notice,
      update_btn, remove_btn, verify_btn, redownload_btn;
  // The full chooser list as loaded. Filtering starts from this copy and not from what the
  // combobox currently shows, so deleting typed characters brings entries back.
  std::vector<std::string> all_values;
  // Extract address by country code, replaced as a whole when the country list arrives. Until then
  // lookups miss, and the callers treat a miss as an empty address.
  std::map<std::string, std::string> urls;
  // Pending timer ids, for the filter delay and for the next slice of tree rows. Zero means that
  // nothing is scheduled, so the callbacks reset their id when they start.
  tk::TimerId filter_after = 0;
  tk::TimerId fill_after = 0;
  std::uint64_t refresh_seq = 0;  // the newest read of the downloaded data
  // One busy state for every download: parallel imports would fail on the
  // store's lock and a removal would be undone by a running import.
  bool busy = false;

  explicit Tab(const SettingsDialogContext& c) : ctx(c) {}

  // Runs `fn` on the GUI thread if the dialog still exists.
  void post(std::function<void(Tab&)> fn) {
    // Locking the weak pointer is not enough on its own: a running worker may still own the Tab
    // after the dialog was destroyed, and its widgets are gone by then. Hence the second test on
    // the dialog itself, made on the GUI thread just before `fn` runs.
    std::weak_ptr<Tab> weak = shared_from_this();
    tk::post([weak, fn] {
      auto t = weak.lock();
      if (t && t->ctx.dlg.exists()) fn(*t);
    });
  }
  // A worker whose escaping error is logged instead of ending the program.
  void worker(std::function<void()> body, const char* what) {
    // An exception leaving a std::thread body would call std::terminate, so both handlers are
    // needed. The thread is detached and nobody joins it; what the body uses must be owned by its
    // captures. `what` is captured as a bare pointer and has to outlive the thread, which the
    // string literals passed by the callers do.
    std::thread([body, what] {
      try {
        body();
      } catch (const std::exception& e) {
        log::error(std::string(what) + " failed: " + e.what());
      } catch (...) {
        log::error(std::string(what) + " failed");
      }
    }).detach();
  }

  // Disabling the five buttons is what keeps a second job from being started by hand. The chooser
  // stays usable meanwhile. Call it on the GUI thread, as it configures widgets.
  void set_busy(bool on) {
    busy = on;
    const char* state = on ? "disabled" : "normal";
    for (auto* b : {&dl_button, &update_btn, &remove_btn, &verify_btn, &redownload_btn})
      b->configure("-state", state);
  }

  // Fetches the country list and the suggestions on a worker, then hands finished values to the
  // GUI thread. Path and server are copied up front. The store is opened inside the thread and
  // closed again at the end of the inner block, before the chooser lines are put together.
  void load_countries() {
    auto db_path = db;
    auto srv = server;
    worker(
        [self = shared_from_this(), db_path, srv] {
          std::vector<CountryEntry> list;
          std::vector<Suggestion> sugg;
          {
            GeoCache cache(db_path);
            OSMDataManager m(&cache, srv);
            list = m.get_country_list();
            // Suggestions are an extra: if the store cannot supply them, the warning is logged,
            // `sugg` stays empty and the plain country list is still shown.
            try {
              std::vector<std::string> codes;
              for (auto& d : cache.get_geonames_downloads()) codes.push_back(d.country_code);
              sugg = suggest_countries(list, cache.get_top_countries(20), codes);
            } catch (const std::exception& e) {
              log::warning(std::string("POI suggestions unavailable: ") + e.what());
            }
          }
          std::map<std::string, std::string> u;
          for (auto& e : list) u[e.code] = e.pbf_url;
          auto lines = chooser_lines(list, sugg);
          self->post([u, lines, empty = list.empty()](Tab& t) {
            t.urls = u;
            // With an empty list the combobox and `all_values` keep what they had; just the
            // address map has been replaced.
            if (empty) return;
            t.all_values = lines;
            t.country_combo.configure("-values", lines);
          });
        },
        "Country list");
  }

  // Restarts a 150 ms timer on each change of the text, so filtering runs once typing pauses.
  // Three keys pressed 50 ms apart cancel the timer twice and lead to a single do_filter(), 150 ms
  // after the third.
  void filter_countries() {
    if (filter_after) ctx.tk.cancel(filter_after);
    std::weak_ptr<Tab> weak = shared_from_this();
    filter_after = ctx.tk.after(150, [weak] {
      if (auto t = weak.lock(); t && t->ctx.dlg.exists()) t->do_filter();
    });
  }

  void do_filter() {
    // The timer has fired, so its id is forgotten first; otherwise the next change would try to
    // cancel a timer that no longer exists.
    filter_after = 0;
    auto r = filter_lines(all_values, country_var->str());
    // No result means that the list is to be left as it stands, which differs from a result with
    // no lines.
    if (!r) return;
    country_combo.configure("-values", r->lines);
    // A Down key event makes a ttk combobox drop its list open, so the matches become visible
    // while the user types.
    if (r->open) ctx.tk.call("event", "generate", country_combo, "<Down>");
  }

  // Shows the size of the chosen extract. The address is looked up here, on the GUI thread,
  // because `urls` belongs to it; the worker gets a copy. Text without a valid code becomes "",
  // which misses in the map, and the label ends as "URL not found" with no request sent.
  void on_country_select() {
    size_label.configure("-text", "checking size...");
    auto code = parse_country_code(country_var->str()).value_or("");
    auto it = urls.find(code);
    std::string url = it == urls.end() ? "" : it->second;
    worker(
        [self = shared_from_this(), url, srv = server] {
          std::string text = "URL not found";
          if (!url.empty()) {
            // The probe needs no store, hence the null pointer. A missing size and a size of zero
            // both read as "size unknown".
            auto size = OSMDataManager(nullptr, srv).get_file_size(url);
            text = size && *size > 0 ? fmt_size(size) : "size unknown";
          }
          self->post([text](Tab& t) { t.size_label.configure("-text", text); });
        },
        "Size probe");
  }

  void download() {
    const std::string text = country_var->str();
    if (text.empty()) {
      tk::show_warning(ctx.tk, "No country selected", "Please select a country to download.",
                       ctx.dlg);
      return;
    }
    auto code = parse_country_code(text);
    if (!code) {
      tk::show_warning(ctx.tk, "Invalid selection", "Please select a valid country.", ctx.dlg);
      return;
    }
    auto it = urls.find(*code);
    // An unknown address is passed on as an empty string. run_downloads() skips an empty address
    // for regions alone, and this request has no region id, so it still reaches
    // download_and_import().
    DownloadRequest req{.country_code = *code,
                        .country_name = bare_country_name(text),
                        .pbf_url = it == urls.end() ? "" : it->second};
    run_downloads({req}, "Starting download...", Mode::Single);
  }

  // Downloads one entry after another, each on its share of the bar.
  enum class Mode { Single, Verify, Redownload };
  // Common end of the download, update, verify and re-download actions. It runs the list in order
  // on one worker, opening the store anew for each entry, and posts progress, status and the final
  // result back. Call it on the GUI thread. `mode` decides just the closing text and the final bar
  // position.
  void run_downloads(std::vector<DownloadRequest> work, const std::string& start, Mode mode) {
    // The ticket is shared by the copies of the worker's closure and so lives as long as the
    // worker does. It is taken before the buttons are disabled: when the scope refuses, the method
    // returns with the widgets untouched.
    auto ticket = std::make_shared<DownloadScope::Ticket>(DownloadScope::enter(scope));
    if (!*ticket) return;  // the window is closing
    set_busy(true);
    progress_var->set(0.0);
    progress_label.configure("-text", start);
    worker(
        [self = shared_from_this(), work, mode, ticket] {
          WorkTally tally{work.size()};
          std::string last;
          bool last_ok = false;
          // Closing the window works at two levels: this test stops further entries from starting,
          // and the cancel flag handed to each request reaches the one in progress. After an early
          // stop the three tally counters add up to less than the total.
          for (std::size_t i = 0; i < work.size() && !self->scope->closed(); ++i) {
            DownloadRequest req = work[i];
            req.cancel = self->scope->cancel_flag();
            // A region without its own address cannot be fetched, so it is counted as skipped and
            // the loop goes on. A country without one is let through to the import.
            if (req.pbf_url.empty() && !req.region_id.empty()) {
              ++tally.skipped;
              self->post([name = req.country_name + "/" + req.region_name](Tab& t) {
                t.progress_label.configure("-text",
                                           "Skipping " + name + " \u2014 no PBF URL found");
              });
              continue;
            }
            // The counter is worth showing for several entries only; a single download keeps the
            // start text until a status message replaces it. The index is zero-based, so the
            // second of five entries reads "(2/5)".
            if (work.size() > 1)
              self->post([n = i, total = work.size(),
                          name = req.region_name.empty()
                                     ? req.country_name
                                     : req.country_name + "/" + req.region_name](Tab& t) {
                t.progress_label.configure("-text", "Downloading " + name + " (" +
                                                        std::to_string(n + 1) + "/" +
                                                        std::to_string(total) + ")...");
              });
            // The callbacks capture the index and the total by value and touch widgets through
            // post() alone, since the import calls them from the worker's side.
            req.progress = [self, i, total = work.size()](int cur, int steps) {
              double v = share_progress(i, total, cur, steps);
              self->post([v](Tab& t) { t.progress_var->set(v); });
            };
            req.status = [self](const std::string& s) {
              self->post([s](Tab& t) { t.progress_label.configure("-text", s); });
            };
            ImportResult r;
            {
              GeoCache cache(self->db);
              OSMDataManager m(&cache, self->server);
              r = m.download_and_import(req);
            }
            last = r.success ? r.message : "Download failed: " + r.message;
            // A message that already carries the prefix is taken as it is. Otherwise "Download
            // failed: timeout" would be shown as "Download failed: Download failed: timeout".
            if (r.message.rfind("Download failed: ", 0) == 0) last = r.message;
            last_ok = r.success;
            (r.success ? tally.updated : tally.failed)++;
          }
          // Runs after the last store has been closed. A single download shows its own message,
          // with the bar at 100 or back at 0; a batch fills the bar whatever the outcome and
          // reports failures in its summary text. The tree is read again in both cases, also after
          // a failure.
          self->post([tally, last, last_ok, mode, single = mode == Mode::Single](Tab& t) {
            t.set_busy(false);
            if (single) {
              t.progress_var->set(last_ok ? 100.0 : 0.0);
              t.progress_label.configure("-text", last);
            } else {
              t.progress_var->set(100.0);
              t.progress_label.configure("-text", mode == Mode::Verify
                                                      ? verify_end_text(tally)
                                                      : redownload_end_text(tally));
            }
            t.refresh_downloads();
          });
        },
        "POI download");
  }

  // The store is read on a worker (a large one takes seconds); its rows are
  // put into the tree a slice at a time, as a big country has thousands of
  // cities. Only the newest read is shown.
  void refresh_downloads() {
    // Each call takes a new number, and a result is dropped unless its number is still the newest.
    // If read 1 is slow and a removal starts read 2, the counter stands at 2 when read 1 reports,
    // so 1 != 2 and its rows are discarded. The counter is touched on the GUI thread alone and
    // needs no lock.
    const std::uint64_t seq = ++refresh_seq;
    if (fill_after) ctx.tk.cancel(fill_after), fill_after = 0;
    // The children of the root item "" are the top-level rows; deleting them takes their
    // descendants along. A pending slice was cancelled just before, so it cannot add old rows to
    // the emptied tree.
    dl_tree("delete", dl_tree("children", ""));
    notice.configure("-text", READING_NOTICE);
    worker(
        [self = shared_from_this(), db_path = db, seq] {
          auto model = std::make_shared<DownloadTree>();
          std::string error;
          try {
            GeoCache cache(db_path);
            *model = build_download_tree(cache);
          } catch (const std::exception& e) {
            error = e.what();
            log::error("Downloaded POI data could not be read: " + error);
          }
          // The model is built completely before it is posted and is read-only from then on, so
          // the slices can share it without copying. The empty id vector starts the fill at row 0.
          self->post([model, error, seq](Tab& t) {
            if (seq != t.refresh_seq) return;
            if (!error.empty()) {
              t.notice.configure("-text", READ_FAILED_NOTICE + error);
              return;
            }
            t.fill_tree(model, std::make_shared<std::vector<std::string>>(), seq);
          });
        },
        "Reading downloaded POI data");
  }

  // Inserts rows until the 8 ms slice is used up, then schedules itself for the rest. `ids` holds
  // the tree item made for each row already inserted, so its size is also the index of the next
  // row, and that is all the state carried between slices.
  void fill_tree(const std::shared_ptr<const DownloadTree>& model,
                 const std::shared_ptr<std::vector<std::string>>& ids, std::uint64_t seq) {
    fill_after = 0;
    const auto until = std::chrono::steady_clock::now() + FILL_SLICE;
    while (ids->size() < model->rows.size() && std::chrono::steady_clock::now() < until) {
      const TreeRow& r = model->rows[ids->size()];
      // A parent is given as a row index and must come earlier in the model than its children.
      // With parents -1, 0, 0 the first row goes under the root and the next two under ids[0]. The
      // id returned by the insert is stored for later children.
      ids->push_back(dl_tree("insert", r.parent < 0 ? std::string() : (*ids)[r.parent], "end",
                             "-text", r.label, "-values", tk::list(r.pois, r.downloaded, r.size),
                             "-tags", r.tags)
                         .str());
    }
    if (ids->size() == model->rows.size()) {
      notice.configure("-text", model->notice);
      return;
    }
    // The rest after a breath, so input, timers and drawing come between.
    std::weak_ptr<Tab> weak = shared_from_this();
    // The sequence number is checked again here: if a refresh began while this timer was waiting,
    // the old model must not go on filling the new tree.
    fill_after = ctx.tk.after(1, [weak, model, ids, seq] {
      auto t = weak.lock();
      if (t && t->ctx.dlg.exists() && seq == t->refresh_seq) t->fill_tree(model, ids, seq);
    });
  }

  // Identity comes from the row's tags and the name from its visible label, both decoded by
  // selected_info(). If several rows are selected, the first one counts.
  std::optional<SelectedInfo> selection() {
    auto sel = dl_tree("selection").to_string_list();
    if (sel.empty()) return std::nullopt;
    return selected_info(dl_tree("item", sel[0], "-tags").to_string_list(),
                         dl_tree("item", sel[0], "-text").str());
  }

  // Finds the extract address of the selected row on a worker, then passes a single request to
  // run_downloads(). Regions are looked up by id in the full index, countries by code in the
  // country list. An address that cannot be found ends in an error dialog and no download.
  void update_selected() {
    auto s = selection();
    if (!s) {
      tk::show_info(ctx.tk, "No selection", "Select a country or region to update.", ctx.dlg);
      return;
    }
    set_busy(true);
    progress_label.configure("-text", "Looking up " + s->name + "...");
    worker(
        [self = shared_from_this(), s = *s] {
          DownloadRequest req{.country_code = s.code};
          std::string error;
          {
            GeoCache cache(self->db);
            OSMDataManager m(&cache, self->server);
            if (s.region_id) {
              if (!m._ensure_geo_index()) {
                error = "Could not fetch Geofabrik index.";
              } else {
                // The value() calls supply empty defaults for missing keys, so an index feature
                // without an id or without addresses is passed over or yields "", which the test
                // below turns into an error.
                for (auto& f : m._index_cache->value("features", nlohmann::json::array())) {
                  auto props = f.value("properties", nlohmann::json::object());
                  if (props.value("id", "") != *s.region_id) continue;
                  req.pbf_url = props.value("urls", nlohmann::json::object()).value("pbf", "");
                  break;
                }
                // Keeps what follows the first space of the row's label. If there is no space,
                // find() gives npos, and npos + 1 wraps to 0, so the whole name is kept.
                std::string region = s.name.substr(s.name.find(' ') + 1);
                if (req.pbf_url.empty())
                  error = "Could not find PBF URL for region " + region + ".";
                req.region_id = *s.region_id;
                req.region_name = region;
              }
              // The request needs the country's name, while the row gave the region's. One stored
              // row with this code is enough to read it; with none, the code itself serves as the
              // name.
              auto st = cache.conn().prepare(
                  "SELECT country_name FROM geonames_downloads WHERE country_code=? LIMIT 1");
              st.bind_all(s.code);
              req.country_name = st.step() ? st.column_text(0) : s.code;
            } else {
              for (auto& e : m.get_country_list()) {
                if (e.code != s.code) continue;
                req.country_name = e.name;
                req.pbf_url = e.pbf_url;
                break;
              }
              if (req.pbf_url.empty())
                error = "No extract of " + s.code + " is in the extract index.";
            }
          }
          self->post([req, error](Tab& t) {
            // The buttons are released before run_downloads() takes them again, because that
            // method may return at once when the window is closing and does not release them
            // itself. Both happen in one GUI callback, so no click is handled in between when the
            // lookup succeeded.
            t.set_busy(false);
            t.progress_label.configure("-text", "");
            if (!error.empty()) {
              tk::show_error(t.ctx.tk, "Error", error, t.ctx.dlg);
              return;
            }
            // Puts an updated country into the chooser in the "Name (CODE)" form. A region leaves
            // the chooser alone. Setting the variable also triggers the delayed filter.
            if (req.region_id.empty())
              t.country_var->set(req.country_name + " (" + req.country_code + ")");
            t.run_downloads({req}, "Starting download...", Mode::Single);
          });
        },
        "Update selected");
  }

  // Removes one region, or the whole country when the selection has no region id; the same
  // optional is passed on to the store. The question comes before the buttons are disabled, so
  // answering no leaves nothing to undo.
  void delete_selected() {
    auto s = selection();
    if (!s) {
      tk::show_info(ctx.tk, "No selection", "Select a country or region to remove.", ctx.dlg);
      return;
    }
    const std::string q = s->region_id ? "Remove POI data for region " + s->name + "?"
                                       : "Remove all POI data for " + s->name + "?";
    if (!tk::ask_yes_no(ctx.tk, "Confirm delete", q, ctx.dlg)) return;
    // A country of a million POIs takes many seconds: on a worker, with the
    // bar moving, and no download meanwhile (its import would be cut short).
    set_busy(true);
    progress_bar.configure("-mode", "indeterminate");
    progress_bar("start", 20);
    progress_label.configure("-text", "Removing " + s->name + "...");
    worker(
        [self = shared_from_this(), s = *s] {
          std::string error;
          try {
            GeoCache cache(self->db);
            cache.delete_geonames_country(s.code, s.region_id);
          } catch (const std::exception& e) {
            error = e.what();
            log::error("Removing POI data of " + s.name + " failed: " + error);
          }
          // The animation is stopped and the bar made determinate again before a value is set, as
          // later downloads rely on a bar that shows `progress_var`. After a failure the tree is
          // kept as it was.
          self->post([s, error](Tab& t) {
            t.progress_bar("stop");
            t.progress_bar.configure("-mode", "determinate");
            t.set_busy(false);
            if (!error.empty()) {
              t.progress_var->set(0.0);
              t.progress_label.configure("-text", "");
              tk::show_error(t.ctx.tk, "Error", error, t.ctx.dlg);
              return;
            }
            t.progress_var->set(100.0);
            t.refresh_downloads();
            t.progress_label.configure("-text", "Removed " + s.name);
          });
        },
        "POI removal");
  }

  // Copies the identity of a stored row into a request and leaves the address empty; resolve()
  // fills it in for regions.
  static DownloadRequest request_for(const GeonamesDownload& d) {
    return {.country_code = d.country_code,
            .country_name = d.country_name,
            .region_id = d.region_id,
            .region_name = d.region_name};
  }

  // Asks the store which entries need fetching again. With none, the total row count goes into the
  // message, for instance "All 12 entries verified". Otherwise the addresses are resolved on the
  // same worker, after the store has been closed, and the batch is started from the GUI thread.
  void verify_all() {
    set_busy(true);
    progress_var->set(0.0);
    progress_label.configure("-text", "Checking data integrity...");
    worker(
        [self = shared_from_this()] {
          std::vector<GeonamesDownload> work;
          std::size_t rows = 0;
          {
            GeoCache cache(self->db);
            rows = cache.get_geonames_downloads().size();
            work = verify_work_list(cache);
          }
          if (work.empty()) {
            self->post([rows](Tab& t) {
              t.set_busy(false);
              t.progress_var->set(100.0);
              t.progress_label.configure("-text", "All " + std::to_string(rows) +
                                                      " entries verified \u2014 data is complete.");
            });
            return;
          }
          auto reqs = self->resolve(work);
          self->post([reqs](Tab& t) {
            t.set_busy(false);
            std::string names;
            // One name per request, in order and with repeats: two regions of Italy give "Italy
            // (IT), Italy (IT)".
            for (auto& r : reqs)
              names += (names.empty() ? "" : ", ") + r.country_name + " (" + r.country_code + ")";
            t.run_downloads(reqs, "Updating " + std::to_string(reqs.size()) + " entries: " + names,
                            Mode::Verify);
          });
        },
        "Verify");
  }

  // Region entries need their own extract address from the full index.
  std::vector<DownloadRequest> resolve(const std::vector<GeonamesDownload>& work) {
    OSMDataManager m(nullptr, server);
    std::vector<DownloadRequest> out;
    for (auto& d : work) {
      auto r = request_for(d);
      if (!d.region_id.empty() && m._ensure_geo_index()) {
        for (auto& f : m._index_cache->value("features", nlohmann::json::array())) {
          auto props = f.value("properties", nlohmann::json::object());
          if (props.value("id", "") != d.region_id) continue;
          r.pbf_url = props.value("urls", nlohmann::json::object()).value("pbf", "");
          break;
        }
      }
      out.push_back(r);
    }
    return out;
  }

  // The download rows are read on a worker too: opening the store loads its
  // whole reverse-geocode cache.
  void redownload_all() {
    set_busy(true);
    worker(
        [self = shared_from_this(), db_path = db] {
          std::vector<GeonamesDownload> rows;
          std::string error;
          try {
            GeoCache cache(db_path);
            rows = cache.get_geonames_downloads();
          } catch (const std::exception& e) {
            error = e.what();
            log::error("Downloaded POI data could not be read: " + error);
          }
          self->post([rows, error](Tab& t) {
            t.set_busy(false);
            if (!error.empty())
              tk::show_error(t.ctx.tk, "Error", error, t.ctx.dlg);
            else
              t.confirm_redownload(rows);
          });
        },
        "Re-download");
  }

  void confirm_redownload(const std::vector<GeonamesDownload>& rows) {
    if (rows.empty()) {
      tk::show_info(ctx.tk, "Nothing to download", "No countries downloaded yet.", ctx.dlg);
      return;
    }
    // The set drops repeated names and sorts them, while the count stays that of the rows: rows
    // for Italy, Italy and France ask about 3 entries and list "France, Italy".
    std::set<std::string> names;
    for (auto& r : rows) names.insert(r.country_name);
    std::string list;
    for (auto& n : names) list += (list.empty() ? "" : ", ") + n;
    if (!tk::ask_yes_no(ctx.tk, "Re-download all",
                        "Re-download all " + std::to_string(rows.size()) + " entries?\n\n" + list +
                            "\n\nThis will update POI data with geographic hierarchy "
                            "(state/city).",
                        ctx.dlg))
      return;
    // Resolving region addresses may go to the network, so the buttons are disabled for that step
    // too and released just before run_downloads() takes over.
    set_busy(true);
    worker(
        [self = shared_from_this(), rows] {
          auto reqs = self->resolve(rows);
          self->post([reqs](Tab& t) {
            t.set_busy(false);
            t.run_downloads(reqs, "Re-downloading " + std::to_string(reqs.size()) + " entries...",
                            Mode::Redownload);
          });
        },
        "Re-download");
  }
};

Widget label(const SettingsDialogContext& c, const Widget& parent, const std::string& text,
             int size, std::string_view fg, bool bold = false) {
  return c.tk.create("label", parent, "-text", text, "-font",
                     tk::font("Segoe UI", size, bold ? "bold" : ""), "-fg", fg, "-bg", c.pal.C_BG);
}

// Makes a flat button that calls a Tab method. The command holds the Tab weakly, since the Tab
// keeps the buttons as members and a strong capture would let a button's command keep its own Tab
// alive.
Widget action_button(Tab& t, const Widget& row, const char* text, std::string_view bg,
                     std::string_view active, void (Tab::*fn)()) {
  std::weak_ptr<Tab> weak = t.shared_from_this();
  Widget b =
      t.ctx.tk.create("button", row, "-text", text, "-font", tk::font("Segoe UI", 9), "-fg",
                      "#ffffff", "-activeforeground", "#ffffff", "-bg", bg, "-activebackground",
                      active, "-bd", 0, "-padx", 14, "-pady", 5, "-cursor", "hand2");
  b.configure("-command", t.ctx.tk.command(
                              [weak, fn] {
                                if (auto s = weak.lock()) ((*s).*fn)();
                              },
                              b));
  return b;
}

// The column order pois, downloaded, size must match the value list that fill_tree() inserts. "#0"
// is the tree's own column; it shows the row label and so is not among the named columns.
void build_tree(Tab& t, const Widget& outer) {
  const auto& pal = t.ctx.pal;
  Widget frame = t.ctx.tk.create("frame", outer, "-bg", pal.C_SURFACE, "-highlightthickness", 1,
                                 "-highlightbackground", pal.C_BORDER);
  frame.pack("-fill", "both", "-expand", 1);
  t.dl_tree =
      t.ctx.tk.create("ttk::treeview", frame, "-columns", tk::list("pois", "downloaded", "size"),
                      "-show", tk::list("tree", "headings"), "-height", 8);
  t.dl_tree("heading", "#0", "-text", "Country / Region");
  t.dl_tree("column", "#0", "-width", 200, "-minwidth", 120, "-anchor", "w");
  t.dl_tree("heading", "pois", "-text", "POIs");
  t.dl_tree("column", "pois", "-width", 80, "-anchor", "e");
  t.dl_tree("heading", "downloaded", "-text", "Downloaded");
  t.dl_tree("column", "downloaded", "-width", 100, "-anchor", "w");
  t.dl_tree("heading", "size", "-text", "Size");
  t.dl_tree("column", "size", "-width", 80, "-anchor", "e");
  Widget sb = t.ctx.tk.create("ttk::scrollbar", frame, "-orient", "vertical", "-command",
                              tk::list(t.dl_tree.path(), "yview"));
  // Tree and scrollbar refer to each other by path: dragging the bar moves the view, and moving
  // the view updates the bar.
  t.dl_tree.configure("-yscrollcommand", tk::list(sb.path(), "set"));
  t.dl_tree.pack("-side", "left", "-fill", "both", "-expand", 1);
  sb.pack("-side", "right", "-fill", "y");
}

void build_chooser(Tab& t, const Widget& outer) {
  const auto& pal = t.ctx.pal;
  Widget row = t.ctx.tk.create("frame", outer, "-bg", pal.C_BG);
  row.pack("-fill", "x", "-pady", tk::list(0, 8));
  label(t.ctx, row, "Country:", 9, pal.C_TEXT).pack("-side", "left");
  t.country_var = std::make_unique<tk::Var>(t.ctx.tk, "");
  t.country_combo = t.ctx.tk.create("ttk::combobox", row, "-textvariable", t.country_var->name(),
                                    "-width", 35, "-font", tk::font("Segoe UI", 9));
  t.country_combo.pack("-side", "left", "-padx", tk::list(6, 4));
  t.size_label = label(t.ctx, row, "", 8, pal.C_TEXT_DIM);
  t.size_label.pack("-side", "left", "-padx", tk::list(0, 8));
  // The list is requested after the combobox exists, as the posted result configures it. Typing
  // and choosing are handled separately: a change of the variable filters the list, a pick from
  // the list starts the size probe.
  std::weak_ptr<Tab> weak = t.shared_from_this();
  t.load_countries();
  t.country_var->on_change([weak] {
    if (auto s = weak.lock()) s->filter_countries();
  });
  t.country_combo.bind("<<ComboboxSelected>>", [weak](const tk::Event&) {
    if (auto s = weak.lock()) s->on_country_select();
  });
}

}  // namespace

// Builds the tab from top to bottom and adds it to the notebook. Server, path and scope are set
// first, because build_chooser() already starts a worker that copies them.
tk::Widget build_poi_database_tab(const SettingsDialogContext& ctx) {
  auto t = std::make_shared<Tab>(ctx);
  t->server = ctx.app.extract_server();
  t->db = ctx.data_dir / "geocache.db";
  t->scope = ctx.app.poi_downloads();
  // The local pointer ends with this function and the widget callbacks hold weak ones, so the Tab
  // is tied to the dialog here; without an owner the buttons would do nothing.
  keep_with_dialog(ctx.dlg, t);
  const auto& pal = ctx.pal;
  Widget tab = ctx.tk.create("frame", ctx.nb, "-bg", pal.C_BG);
  ctx.nb("add", tab, "-text", "  POI Database  ");
  Widget outer = ctx.tk.create("frame", tab, "-bg", pal.C_BG, "-padx", 16, "-pady", 12);
  outer.pack("-fill", "both", "-expand", 1);
  label(ctx, outer, "OFFLINE POI DATABASE (OPENSTREETMAP)", 10, pal.C_ACCENT, true)
      .pack("-anchor", "w");
  ctx.tk.create("frame", outer, "-height", 2, "-bg", pal.C_ACCENT)
      .pack("-fill", "x", "-pady", tk::list(2, 4));
  Widget expl = label(ctx, outer, EXPLANATION, 8, pal.C_TEXT_DIM);
  expl.configure("-wraplength", 560, "-justify", "left");
  expl.pack("-anchor", "w", "-pady", tk::list(0, 8));
  build_chooser(*t, outer);

  // Ranges from 0 to 100, matching the bar's maximum. The variable must exist before the bar,
  // which is given its name.
  t->progress_var = std::make_unique<tk::Var>(ctx.tk, 0.0);
  t->progress_bar = ctx.tk.create("ttk::progressbar", outer, "-orient", "horizontal", "-variable",
                                  t->progress_var->name(), "-maximum", 100);
  t->progress_bar.pack("-fill", "x", "-pady", tk::list(0, 2));
  t->progress_label = label(ctx, outer, "", 8, pal.C_TEXT_DIM);
  t->progress_label.configure("-anchor", "w");
  t->progress_label.pack("-fill", "x", "-pady", tk::list(0, 8));
  Widget brow = ctx.tk.create("frame", outer, "-bg", pal.C_BG);
  brow.pack("-fill", "x", "-pady", tk::list(0, 12));
  t->dl_button =
      action_button(*t, brow, "Download", pal.C_ACCENT, pal.C_ACCENT_HOVER, &Tab::download);
  t->dl_button.configure("-font", tk::font("Segoe UI", 10, "bold"), "-padx", 20, "-pady", 6);
  t->dl_button.pack("-side", "left");

  label(ctx, outer, "DOWNLOADED DATA", 9, pal.C_TEXT_DIM, true)
      .pack("-anchor", "w", "-pady", tk::list(4, 2));
  ctx.tk.create("frame", outer, "-height", 1, "-bg", pal.C_BORDER)
      .pack("-fill", "x", "-pady", tk::list(0, 4));
  build_tree(*t, outer);
  t->notice = label(ctx, outer, "", 8, "#b8860b");
  t->notice.configure("-anchor", "w");
  t->notice.pack("-fill", "x", "-pady", tk::list(2, 0));
  // Comes after the tree and the notice have been created, because the refresh clears the one and
  // writes to the other at once, before its worker starts.
  t->refresh_downloads();

  Widget arow = ctx.tk.create("frame", outer, "-bg", pal.C_BG);
  arow.pack("-fill", "x", "-pady", tk::list(6, 0));
  t->update_btn =
      action_button(*t, arow, "Update selected", pal.C_WARN, "#d4a830", &Tab::update_selected);
  t->remove_btn =
      action_button(*t, arow, "Remove selected", pal.C_ERROR, "#e04050", &Tab::delete_selected);
  t->verify_btn = action_button(*t, arow, "Verify & update all", pal.C_ACCENT, pal.C_ACCENT_HOVER,
                                &Tab::verify_all);
  t->redownload_btn =
      action_button(*t, arow, "Re-download all", pal.C_WARN, "#d4a830", &Tab::redownload_all);
  t->update_btn.pack("-side", "left", "-padx", tk::list(0, 6));
  t->remove_btn.pack("-side", "left", "-padx", tk::list(0, 6));
  t->verify_btn.pack("-side", "left", "-padx", tk::list(0, 6));
  t->redownload_btn.pack("-side", "left");
  tk::ToolTip::attach(t->update_btn,
                      "Re-download the selected country or region.\nFor countries: downloads "
                      "the full country PBF.\nFor regions: downloads only that sub-region.");
  tk::ToolTip::attach(t->verify_btn,
                      "Check all downloaded countries for data integrity.\nRe-downloads any "
                      "with missing or incomplete POI data.");
  tk::ToolTip::attach(t->redownload_btn,
                      "Re-download all countries and regions.\nUse after updates to refresh "
                      "data with\ngeographic hierarchy (state/city).");
  return tab;
}

}  // namespace tess::geotagger::ui
