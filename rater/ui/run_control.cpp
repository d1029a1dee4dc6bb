// Start, pause, stop and the end of a run, and the sink through which the
// run's threads reach the window.
#include <filesystem>
#include <thread>

#include "rater/ui/judderby_app.h"
#include "suite/exiftool.h"
#include "suite/tk/dialogs.h"

namespace fs = std::filesystem;

namespace tess::rater::ui {

using tk::list;

// Forwards a run's reports to the GUI thread; drops them once the window is gone.
class JudderbyApp::Sink : public RunSink {
 public:
  // Shares ownership of the atomic slot and not of the window, so the slot can still be read after
  // the window has gone.
  explicit Sink(std::shared_ptr<std::atomic<JudderbyApp*>> alive) : alive_(std::move(alive)) {}
  void log(Level level, const std::string& message) override {
    // Level and message are captured as copies, since the caller's reference may be dead by the
    // time the GUI thread runs the closure.
    post([l = std::string(level_name(level)), message](JudderbyApp& a) { a.log_now(l, message); });
  }
  void progress(double pct, const std::string& status) override {
    post([pct, status](JudderbyApp& a) {
      a.progress_var_->set(pct);
      // An empty status leaves the shown text alone, so a report can move the bar only.
      if (!status.empty()) a.status_var_->set(status);
    });
  }
  void image_result(const std::string& path, bool is_poor, const std::vector<std::string>& reasons,
                    int analysed, int total) override {
    post([=](JudderbyApp& a) { a.on_image_result(path, is_poor, reasons, analysed, total); });
  }
  void done(const StatsSnapshot& stats) override {
    post([stats](JudderbyApp& a) { a.finish(stats); });
  }

 private:
  // The slot is loaded when the closure runs, not when it is queued, so a window that closes in
  // between is noticed. The closure holds its own copy of the slot rather than this, because it
  // may outlive the Sink.
  void post(std::function<void(JudderbyApp&)> fn) {
    auto alive = alive_;
    tk::post([alive, fn = std::move(fn)] {
      if (JudderbyApp* app = alive->load()) fn(*app);
    });
  }
  std::shared_ptr<std::atomic<JudderbyApp*>> alive_;
};

// Every check that can refuse comes before the save, so a refused start leaves the log, the flags
// and the stored settings as they were.
void JudderbyApp::start() {
  const tk::Widget root = tk_.root();
  const std::string folder = trim(folder_var_->str());
  std::error_code ec;
  // With an error_code, is_directory answers false for a path it cannot examine instead of
  // throwing.
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    tk::show_error(tk_, "Error", "Please select a valid folder.", root);
    return;
  }
  RaterSettings settings = current_settings();
  if (!settings.any_test_enabled()) {
    tk::show_error(tk_, "Error", "Enable at least one analysis method.", root);
    return;
  }
  const PoorAction action = settings.action;
  // Every action but Delete needs exiftool. Discovery is tried only when no path is known yet, and
  // its failure ends the start.
  if (action != PoorAction::Delete && !opt_.exiftool_known()) {
    if (!opt_.init_exiftool()) {
      tk::show_error(tk_, "exiftool required",
                     std::string("Rating requires exiftool. Place ") + EXIFTOOL_FILE +
                         " next to this program, or set the path in Marrowick Settings.",
                     root);
      return;
    }
  }
  if (action == PoorAction::Delete && !opt_.trash) {
    tk::show_error(tk_, "send2trash required",
                   "Delete to trash requires the send2trash package.\nInstall it with: apt-get "
                   "install libglib2.0-0",
                   root);
    return;
  }

  // A failed save does not stop the run. Its message is kept until the log has been cleared below,
  // which would otherwise wipe it.
  std::string save_error;
  bool saved = save_ui_settings(&save_error);

  // A disabled Text widget ignores scripted edits too, so it is enabled just for the delete.
  w_.log_text.configure("-state", "normal");
  w_.log_text("delete", "1.0", "end");
  w_.log_text.configure("-state", "disabled");
  progress_var_->set(0.0);
  // A fresh pair of flags: a stopped run still finishing a photo keeps its own.
  flags_ = std::make_shared<RunFlags>();
  show_processing_ui();
  tk_.call("pack", "forget", w_.start_btn);
  w_.pause_btn.configure("-text", "Pause", "-bg", "#3a7bd5", "-state", "normal");
  w_.pause_btn.pack("-side", "left", "-padx", list(0, 8));
  w_.quit_btn.pack("-side", "left");
  running_ = true;
  if (!saved) log_now("warn", "Settings not saved: " + save_error);

  RunOptions o;
  o.folder = folder;
  o.recursive = subfolder_var_->get_bool();
  o.settings = analysis_settings(settings);
  o.action = action;
  o.skip_rated = skip_rated_var_->get_bool();

  RunServices s;
  s.sink = std::make_shared<Sink>(alive_);
  s.flags = flags_;
  s.exiftool = opt_.exiftool;
  s.trash = opt_.trash;
  // Local copies let the review callback do without this, and tie it to the flags of this run even
  // after a later start replaces flags_.
  std::shared_ptr<std::atomic<JudderbyApp*>> alive = alive_;
  std::shared_ptr<RunFlags> flags = flags_;
  s.review = [alive, flags](const PoorImage& image, int current,
                            std::optional<int> total) -> ReviewAnswer {
    // The window object outlives every run of the process; after it is gone
    // the answer is "skip".
    return ask_review(alive, image, current, total, flags);
  };
  // The thread owns copies of all it was given and is never joined; its end is reported through
  // Sink::done, which leads to finish().
  std::thread([o, s] { process_worker(o, s); }).detach();
}

// The label names what the next press will do, so a paused run shows "Resume".
void JudderbyApp::toggle_pause() {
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

void JudderbyApp::quit_processing() {
  // Cancel is set first: if pause were cleared first, a waiting run could go on to more work
  // before it saw the cancel.
  flags_->cancel = true;
  flags_->pause = false;
  if (review_dlg_ && review_dlg_->exists()) {
    // The run waiting on this review gets its answer before the dialog is destroyed, so it is not
    // left waiting for a window that can no longer reply.
    if (review_wait_) release_review(review_wait_, ReviewAnswer::skip());
    try {
      review_dlg_->destroy();
    } catch (const std::exception&) {
      // Already going; the run has its answer.
    }
  }
  review_dlg_.reset();
  tk_.call("pack", "forget", w_.pause_btn, w_.quit_btn);
  // running_ stays true here, and the Start button stays away until finish() hears that the run
  // has ended.
  status_var_->set("Stopping...");
}

// Reached on the GUI thread for completed and stopped runs alike. After a stop the two buttons are
// already unpacked, and forgetting them again does nothing.
void JudderbyApp::finish(const StatsSnapshot& stats) {
  tk_.call("pack", "forget", w_.pause_btn, w_.quit_btn);
  w_.start_btn.pack("-side", "left");
  flags_->pause = false;
  running_ = false;
  show_setup_ui();
  status_var_->set("Done");
  for (const auto& [level, text] : summary_lines(stats)) log(std::string(level_name(level)), text);
}

}  // namespace tess::rater::ui
