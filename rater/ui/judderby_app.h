// Judderby's main window: folder and analysis settings, the run controls, the
// progress feedback (filmstrip, counters, log), the review dialog of choose
// mode, the menu and the About box. One object per process, GUI thread only,
// except the methods marked "any thread".
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rater/run.h"
#include "rater/settings.h"
#include "suite/launcher.h"
#include "suite/palette.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"

namespace tess::rater::ui {

inline constexpr int THUMB_W = 80;
inline constexpr int THUMB_H = 60;
inline constexpr int THUMB_GAP = 4;
inline constexpr int THUMB_MAX = 200;
inline constexpr int LOG_MAX_LINES = 2000;
inline constexpr int PREVIEW_W = 860;
inline constexpr int PREVIEW_H = 480;

// What the window uses from outside; the defaults are the real services.
struct AppOptions {
  std::string start_folder;                   // from the command line; empty: none
  bool background_start = true;               // ExifTool discovery and update check at start
  std::function<bool()> exiftool_known;       // default: the discovery has a path
  std::function<bool()> init_exiftool;        // default: the suite's discovery
  ExifToolRunner exiftool;                    // default: the suite's runner
  TrashFn trash;                              // default: the freedesktop trash
  std::filesystem::path config_file;          // default: the data folder's config.json
  std::filesystem::path program_folder;       // default: the data folder rule's SCRIPT_DIR
  std::optional<LaunchPlaces> launch_places;  // where siblings are searched; default: the suite's
};

// The review dialog's picture, decoded off the GUI thread: the photo's size
// and its reduced pixels (none when it cannot be decoded).
struct ReviewPreview {
  int width = 0, height = 0;
  std::optional<tk::Pixels> pixels;
};
ReviewPreview load_review_preview(const std::string& path);

class JudderbyApp {
 public:
  JudderbyApp(tk::Tk& tk, AppOptions options = {});
  ~JudderbyApp();
  JudderbyApp(const JudderbyApp&) = delete;
  JudderbyApp& operator=(const JudderbyApp&) = delete;

  // Handlers, public so that tests drive the window as a user would.
  void start();
  void toggle_pause();
  void quit_processing();
  void browse();
  void on_subfolder_toggle();
  void count_images(const std::string& folder);
  void show_about();
  void launch_tool(const std::string& key);

  // Progress feedback; log() and update_progress() are safe from any thread.
  void log(const std::string& level, const std::string& message);
  void update_progress(double pct, const std::string& status = {});
  void show_processing_ui();
  void show_setup_ui();
  void on_image_result(const std::string& path, bool is_poor,
                       const std::vector<std::string>& reasons, int analysed, int total);

  // Choose mode's question (any thread but the GUI thread; blocks).
  // `run` (optional): the asking run's flags; a stopped run gets "skip" at once.
  ReviewAnswer show_review(const PoorImage& image, int current, std::optional<int> total,
                           std::shared_ptr<RunFlags> run = nullptr);

  RaterSettings current_settings() const;
  Json get_analysis_settings() const;
  void load_ui_settings();
  bool save_ui_settings(std::string* error = nullptr);

  // Widgets and variables, for tests.
  struct Widgets {
    tk::Widget outer, paths_card, analysis_card, action_card, filmstrip_frame, fs_canvas,
        stats_frame, action_bar, start_btn, pause_btn, quit_btn, progress_bar, log_text, menu;
    tk::Widget st_analysed, st_poor, st_blurry, st_dark, st_bright, st_contrast, st_entropy;
    std::vector<tk::Widget> value_labels;   // one per threshold row
    std::vector<tk::Widget> marker_strips;  // one per threshold row
  };
  const Widgets& widgets() const { return w_; }
  tk::Var& folder_var() { return *folder_var_; }
  tk::Var& subfolder_var() { return *subfolder_var_; }
  tk::Var& skip_rated_var() { return *skip_rated_var_; }
  tk::Var& action_var() { return *action_var_; }
  tk::Var& status_var() { return *status_var_; }
  tk::Var& progress_var() { return *progress_var_; }
  tk::Var& enabled_var(int row) { return *enabled_vars_.at(row); }
  tk::Var& threshold_var(int row) { return *threshold_vars_.at(row); }
  std::optional<tk::Widget> review_dialog() const { return review_dlg_; }
  bool running() const { return running_; }
  int filmstrip_cells() const { return static_cast<int>(fs_items_.size()); }
  int filmstrip_count() const { return fs_count_; }
  int filmstrip_photos() const;

 private:
  struct ReviewWait;
  using Alive = std::shared_ptr<std::atomic<JudderbyApp*>>;
  static ReviewAnswer ask_review(const Alive& alive, const PoorImage& image, int current,
                                 std::optional<int> total, std::shared_ptr<RunFlags> run);
  struct Cell {
    std::vector<std::string> items;
    std::unique_ptr<tk::PhotoImage> image;
  };
  class Sink;

  void build_menu();
  void build_ui();
  void make_variables();
  tk::Widget build_header();
  void build_folder_card();
  void build_setup_cards();
  void build_processing_cards();
  void build_button_bar();
  tk::Widget build_progress_area();
  tk::Widget build_log_card();
  tk::Widget card(int padx, int pady);
  void section_title(const tk::Widget& card, const std::string& text);
  tk::Widget stat_row(const tk::Widget& parent, int row, const std::string& caption,
                      std::string_view colour);
  void threshold_row(const tk::Widget& grid, int row);
  void add_filmstrip_thumb(const std::string& path, bool is_poor);
  void log_now(const std::string& level, const std::string& message);
  void finish(const StatsSnapshot& stats);
  static void release_review(const std::shared_ptr<ReviewWait>& wait, const ReviewAnswer& answer);
  using ReviewChoose = std::function<void(const ReviewAnswer&)>;
  void build_review(const std::shared_ptr<ReviewWait>& wait, const PoorImage& image, int current,
                    std::optional<int> total, const ReviewPreview& preview);
  void review_info(const tk::Widget& main, const PoorImage& image, const ReviewPreview& preview);
  void review_buttons(const tk::Widget& main, const ReviewChoose& choose, int current,
                      std::optional<int> total);
  void review_picture(const tk::Widget& main, const ReviewPreview& preview,
                      const ReviewChoose& choose);
  void bind_review_keys(const tk::Widget& dlg, const ReviewChoose& choose);
  void set_icon(const tk::Widget& window);
  void start_update_check();
  void check_for_updates();
  void post_to_gui(std::function<void(JudderbyApp&)> fn);

  tk::Tk& tk_;
  AppOptions opt_;
  Palette pal_;
  Widgets w_;
  std::unique_ptr<tk::Var> folder_var_, subfolder_var_, skip_rated_var_, action_var_, progress_var_,
      status_var_;
  std::vector<std::unique_ptr<tk::Var>> enabled_vars_, threshold_vars_;
  std::shared_ptr<RunFlags> flags_ = std::make_shared<RunFlags>();
  bool running_ = false;
  std::optional<tk::Widget> review_dlg_;
  std::shared_ptr<ReviewWait> review_wait_;
  std::deque<Cell> fs_items_;
  int fs_count_ = 0;
  std::map<std::string, int> reason_counts_;
  int poor_shown_ = 0;
  // Cleared when the window object dies; posted work checks it on the GUI thread.
  std::shared_ptr<std::atomic<JudderbyApp*>> alive_;
};

// The folder chosen on the command line (arguments after the program name).
std::string start_folder_from_args(const std::vector<std::string>& args);

}  // namespace tess::rater::ui
