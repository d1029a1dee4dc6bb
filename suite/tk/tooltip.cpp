/*
 * Shows a short text in a small window near a widget after a delay. Entering the widget starts a
 * one-shot timer, and its firing builds the window; leaving or pressing a button stops the timer
 * and destroys the window. after_id_ stands for the last timer started and tip_ for the window on
 * screen; cancel() clears both.
 */
#include "suite/tk/tooltip.h"

#include "suite/tk/theme.h"

namespace tess::tk {

ToolTip::ToolTip(const Widget& widget, std::string text, int delay,
                 std::shared_ptr<Scheduler> scheduler)
    : widget_(widget), text_(std::move(text)), delay_(delay), scheduler_(std::move(scheduler)) {}

std::shared_ptr<ToolTip> ToolTip::attach(const Widget& widget, std::string text, int delay,
                                         std::shared_ptr<Scheduler> scheduler) {
  if (!scheduler) scheduler = std::make_shared<TkScheduler>(widget.tk());
  std::shared_ptr<ToolTip> tip(new ToolTip(widget, std::move(text), delay, std::move(scheduler)));
  widget.bind(
      "<Enter>", [tip](const Event&) { tip->schedule(); }, true);
  widget.bind(
      "<Leave>", [tip](const Event&) { tip->cancel(); }, true);
  widget.bind(
      "<ButtonPress>", [tip](const Event&) { tip->cancel(); }, true);
  return tip;
}

void ToolTip::schedule() {
  cancel();
  // The timer holds only a weak reference, so a pending one does not keep the tooltip alive.
  std::weak_ptr<ToolTip> weak = weak_from_this();
  after_id_ = scheduler_->schedule(delay_, [weak] {
    if (auto self = weak.lock()) self->show();
  });
}

void ToolTip::cancel() {
  // The id stays set after the timer fires, so this may cancel a spent one, which Scheduler
  // allows.
  if (after_id_) {
    scheduler_->cancel(after_id_);
    after_id_ = 0;
  }
  hide();
}

void ToolTip::show() {
  if (tip_ || text_.empty()) return;
  if (!widget_.exists()) return;
  Tk& tk = widget_.tk();
  int x = widget_.winfo_int("rootx") + 20;
  // A widget at y 100 and 30 high gives 134, a gap of 4.
  int y = widget_.winfo_int("rooty") + widget_.winfo_int("height") + 4;
  Widget tw = tk.create("toplevel", widget_);
  tk.call("wm", "overrideredirect", tw, 1);
  tk.call("wm", "geometry", tw, "+" + std::to_string(x) + "+" + std::to_string(y));
  tk.call("wm", "attributes", tw, "-topmost", 1);
  Widget label =
      tk.create("label", tw, "-text", text_, "-justify", "left", "-background", "#fffde7",
                "-foreground", "#333333", "-relief", "solid", "-borderwidth", 1, "-font",
                font("Segoe UI", 9), "-padx", 8, "-pady", 4, "-wraplength", 350);
  label.pack();
  tip_ = tw;
}

void ToolTip::hide() {
  if (!tip_) return;
  Widget tw = *tip_;
  // Emptied before the destruction, so a nested hide() returns at once.
  tip_.reset();
  if (tw.exists()) tw.destroy();
}

}  // namespace tess::tk
