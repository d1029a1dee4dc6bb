// Marrowick's main window: the folder and option cards, the run controls, the
// progress line, the run log and the filmstrip, the service status bar and the
// menu bar. One object per process, GUI thread only, except the run callbacks
// marked "any thread", which only post their work to the GUI thread.
//
// Methods named by other windows' work (the settings and information windows,
// the offline-data offer) are declared here; each is defined in the file of
// the window it opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "geotagger/filmstrip_feed.h"
#include "geotagger/nominatim.h"
#include "geotagger/osm_data.h"
#include "geotagger/overpass.h"
#include "geotagger/pipeline.h"
#include "geotagger/run_context.h"
#include "suite/exiftool.h"
#include "suite/launcher.h"
#include "suite/palette.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"
#include "suite/tk/update_notices.h"

namespace tess::geotagger::ui {

// The geotagging run on the calling (worker) thread.
using RunFn = std::function<void(const RunOptions& options, std::shared_ptr<RunCallbacks> callbacks,
                                 std::shared_ptr<RunFlags> flags)>;
// The POI chooser on the GUI thread: shows the modal dialog over `parent` and
// returns once it is closed. May throw; the window logs that and answers none.
using ChooserFn = std::function<ChooserAnswer(tk::Tk& tk, const tk::Widget& parent,
                                              const ChooserRequest& request)>;
// A folder dialog on the GUI thread: the chosen path, or empty text.
using FolderPickerFn =
    std::function<std::string(const tk::Widget& parent, const std::string& title)>;

// What the window uses from outside; the defaults are the real services.
struct AppOptions {
  RunFn run;                                  // default: the geotagging run with `seams`
  RunSeams seams;                             // its services (the pool defaults to `overpass`)
  AiWindowFactory ai_window;                  // default: the AI analysis window
  ChooserFn chooser;                          // default: the POI chooser dialog
  FolderPickerFn pick_folder;                 // default: _pick_folder_dialog
  std::shared_ptr<OverpassPool> overpass;     // default: the process-wide pool
  std::function<ServiceState()> nominatim;    // default: nominatim_state()
  ExiftoolLocator* exiftool = nullptr;        // default: the process's locator
  std::optional<LaunchPlaces> launch_places;  // default: beside the executable
  std::filesystem::path data_dir;             // default: the suite's data folder
  std::string extract_server;                 // default: the public map extract server
  std::filesystem::path config_file;          // default: the data folder's config.json
  bool startup_timers = true;  // endpoint check, first-start settings, outdated-data check
  bool update_check = true;    // the usage report and update check at start
  tk::UpdateNoticeOptions update;
};

class MarrowickApp {
 public:
  MarrowickApp(tk::Tk& tk, AppOptions options = {});
  ~MarrowickApp();
  MarrowickApp(const MarrowickApp&) = delete;
  MarrowickApp& operator=(const MarrowickApp&) = delete;

  // Handlers, public so that tests drive the window as a user would.
  void _start();
  void _toggle_pause();
  void _quit_processing();
  void _browse();
  void _count_images(const std::string& folder);
  void _update_image_count(long long count);
  void _on_ai_toggle();
  void _on_poi_sweep_toggle();
  void _on_quick_poi_toggle();
  void _launch_glimmerand();
  void _launch_tool(const std::string& key);
  void _show_poi_manager();
  void _check_for_updates();
  void _update_api_status();
  void _check_endpoints_async();
  void _schedule_api_status_refresh();
  void _show_filmstrip();
  void _hide_filmstrip();
  void _filmstrip_animate();

  // Run callbacks (any thread): each posts its widget work and returns,
  // except _show_poi_chooser, which blocks until the dialog has closed.
  void _log(std::string_view level, const std::string& message);
  void _update_progress(int current, int total);
  void _on_done(const RunStats& stats);
  void _on_phase(RunPhase phase);
  void _on_thumbnail(const std::filesystem::path& filepath, ThumbnailPixels thumb, bool has_gps);
  void _on_cooldown(int seconds_remaining);
  ChooserAnswer _show_poi_chooser(const ChooserRequest& request);

