/*
 * Starts and stops the batch run and shows its reports in the window. The run lives on a detached
 * thread that shares the file list and two flags with the window; what it reports goes through
 * Sink, which posts each call to the GUI thread. There the display methods update the list, the
 * stage marks, the log and the Summary. The last report, done, gives the buttons back and opens
 * the first file for review.
 */
#include <thread>

#include "repair/ui/ostrevel_app.h"
#include "suite/log.h"
#include "suite/tk/dialogs.h"

namespace fs = std::filesystem;

namespace tess::repair::ui {

// Posts each report of the worker to the GUI thread, in order.
class OstrevelApp::Sink : public BatchSink {
 public:
  // The reporting methods run on the worker. Their lambdas copy the arguments, since a reference
  // would be dead by the time the GUI thread gets to the call.
  explicit Sink(Alive alive) : alive_(std::move(alive)) {}
  void file_status(const std::string& path, FileStatus status) override {
    post([=](OstrevelApp& a) { a.update_file_status(path, status); });
  }
  void current_file(const std::string& path) override {
    post([=](OstrevelApp& a) { a.set_current_file(path); });
  }
  void reset_stages() override {
    post([](OstrevelApp& a) { a.reset_stage_indicators(); });
  }
  void progress(std::size_t current, std::size_t total) override {
    post([=](OstrevelApp& a) { a.update_progress_bar(current, total); });
  }
  void log(LogTag tag, const std::string& message) override {
    post([=](OstrevelApp& a) { a.log_ui(tag, message); });
  }
  void stage_report(const std::string& stage, const std::string& message) override {
    post([=](OstrevelApp& a) { a.on_stage_progress(stage, message); });
  }
  void summary_row(const std::string& path, const SummaryRow& row) override {
    post([=](OstrevelApp& a) { a.add_summary_row(path, row); });
  }
  void done(int repaired, int partial, int failed) override {
    post([=](OstrevelApp& a) { a.processing_done(repaired, partial, failed); });
  }

