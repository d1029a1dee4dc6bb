// Start, pause, stop and the end of a run, and the callbacks through which the
// run's threads reach the window.
#include <filesystem>
#include <thread>

#include "geotagger/main_window_rules.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/exiftool.h"
#include "suite/exiftool_leftovers.h"
#include "suite/log.h"
#include "suite/text.h"
#include "suite/tk/dialogs.h"

namespace fs = std::filesystem;

namespace tess::geotagger::ui {

using tk::list;

// Checks the folder, then has ExifTool tested on a detached thread and returns at once. The answer
// comes back through tk::post to continue_start, which is what begins the run. A second press
// while starting_ is set does nothing.
void MarrowickApp::_start() {
  if (starting_) return;
  const std::string folder = folder_text();
  std::error_code ec;
  // With the error_code overload, a path that cannot be queried gives false and ends in the error
  // dialog instead of an exception.
  if (folder.empty() || !fs::is_directory(fs::path(folder), ec)) {
    tk::show_error(tk_, "Error", "Please select a valid folder.", tk_.root());
    return;
  }
  // Testing ExifTool runs it (up to 10 s), so it happens beside the window;
  // Start stays disabled until the answer is back.
  starting_ = true;
  w_.start_btn.configure("-state", "disabled");
  const std::string path = trim_unicode(exiftool_var_->str());
  // The thread keeps this plain pointer, which does not extend the locator's life, so the locator
  // must outlive the test.
  ExiftoolLocator* locator = opt_.exiftool;
  Alive alive = alive_;
  std::thread([alive, locator, folder, path] {
    bool ok = false;
    std::string title, text, found;
    try {
      // A path in the field is tested as it stands and leaves `found` empty. An empty field leaves
      // the search to init(), and only then does `found` carry a path for continue_start to write
      // into the field.
      if (!path.empty()) {
        ok = locator->set_path(path);
        if (!ok) title = "Invalid exiftool", text = "The exiftool path is not valid:\n" + path;
      } else {
        ok = locator->init();
        if (ok)
          found = locator->path();
        else
          title = "exiftool required",
          text = std::string("Use the Browse button to locate ") + EXIFTOOL_FILE + ".";
      }
    } catch (const std::exception& e) {
      // An exception is turned into an ordinary refusal. Leaving the thread function it would end
      // the whole program.
      ok = false, title = "exiftool required", text = e.what();
    }
    // Posted after success and failure alike, because continue_start is what clears starting_ and
    // enables Start again.
    tk::post([=] {
      if (MarrowickApp* app = alive->load()) app->continue_start(folder, ok, title, text, found);
    });
  }).detach();
}

void MarrowickApp::continue_start(const std::string& folder, bool exiftool_ok,
                                  const std::string& error_title, const std::string& error_text,
                                  const std::string& found_path) {
  // Cleared before the error dialog, so a refused ExifTool leaves Start ready for another try.
  starting_ = false;
  w_.start_btn.configure("-state", "normal");
  if (!exiftool_ok) {
    tk::show_error(tk_, error_title, error_text, tk_.root());
    return;
  }
  if (!found_path.empty()) exiftool_var_->set(found_path);
  begin_run(folder);
}

// Clears the previous run's traces, takes the options and starts the run's thread. Must run on the
// GUI thread, since it reads Tk variables and packs buttons.
void MarrowickApp::begin_run(const std::string& folder) {
  tk_.call(log_writer_, "delete", "1.0", "end");
  progress_var_->set(0.0);
  // Fresh flags: a finished run's late background query cannot pause this one.
  flags_ = std::make_shared<RunFlags>();

  // Start is taken out of the row, not just disabled; show_idle_buttons packs it again when the
  // run ends.
  tk_.call("pack", "forget", w_.start_btn);
  w_.pause_btn.configure("-text", "Pause", "-bg", "#3a7bd5", "-state", "normal");
  w_.pause_btn.pack("-side", "left", "-padx", list(0, 8));
  w_.quit_btn.pack("-side", "left");

  // A snapshot by value: ticking a box during the run changes nothing for that run.
  RunOptions o;
  o.folder = folder;
  o.include_subfolders = subfolder_var_->get_bool();
  o.cache_db_path = opt_.data_dir / "geocache.db";
  o.overwrite = overwrite_var_->get_bool();
  o.poi_sweep = poi_sweep_var_->get_bool();
  o.continue_on_fail = continue_on_fail_var_->get_bool();
  o.ai_analyze = ai_analyze_var_->get_bool();
  o.quick_poi = quick_poi_var_->get_bool();
  o.tag_location = tag_location_var_->get_bool();

  // Each run gets its own number, and finish_run sets active_run_ to 0 for "none". Once run 4 has
  // started, a late report posted by run 3 finds 4 != 3 and is dropped.
  const std::uint64_t run = ++run_seq_;
  active_run_ = run;
  auto done_called = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RunCallbacks> cb = make_callbacks(run);
  {
    // The original callback is copied out before cb->done is replaced; otherwise the wrapper would
    // call itself. exchange returns the old value, so the first call sees false and passes, and
    // later ones see true and stop.
    auto inner_done = cb->done;
    cb->done = [done_called, inner_done](const RunStats& stats) {
      if (done_called->exchange(true)) return;  // once per run, whatever the pipeline does
      inner_done(stats);
    };
  }
  // A new flag for each run: an earlier thread that ends late stores false in its own flag, not in
  // this one.
  worker_alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> worker_alive = worker_alive_;
  std::shared_ptr<RunFlags> flags = flags_;
  RunFn fn = opt_.run;
  Alive alive = alive_;
  // The thread works on copies and shared pointers and reaches the window only through `alive`, so
  // it may outlast the window.
  std::thread([=] {
    // A photo's leftover removed by the run's writes is said in the run's log.
    const WriteLeftoverReport report([cb](const std::string& line) {
      if (cb->log) cb->log(LogLevel::Warn, line);
    });
    std::string failure;
    try {
      fn(o, cb, flags);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    worker_alive->store(false);
    // When done was reported, its posted finish_run already brings the window back to Idle, so
    // nothing more is needed here.
    if (done_called->load()) return;
    // The run ended without its done report: back to Idle all the same.
    if (!failure.empty()) log::error("Geotagging run failed: " + failure);
    tk::post([alive, run, failure] {
      MarrowickApp* app = alive->load();
      // Checked when the posted function runs, as in post_run: by then the window may be gone or
      // another run may be active.
      if (!app || app->active_run_ != run) return;
      app->log_now("error", failure.empty() ? "The run ended without a summary."
                                            : "The run ended by an error: " + failure);
      app->finish_run(std::nullopt);
    });
  }).detach();

  // An id of 0 means no refresh is pending. A pending one is cancelled first, so it does not stay
  // beside the newly scheduled one.
  if (api_refresh_id_ != 0) tk_.cancel(api_refresh_id_), api_refresh_id_ = 0;
  _schedule_api_status_refresh();
}

// Builds the callbacks the run's threads call. Most post their work to the GUI thread and return
// at once; thumbnails go to the feed. The chooser and the download offer must return an answer, so
// they hold the calling thread until there is one.
std::shared_ptr<RunCallbacks> MarrowickApp::make_callbacks(std::uint64_t run) {
  auto cb = std::make_shared<RunCallbacks>();
  Alive alive = alive_;
  // The run number is compared when the function is handled, not when it is posted. A report
  // queued before finish_run but handled after it is therefore dropped.
  auto post_run = [alive, run](std::function<void(MarrowickApp&)> fn) {
    tk::post([alive, run, fn = std::move(fn)] {
      MarrowickApp* app = alive->load();
      if (app && app->active_run_ == run) fn(*app);
    });
  };
  // The inner lambda copies the message, since the reference may be dead by the time the GUI
  // thread gets to it.
  cb->log = [post_run](LogLevel level, const std::string& message) {
    post_run([level, message](MarrowickApp& a) { a.log_now(level_name(level), message); });
  };
  cb->progress = [post_run](int current, int total) {
    post_run([current, total](MarrowickApp& a) { a.show_progress(current, total); });
  };
  cb->done = [post_run](const RunStats& stats) {
    post_run([stats](MarrowickApp& a) { a.finish_run(stats); });
  };
  cb->phase = [post_run](RunPhase phase) {
    post_run([phase](MarrowickApp& a) { a.show_phase(phase); });
  };
  // Scaled and paced by the feed: a run delivers thumbnails faster than a busy
  // GUI thread could draw them.
  cb->thumbnail = [feed = strip_feed_, run](const fs::path&, ThumbnailPixels thumb, bool has_gps) {
    feed->push(std::move(thumb), has_gps, run);
  };
  cb->cooldown = [post_run](int seconds) {
    post_run([seconds](MarrowickApp& a) { a.show_cooldown(seconds); });
  };
  cb->poi_chooser = [alive](const ChooserRequest& request) { return ask_chooser(alive, request); };
  // The ticket is taken before the window is looked up: once it is held,
  // closing the window waits for the offer to return.
  cb->auto_download = [alive, scope = poi_downloads_](const std::string& code,
                                                      const std::string& name, double lat,
                                                      double lon) {
    // Without a ticket, or with the window gone, the run gets false, the same answer as for a
    // declined download.
    auto ticket = DownloadScope::enter(scope);
    MarrowickApp* app = ticket ? alive->load() : nullptr;
    return app ? app->_auto_download_country(code, name, lat, lon) : false;
  };
  install_ai_window(*cb);
  return cb;
}

// The level is copied into a string because the view may point to text that is gone when the
// posted call runs.
void MarrowickApp::_log(std::string_view level, const std::string& message) {
  post([l = std::string(level), message](MarrowickApp& a) { a.log_now(l, message); });
}

// For the GUI thread only; other threads go through _log or cb->log. The level is passed to the
// text widget as the tag of the inserted line.
void MarrowickApp::log_now(std::string_view level, const std::string& message) {
  tk_.call(log_writer_, "insert", "end", message + "\n", std::string(level));
  tk_.call(log_writer_, "see", "end");
}

void MarrowickApp::_update_progress(int current, int total) {
  post([current, total](MarrowickApp& a) { a.show_progress(current, total); });
}

// The cast prevents integer division: 3 of 8 gives 37.5, not 0. A total of zero shows an empty bar
// instead of dividing by it.
void MarrowickApp::show_progress(int current, int total) {
  progress_var_->set(total > 0 ? static_cast<double>(current) / total * 100.0 : 0.0);
  status_var_->set("Processing " + std::to_string(current) + " / " + std::to_string(total));
}

void MarrowickApp::_on_done(const RunStats& stats) {
  post([stats](MarrowickApp& a) { a.finish_run(stats); });
}

// Brings the window back to Idle. `stats` is empty when the run ended without its done report, and
// then no summary is written.
void MarrowickApp::finish_run(const std::optional<RunStats>& stats) {
  active_run_ = 0;  // later reports of the ended run are dropped
  _hide_filmstrip();
  show_idle_buttons();
  flags_->pause = false;
  status_var_->set("Done");
  if (stats) {
    // Filled by position, so the order here must match the order of the fields in SummaryCounts.
    SummaryCounts s{stats->total,  stats->updated,   stats->skipped_no_gps, stats->skipped_complete,
                    stats->cached, stats->api_calls, stats->errors};
    // _log carries no run number, so the summary is not dropped although active_run_ is already 0.
    for (const auto& [level, text] : run_summary_lines(s)) _log(level, text);
  }
  _update_api_status();
}

void MarrowickApp::show_idle_buttons() {
  // After _quit_processing both buttons are already unpacked; forgetting them again does no harm.
  tk_.call("pack", "forget", w_.pause_btn, w_.quit_btn);
  // Packed after what is still shown: from the second run on, Start stands
  // to the right of Show Photos.
  w_.start_btn.pack("-side", "left");
}

void MarrowickApp::_on_phase(RunPhase phase) {
  post([phase](MarrowickApp& a) { a.show_phase(phase); });
}

// The strip is shown while GPS data is read and hidden once processing begins. Other phases leave
// it as it is.
void MarrowickApp::show_phase(RunPhase phase) {
  if (phase == RunPhase::GpsRead)
    _show_filmstrip();
  else if (phase == RunPhase::Processing)
    _hide_filmstrip();
}

void MarrowickApp::_on_thumbnail(const fs::path&, ThumbnailPixels thumb, bool has_gps) {
  strip_feed_->push(std::move(thumb), has_gps);
}

void MarrowickApp::_on_cooldown(int seconds_remaining) {
  post([seconds_remaining](MarrowickApp& a) { a.show_cooldown(seconds_remaining); });
}

// With 12 seconds left the button reads "Paused (12s)" and is disabled, so a press cannot toggle
// the pause flag meanwhile. Zero or less restores it. Only the display changes here, not the flag.
void MarrowickApp::show_cooldown(int seconds) {
  if (seconds > 0) {
    w_.pause_btn.configure("-text", "Paused (" + std::to_string(seconds) + "s)", "-bg", pal_.C_WARN,
                           "-state", "disabled");
    status_var_->set("All Overpass servers in cooldown \u2014 resuming in " +
                     std::to_string(seconds) + "s");
  } else {
    w_.pause_btn.configure("-text", "Pause", "-bg", "#3a7bd5", "-state", "normal");
    status_var_->set("Resumed...");
  }
  _update_api_status();
}

void MarrowickApp::_toggle_pause() {
  // Decided by the flag, not the button: the chooser, the AI window and the
  // Overpass cooldown set and clear it too.
  if (flags_->pause) {
    flags_->pause = false;
    w_.pause_btn.configure("-text", "Pause", "-bg", "#3a7bd5", "-state", "normal");
    status_var_->set("Resumed...");
  } else {
    flags_->pause = true;
    w_.pause_btn.configure("-text", "Resume", "-bg", pal_.C_ACCENT, "-state", "normal");
    status_var_->set("Paused");
  }
}

void MarrowickApp::_quit_processing() {
  // Cancel is set before pause is cleared, so a run that wakes from its pause already finds the
  // cancel request.
  flags_->cancel = true;
  flags_->pause = false;
  tk_.call("pack", "forget", w_.pause_btn, w_.quit_btn);
  // Start stays hidden until the run has really ended and finish_run is called.
  status_var_->set("Stopping...");
}

ChooserAnswer MarrowickApp::_show_poi_chooser(const ChooserRequest& request) {
  return ask_chooser(alive_, request);
}

// Called from a run's thread, which waits for the user's answer. It takes `alive` instead of using
// the window itself, so it also works when the window is gone.
ChooserAnswer MarrowickApp::ask_chooser(const Alive& alive, const ChooserRequest& request) {
  try {
    // The request can be captured by reference because the caller stays in post_wait while the
    // chooser uses it.
    return tk::post_wait([alive, &request]() -> ChooserAnswer {
      MarrowickApp* app = alive->load();
      return app ? app->run_chooser(request) : ChooserAnswer::none();
    });
  } catch (const std::exception& e) {
    // The window went away while the worker asked: no answer.
    log::warning(std::string("POI chooser not shown: ") + e.what());
    return ChooserAnswer::none();
  }
}

// Runs on the GUI thread. A chooser that throws is logged with the place and the number of photos,
// and the run goes on with the answer none.
ChooserAnswer MarrowickApp::run_chooser(const ChooserRequest& request) {
  try {
    return opt_.chooser(tk_, tk_.root(), request);
  } catch (const std::exception& e) {
    log::error(std::string("POI dialog EXCEPTION: ") + e.what() + "\n" +
               "while choosing a POI at " + std::to_string(request.lat) + ", " +
               std::to_string(request.lon) + " for " + std::to_string(request.filepaths.size()) +
               " photo(s)");
  } catch (...) {
    log::error("POI dialog EXCEPTION: unknown error");
  }
  return ChooserAnswer::none();
}

}  // namespace tess::geotagger::ui
