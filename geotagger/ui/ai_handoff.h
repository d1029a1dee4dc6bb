// The GUI thread's half of a run's AI hand-off: it builds the AI window from
// what the worker handed over, watches it, and sets the hand-off's done event
// once the window's work is over or the window is gone, which releases the
// waiting worker.
//
//   callbacks->open_ai_window = ai_window_opener(make_ai_window);
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "geotagger/run_context.h"
#include "suite/tk/tk.h"

namespace tess::geotagger::ui {

struct AiWatchTimes {
  std::chrono::milliseconds first_check{1000};
  std::chrono::milliseconds next_check{500};
};

// RunCallbacks::open_ai_window for the program: callable from the worker, it
// posts _open_ai_window to the GUI thread of the live Tk. Without one the
// hand-off is released at once ("AI window: no root").
std::function<void(std::shared_ptr<AiHandoff>)> ai_window_opener(AiWindowFactory factory,
                                                                 AiWatchTimes times = {});

// GUI thread: builds the window, makes its close button stop it and release
// the hand-off, and starts the checks of _check_done. A failure on the way is
// logged ("AI window error: ...") and releases the hand-off.
void _open_ai_window(tk::Tk& tk, const AiWindowFactory& factory,
                     const std::shared_ptr<AiHandoff>& handoff, AiWatchTimes times = {});

}  // namespace tess::geotagger::ui
