// What every run of Concordell's window shares: one pause event and one quit
// flag for all pages, and the sink through which a run reaches its page.
// No toolkit here: a run takes a RunControl and a RunSink, so it runs the
// same without a window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tess::sync {

// The window-wide pause/quit pair. Any page's Pause or Quit acts on every run
// going on; any run's start puts the pair back to running.
class RunControl {
 public:
  // A run starts: not paused, no quit pending.
  void start_run();
  void pause();
  void resume();
  // True while runs may proceed (the event is set).
  bool running() const;
  // The quit flag first, then the event, so a paused worker wakes and sees it.
  void quit();
  bool quit_requested() const { return quit_.load(); }
  // Worker side, before each item: blocks while paused, then tells whether
  // the run must stop.
  bool wait_then_quit() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = true;
  std::atomic<bool> quit_{false};
};

// How a line of a run pane looks; Purple only on the Face Tags page.
enum class LineTag { Plain, Ok, Err, Warn, Dim, Bold, Purple };

// The pane's text tag: "" (plain), "ok", "err", "warn", "dim", "bold", "purple".
std::string_view tag_name(LineTag tag);

// Every method may be called from the run's thread and must return at once;
// calls arrive in the order made.
class RunSink {
 public:
  virtual ~RunSink() = default;
  virtual void log(const std::string& text, LineTag tag = LineTag::Plain) = 0;
  virtual void status(const std::string& text) = 0;
  // Determinate bar, animation stopped, at `value`; `maximum` when given.
  virtual void bar(long value, std::optional<long> maximum = std::nullopt) = 0;
  // Bouncing bar (indeterminate, maximum 50, a step every 15 ms).
  virtual void bar_bounce() = 0;
  // The run is over: start button back, Pause and Quit hidden. Exactly once,
  // after every other call of the run.
  virtual void end() = 0;
};

}  // namespace tess::sync
