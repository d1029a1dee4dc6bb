// Hover tooltip for any widget: after the pointer has rested on the widget for
// `delay` ms a pale yellow box with the text appears just below it; leaving
// the widget or pressing a mouse button removes it.
//
//   ToolTip::attach(button, "Begin repairing all files in the list");
//
// The caller need not keep the result: the widget's bindings keep the tooltip
// alive until the widget is destroyed. The handlers are added to the widget's
// existing ones for <Enter>, <Leave> and <ButtonPress>.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "suite/tk/tk.h"

namespace tess::tk {

// One-shot timers; the tooltip's clock, replaceable in tests.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual TimerId schedule(int ms, std::function<void()> fn) = 0;
  // Cancelling a timer that already fired does nothing.
  virtual void cancel(TimerId id) = 0;
};

// Tk's own timers (the default).
class TkScheduler : public Scheduler {
 public:
  explicit TkScheduler(Tk& tk) : tk_(tk) {}
  TimerId schedule(int ms, std::function<void()> fn) override {
    return tk_.after(ms, std::move(fn));
  }
  void cancel(TimerId id) override { tk_.cancel(id); }

 private:
  Tk& tk_;
};

class ToolTip : public std::enable_shared_from_this<ToolTip> {
 public:
  static constexpr int DEFAULT_DELAY_MS = 500;

  // `scheduler` (kept by the tooltip) defaults to Tk's timers.
  static std::shared_ptr<ToolTip> attach(const Widget& widget, std::string text,
                                         int delay = DEFAULT_DELAY_MS,
                                         std::shared_ptr<Scheduler> scheduler = nullptr);

  // Replaces the text; a tip already on screen keeps the old one until it is
  // shown again.
  void update_text(std::string new_text) { text_ = std::move(new_text); }

  const std::string& text() const { return text_; }
  int delay() const { return delay_; }
  // The tip window while it is shown.
  std::optional<Widget> tip_window() const { return tip_; }

  // The handlers, public so that windows can drive them directly.
  void schedule();
  void cancel();
  void show();
  void hide();

 private:
  ToolTip(const Widget& widget, std::string text, int delay, std::shared_ptr<Scheduler> scheduler);

  Widget widget_;
  std::string text_;
  int delay_;
  std::shared_ptr<Scheduler> scheduler_;
  std::optional<Widget> tip_;
  TimerId after_id_ = 0;
};

}  // namespace tess::tk
