/*
 * Drives tooltips with generated pointer events and a clock fired by hand, so that showing, hiding
 * and cancelling can be checked without waiting. An Enter event puts an entry into the fake
 * clock's pending map, fire_all runs it and the tip appears, and Leave or a button press removes
 * the window or the entry. The last test uses real timers instead.
 */
#include "suite/tk/tooltip.h"

#include <gtest/gtest.h>

#include <map>

namespace tess::tk {
namespace {

// A clock the test advances by firing timers itself.
class FakeScheduler : public Scheduler {
 public:
  TimerId schedule(int ms, std::function<void()> fn) override {
    // Ids start at 1 and grow, so map order is also scheduling order. The delay is only recorded
    // for the test to inspect.
    pending[++last] = {ms, std::move(fn)};
    return last;
  }
  void cancel(TimerId id) override { pending.erase(id); }
  void fire_all() {
    // Taking the map out first lets a callback schedule or cancel without disturbing the loop;
    // whatever it schedules waits for the next fire_all.
    auto now = std::move(pending);
    pending.clear();
    for (auto& [id, t] : now) t.second();
  }
  std::map<TimerId, std::pair<int, std::function<void()>>> pending;
  TimerId last = 0;
};

struct TipFixture : ::testing::Test {
  Tk tk;
  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  Widget button;
  void SetUp() override {
    // A fixed window and a placed button, followed by an update, give the widget real screen
    // coordinates before a tip is positioned against it.
    tk.call("wm", "geometry", ".", "300x200+100+80");
    button = tk.create("ttk::button", tk.root(), "-text", "Browse");
    button.place("-x", 40, "-y", 30);
    tk.update();
  }
  void event(const char* seq) { tk.call("event", "generate", button, seq); }
};

TEST_F(TipFixture, ShowsAfterTheDelayBelowTheWidgetAndHidesOnLeaveOrClick) {
  int own_enters = 0;
  button.bind("<Enter>", [&](const Event&) { ++own_enters; });
  auto tip =
      ToolTip::attach(button, "Select the image folder to analyse.\nSecond line", 500, clock);
  event("<Enter>");
  EXPECT_EQ(own_enters, 1);  // existing bindings stay
  ASSERT_EQ(clock->pending.size(), 1u);
  EXPECT_EQ(clock->pending.begin()->second.first, 500);
  EXPECT_FALSE(tip->tip_window());
  clock->fire_all();
  ASSERT_TRUE(tip->tip_window());
  Widget tw = *tip->tip_window();
  tk.update();
  // The tip sits 20 pixels right of the widget's left edge and 4 below its bottom: a button at x
  // 140 gets its tip at x 160.
  EXPECT_EQ(tw.winfo_int("rootx"), button.winfo_int("rootx") + 20);
  EXPECT_EQ(tw.winfo_int("rooty"), button.winfo_int("rooty") + button.winfo_int("height") + 4);
  EXPECT_EQ(tk.call("wm", "overrideredirect", tw).str(), "1");
  Widget label(tk, tk.call("winfo", "children", tw).to_string_list().at(0));
  EXPECT_EQ(label.cget("-text"), "Select the image folder to analyse.\nSecond line");
  EXPECT_EQ(label.cget("-background"), "#fffde7");
  EXPECT_EQ(label.cget("-foreground"), "#333333");
  EXPECT_EQ(label.cget("-justify"), "left");
  EXPECT_EQ(label.cget("-wraplength"), "350");

  event("<Leave>");
  EXPECT_FALSE(tip->tip_window());
  EXPECT_FALSE(tw.exists());

  event("<Enter>");
  event("<ButtonPress-1>");  // a click while pending cancels it
  EXPECT_TRUE(clock->pending.empty());
  clock->fire_all();
  EXPECT_FALSE(tip->tip_window());

  // Leaving and coming back while shown: removed, then shown again only after
  // a further delay.
  event("<Enter>");
  clock->fire_all();
  ASSERT_TRUE(tip->tip_window());
  event("<Leave>");
  event("<Enter>");
  // The second Enter has only started a new delay, hence no window but one pending entry.
  EXPECT_FALSE(tip->tip_window());
  EXPECT_EQ(clock->pending.size(), 1u);
  clock->fire_all();
  EXPECT_TRUE(tip->tip_window());
}

TEST_F(TipFixture, EmptyTextShowsNothingUntilUpdated) {
  auto tip = ToolTip::attach(button, "", 500, clock);
  event("<Enter>");
  clock->fire_all();
  EXPECT_FALSE(tip->tip_window());
  tip->update_text("Now with help");
  // The pointer has to leave and enter again, because the delay that ran with the empty text is
  // already spent.
  event("<Leave>");
  event("<Enter>");
  clock->fire_all();
  ASSERT_TRUE(tip->tip_window());
  tip->update_text("changed");  // the shown tip keeps its text
  Widget label(tk, tk.call("winfo", "children", *tip->tip_window()).to_string_list().at(0));
  EXPECT_EQ(label.cget("-text"), "Now with help");
}

TEST_F(TipFixture, LongTextWrapsAndTheTipDiesWithItsWidget) {
  std::weak_ptr<ToolTip> weak;
  {
    // The local pointer goes out of scope, yet the tip must keep working, so something tied to the
    // widget has to own it. The 400 letters contain no space, so wrapping must break inside the
    // word.
    auto tip = ToolTip::attach(button, std::string(400, 'w') + " end", 500, clock);
    weak = tip;
  }
  event("<Enter>");
  clock->fire_all();
  auto tip = weak.lock();
  ASSERT_TRUE(tip && tip->tip_window());
  tk.update();
  // The limit comes to 372: the wrap length of 350 plus 22 pixels around the text.
  EXPECT_LE(tip->tip_window()->winfo_int("width"), 350 + 2 * 8 + 2 + 4);
  // The test's own reference must go first, or the tip would outlive the button and weak could not
  // expire.
  tip.reset();
  button.destroy();
  EXPECT_TRUE(weak.expired());
}

TEST(ToolTipRealClock, AppearsAfterHalfASecond) {
  Tk tk;
  auto b = tk.create("button", tk.root(), "-text", "x");
  b.pack();
  tk.update();
  auto tip = ToolTip::attach(b, "help");
  auto start = std::chrono::steady_clock::now();
  tk.call("event", "generate", b, "<Enter>");
  EXPECT_TRUE(
      tk.pump_until([&] { return tip->tip_window().has_value(); }, std::chrono::seconds(3)));
  // The lower bound is 490 rather than 500 ms, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
}

}  // namespace
}  // namespace tess::tk