  // Windows of the settings and offline-data work (see the file comment).
  void _show_settings();
  void _show_custom_locations();
  void _show_about();
  void _show_explain();
  void _show_statistics();
  void _open_manual();
  void _open_donate();
  void _check_expired_geonames();
  // Worker thread; blocks while the user answers. True when data was obtained.
  bool _auto_download_country(const std::string& country_code, const std::string& country_name,
                              double lat = 0.0, double lon = 0.0);
  // Countries whose download the user declined since the program started.
  std::set<std::string> _autodownload_declined;
  // The map extract server's base address (tests point it at their own).
  std::string extract_server() const;
  // The offline-data downloads under way; closing the window cancels them
  // and waits until each has removed its temporary file.
  const std::shared_ptr<DownloadScope>& poi_downloads() const { return poi_downloads_; }

  // Puts a folder into the folder field. The field shows text; a name that is
  // not UTF-8 shows with replacement characters, and while the field holds
  // exactly that, the run and Show Photos get the name's own bytes.
  void set_folder(const std::string& folder);
  // The folder field's text, trimmed, as the run and Show Photos take it.
  std::string folder_text() const;

  // Widgets and variables, for tests and the windows that extend this one.
  struct Widgets {
    tk::Widget menu, statusbar, main_frame, folder_entry, browse_btn, subfolder_check,
        overwrite_check, tag_location_check, poi_check, ai_check, quick_poi_check, continue_check,
        action_bar, start_btn, browse_photos_btn, pause_btn, quit_btn, progress_bar, status_label,
        display_container, log_card, log_text, filmstrip_card, filmstrip_canvas;
  };
  const Widgets& widgets() const { return w_; }
  tk::Tk& tk() { return tk_; }
  tk::Widget root() { return tk_.root(); }
  tk::Var& folder_var() { return *folder_var_; }
  tk::Var& exiftool_var() { return *exiftool_var_; }
  tk::Var& subfolder_var() { return *subfolder_var_; }
  tk::Var& overwrite_var() { return *overwrite_var_; }
  tk::Var& tag_location_var() { return *tag_location_var_; }
  tk::Var& poi_sweep_var() { return *poi_sweep_var_; }
  tk::Var& quick_poi_var() { return *quick_poi_var_; }
  tk::Var& ai_analyze_var() { return *ai_analyze_var_; }
  tk::Var& continue_on_fail_var() { return *continue_on_fail_var_; }
  tk::Var& progress_var() { return *progress_var_; }
  tk::Var& status_var() { return *status_var_; }
  // The symbol label of each status-bar indicator: endpoint URLs, then "nominatim".
  const std::vector<std::pair<std::string, tk::Widget>>& api_indicators() const {
    return api_indicators_;
  }
  long long image_count() const { return image_count_.load(); }
  // The current run's flags (fresh at every Start; the last run's afterwards).
  std::shared_ptr<RunFlags> flags() const { return flags_; }
  // Runs started so far.
  std::uint64_t runs_started() const { return run_seq_; }
  // Whether a run's worker is still going.
  bool worker_alive() const { return worker_alive_ && worker_alive_->load(); }
  // Thumbnails on the strip, and how many of them still hold their image.
  int filmstrip_count() const { return strip_released_ + static_cast<int>(strip_.size()); }
  int filmstrip_images() const { return static_cast<int>(strip_.size()); }
  double filmstrip_x() const { return filmstrip_x_; }
  double filmstrip_target_x() const { return filmstrip_target_x_; }
  bool filmstrip_animating() const { return filmstrip_anim_id_ != 0; }
  // Thumbnails dropped on their way to the strip because newer ones came first.
  std::uint64_t filmstrip_dropped() const { return strip_feed_->dropped(); }
  const std::filesystem::path& data_dir() const { return opt_.data_dir; }
  const std::filesystem::path& config_file() const { return opt_.config_file; }
  // The ExifTool discovery the window uses (the process's, unless a test gave its own).
  ExiftoolLocator& exiftool() const { return *opt_.exiftool; }
  const Palette& palette() const { return pal_; }

 private:
  using Alive = std::shared_ptr<std::atomic<MarrowickApp*>>;
  struct StripThumb {
    int x = 0, width = 0;
    std::string frame_item, image_item;
    std::unique_ptr<tk::PhotoImage> photo;
  };

