// A 5 ms heartbeat on a Tk GUI thread recording its longest gap: the GUI
// stall figure of the window benchmarks. What a beat sees is passed to an
// optional hook (e.g. to note what the window showed at the longest stall).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "suite/tk/tk.h"

namespace tess::bench {

class Heartbeat {
 public:
  explicit Heartbeat(tk::Tk& tk) : s_(std::make_shared<State>()) { arm(tk, s_); }
  ~Heartbeat() { stop(); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  double longest_ms() const { return s_->longest_ms; }
  void on_beat(std::function<void(double gap_ms)> fn) { s_->hook = std::move(fn); }
  // The timer holds the shared state, so stopping needs no wait for the last beat.
  void stop() {
    s_->on = false;
    s_->hook = nullptr;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    bool on = true;
    double longest_ms = 0;
    Clock::time_point last = Clock::now();
    std::function<void(double)> hook;
  };
  static void arm(tk::Tk& tk, std::shared_ptr<State> s) {
    tk.after(5, [&tk, s] {
      if (!s->on) return;
      const auto now = Clock::now();
      const double gap = std::chrono::duration<double, std::milli>(now - s->last).count();
      s->last = now;
      s->longest_ms = std::max(s->longest_ms, gap);
      if (s->hook) s->hook(gap);
      arm(tk, s);
    });
  }
  std::shared_ptr<State> s_;
};

}  // namespace tess::bench