 private:
  void post(std::function<void(OstrevelApp&)> fn) {
    tk::post([alive = alive_, fn = std::move(fn)] {
      // Looked up when the call runs, not when it is posted: the window may have closed in
      // between.
      if (OstrevelApp* app = alive->load()) fn(*app);
    });
  }
  Alive alive_;
};

// Both refusals, an empty list and no output folder, return before any widget is changed, so the
// window keeps its last state.
void OstrevelApp::start_repair() {
  if (files_->size() == 0) {
    tk::show_info(tk_, "No files", "Add JPEG files to repair first.", tk_.root());
    return;
  }
  if (running_->load()) return;
  std::string why;
  std::optional<fs::path> out = opt_.output_dir(&why);
  if (!out) {
    tess::log::warning("Repair not started: the repair folder is refused: " + why);
    return;
  }
  // A fresh flag per run: a stopped run still finishing cannot be revived.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  w_.start_btn.configure("-state", "disabled");
  w_.stop_btn.configure("-state", "normal");
  // A disabled text widget ignores inserts and deletes made by the program too, so it is enabled
  // around each change.
  w_.log_text.configure("-state", "normal");
  w_.log_text("delete", "1.0", "end");
  w_.log_text.configure("-state", "disabled");
  w_.summary_tree("delete", w_.summary_tree("children", ""));
  // The maps go with the rows. next_id_ runs on, so an id from an earlier run is not given out
  // again.
  summary_ids_.clear();
  summary_paths_.clear();
  summary_rows_.clear();
  reset_stage_indicators();

  // Set before the thread exists, so a second start straight after this one is already turned
  // away.
  running_->store(true);
  // The captures are shared pointers and copies: the run can outlast the window without reaching
  // into it.
  std::thread([files = files_, cancel = cancel_, running = running_, dir = *out,
               sink = std::make_shared<Sink>(alive_), before = opt_.before_file] {
    try {
      run_batch(*files, *cancel, dir, *sink, before);
    } catch (const std::exception& e) {
      tess::log::error(std::string("Repair run ended by an error: ") + e.what());
      // Without this report the Start button would stay disabled after an exception.
      sink->done(0, 0, 0);
    }
    running->store(false);
  }).detach();
}

void OstrevelApp::stop_repair() {
  // Only raises the flag; the status text stands until the run's own reports replace it.
  cancel_->store(true);
  set_status("Stopping...");
}

void OstrevelApp::set_current_file(const std::string& filepath) {
  w_.current_file_label.configure("-text", "Processing: " + display_name(filepath));
}

void OstrevelApp::update_file_status(const std::string& filepath, FileStatus status) {
  const std::string id = tree_id(filepath);
  if (id.empty()) return;  // the file has left the list
  try {
    w_.file_tree("set", id, "status", status_cell(status));
  } catch (const tk::TclError&) {
    // A row deleted meanwhile: the status has nowhere to go.
  }
}

// `current` counts from zero: 1 of 4 sets the bar to 25 and the text to "Processing file 2 of 4".
// With a total of 0 the bar is left alone, which avoids the division.
void OstrevelApp::update_progress_bar(std::size_t current, std::size_t total) {
  if (total > 0)
    progress_var_->set(static_cast<double>(current) / static_cast<double>(total) * 100.0);
  set_status("Processing file " + std::to_string(current + 1) + " of " + std::to_string(total));
}

void OstrevelApp::set_indicator(int pos, Indicator state) {
  const char* glyph = "\u25cf";
  std::string_view colour = pal_.C_SKIP;
  switch (state) {
    case Indicator::Idle:
      break;
    case Indicator::Active:
      glyph = "\u25c6";
      colour = pal_.C_WARN;
      break;
    case Indicator::Succeeded:
      glyph = "\u2713";
      colour = pal_.C_SUCCESS;
      break;
    case Indicator::Failed:
      glyph = "\u2717";
      colour = pal_.C_ERROR;
      break;
  }
  // Not range-checked: callers pass 0 to 5.
  w_.stage_labels[pos].configure("-text", glyph, "-fg", colour);
}

void OstrevelApp::reset_stage_indicators() {
  for (int i = 0; i < static_cast<int>(w_.stage_labels.size()); ++i)
    set_indicator(i, Indicator::Idle);
}

void OstrevelApp::on_stage_progress(const std::string& stage, const std::string& message) {
  const int pos = stage_position(stage);
  const ReportLook look = classify_report(stage, message);
  // A report of a stage without an indicator has a negative position and is only logged.
  if (pos >= 0) set_indicator(pos, look.indicator);
  log_ui(look.tag, message);
}

void OstrevelApp::log_ui(LogTag tag, const std::string& message) {
  w_.log_text.configure("-state", "normal");
  w_.log_text("insert", "end", message + "\n", tag_name(tag));
  w_.log_text("see", "end");
  w_.log_text.configure("-state", "disabled");
}

void OstrevelApp::add_summary_row(const std::string& filepath, const SummaryRow& row) {
  // A path finished twice in one run (the list changed under it) keeps one row.
  if (auto old = summary_ids_.find(filepath); old != summary_ids_.end()) {
    // The widget's row goes first, while its id is still known; then both directions of the map
    // are cleared.
    w_.summary_tree("delete", tk::list(old->second));
    summary_paths_.erase(old->second);
    summary_ids_.erase(old);
  }
  // The toolkit gets an id such as "s12", never the path, whose bytes may not be valid text.
  const std::string id = "s" + std::to_string(next_id_++);
  summary_ids_[filepath] = id;
  summary_paths_[id] = filepath;
  summary_rows_[filepath] = row;
  // The list follows the column order of the tree: original size, thumbnail, result, details,
  // time.
  w_.summary_tree("insert", "", "end", "-id", id, "-text", row.file, "-values",
                  tk::list(row.original_res, row.thumb_res, row.result, row.details, row.time));
}

void OstrevelApp::processing_done(int repaired, int partial, int failed) {
  w_.start_btn.configure("-state", "normal");
  w_.stop_btn.configure("-state", "disabled");
  set_status("Done: " + std::to_string(repaired) + " repaired, " + std::to_string(partial) +
             " partial, " + std::to_string(failed) + " failed \u2014 review results");
  // Also after a stop, where the last progress report may have left the bar lower.
  progress_var_->set(100.0);
  update_review_count();
  // Shown before update_compare, which measures the canvas on this tab.
  w_.notebook("select", 2);
  // The list may have been emptied during the run; the display then stays as it is.
  if (auto first = files_->at(0)) {
    select_row(*first);
    update_compare(*first);
  }
}

}  // namespace tess::repair::ui