  void install_default_services();
  void _build_menu();
  void _build_ui();
  void _init_exiftool(bool found);
  void build_header(const tk::Widget& main);
  void build_folder_card(const tk::Widget& main);
  void build_process_card(const tk::Widget& main);
  void build_options_card(const tk::Widget& main);
  void build_action_bar(const tk::Widget& main);
  void build_display(const tk::Widget& main);
  void build_status_bar();
  void flow_status_bar();
  tk::Widget card(const tk::Widget& parent, int padx, int pady);
  void caption(const tk::Widget& card, const std::string& text);
  void schedule_startup(bool first_start);
  void start_update_check();
  void continue_start(const std::string& folder, bool exiftool_ok, const std::string& error_title,
                      const std::string& error_text, const std::string& found_path);
  void begin_run(const std::string& folder);
  std::shared_ptr<RunCallbacks> make_callbacks(std::uint64_t run);
  void install_ai_window(RunCallbacks& callbacks);
  void show_progress(int current, int total);
  void show_phase(RunPhase phase);
  void show_cooldown(int seconds);
  // The end of a run (stats) or of a worker that ended without them (nullopt).
  void finish_run(const std::optional<RunStats>& stats);
  static ChooserAnswer ask_chooser(const std::shared_ptr<std::atomic<MarrowickApp*>>& alive,
                                   const ChooserRequest& request);
  ChooserAnswer run_chooser(const ChooserRequest& request);
  void show_idle_buttons();
  void log_now(std::string_view level, const std::string& message);
  // Takes the next few scaled thumbnails onto the strip (one frame's share).
  void drain_filmstrip();
  void add_thumbnail(StripThumbnail thumb);
  void release_scrolled_out();
  void clear_filmstrip();
  // Posts `fn` to the GUI thread; it runs only while the window lives.
  void post(std::function<void(MarrowickApp&)> fn);
  // Posts `fn` for run `run`; dropped once that run has ended.

  tk::Tk& tk_;
  AppOptions opt_;
  Palette pal_;
  Widgets w_;
  std::unique_ptr<tk::Var> folder_var_, exiftool_var_, subfolder_var_, overwrite_var_,
      tag_location_var_, poi_sweep_var_, quick_poi_var_, ai_analyze_var_, continue_on_fail_var_,
      progress_var_, status_var_;
  std::vector<std::pair<std::string, tk::Widget>> api_indicators_;
  struct StatusItem {
    tk::Widget widget;
    int gap = 0;
  };
  std::vector<StatusItem> status_items_;  // caption and groups, left to right
  std::vector<tk::Widget> status_rows_;
  std::vector<int> status_row_of_;
  std::string log_writer_;  // the log pane's real widget command (the pane refuses edits)
  std::string folder_bytes_, folder_shown_;  // the last folder set, and how the field shows it
  std::shared_ptr<RunFlags> flags_ = std::make_shared<RunFlags>();
  std::shared_ptr<std::atomic<bool>> worker_alive_;
  std::uint64_t run_seq_ = 0;
  std::uint64_t active_run_ = 0;  // 0: no run whose reports are still shown
  bool starting_ = false;         // Start is checking ExifTool
  std::atomic<long long> image_count_{0};
  tk::TimerId api_refresh_id_ = 0;
  // Filmstrip: positions are a running sum; images that scrolled out are freed.
  std::deque<StripThumb> strip_;  // the thumbnails still drawn
  int strip_released_ = 0;
  int strip_next_x_ = 0;
  double filmstrip_x_ = 0;
  double filmstrip_target_x_ = 0;
  tk::TimerId filmstrip_anim_id_ = 0;
  tk::TimerId strip_drain_id_ = 0;
  std::shared_ptr<FilmstripFeed> strip_feed_;  // shared with the runs' thumbnail callbacks
  std::shared_ptr<DownloadScope> poi_downloads_ = std::make_shared<DownloadScope>();
  Alive alive_;
};

// The folder dialog: Tk's directory chooser with `title`, owned by the main
// window (no shell dialog on this platform). Empty text when cancelled.
std::string _pick_folder_dialog(const tk::Widget& parent = tk::Widget(),
                                const std::string& title = "Select folder");

}  // namespace tess::geotagger::ui
