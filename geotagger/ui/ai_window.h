// The AI analysis window: one column of three cards per agent (COMPLETED, ANALYZING,
// NEXT), a progress header and a bottom bar with the agent, pause and quit controls.
// The run itself (task list, agents, drain) is AiRun; this class is its view.
//
//   auto win = std::make_unique<AiAnalysisWindow>(tk, tasks, flags, overwrite, log);
//   win->set_close_handler([&] { win->stop(); release(); });
//
// Photos are decoded once each on a worker thread (at most 1024 px, as stored) into a
// per-path cache that the photo's three cards share; the GUI thread only scales.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geotagger/ai_run.h"
#include "geotagger/run_context.h"
#include "suite/palette.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"

namespace tess::geotagger {

inline constexpr int ANIM_STEPS = 6;
inline constexpr int ANIM_DELAY = 18;  // ms between frames
inline constexpr int AI_CARD_DECODE_PX = 1024;

class AiAnalysisWindow : public AiWindow, public AiView {
 public:
  // On the GUI thread. Returns with the window drawn and the agents running.
  // `agents`: none reads the `ai_agents` setting.
  AiAnalysisWindow(tk::Tk& tk, std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags,
                   bool overwrite, LogFn log, AiServices services = default_ai_services(),
                   std::optional<int> agents = std::nullopt);
  ~AiAnalysisWindow() override;
  AiAnalysisWindow(const AiAnalysisWindow&) = delete;
  AiAnalysisWindow& operator=(const AiAnalysisWindow&) = delete;

  // AiWindow
  bool done() const override { return run_->done(); }
  void stop() override;
  bool exists() const override;
  void destroy() override;
  void set_close_handler(std::function<void()> handler) override;

  // AiView
  void show_card(int row, int col, const std::optional<AiTask>& task,
                 const std::optional<AiResult>& result, const std::string& status,
                 bool animate_in) override;
  void zoom_out(int row, int col, std::function<void()> then) override;
  void add_column(int col) override;
  void remove_column(int col) override;
  void set_agent_count(int n) override;
  void set_progress(int done, int total) override;
  void fill_progress_bar() override;
  void set_timing(const std::string& text) override;
  void set_status(const std::string& text) override;
  void set_pause_look(bool paused) override;
  void show_finished() override;
  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;

  // For tests and the screenshots.
  AiRun& run() { return *run_; }
  const tk::Widget& toplevel() const { return top_; }
  struct CardWidgets {
    tk::Widget frame, loc, img, result;
    std::optional<tk::Widget> skip_btn;
  };
  std::optional<CardWidgets> card_widgets(int row, int col) const;
  // Whether card (row, col) has its decoded photo (false while it is on its way).
  bool card_has_photo(int row, int col) const;
  // Size of the Tk image last drawn on the card (0 x 0 when none).
  std::pair<int, int> card_image_size(int row, int col) const;
  tk::Widget status_label() const { return status_lbl_; }
  tk::Widget progress_label() const { return progress_lbl_; }
  tk::Widget timing_label() const { return timing_lbl_; }
  tk::Widget pause_button() const { return pause_btn_; }
  tk::Widget bottom_frame() const { return bottom_; }
  tk::Widget progress_bar() const { return pb_; }
  // The size last asked of the window manager ("1060x920").
  const std::string& requested_geometry() const { return requested_geometry_; }

  // Location line of a card: country, city, sublocation and POI that are not empty.
  static std::string location_line(const Location& loc);
  // Text and colour of a COMPLETED card's result label (colour empty: unchanged).
  static std::pair<std::string, std::string> result_text(const std::optional<AiResult>& result,
                                                         const std::string& status,
                                                         const Palette& pal);

 private:
  struct Decoded;
  struct Card;
  using Key = std::pair<int, int>;

  void build();
  void build_header();
  void build_bottom_bar();
  void build_rows();
  void create_column(int col);
  std::unique_ptr<Card> make_card(const tk::Widget& parent, int col, std::string_view border,
                                  bool is_next, int row_type);
  void update_window_size();

  // Cards.
  Card* find_card(const Key& key) const;
  void request_photo(const Key& key, const std::string& path, bool animate_in);
  void photo_arrived(const std::string& path);
  void draw_image_full(const Key& key);
  bool draw_frame(const Key& key, double scale);
  void animate_zoom_in(const Key& key, int step);
  void animate_zoom_out(const Key& key, int step, std::function<void()> then);
  void place_loc(const Key& key);
  void forget_unused_photos();
  std::pair<int, int> canvas_box(const Card& c) const;
  // The toplevel still exists; forgets the cards when it was destroyed from outside.
  bool live();

  tk::Tk& tk_;
  const Palette pal_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<AiRun> run_;
  std::function<void()> close_handler_;

  tk::Widget top_, progress_lbl_, timing_lbl_, pb_, bottom_, add_btn_, remove_btn_,
      worker_count_lbl_, status_lbl_, pause_btn_, quit_btn_, grid_outer_;
  std::vector<tk::Widget> row_labels_, row_frames_;
  std::map<Key, std::unique_ptr<Card>> cards_;
  std::map<std::string, std::shared_ptr<Decoded>> decoded_;  // by path text
  int columns_ = 0;
  std::string requested_geometry_;
};

// Builds the window for a run (the seam the geotagging run opens it through).
AiWindowFactory ai_window_factory(tk::Tk& tk);

}  // namespace tess::geotagger
