/*
 * Turns a worker's hand-off into a window on the GUI thread and sets the done event when that
 * window is finished. The opener posts _open_ai_window, which builds an AiWatch around the new
 * window and starts a chain of one-shot timers. Each check either schedules the next or sets the
 * event and ends the chain. Failures caught on the way set it too, so an error does not leave the
 * worker waiting.
 */
#include "geotagger/ui/ai_handoff.h"

#include <typeinfo>

#include "suite/log.h"

namespace tess::geotagger::ui {

namespace {

// One open AI window and the hand-off it releases. Kept alive by the pending
// check timer; the window's close handler holds it only weakly.
struct AiWatch {
  tk::Tk* tk = nullptr;
  std::shared_ptr<AiHandoff> handoff;
  std::unique_ptr<AiWindow> win;
  AiWatchTimes times;

  // May run more than once; the event stays set.
  void _on_ai_close() {
    log::info("AI window: close event");
    handoff->done->set();
  }

  static void schedule_check(const std::shared_ptr<AiWatch>& watch,
                             std::chrono::milliseconds delay) {
    // The pending timer holds the owning reference. When a check schedules no successor, the watch
    // and its window are released with it.
    watch->tk->after(static_cast<int>(delay.count()), [watch] { _check_done(watch); });
  }

  static void _check_done(const std::shared_ptr<AiWatch>& watch) {
    try {
      if (!watch->win->exists()) {
        watch->_on_ai_close();
        return;
      }
      if (watch->win->done()) {
        // Set before the window is destroyed, so a failure there cannot hold up the worker.
        watch->_on_ai_close();
        try {
          watch->win->destroy();
        } catch (const std::exception& e) {
          // The window is finished either way; nothing waits on its removal.
          log::warning(std::string("AI window destroy failed: ") + e.what());
        }
        return;
      }
      schedule_check(watch, watch->times.next_check);
    } catch (const std::exception& e) {
      log::error(std::string("AI window check failed: ") + e.what());
      watch->_on_ai_close();
    }
  }
};

}  // namespace

void _open_ai_window(tk::Tk& tk, const AiWindowFactory& factory,
                     const std::shared_ptr<AiHandoff>& handoff, AiWatchTimes times) {
  try {
    log::info("AI window: creating...");
    if (!factory) throw std::runtime_error("no AI window available");
    auto watch = std::make_shared<AiWatch>();
    watch->tk = &tk;
    watch->handoff = handoff;
    watch->times = times;
    watch->win = factory(handoff->tasks, handoff->flags, handoff->overwrite, handoff->log);
    if (!watch->win) throw std::runtime_error("the AI window was not built");
    log::info("AI window: created OK");
    // A strong reference would form a cycle, since the watch owns the window and the window owns
    // this handler.
    std::weak_ptr<AiWatch> weak = watch;
    watch->win->set_close_handler([weak] {
      auto w = weak.lock();
      if (!w) return;
      // The run is told to stop before the worker is released.
      w->win->stop();
      w->_on_ai_close();
    });
    AiWatch::schedule_check(watch, times.first_check);
  } catch (const std::exception& e) {
    log::error(std::string("AI window error: ") + e.what() + "\n" + typeid(e).name());
    handoff->done->set();
  }
}

std::function<void(std::shared_ptr<AiHandoff>)> ai_window_opener(AiWindowFactory factory,
                                                                 AiWatchTimes times) {
  return [factory = std::move(factory), times](std::shared_ptr<AiHandoff> handoff) {
    auto release = [handoff] {
      log::error("AI window: no root");
      handoff->done->set();
    };
    const bool posted = tk::post([factory, handoff, times, release] {
      if (tk::Tk* live = tk::Tk::current())
        _open_ai_window(*live, factory, handoff, times);
      else
        release();
    });
    // Covers a refused post; the posted function itself covers a Tk that is gone by the time it
    // runs.
    if (!posted) release();
  };
}

}  // namespace tess::geotagger::ui
