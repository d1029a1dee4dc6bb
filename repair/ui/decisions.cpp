/*
 * Carries out the user's verdict on a repaired file (replace the original, save a copy, reject or
 * trash) and exports the results as CSV. A decision takes the first selected row, picks an output
 * where it needs one and hands writing or trashing to run_file_work, whose second closure updates
 * the list back on the GUI thread. The shared flag deciding_ turns away a second decision while
 * one is running. In the workers, outputs are deleted after the write or trash step has succeeded,
 * so a failure leaves them for another try.
 */
#include <thread>

#include "repair/review_files.h"
#include "repair/summary_csv.h"
#include "repair/ui/ostrevel_app.h"
#include "suite/corrupt_register.h"
#include "suite/platform/desktop.h"
#include "suite/tk/dialogs.h"

namespace fs = std::filesystem;

namespace tess::repair::ui {

namespace {

bool file_exists(const std::string& p) {
  std::error_code ec;
  // The error_code overload makes a path that can't be checked count as missing instead of
  // throwing.
  return fs::exists(fs::path(p), ec);
}

}  // namespace

// work runs on its own thread and returns an empty string for success or a message for failure;
// then receives that string on the GUI thread. work must use captured copies alone, because the
// app may be destroyed while it runs.
void OstrevelApp::run_file_work(std::function<std::string()> work,
                                std::function<void(std::string)> then) {
  deciding_ = true;
  Alive alive = alive_;
  std::thread([alive, work = std::move(work), then = std::move(then)] {
    std::string error;
    try {
      error = work();
    } catch (const std::exception& e) {
      // An exception that leaves a std::thread ends the process, so it is turned into an ordinary
      // error text here.
      error = e.what();
    }
    tk::post([alive, then, error] {
      if (OstrevelApp* app = alive->load()) {
        // Cleared before then runs, so that then can start further file work. As then is called
        // only while the app lives, it may capture this.
        app->deciding_ = false;
        then(error);
      }
    });
  }).detach();
}

void OstrevelApp::finish_accept(const std::string& path, const BatchFiles::ResultPtr& r) {
  // The verdict goes in first, so that the count and the move to the next file start from the new
  // state.
  r->final_status = FileStatus::Accepted;
  update_file_status(path, FileStatus::Accepted);
  update_review_count();
  advance_to_next_reviewable();
}

void OstrevelApp::accept_current() {
  if (deciding_) return;
  auto path = selected_filepath();
  if (!path) return;
  auto r = files_->result(*path);
  if (!r) return;
  auto best = r->best_output();
  if (!best) return;
  // The output may have gone from disk since the repair; this stops before a worker is started for
  // nothing.
  if (!file_exists(*best)) {
    tk::show_error(tk_, "Error", "Repaired file no longer exists.", tk_.root());
    return;
  }
  replace_original(*path, *best, r);
}

// Off the GUI thread: the output replaces the original, the outputs and the
// register entry go; then the list and Review move on.
void OstrevelApp::replace_original(const std::string& src, const std::string& out,
                                   const BatchFiles::ResultPtr& r) {
  const fs::path db = opt_.corrupt_db;
  run_file_work(
      [src, out, db, r] {
        std::string err;
        // Source is the repair output, and the destination is the original itself. A failed write
        // returns before the two removals below, so the outputs and the register entry stay for a
        // retry.
        if (!write_output_to(out, src, src, &err)) return err;
        delete_outputs(*r);
        remove_corrupt_entry(db, src);
        return std::string();
      },
      [this, src, r](const std::string& err) {
        // On failure the row keeps its status and the review doesn't advance.
        if (!err.empty()) {
          tk::show_error(tk_, "Error", "Failed to overwrite original:\n" + err, tk_.root());
          return;
        }
        finish_accept(src, r);
      });
}

// Works like accept_current, but with an output of the named kind instead of the best one; both
// end in replace_original.
void OstrevelApp::accept_specific(const std::string& kind) {
  if (deciding_) return;
  auto path = selected_filepath();
  if (!path) return;
  auto r = files_->result(*path);
  if (!r) return;
  auto chosen = first_existing_of_kind(*r, kind);
  if (!chosen) {
    tk::show_error(tk_, "Error", "No " + kind + " file found.", tk_.root());
    return;
  }
  replace_original(*path, *chosen, r);
}

// The original stays where it is and so does its register entry: unlike replace_original, the
// worker has no remove_corrupt_entry step.
void OstrevelApp::save_fix_as_copy() {
  if (deciding_) return;
  auto path = selected_filepath();
  if (!path) return;
  auto r = files_->result(*path);
  if (!r) return;
  auto best = r->best_output();
  if (!best || !file_exists(*best)) return;
  const std::string src = *path, out = *best;
  const fs::path copy = copy_path(src, "_fixed");
  run_file_work(
      [src, out, copy, r] {
        std::string err;
        if (!write_output_to(out, copy, src, &err)) return err;
        delete_outputs(*r);
        return std::string();
      },
      [this, src, copy, r](const std::string& err) {
        if (!err.empty()) {
          tk::show_error(tk_, "Error", "Failed to save copy:\n" + err, tk_.root());
          return;
        }
        // A saved copy counts as accepted, just as a replaced original does.
        r->final_status = FileStatus::Accepted;
        update_file_status(src, FileStatus::Accepted);
        set_status("Saved copy: " + display_name(copy));
        update_review_count();
        advance_to_next_reviewable();
      });
}

void OstrevelApp::save_specific_as_copy(const std::string& kind) {
  if (deciding_) return;
  auto path = selected_filepath();
  if (!path) return;
  auto r = files_->result(*path);
  if (!r) return;
  auto chosen = first_existing_of_kind(*r, kind);
  if (!chosen) return;
  const std::string src = *path, out = *chosen;
  // The suffix depends on the kind, so a thumbnail copy gets a different name from a full fix.
  const fs::path copy = copy_path(src, kind_mark(kind));
  run_file_work(
      [src, out, copy, r] {
        std::string err;
        if (!write_output_to(out, copy, src, &err)) return err;
        delete_outputs(*r);
        return std::string();
      },
      [this, src, copy, r](const std::string& err) {
        if (!err.empty()) {
          tk::show_error(tk_, "Error", "Failed to save copy:\n" + err, tk_.root());
          return;
        }
        r->final_status = FileStatus::Accepted;
        update_file_status(src, FileStatus::Accepted);
        set_status("Saved copy: " + display_name(copy));
        update_review_count();
        advance_to_next_reviewable();
      });
}

// Runs wholly on the GUI thread, without a worker. The original and its register entry stay, and a
// row that has no result is still marked Rejected.
void OstrevelApp::reject_current() {
  if (deciding_) return;
  auto path = selected_filepath();
  if (!path) return;
  if (auto r = files_->result(*path)) {
    delete_outputs(*r);
    if (r->final_status != FileStatus::Accepted && r->final_status != FileStatus::Rejected)
      r->final_status = FileStatus::Rejected;
  }
  update_file_status(*path, FileStatus::Rejected);
  update_review_count();
  advance_to_next_reviewable();
}

void OstrevelApp::reject_and_trash() {
  // An empty opt_.trash means that there is no trash to use; the constructor clears it in that
  // case.
  if (deciding_ || !opt_.trash) return;
  auto path = selected_filepath();
  if (!path) return;
  // May be null: a file without a repair result can still be trashed, hence the tests of r below.
  auto r = files_->result(*path);
  const std::string src = *path;
  const std::string name = display_name(src);
  const std::string trash_name = tess::platform::TRASH_NAME;
  if (!tk::ask_yes_no(tk_, "Move to " + trash_name,
                      "Move the corrupt original to the " + trash_name + "?\n\n" + name +
                          "\n\nThis will also discard the repair output and remove the file from "
                          "Zazaror Aduvo Rivevav.",
                      tk_.root()))
    return;
  const fs::path db = opt_.corrupt_db;
  // Copied so that the worker doesn't reach opt_ through the app, which may be gone by then.
  TrashFn trash = opt_.trash;
  run_file_work(
      [src, db, r, trash] {
        std::string err;
        // An empty text would count as success in the closure below, so a refusal that gives no
        // reason gets one: false with an empty err becomes "the trash refused the file".
        if (!trash(src, &err)) return err.empty() ? std::string("the trash refused the file") : err;
        // Only once the original is safe in the trash do its outputs go.
        if (r) delete_outputs(*r);
        remove_corrupt_entry(db, src);
        return std::string();
      },
      [this, src, name, r](const std::string& err) {
        if (!err.empty()) {
          tk::show_error(tk_, "Error", "Failed to move to trash:\n" + err, tk_.root());
          return;  // the file is still there: the review stays on it
        } else {
          if (r) r->final_status = FileStatus::Rejected;
          update_file_status(src, FileStatus::Rejected);
          set_status("Moved to the " + std::string(tess::platform::TRASH_NAME) + ": " + name);
        }
        update_review_count();
        advance_to_next_reviewable();
      });
}

void OstrevelApp::export_csv() {
  if (!files_->has_results()) {
    tk::show_info(tk_, "No data", "Process files first.", tk_.root());
    return;
  }
  tk::FileDialogOptions o;
  o.title = "Export Summary CSV";
  o.default_extension = ".csv";
  o.file_types = {{"CSV files", {"*.csv"}}};
  o.parent = tk_.root();
  auto target = tk::ask_save_file(tk_, o);
  if (!target) return;
  std::vector<CsvRecord> records;
  for (const auto& [path, r] : files_->results()) {
    CsvRecord rec;
    rec.file_name = display_name(path);
    // A result without a summary row keeps a default row, so its file still appears in the export.
    if (auto it = summary_rows_.find(path); it != summary_rows_.end()) rec.row = it->second;
    // Taken from the result rather than the summary row, so verdicts given after the repair show
    // up in the export.
    rec.status = r->final_status;
    rec.total_ms = total_time_ms(*r);
    records.push_back(std::move(rec));
  }
  std::string err;
  if (!write_text_file(*target, summary_csv(records), &err)) {
    tk::show_error(tk_, "Export Error", err, tk_.root());
    return;
  }
  set_status("Exported to " + display_name(*target));
}

}  // namespace tess::repair::ui
