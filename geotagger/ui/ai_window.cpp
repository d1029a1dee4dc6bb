/*
 * Builds the AI window and shows the state of its AiRun: three rows of cards with one column per
 * agent, a progress header and a bar of buttons. The constructor creates the run, attaches the
 * window to it, builds and draws the widgets, and only then starts the work. Buttons call into the
 * run, and the setters here change what is displayed. Callbacks test alive_ before using the
 * object, because the widgets and the object can end at different times. stop() ends the run and
 * then removes the widgets.
 */
#include "geotagger/ui/ai_window.h"
#include "geotagger/ui/ai_card.h"

#include <algorithm>

#include "suite/log.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace tess::geotagger {

using tk::font;
using tk::Widget;

namespace {

constexpr std::string_view PAUSE_BLUE = "#3a7bd5";
constexpr std::string_view PAUSE_BLUE_PRESSED = "#2e6bc4";

// The colour is a pointer to a Palette member, so the table names a colour without a palette at
// hand; build_rows applies it to pal_.
struct RowDef {
  const char* title;
  std::string_view Palette::*colour;
};

}  // namespace

AiAnalysisWindow::AiAnalysisWindow(tk::Tk& tk, std::vector<AiTask> tasks,
                                   std::shared_ptr<RunFlags> flags, bool overwrite, LogFn log,
                                   AiServices services, std::optional<int> agents)
    : tk_(tk), pal_(palette_for(ProgramId::Marrowick)) {
  (void)overwrite;  // the run applied it to the task list already
  // Must exist before build(), which reads the task count and the number of workers from it.
  // Without an explicit agent count, AiRun::start_agents() supplies one.
  run_ = std::make_unique<AiRun>(std::move(tasks), std::move(flags), std::move(log),
                                 std::move(services), agents ? *agents : AiRun::start_agents());
  run_->attach(this);
  // The default for the close button, until set_close_handler replaces it.
  close_handler_ = [this] { stop(); };
  build();
  // Drawn before any agent has work.
  tk_.update();
  run_->start();
}

// The flag falls first, so callbacks that fire while the run stops or the widgets go away do
// nothing. The run is stopped before the widgets it reports to are destroyed.
AiAnalysisWindow::~AiAnalysisWindow() {
  *alive_ = false;
  run_->stop();
  destroy();
}

// The packing order matters: header and bottom bar claim their edges first and the rows get the
// remaining space. With the rows first, a small window would squeeze out the buttons.
void AiAnalysisWindow::build() {
  top_ = tk_.create("toplevel", tk_.root(), "-bg", pal_.C_BG);
  tk_.call("wm", "title", top_, "AI Image Analysis");
  tk_.call("wm", "resizable", top_, 1, 1);
  tk_.call("wm", "transient", top_, tk_.root());
  std::weak_ptr<bool> alive = alive_;
  build_header();
  build_bottom_bar();
  build_rows();
  for (int col = 0; col < run_->num_workers(); ++col) create_column(col);
  update_window_size();
  tk_.call("wm", "protocol", top_, "WM_DELETE_WINDOW",
           tk_.command(
               [this, alive] {
                 // close_handler_ is read when the button is clicked, so a handler set after
                 // construction takes effect.
                 if (auto a = alive.lock(); a && *a && close_handler_) close_handler_();
               },
               top_));
}

void AiAnalysisWindow::build_header() {
  const int total = static_cast<int>(run_->shared().tasks().size());
  Widget header = tk_.create("frame", top_, "-bg", pal_.C_BG, "-padx", 16, "-pady", 6);
  header.pack("-fill", "x", "-side", "top");
  tk_.create("label", header, "-text", "AI Image Analysis", "-font", font("Segoe UI", 13, "bold"),
             "-fg", pal_.C_TEXT, "-bg", pal_.C_BG)
      .pack("-side", "left");
  progress_lbl_ = tk_.create("label", header, "-text", "0 / " + std::to_string(total), "-font",
                             font("Segoe UI", 10), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG);
  progress_lbl_.pack("-side", "right");
  timing_lbl_ = tk_.create("label", header, "-text", "", "-font", font("Segoe UI", 9), "-fg",
                           pal_.C_TEXT_DIM, "-bg", pal_.C_BG);
  timing_lbl_.pack("-side", "right", "-padx", tk::list(0, 16));
  // The maximum is kept at 1 or more, so an empty task list does not give the bar a zero range.
  pb_ = tk_.create("ttk::progressbar", top_, "-mode", "determinate", "-maximum", std::max(1, total),
                   "-value", 0);
  pb_.pack("-fill", "x", "-padx", 16, "-pady", tk::list(0, 4));
}

