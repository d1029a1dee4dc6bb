/*
 * Exercises the C++ wrapper around a Tcl/Tk interpreter: text passed into widgets and back, C++
 * callables run as Tcl commands, errors crossing the boundary, and work handed over from other
 * threads. Direct calls such as a button's invoke or a generated event run their callbacks before
 * they return. Timers and posted closures wait until the test pumps the loop with update or
 * pump_until. post() and post_wait() take no interpreter argument, so they depend on a Tk being
 * alive at that moment.
 */
#include "suite/tk/tk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tess::tk {
namespace {

// Each string would be split, substituted or run if it were pasted into a script. Equality on the
// way back shows that an argument reaches Tcl as exactly one word.
TEST(Tk, HostileTextRoundTripsThroughLabelAndListbox) {
  Tk tk;
  const std::vector<std::string> hostile = {
      "a[exec rm x]$b.jpg",     "{unbalanced",    "brace} {x",    "back\\slash \\n",
      "quote\" ;set y 1",       "Zürich {Ôlä} ☃", "line1\nline2", "",
      " leading and trailing ", "$::env(HOME)"};
  auto label = tk.create("ttk::label", tk.root());
  auto box = tk.create("listbox", tk.root());
  for (const auto& s : hostile) {
    label.configure("-text", s);
    EXPECT_EQ(label.cget("-text"), s);
    box("insert", "end", s);
  }
  for (size_t i = 0; i < hostile.size(); ++i)
    EXPECT_EQ(box("get", static_cast<int>(i)).str(), hostile[i]);
  // Reading the whole list is a separate path from reading one element: braces, backslashes and
  // the empty string must still come apart into the same ten elements.
  EXPECT_EQ(box("get", 0, "end").to_string_list(), hostile);
  // One of the strings contains ";set y 1". Had its quote ended the word, the global y would now
  // exist.
  EXPECT_FALSE(tk.call("info", "exists", "y").to_bool());
}

TEST(Tk, TextThatIsNotUtf8IsShownWithReplacementCharacters) {
  Tk tk;
  const std::string name = "Rated: caf\xe9.jpg";  // a Latin-1 name from the disk
  // 0xE9 opens a multi-byte UTF-8 sequence, but the dot after it cannot continue one. That single
  // byte therefore becomes U+FFFD, encoded EF BF BD, and the text after it is kept.
  const std::string shown = "Rated: caf\xef\xbf\xbd.jpg";
  auto label = tk.create("label", tk.root());
  label.configure("-text", name);
  EXPECT_EQ(label.cget("-text"), shown);
  auto box = tk.create("listbox", tk.root());
  box("insert", "end", name);
  EXPECT_EQ(box("get", 0).str(), shown);
  auto text = tk.create("text", tk.root());
  text("insert", "end", name);
  // A text widget holds a final newline of its own, which "end-1c" leaves out.
  EXPECT_EQ(text("get", "1.0", "end-1c").str(), shown);
  // Drawn, not blank: the line is as wide as its characters.
  label.pack();
  tk.update();
  EXPECT_GT(label.winfo_int("reqwidth"),
            static_cast<int>(tk.call("font", "measure", label.cget("-font"), "Rated: ").to_int()));
}

TEST(Tk, ButtonsBindingsAndVariablesReachCpp) {
  Tk tk;
  int clicks = 0;
  auto button = tk.create("ttk::button", tk.root(), "-text", "Go");
  // Passing the button as the second argument ties the command's lifetime to that widget.
  button.configure("-command", tk.command([&] { ++clicks; }, button));
  button.pack();
  button("invoke");
  EXPECT_EQ(clicks, 1);

  std::vector<std::string> seen;
  button.bind("<<Ping>>", [&](const Event& e) { seen.push_back("first " + e.widget); });
  // The trailing true adds this handler behind the first one instead of replacing it.
  button.bind(
      "<<Ping>>", [&](const Event&) { seen.push_back("second"); }, true);
  tk.call("event", "generate", button, "<<Ping>>");
  EXPECT_EQ(seen, (std::vector<std::string>{"first " + button.path(), "second"}));

  Var v(tk, "start");
  int changes = 0;
  v.on_change([&] { ++changes; });
  auto entry = tk.create("ttk::entry", tk.root(), "-textvariable", v.name());
  entry("delete", 0, "end");
  entry("insert", 0, "x[y]");
  EXPECT_EQ(v.str(), "x[y]");
  // Deleting and inserting each write the variable, so two changes are the minimum; the exact
  // number is left open.
  EXPECT_GE(changes, 2);
  v.set("12.0");
  EXPECT_EQ(v.get_int(), 12);
  v.set("1e300");  // typed by a user: not a whole number we can hold
  EXPECT_THROW(v.get_int(), TclError);

  // Args holds the arguments without the command name: "a" and "b" give a size of 2, hence 20.
  auto cmd = tk.command([](const Args& a) { return static_cast<int>(a.size()) * 10; });
  EXPECT_EQ(tk.call(cmd, "a", "b").to_int(), 20);
}

TEST(Tk, ExceptionsBecomeTclErrorsAndBackgroundErrors) {
  Tk tk;
  std::vector<std::string> reported;
  tk.set_error_handler([&](const std::string& m) { reported.push_back(m); });
  auto bad = tk.command([]() -> void { throw std::runtime_error("boom"); });
  // A direct call has a C++ caller to receive the error, so it comes back as an exception and is
  // not reported to the handler as well.
  try {
    tk.call(bad);
    FAIL() << "expected a TclError";
  } catch (const TclError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // From the event loop the error goes to the handler, and the loop goes on.
  tk.after(0, [] { throw std::runtime_error("from a timer"); });
  auto b = tk.create("button", tk.root(), "-command", bad);
  // This error passes through Tcl twice, from the button's command and then from the timer script,
  // before it reaches the handler.
  tk.call("after", 0, list(b, "invoke"));
  bool later = false;
  tk.after(20, [&] { later = true; });
  EXPECT_TRUE(tk.pump_until([&] { return later && reported.size() >= 2; }));
  EXPECT_EQ(reported, (std::vector<std::string>{"from a timer", "boom"}));
}

TEST(Tk, WorkerPostsRunInOrderAndBlockingPostAnswers) {
  Tk tk;
  constexpr int COUNT = 10000;
  std::vector<int> got;
  got.reserve(COUNT);
  // The worker only queues closures. They run on the pumping thread, which alone touches got, so
  // the vector needs no lock.
  std::thread worker([&] {
    for (int i = 0; i < COUNT; ++i) post([&got, i] { got.push_back(i); });
  });
  EXPECT_TRUE(tk.pump_until([&] { return got.size() == COUNT; }));
  worker.join();
  for (int i = 0; i < COUNT; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);

  std::atomic<int> answer{0};
  std::string error;  // read once the asker is done
  std::atomic<bool> asked{false};
  std::thread asker([&] {
    // The closure may call the interpreter because it runs on this thread; only its result, or its
    // exception, travels back to the asker.
    answer = post_wait([&] { return static_cast<int>(tk.call("expr", "6*7").to_int()); });
    try {
      post_wait([]() -> int { throw std::runtime_error("no"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    asked = true;
  });
  // Pump before joining: post_wait blocks the asker until this thread runs its closure, so joining
  // first would deadlock.
  EXPECT_TRUE(tk.pump_until([&] { return asked.load(); }));
  asker.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(error, "no");
  // A Tcl call from a worker is refused rather than corrupting the interpreter.
  std::string refused;
  // Nothing pumps the loop during this join, so the call has to fail at once instead of waiting
  // for the interpreter's thread.
  std::thread([&] {
    try {
      tk.call("set", "x", 1);
    } catch (const std::logic_error& e) {
      refused = e.what();
    }
  }).join();
  EXPECT_FALSE(refused.empty());
}

TEST(Tk, CallbacksOfADestroyedWidgetAreFreedAndPendingPostsDropped) {
  std::string name;
  // The use count shows how many closures still hold this pointer; 1 means only the test does.
  auto alive = std::make_shared<int>(0);
  {
    Tk tk;
    auto frame = tk.create("frame", tk.root());
    auto button = tk.create("button", frame);
    // The callback destroys its own widget while running.
    name = tk.command([&tk, frame, alive] { tk.call("destroy", frame); }, button);
    button.configure("-command", name);
    button("invoke");
    EXPECT_EQ(tk.call("info", "commands", name).str(), "");
    EXPECT_EQ(alive.use_count(), 1);
    // The loop is not pumped again, so this closure stays queued until the Tk is destroyed at the
    // end of the block, which must release it.
    post([alive] {});
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_FALSE(post([] {}));
  // With no interpreter left to answer, waiting would never end, so post_wait throws.
  EXPECT_THROW(post_wait([] { return 1; }), std::runtime_error);
}

TEST(Tk, TimersFireOnceAndCancelStopsThem) {
  Tk tk;
  int a = 0, b = 0;
  tk.after(1, [&] { ++a; });
  TimerId id = tk.after(1, [&] { ++b; });
  tk.cancel(id);
  bool idle = false;
  tk.after_idle([&] { idle = true; });
  tk.pump_until([&] { return a == 1 && idle; });
  // One more round of events would expose a timer that fires twice.
  tk.update();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  tk.cancel(id);  // harmless after the fact
}

}  // namespace
}  // namespace tess::tk

namespace tess::tk {
namespace {

TEST(Tk, PumpWithoutLimitReturnsWhenAWindowIsDestroyed) {
  Tk tk;
  Widget dlg = tk.create("toplevel", tk.root());
  // The thread takes only the path as a string. The closure looks up the interpreter when it runs
  // on the pumping thread.
  std::thread worker([path = dlg.path()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    post([path] { Tk::current()->call("destroy", path); });
  });
  // With no time limit, the condition must be checked again after the destroy has been handled, or
  // the loop would sleep on with no further event to wake it.
  tk.pump_until([&] { return !dlg.exists(); }, NO_TIME_LIMIT);
  worker.join();
  EXPECT_FALSE(dlg.exists());
}

}  // namespace
}  // namespace tess::tk
