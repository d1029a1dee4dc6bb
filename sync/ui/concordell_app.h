// Concordell's main window: the folder card shared by the pages, the
// IPTC ↔ XMP and Face Tags pages with their runs, the face tag conflict
// dialog, the menu and the start-up ExifTool check. One object per process,
// GUI thread only; runs reach it through their sinks and tk::post.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "suite/launcher.h"
#include "suite/palette.h"
#include "suite/tk/tk.h"
#include "suite/tk/update_notices.h"
#include "sync/face_run.h"
#include "sync/folder_card.h"
#include "sync/run_control.h"

namespace tess::sync::ui {

// What the window uses from outside; the defaults are the real services.
struct AppOptions {
  // The ExifTool discovery; default: find_exiftool().
  std::function<std::optional<std::string>()> find_exiftool;
  // The folder picker; default: the toolkit's, titled "Select image folder".
  std::function<std::optional<std::filesystem::path>()> pick_folder;
  // Who answers face tag conflicts; default: the "Face Tag Conflict" dialog.
  ConflictAsk conflict_answer;
  std::optional<LaunchPlaces> launch_places;
  tk::UpdateNoticeOptions updates;
  // The cache page's store, thumbnail folder and worker count; defaults: the
  // data folder's imagecache.db, the browser's thumbnail folder and
  // max(2, processors - 2).
  std::filesystem::path cache_db;
  std::optional<std::filesystem::path> thumb_dir;
  int thumb_workers = 0;
  bool update_check = true;  // at start, on a background thread
};

enum class Page { Iptc, Face, Cache };

class ConcordellApp {
 public:
  ConcordellApp(tk::Tk& tk, AppOptions options = {});
  ~ConcordellApp();
  ConcordellApp(const ConcordellApp&) = delete;
  ConcordellApp& operator=(const ConcordellApp&) = delete;

  // Handlers, public so that tests drive the window as a user would.
  void browse();
  void count_images(const std::string& folder);
  void iptc_sync();
  void face_sync();
  void cache_start();
  void toggle_pause(Page page);
  void quit(Page page);
  void launch_tool(const std::string& key);
  void check_exiftool();

  // A run starts or ends on `page`: the shared pair and that page's buttons.
  void show_sync_controls(Page page);
  void hide_sync_controls(Page page);
  void log_msg(Page page, const std::string& text, const std::string& tag = "");
  // A run's status line; while the runs are paused it keeps saying so.
  void show_status(Page page, const std::string& text);
  void clear_log(Page page);

  // The modal "Face Tag Conflict" dialog; returns once it is closed (GUI
  // thread). Throws when it cannot be built.
  ConflictAnswer show_conflict_dialog(const std::string& filepath, const FaceConflict& conflict);

  struct PageWidgets {
    tk::Widget frame, start_btn, pause_btn, quit_btn, progress, status_lbl, log;
    tk::Widget thumb_progress, meta_lbl, thumb_lbl;  // the cache page's second bar and labels
  };
  struct Widgets {
    tk::Widget menu, folder_entry, browse_btn, count_lbl, subfolder_box, notebook;
    PageWidgets iptc, face, cache;
    std::vector<tk::Widget> face_checks;  // MP, ACDSee, IPTC, dc:Subject
  };
  const Widgets& widgets() const { return w_; }
  tk::Var& folder_var() { return *folder_var_; }
  tk::Var& subfolder_var() { return *subfolder_var_; }
  tk::Var& master_var() { return *master_var_; }
  tk::Var& count_var() { return *count_var_; }
  tk::Var& cache_action_var() { return *cache_action_var_; }  // the count line's text
  tk::Var& face_write_var(int i) { return *face_vars_.at(static_cast<size_t>(i)); }
  RunControl& control() { return *control_; }
  std::optional<tk::Widget> conflict_dialog() const { return dialog_; }
  bool running(Page page) const { return running_[static_cast<int>(page)]; }

 private:
  class Poster;
  class Sink;
  class PageCacheSink;
  using Alive = std::shared_ptr<std::atomic<ConcordellApp*>>;

  void build_menu();
  void build_ui();
  void build_iptc_page();
  void build_face_page();
  void build_cache_page();
  PageWidgets& page(Page p) {
    return p == Page::Iptc ? w_.iptc : p == Page::Face ? w_.face : w_.cache;
  }
  tk::Widget page_frame(const std::string& title);
  void page_header(const tk::Widget& parent, const std::string& caption, int rule_below);
  void page_progress_and_log(PageWidgets& pw, const std::string& status);
  void page_log(PageWidgets& pw);
  tk::Widget run_button(const tk::Widget& parent, const std::string& text, int size, bool bold,
                        std::string_view bg, std::string_view active, int padx);
  bool start_checks(std::optional<std::string>* exiftool);
  void run_ended(Page page);

  tk::Tk& tk_;
  AppOptions opt_;
  Palette pal_;
  Widgets w_;
  std::unique_ptr<tk::Var> folder_var_, subfolder_var_, master_var_, count_var_, cache_action_var_;
  std::vector<std::unique_ptr<tk::Var>> face_vars_;
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
  CountGenerations count_gens_;
  bool running_[3] = {false, false, false};
  std::optional<tk::Widget> dialog_;
  // Cleared when the window object dies; posted work checks it on the GUI thread.
  Alive alive_;
};

// Labels of the conflict dialog: "MWG (Lightroom)", "Microsoft", "ACDSee",
// "IPTC"; a region without a source has an empty label.
std::string source_label(FaceSource source);

// "Region at (0.50, 0.25) — size 0.10 × 0.20".
std::string region_text(const std::array<double, 4>& area);

}  // namespace tess::sync::ui
