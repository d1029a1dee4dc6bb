/*
 * Checks that a worker waiting on an AI hand-off is released however its window ends. Each test
 * opens a stub window through _open_ai_window, directly or by way of ai_window_opener, and then
 * ends it in one way: finished, closed by the user, destroyed from outside, or never created. The
 * hand-off's done event and the captured log show the outcome. The follow-up checks run on Tk's
 * event loop, so the tests pump that loop to let them happen.
 */
#include "geotagger/ui/ai_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "geotagger/tests/photo_fixtures.h"

namespace tess::geotagger::ui {
namespace {

using namespace std::chrono_literals;

// A stand-in AI window: a real toplevel whose work the test finishes.
class StubAiWindow : public AiWindow {
 public:
  StubAiWindow(tk::Tk& tk, std::shared_ptr<RunFlags> flags) : flags_(std::move(flags)) {
    top_ = tk.create("toplevel", tk.root());
  }
  bool done() const override { return done_; }
  // Does what the tests look for after a stop: counts the call, reports done, lifts the pause and
  // removes the toplevel.
  void stop() override {
    ++stops;
    done_ = true;
    flags_->pause = false;
    destroy();
  }
  bool exists() const override { return top_.exists(); }
  void destroy() override {
    if (top_.exists()) top_.destroy();
  }
  void set_close_handler(std::function<void()> handler) override {
    // Kept as well as registered with the window manager, so a test can run the close handler
    // directly, without a real click.
    close_ = std::move(handler);
    top_.tk().call("wm", "protocol", top_, "WM_DELETE_WINDOW", top_.tk().command(close_, top_));
  }
  bool done_ = false;
  int stops = 0;
  tk::Widget top_;
  std::function<void()> close_;  // what the close button runs

 private:
  std::shared_ptr<RunFlags> flags_;
};

class AiHandoffTest : public ::testing::Test {
 protected:
  tk::Tk tk{"Marrowick"};
  geotagger::testing::LogCapture log;
  std::shared_ptr<AiHandoff> handoff = std::make_shared<AiHandoff>();
  // Not owned: the watch frees the window when it ends, so this pointer must not be followed after
  // the worker's release has been pumped for.
  StubAiWindow* win = nullptr;
  // Short intervals, so the watch reacts within a fraction of a second and the tests stay quick.
  const AiWatchTimes fast{50ms, 20ms};

  // One task with an empty location is enough; the factory checks that exactly this one arrives.
  AiHandoffTest() {
    handoff->flags = std::make_shared<RunFlags>();
    handoff->tasks = {{"/p/a.jpg", Location{}}};
  }
  AiWindowFactory factory() {
    return [this](std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags, bool,
                  LogFn) -> std::unique_ptr<AiWindow> {
      EXPECT_EQ(tasks.size(), 1u);
      auto w = std::make_unique<StubAiWindow>(tk, flags);
      win = w.get();
      return w;
    };
  }
  // Returns as soon as the done event is set, or false once the limit, 5 seconds by default, has
  // passed.
  bool released(std::chrono::milliseconds limit = 5s) {
    return tk.pump_until([&] { return handoff->done->is_set(); }, limit);
  }
  int close_events() {
    const std::string t = log.text();
    int n = 0;
    // Searching on from p + 1 finds each later occurrence, so the result is the number of close
    // events logged so far.
    for (auto p = t.find("AI window: close event"); p != std::string::npos;
         p = t.find("AI window: close event", p + 1))
      ++n;
    return n;
  }
};

TEST_F(AiHandoffTest, AFinishedWindowIsClosedAndReleasesTheWorker) {
  // Posted from a worker, as the run does.
  std::thread([opener = ai_window_opener(factory(), fast), h = handoff] { opener(h); }).join();
  ASSERT_TRUE(tk.pump_until([&] { return win != nullptr; }));
  // The condition is never true, so this pumps for the full 150 ms and gives the watch time to
  // look at a window that is still working.
  tk.pump_until([] { return false; }, 150ms);
  EXPECT_FALSE(handoff->done->is_set());  // still working
  const std::string top = win->top_.path();
  win->done_ = true;
  ASSERT_TRUE(released());
  // The watch has freed the window object by now; only its Tk path is asked.
  EXPECT_FALSE(tk.call("winfo", "exists", top).to_bool());
  EXPECT_NE(log.text().find("AI window: creating..."), std::string::npos);
  EXPECT_NE(log.text().find("AI window: created OK"), std::string::npos);
  EXPECT_EQ(close_events(), 1);
}

TEST_F(AiHandoffTest, TheCloseButtonStopsTheWindowAndTheNextCheckSeesItGone) {
  // Called on the Tk thread itself, so the window exists on return and win can be checked without
  // pumping.
  _open_ai_window(tk, factory(), handoff, fast);
  ASSERT_NE(win, nullptr);
  // Set so that the test can see the close lift a pause.
  handoff->flags->pause = true;
  win->close_();
  // These checks come before any pumping, which shows that the close handler releases the worker
  // by itself and does not wait for the next check.
  EXPECT_TRUE(handoff->done->is_set());
  EXPECT_EQ(win->stops, 1);
  EXPECT_FALSE(handoff->flags->pause.load());
  tk.pump_until([&] { return close_events() == 2; }, 2s);
  EXPECT_EQ(close_events(), 2);  // the handler's, then the check's
}

TEST_F(AiHandoffTest, AWindowDestroyedElsewhereOrNeverBuiltReleasesTheWorker) {
  _open_ai_window(tk, factory(), handoff, fast);
  // Goes round both stop() and the close handler, so only the periodic check can notice that the
  // window has gone.
  win->top_.destroy();
  EXPECT_TRUE(released());

  auto second = std::make_shared<AiHandoff>();
  second->flags = handoff->flags;
  // The factory's exception must not escape this call. It is logged, and the worker is released
  // before the call returns, so nothing is pumped here.
  _open_ai_window(
      tk,
      [](std::vector<AiTask>, std::shared_ptr<RunFlags>, bool, LogFn) -> std::unique_ptr<AiWindow> {
        throw std::runtime_error("no display");
      },
      second, fast);
  EXPECT_TRUE(second->done->is_set());
  EXPECT_NE(log.text().find("AI window error: no display"), std::string::npos);
}

}  // namespace
}  // namespace tess::geotagger::ui