void AiAnalysisWindow::build_bottom_bar() {
  bottom_ = tk_.create("frame", top_, "-bg", pal_.C_BG, "-padx", 16, "-pady", 6);
  bottom_.pack("-side", "bottom", "-fill", "x");
  // Creates a flat button and ties its command to it, but leaves the packing to the caller, as the
  // order of packing decides the position.
  auto button = [&](const std::string& text, std::string_view bg, std::string_view pressed,
                    const tk::Obj& fnt, int padx, std::function<void()> fn) {
    Widget b = tk_.create("button", bottom_, "-text", text, "-font", fnt, "-bg", bg, "-fg",
                          "#ffffff", "-activebackground", pressed, "-activeforeground", "#ffffff",
                          "-bd", 0, "-relief", "flat", "-highlightthickness", 0, "-padx", padx,
                          "-pady", 5, "-cursor", "hand2");
    b.configure("-command", tk_.command(std::move(fn), b));
    return b;
  };
  std::weak_ptr<bool> alive = alive_;
  // Wraps an AiRun method as a button command that does nothing once this object is being
  // destroyed.
  auto guarded = [this, alive](void (AiRun::*op)()) {
    return [this, alive, op] {
      if (auto a = alive.lock(); a && *a) (run_.get()->*op)();
    };
  };
  add_btn_ = button("+ Add agent", pal_.C_SUCCESS, "#2e8540", font("Segoe UI", 9), 10,
                    guarded(&AiRun::add_worker));
  add_btn_.pack("-side", "left");
  tk::ToolTip::attach(add_btn_,
                      "Add a parallel AI agent to speed up analysis.\n"
                      "More agents = faster, but too many (>6) may cause\n"
                      "the AI service to rate-limit your requests.\n"
                      "Recommended: 3-6 agents.");
  remove_btn_ = button("- Remove agent", pal_.C_WARN, "#d4a830", font("Segoe UI", 9), 10,
                       guarded(&AiRun::remove_worker));
  remove_btn_.pack("-side", "left", "-padx", tk::list(6, 0));
  tk::ToolTip::attach(remove_btn_,
                      "Remove the rightmost AI agent.\n"
                      "Reduces parallel requests to avoid rate limits.\n"
                      "Minimum 1 agent required.");
  worker_count_lbl_ =
      tk_.create("label", bottom_, "-text", "Agents: " + std::to_string(run_->num_workers()),
                 "-font", font("Segoe UI", 9), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG);
  worker_count_lbl_.pack("-side", "left", "-padx", tk::list(8, 0));

  quit_btn_ = button("Quit AI", pal_.C_ERROR, "#e04050", font("Segoe UI", 9), 14, [this, alive] {
    if (auto a = alive.lock(); a && *a) stop();
  });
  // Packed to the right before Pause, so Quit takes the outer edge and Pause sits to its left.
  quit_btn_.pack("-side", "right", "-padx", tk::list(6, 0));
  pause_btn_ = button("Pause", PAUSE_BLUE, PAUSE_BLUE_PRESSED, font("Segoe UI", 9, "bold"), 14,
                      guarded(&AiRun::toggle_pause));
  pause_btn_.pack("-side", "right");
  // Packed last so a long status line gives way before the buttons do.
  status_lbl_ = tk_.create("label", bottom_, "-text", "Starting...", "-font", font("Segoe UI", 9),
                           "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_BG, "-anchor", "w");
  status_lbl_.pack("-side", "left", "-padx", tk::list(16, 0), "-fill", "x", "-expand", 1);
}

// Creates the frames that hold the cards. The index in row_frames_ is also the row number in the
// keys of cards_, so the order of this table has to match the ROW_ constants.
void AiAnalysisWindow::build_rows() {
  grid_outer_ = tk_.create("frame", top_, "-bg", pal_.C_BG);
  grid_outer_.pack("-fill", "both", "-expand", 1, "-padx", 12, "-pady", tk::list(0, 6));
  const RowDef rows[3] = {{"COMPLETED", &Palette::C_SUCCESS},
                          {"ANALYZING", &Palette::C_ACCENT},
                          {"NEXT", &Palette::C_TEXT_DIM}};
  for (int r = 0; r < 3; ++r) {
    Widget title = tk_.create("label", grid_outer_, "-text", rows[r].title, "-font",
                              font("Segoe UI", 7, "bold"), "-fg", pal_.*(rows[r].colour), "-bg",
                              pal_.C_BG, "-anchor", "w");
    title.pack("-anchor", "w", "-padx", tk::list(6, 0), "-pady", tk::list(1, 0));
    row_labels_.push_back(title);
    Widget frame = tk_.create("frame", grid_outer_, "-bg", pal_.C_BG);
    // Only this row expands, so it takes up all the extra height when the window grows; the other
    // two stay at 53 and 88 pixels.
    if (r == ROW_COMPLETED) {
      frame.pack("-fill", "both", "-expand", 1);
    } else {
      frame.configure("-height", r == ROW_ANALYZING ? 53 : 88);
      frame.pack("-fill", "x");
      // Without this the grid would resize the frame to its cards and override the height set
      // above.
      tk_.call("grid", "propagate", frame, 0);
    }
    tk_.call("grid", "rowconfigure", frame, 0, "-weight", 1);
    row_frames_.push_back(frame);
  }
}

void AiAnalysisWindow::create_column(int col) {
  const std::string_view borders[3] = {pal_.C_SUCCESS, pal_.C_ACCENT, pal_.C_BORDER};
  for (int r = 0; r < 3; ++r) {
    // Equal weight and a shared uniform group keep the columns of a row the same width whatever
    // their cards contain.
    tk_.call("grid", "columnconfigure", row_frames_[r], col, "-weight", 1, "-uniform", "aicol3");
    cards_[{r, col}] = make_card(row_frames_[r], col, borders[r], r == ROW_NEXT, r);
  }
  // Adding a column with a lower index does not reduce the count, and remove_column leaves it as
  // it is.
  columns_ = std::max(columns_, col + 1);
}

// The size follows the number of agents: three give max(400, 340 * 3 + 40) = 1060 pixels of width
// and a minimum of max(600, 280 * 3) = 840. The count comes from the run, so the run has to change
// it before add_column or remove_column is called.
void AiAnalysisWindow::update_window_size() {
  const int n = run_->num_workers();
  const int width = std::max(400, 340 * n + 40);
  requested_geometry_ = std::to_string(width) + "x920";
  tk_.call("wm", "geometry", top_, requested_geometry_);
  tk_.call("wm", "minsize", top_, std::max(600, 280 * n), 700);
}

void AiAnalysisWindow::add_column(int col) {
  create_column(col);
  update_window_size();
}

void AiAnalysisWindow::remove_column(int col) {
  for (int r = 0; r < 3; ++r) {
    auto it = cards_.find({r, col});
    if (it != cards_.end()) {
      // The frame may already be gone if the window was destroyed from outside.
      if (it->second->frame.exists()) it->second->frame.destroy();
      // Frees the card and its picture. Animation and label timers still pending for this key find
      // no card and end.
      cards_.erase(it);
    }
    // An empty column must not keep its share of the row.
    if (row_frames_[r].exists())
      tk_.call("grid", "columnconfigure", row_frames_[r], col, "-weight", 0, "-uniform", "");
  }
  // Done after the column's cards are erased, since their paths would still count as in use.
  forget_unused_photos();
  update_window_size();
}

void AiAnalysisWindow::set_agent_count(int n) {
  worker_count_lbl_.configure("-text", "Agents: " + std::to_string(n));
}

void AiAnalysisWindow::set_progress(int done, int total) {
  pb_.configure("-value", done);
  progress_lbl_.configure("-text", std::to_string(done) + " / " + std::to_string(total));
}

// Sets the bar to the full number of tasks, independent of the last count passed to set_progress.
void AiAnalysisWindow::fill_progress_bar() {
  pb_.configure("-value", static_cast<int>(run_->shared().tasks().size()));
}

void AiAnalysisWindow::set_timing(const std::string& text) { timing_lbl_.configure("-text", text); }

void AiAnalysisWindow::set_status(const std::string& text) { status_lbl_.configure("-text", text); }

void AiAnalysisWindow::set_pause_look(bool paused) {
  if (paused)
    pause_btn_.configure("-text", "Resume", "-bg", pal_.C_SUCCESS);
  else
    pause_btn_.configure("-text", "Pause", "-bg", PAUSE_BLUE);
}

// Swaps the controls of a running analysis for a Close button. Pause and Quit are only unpacked;
// the widgets themselves remain until the window is destroyed.
void AiAnalysisWindow::show_finished() {
  tk_.call("pack", "forget", pause_btn_);
  for (const std::string& child : tk_.call("winfo", "children", bottom_).to_string_list()) {
    if (tk_.call("winfo", "class", child).str() != "Button") continue;
    // Quit is recognised by its text, so a new label in build_bottom_bar has to keep the word or
    // be changed here too.
    if (tk_.call(child, "cget", "-text").str().find("Quit") != std::string::npos)
      tk_.call("pack", "forget", child);
  }
  std::weak_ptr<bool> alive = alive_;
  Widget close =
      tk_.create("button", bottom_, "-text", "Close", "-font", font("Segoe UI", 10, "bold"), "-bg",
                 pal_.C_ACCENT, "-fg", "#ffffff", "-activebackground", pal_.C_ACCENT_HOVER,
                 "-activeforeground", "#ffffff", "-bd", 0, "-relief", "flat", "-highlightthickness",
                 0, "-padx", 20, "-pady", 5, "-cursor", "hand2");
  close.configure("-command", tk_.command(
                                  [this, alive] {
                                    // Removes only the widgets; unlike Quit it does not call
                                    // stop() on the run.
                                    if (auto a = alive.lock(); a && *a) destroy();
                                  },
                                  close));
  // The status label expands over the free space, so Close is put ahead of it in the packing order
  // to get its full width.
  close.pack("-side", "right", "-before", status_lbl_);
}

// Runs fn later on the GUI thread, or drops it silently if the object or its Tk window is gone by
// then.
void AiAnalysisWindow::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  tk_.after(static_cast<int>(delay.count()), [this, alive, fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a && live()) fn();
  });
}

