// Ostrevel's main window: the file list, the Progress, Summary and Review
// tabs, the batch run on a worker thread and the review decisions. One object
// per process, GUI thread only; the worker reaches it through posted calls.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repair/batch_run.h"
#include "repair/review_model.h"
#include "suite/config.h"
#include "suite/palette.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"
#include "suite/tk/update_notices.h"

namespace tess::repair::ui {

using TrashFn = std::function<bool(const std::filesystem::path&, std::string*)>;

// What the window uses from outside; the defaults are the real services.
struct AppOptions {
  bool background_start = true;  // the update check at start
  tk::UpdateNoticeOptions update;
  TrashFn trash;                         // default: the freedesktop trash
  bool trash_available = true;           // false: the trash button is never offered
  std::filesystem::path corrupt_db;      // default: the data folder's register
  std::filesystem::path program_folder;  // default: the folder of the executable
  // The folder that receives the outputs; default: the private repair folder.
  std::function<std::optional<std::filesystem::path>(std::string*)> output_dir;
  // Called on the worker before each file's repair (tests hold a run here).
  std::function<void(std::size_t)> before_file;
};

class OstrevelApp {
 public:
  OstrevelApp(tk::Tk& tk, AppOptions options = {});
  ~OstrevelApp();
  OstrevelApp(const OstrevelApp&) = delete;
  OstrevelApp& operator=(const OstrevelApp&) = delete;

  // File list.
  void add_files();
  void add_folder();
  void load_files(const std::vector<std::string>& paths);
  void remove_selected();
  void clear_files();
  std::optional<std::string> selected_filepath() const;
  std::vector<std::string> file_list() const { return files_->list(); }
  // Canonical form under which a path is listed.
  static std::string canonical(const std::string& path);

  // Batch run.
  void start_repair();
  void stop_repair();
  bool running() const { return running_->load(); }

  // Review.
  void update_compare(const std::string& filepath);
  void summary_jump_to_review();
  void accept_current();
  void accept_specific(const std::string& kind);
  void save_fix_as_copy();
  void save_specific_as_copy(const std::string& kind);
  void reject_current();
  void reject_and_trash();
  void export_csv();
  void show_about();
  void launch_tool(const std::string& key);
  // True while a decision's file work or a preview is still under way.
  bool deciding() const { return deciding_; }
  bool previews_pending() const { return previews_pending_ > 0; }
  BatchFiles::ResultPtr result(const std::string& path) const { return files_->result(path); }

  struct Widgets {
    tk::Widget menu, pw, file_count_label, file_tree, notebook, start_btn, stop_btn, status_label,
        progress_bar;
    tk::Widget current_file_label, log_text;
    std::array<tk::Widget, 6> stage_labels;
    tk::Widget summary_tree, export_btn;
    tk::Widget review_file_label, before_canvas, after_canvas, before_info, after_info,
        suggested_action_label, reason_label, button_bar, button_flow, review_status;
    tk::Widget btn_accept_fix, btn_accept_thumb, btn_save_copy, btn_save_thumb_copy,
        btn_reject_keep, btn_reject_trash;
  };
  const Widgets& widgets() const { return w_; }
  tk::Var& progress_var() { return *progress_var_; }
  // Row id of a listed path in file_tree / summary_tree ("" when none).
  std::string tree_id(const std::string& path) const;
  std::string summary_id(const std::string& path) const;
  // The widgets shown in the review button bar, left to right (separator included).
  std::vector<tk::Widget> packed_review_buttons() const;

 private:
  class Sink;
  struct Preview;
  using Alive = std::shared_ptr<std::atomic<OstrevelApp*>>;

  void build_menu();
  void build_ui();
  void build_file_panel(const tk::Widget& pw);
  void build_progress_tab();
  void build_summary_tab();
  void build_compare_tab();
  void set_icon();
  void set_initial_sash();

  // Display operations the worker posts.
  void set_current_file(const std::string& filepath);
  void update_file_status(const std::string& filepath, FileStatus status);
  void update_progress_bar(std::size_t current, std::size_t total);
  void reset_stage_indicators();
  void set_indicator(int pos, Indicator state);
  void on_stage_progress(const std::string& stage, const std::string& message);
  void log_ui(LogTag tag, const std::string& message);
  void add_summary_row(const std::string& filepath, const SummaryRow& row);
  void processing_done(int repaired, int partial, int failed);

  void on_file_select();
  void select_row(const std::string& path);
  void update_review_buttons(const RepairResult* result);
  void layout_review_buttons();
  void update_review_count();
  void advance_to_next_reviewable();
  void show_preview(const Preview& p, std::uint64_t generation);
  void set_status(const std::string& text);
  // Runs `work` on a background thread, then `then` on the GUI thread.
  void run_file_work(std::function<std::string()> work, std::function<void(std::string)> then);
  void finish_accept(const std::string& path, const BatchFiles::ResultPtr& r);
  void replace_original(const std::string& src, const std::string& out,
                        const BatchFiles::ResultPtr& r);
  void post_to_gui(std::function<void(OstrevelApp&)> fn);

  tk::Tk& tk_;
  AppOptions opt_;
  Palette pal_;
  Json settings_;
  Widgets w_;
  std::unique_ptr<tk::Var> progress_var_;
  std::shared_ptr<BatchFiles> files_ = std::make_shared<BatchFiles>();
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  // Row ids: the toolkit sees only these; the paths keep their own bytes.
  std::map<std::string, std::string> tree_ids_, tree_paths_;
  std::map<std::string, std::string> summary_ids_, summary_paths_;
  std::map<std::string, SummaryRow> summary_rows_;
  std::uint64_t next_id_ = 1;
  std::optional<tk::Widget> separator_;
  std::vector<tk::Widget> shown_items_;
  std::vector<tk::Widget> flow_rows_;
  int flow_width_ = 0;
  std::unique_ptr<tk::PhotoImage> before_photo_, after_photo_;
  std::uint64_t preview_gen_ = 0;
  int previews_pending_ = 0;
  bool deciding_ = false;
  Alive alive_;
};

}  // namespace tess::repair::ui