void AiAnalysisWindow::stop() {
  run_->stop();
  destroy();
}

bool AiAnalysisWindow::exists() const { return top_.valid() && top_.exists(); }

// Tells whether the Tk window is still there and cleans up if it is not, so it is more than a
// query. After the cleanup find_card returns null for every key, which stops drawing. With nothing
// left to clear it is the same as exists().
bool AiAnalysisWindow::live() {
  if (cards_.empty() && decoded_.empty()) return exists();
  if (exists()) return true;
  // Destroyed from outside (with its parent): drop what pointed into it.
  cards_.clear();
  decoded_.clear();
  return false;
}

// May be called repeatedly: Quit, Close and the destructor all come through here. The cards go
// first, so their pictures are released while the window still exists.
void AiAnalysisWindow::destroy() {
  cards_.clear();
  decoded_.clear();
  if (exists()) top_.destroy();
}

void AiAnalysisWindow::set_close_handler(std::function<void()> handler) {
  close_handler_ = std::move(handler);
}

// Keeps a reference to tk, which must outlive the returned factory and the windows it makes.
// Services and agent count are left to the constructor's defaults.
AiWindowFactory ai_window_factory(tk::Tk& tk) {
  return [&tk](std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags, bool overwrite,
               LogFn log) -> std::unique_ptr<AiWindow> {
    return std::make_unique<AiAnalysisWindow>(tk, std::move(tasks), std::move(flags), overwrite,
                                              std::move(log));
  };
}

}  // namespace tess::geotagger
