/*
 * Drives the main window through its widgets, variables and callbacks and checks what a user would
 * see. A scripted run stands in for the photo run on a worker thread: its steps report through the
 * callbacks, and gates hold the worker still while the test inspects the window. The run function,
 * dialogs, folder picker and Overpass pool are swapped in through the options when the window is
 * built. Objects that a worker step refers to are declared before the window, so they are
 * destroyed after it. State written on the worker is read once the window is idle again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "geotagger/main_window_rules.h"
#include "photo_fixtures.h"
#include "suite/config.h"
#include "suite/paths.h"
#include "window_support.h"

namespace fs = std::filesystem;

namespace tess::geotagger::ui {
namespace {

using tess::testing::read_file;
using tess::testing::TempDir;
using tess::testing::write_file;
using testing::Window;
using testing::write_program;
using tk::Widget;

// A run that reports what a test tells it to, step by step, on the worker.
struct ScriptedRun {
  using Step = std::function<void(RunCallbacks&, RunFlags&)>;
  std::vector<Step> steps;
  std::atomic<int> reached{0};
  // Filled on the worker without a lock, so tests read it after wait_idle, not while the run is
  // going.
  RunOptions seen;
  // The closure holds this object by pointer, so the ScriptedRun must outlive the run. It looks up
  // the steps when it is called, which lets a test replace them between two runs without
  // installing a new function.
  RunFn fn() {
    return [this](const RunOptions& o, std::shared_ptr<RunCallbacks> cb,
                  std::shared_ptr<RunFlags> flags) {
      seen = o;
      for (auto& s : steps) {
        s(*cb, *flags);
        // Counts a step only after it has returned, so a step held at a gate is not yet included.
        ++reached;
      }
    };
  }
};

// Blocks the worker until the test opens the gate.
struct Gate {
  std::promise<void> p;
  // Taken from p, so p must stay declared first. The result is kept, so a wait that begins after
  // open returns at once and the two sides may arrive in either order.
  std::shared_future<void> f = p.get_future().share();
  // Works once per gate: a second set_value on the same promise throws.
  void open() { p.set_value(); }
  void wait() const { f.wait(); }
};

// Reads the submenu behind one entry of the menu bar. Tk's "end" is the index of the last entry,
// hence the inclusive loop bound, and a separator has no -label to ask for, so it is listed as
// "-".
std::vector<std::string> menu_labels(Window& win, int index) {
  Widget m(win.tk, win.w().menu("entrycget", index, "-menu").str());
  std::vector<std::string> out;
  for (int i = 0; i <= m("index", "end").to_int(); ++i)
    out.push_back(m("type", i).str() == "separator" ? "-" : m("entrycget", i, "-label").str());
  return out;
}

TEST(MainWindowTest, OpensIdle) {
  Window win;
  EXPECT_EQ(win.tk.call("wm", "title", ".").str(), "Marrowick");
  EXPECT_EQ(win.app->status_var().str(), "Ready");
  EXPECT_EQ(win.action_buttons(), (std::vector<std::string>{"Start Processing", "Show Photos"}));
  EXPECT_TRUE(win.mapped(win.w().log_card));
  EXPECT_FALSE(win.mapped(win.w().filmstrip_card));
  EXPECT_TRUE(win.app->subfolder_var().get_bool());
  EXPECT_TRUE(win.app->tag_location_var().get_bool());
  EXPECT_TRUE(win.app->continue_on_fail_var().get_bool());
  EXPECT_FALSE(win.app->poi_sweep_var().get_bool());

  // Four Overpass groups and Nominatim, all grey until checked.
  ASSERT_EQ(win.app->api_indicators().size(), 5u);
  EXPECT_EQ(win.app->api_indicators().back().first, "nominatim");
  for (const auto& [key, label] : win.app->api_indicators()) {
    EXPECT_EQ(win.text(label), "\u25cf") << key;
    EXPECT_EQ(label.cget("-fg"), "#6b7080") << key;
  }
  // The restricted endpoint serving two countries names both, sorted.
  Widget uk_group(win.tk,
                  win.tk.call("winfo", "parent", win.app->api_indicators()[3].second).str());
  // Tk lists children in stacking order, which is creation order unless something restacks them,
  // so index 1 is the label made after the status symbol.
  Widget uk_name(win.tk, win.tk.call("winfo", "children", uk_group).to_string_list().at(1));
  EXPECT_EQ(win.text(uk_name), "127.0.0.1:9 (GB/IE)");

  // The log refuses typing.
  win.w().log_text("insert", "end", "typed");
  // The text was sent by the widget command, not by key events. A Tk text widget in the disabled
  // state ignores both, so code that writes to the log has to lift that state first.
  EXPECT_EQ(win.log_text(), "");

  EXPECT_EQ(menu_labels(win, 0),
            (std::vector<std::string>{"Settings...", "Custom Locations...", "-", "Exit"}));
  EXPECT_EQ(menu_labels(win, 1),
            (std::vector<std::string>{"Custom POI Manager...", "-", "Glimmerand", "Concordell",
                                      "Judderby", "Ostrevel"}));
  win.screenshot("idle.png");
  EXPECT_EQ(menu_labels(win, 2),
            (std::vector<std::string>{"Check for Updates...", "-", "User Manual", "-", "About...",
                                      "Explain...", "Statistics...", "-", "Donate"}));
}

// Building the window is enough to create the settings file; nothing is saved by hand here.
TEST(MainWindowTest, FirstStartWritesTheDefaultSettings) {
  Window win;
  const Json doc = Json::parse(read_file(tess::paths().config_file));
  ASSERT_TRUE(doc.contains("settings"));
  // An exact count, so adding or removing a default setting means changing this number too.
  EXPECT_EQ(doc["settings"].size(), 22u);
  EXPECT_EQ(doc["settings"]["overpass_cooldown_sec"], 60);
}

TEST(MainWindowTest, ToolsMenuStartsCompanionsOrSaysTheyAreMissing) {
  Window win;
  // Separators count as entries: 0 is the POI manager, 1 the separator, 2 Glimmerand and 3
  // Concordell, which gives the indexes invoked below.
  Widget tools(win.tk, win.w().menu("entrycget", 1, "-menu").str());
  testing::Box box = win.answer_box([&] { tools("invoke", 0); });  // Custom POI Manager...
  EXPECT_EQ(box.title, "Not found");
  EXPECT_EQ(box.text, "marrowick is not installed.\nIt should be in the same folder as Marrowick.");
  box = win.answer_box([&] { tools("invoke", 3); });  // Concordell
  EXPECT_EQ(box.text,
            "concordell is not installed.\nIt should be in the same folder as Marrowick.");
  // Installed beside the program: started with the manager's argument.
  const fs::path record = win.data / "args.txt";
  // The script writes one argument per line, so the record shows both their number and their
  // bounds. The record path stands in single quotes inside the script and so must not contain one
  // itself.
  write_program(win.bin / "marrowick",
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'");
  tools("invoke", 0);
  // The shell creates the record before the loop writes to it, so existence alone would let the
  // test read an empty file.
  ASSERT_TRUE(win.wait([&] { return fs::exists(record) && !read_file(record).empty(); }));
  EXPECT_EQ(read_file(record), "--poi-manager\n");
}

// The two boxes are tied in one direction each: ticking Quick ticks POI, and unticking POI unticks
// Quick. Unticking Quick leaves POI on and only brings back the slow label.
TEST(MainWindowTest, QuickPoiIsASubModeOfPoiTagging) {
  Window win;
  auto poi_text = [&] { return win.text(win.w().poi_check); };
  win.w().quick_poi_check("invoke");
  EXPECT_TRUE(win.app->poi_sweep_var().get_bool());
  EXPECT_EQ(poi_text(), "Tag Point of Interest (fast, automatic)");
  win.w().quick_poi_check("invoke");
  EXPECT_TRUE(win.app->poi_sweep_var().get_bool());
  EXPECT_EQ(poi_text(), "Tag Point of Interest (slow, interactive)");
  win.w().quick_poi_check("invoke");
  // The third press above turned Quick on again with POI still ticked, so this press unticks POI.
  win.w().poi_check("invoke");  // unticking POI turns Quick off
  EXPECT_FALSE(win.app->quick_poi_var().get_bool());
  EXPECT_EQ(poi_text(), "Tag Point of Interest (slow, interactive)");
}

TEST(MainWindowTest, StartChecksFolderThenExiftool) {
  TempDir photos;
  write_file(photos / "file.jpg", "x");
  Window win({}, Window::Exiftool::None);
  // Serves as a witness: a real start clears the log, so this line surviving to the end shows that
  // each refused start stopped before that point.
  win.app->_log("info", "previous run");
  for (std::string folder :
       {std::string("   "), (photos / "file.jpg").string(), (photos / "missing").string()}) {
    win.app->folder_var().set(folder);
    // Blank, a plain file and a missing path get the same message. There is no exiftool in this
    // window either, so seeing the folder message proves that the folder is checked first.
    testing::Box box = win.answer_box([&] { win.app->_start(); });
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text, "Please select a valid folder.");
  }

  // The spaces around the path must be trimmed for the folder check to pass; otherwise the next
  // box would be the folder error again.
  win.app->folder_var().set(" " + photos.path().string() + " ");
  write_program(win.bin / "broken", "exit 3");
  win.app->exiftool_var().set("  " + (win.bin / "broken").string() + " ");
  testing::Box box = win.answer_box([&] { win.app->_start(); });
  EXPECT_EQ(box.title, "Invalid exiftool");
  // The message shows the trimmed path, without the spaces typed around it.
  EXPECT_EQ(box.text, "The exiftool path is not valid:\n" + (win.bin / "broken").string());

  // An empty field starts a search instead of a check of the path. This window has no exiftool to
  // find, so the user is asked to browse for one, a different message from that for a wrong path.
  win.app->exiftool_var().set("");
  box = win.answer_box([&] { win.app->_start(); });
  EXPECT_EQ(box.title, "exiftool required");
  EXPECT_EQ(box.text, "Use the Browse button to locate exiftool.");
  // Nothing was reset and no run started.
  EXPECT_EQ(win.log_text(), "previous run\n");
  EXPECT_TRUE(win.mapped(win.w().start_btn));
}

TEST(MainWindowTest, StartFindsExiftoolAndHandsTheOptionsOver) {
  TempDir photos;
  ScriptedRun run;
  // Ends the run at once, since this test looks at the options handed over and not at the run.
  run.steps.push_back([](RunCallbacks& cb, RunFlags&) { cb.done(RunStats{}); });
  Window win([&](AppOptions& o) { o.run = run.fn(); });
  const std::string found = win.app->exiftool_var().str();
  EXPECT_EQ(found, win.locator->path());
  win.app->exiftool_var().set("");
  win.app->folder_var().set(photos.path().string() + "  ");
  // POI tagging and overwriting are switched away from their starting values, so the checks below
  // can tell a copied option from a default one.
  win.w().poi_check("invoke");
  win.w().overwrite_check("invoke");
  win.start_run();
  win.wait_idle();
  // An empty path is searched for again and kept.
  EXPECT_EQ(win.app->exiftool_var().str(), found);
  EXPECT_EQ(run.seen.folder, photos.path().string());
  EXPECT_EQ(run.seen.cache_db_path, win.app->data_dir() / "geocache.db");
  EXPECT_TRUE(run.seen.include_subfolders);
  EXPECT_TRUE(run.seen.overwrite);
  EXPECT_TRUE(run.seen.poi_sweep);
  EXPECT_FALSE(run.seen.quick_poi);
  EXPECT_TRUE(run.seen.continue_on_fail);
  EXPECT_FALSE(run.seen.ai_analyze);
  EXPECT_TRUE(run.seen.tag_location);
}

TEST(MainWindowTest, ExiftoolMissingAtStartSaysSo) {
  Window win({}, Window::Exiftool::None);
  EXPECT_EQ(win.app->exiftool_var().str(), "");
  // The box appears while the window is being built, before the test could answer it, so the
  // fixture answers it and keeps its text.
  const testing::Box& box = win.startup_box;
  EXPECT_EQ(box.title, "exiftool not found");
  // Cuts the message before the download address, so the comparison does not depend on it.
  EXPECT_EQ(box.text.substr(0, box.text.find("Download from: ")),
            "exiftool was not detected automatically.\n\nUse the Browse button to locate "
            "exiftool.\n");
}

}  // namespace
}  // namespace tess::geotagger::ui

namespace tess::geotagger::ui {
namespace {

// The text tag at the first place the log shows `text`.
std::string tag_at(Window& win, const std::string& text) {
  // With -exact, characters such as "=" or "." are taken literally, and "--" ends the options, so
  // a text that begins with a dash is still searched for.
  const std::string at = win.w().log_text("search", "-exact", "--", text, "1.0").str();
  // Tk returns the tags as a list, so comparing the result with a single name also proves that no
  // second tag lies on that text.
  return at.empty() ? "(not found)" : win.w().log_text("tag", "names", at).str();
}

// Gives the log from the first rule of 44 "=" signs to its end, or an empty string without one.
// The rule must follow a line break, so a summary on the very first line would not be found; the
// +1 leaves that break out.
std::string summary_of(const std::string& log) {
  const auto at = log.find("\n" + std::string(44, '='));
  return at == std::string::npos ? std::string() : log.substr(at + 1);
}

TEST(RunControlTest, PauseResumeCooldownAndQuitWhilePaused) {
  // Two gates keep the worker in step with the checks: the first holds the cooldown on screen
  // until it has been inspected, the second holds the worker until Quit has been pressed.
  Gate cooldown_shown, quit_seen;
  ScriptedRun run;
  run.steps = {
      [](RunCallbacks& cb, RunFlags&) {
        cb.log(LogLevel::Info, "Found 3 image(s).");
        cb.progress(1, 3);
      },
      [&](RunCallbacks& cb, RunFlags&) {
        cb.cooldown(12);
        cooldown_shown.wait();
        // Zero seconds means the cooldown is over; it gives the button its normal text and state
        // back.
        cb.cooldown(0);
      },
      [&](RunCallbacks& cb, RunFlags& flags) {
        // A paused worker waits until the pause is lifted, then sees the cancel.
        quit_seen.wait();
        // Either flag ends the wait. Quit sets cancel and also clears pause, so by the time the
        // gate opens the loop ends at its first test and "cancelled" is logged.
        while (flags.pause && !flags.cancel)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cb.log(LogLevel::Warn, flags.cancel ? "cancelled" : "not cancelled");
        // In order: total, updated, no GPS, already complete, cache hits, API calls, errors. With
        // zero errors the summary has no Errors line, as the expected text below shows.
        cb.done(RunStats{3, 1, 1, 0, 1, 1, 0});
      },
  };
  TempDir photos;
  Window win([&](AppOptions& o) { o.run = run.fn(); });
  win.app->folder_var().set(photos.path().string());
  win.start_run();
  EXPECT_EQ(win.action_buttons(),
            (std::vector<std::string>{"Show Photos", "Pause", "Quit Processing"}));
  ASSERT_TRUE(win.wait([&] { return win.text(win.w().pause_btn) == "Paused (12s)"; }));
  EXPECT_EQ(win.w().pause_btn.cget("-state"), "disabled");
  EXPECT_EQ(win.w().pause_btn.cget("-bg"), "#b87a00");
  EXPECT_EQ(win.app->status_var().str(), "All Overpass servers in cooldown \u2014 resuming in 12s");
  // The progress variable is a percentage: image 1 of 3 gives 33.33, compared with a tolerance
  // because it is a floating-point value.
  EXPECT_NEAR(win.app->progress_var().get_double(), 100.0 / 3, 1e-9);
  cooldown_shown.open();
  ASSERT_TRUE(win.wait([&] { return win.text(win.w().pause_btn) == "Pause"; }));
  EXPECT_EQ(win.w().pause_btn.cget("-state"), "normal");
  EXPECT_EQ(win.app->status_var().str(), "Resumed...");

  win.w().pause_btn("invoke");
  EXPECT_TRUE(win.app->flags()->pause);
  EXPECT_EQ(win.text(win.w().pause_btn), "Resume");
  EXPECT_EQ(win.app->status_var().str(), "Paused");
  // Another writer lifts the pause: the button still reads "Resume", and a
  // press follows the flag, not the text.
  win.app->flags()->pause = false;
  // The flag is false while the text still says "Resume". Going by the text, this press would
  // clear the flag again; going by the flag, it sets the pause, which is what the next check
  // expects.
  win.w().pause_btn("invoke");
  EXPECT_TRUE(win.app->flags()->pause);
  EXPECT_EQ(win.text(win.w().pause_btn), "Resume");

  // Quit must lift the pause as well as set cancel, or a worker that waits on the pause flag alone
  // would not wake. Pause and Quit disappear at once, but Start comes back only when the worker
  // has ended.
  win.w().quit_btn("invoke");
  EXPECT_EQ(win.app->status_var().str(), "Stopping...");
  EXPECT_EQ(win.action_buttons(), (std::vector<std::string>{"Show Photos"}));
  EXPECT_TRUE(win.app->flags()->cancel);
  EXPECT_FALSE(win.app->flags()->pause);
  quit_seen.open();
  win.wait_idle();
  EXPECT_NE(win.log_text().find("cancelled\n"), std::string::npos);
  // Start Processing now follows Show Photos, while a freshly opened window lists it first.
  EXPECT_EQ(win.action_buttons(), (std::vector<std::string>{"Show Photos", "Start Processing"}));
  EXPECT_EQ(
      summary_of(win.log_text()),
      std::string(44, '=') +
          "\n  COMPLETE\n  Total images:     3\n  Updated:          1\n  No GPS data:      1\n"
          "  Already complete:  0\n  Cache hits:       1\n  API calls:        1\n" +
          std::string(44, '=') + "\n");
  // Summary lines carry their level's tag.
  EXPECT_EQ(tag_at(win, "  No GPS data:"), "skip");
  EXPECT_EQ(tag_at(win, "  COMPLETE"), "success");
  EXPECT_EQ(tag_at(win, "cancelled"), "warn");
}

TEST(RunControlTest, StartResetsWhatTheLastRunLeft) {
  ScriptedRun run;
  // Leaves two traces on purpose: a cooldown of 5 seconds that is not ended with a zero, and a log
  // with a summary. The second start has to remove both.
  run.steps = {[](RunCallbacks& cb, RunFlags&) {
    cb.cooldown(5);
    cb.done(RunStats{0, 0, 0, 0, 0, 0, 3});
  }};
  TempDir photos;
  Window win([&](AppOptions& o) { o.run = run.fn(); });
  win.app->folder_var().set(photos.path().string());
  win.start_run();
  win.wait_idle();
  // The Errors line shows, in the error colour, before the closing rule.
  const std::string log = win.log_text();
  // The search text runs on into the closing rule, so it also fixes the place of the Errors line
  // as the last one of the summary.
  EXPECT_NE(log.find("  API calls:        0\n  Errors:           3\n===="), std::string::npos);
  EXPECT_EQ(tag_at(win, "  Errors:"), "error");
  // The cooldown look of the last run is gone at the next start.
  run.steps = {[](RunCallbacks&, RunFlags&) {}};
  win.start_run();
  EXPECT_EQ(win.text(win.w().pause_btn), "Pause");
  EXPECT_EQ(win.w().pause_btn.cget("-bg"), "#3a7bd5");
  EXPECT_EQ(win.w().pause_btn.cget("-state"), "normal");
  EXPECT_EQ(win.log_text().find("COMPLETE"), std::string::npos);  // log cleared
  // A worker that ends without its done report still returns to Idle.
  ASSERT_TRUE(win.wait([&] { return win.mapped(win.w().start_btn); }));
  // The second run's step returns without calling done. The window has to notice the end by
  // itself, say so in the log and bring the Start button back.
  EXPECT_NE(win.log_text().find("The run ended without a summary."), std::string::npos);
  EXPECT_EQ(win.app->status_var().str(), "Done");
}

TEST(RunControlTest, ReportsOfAnEndedRunAreDropped) {
  std::shared_ptr<RunCallbacks> kept;
  ScriptedRun run;
  run.steps = {[&](RunCallbacks& cb, RunFlags&) {
    cb.done(RunStats{});
    // Comes from the worker itself, straight after done, so it tests the same rule as the late
    // reports below but from inside the run.
    cb.log(LogLevel::Info, "after done");
  }};
  TempDir photos;
  Window win([&](AppOptions& o) {
    // Copied into the new function by value, because this local is gone once the options are set.
    // The variable kept belongs to the test and may be captured by reference.
    RunFn inner = run.fn();
    o.run = [&, inner](const RunOptions& opt, std::shared_ptr<RunCallbacks> cb,
                       std::shared_ptr<RunFlags> flags) {
      // The extra shared pointer keeps the callbacks alive after the run, as a background query
      // that is still waiting for its answer would.
      kept = cb;
      inner(opt, cb, flags);
    };
  });
  win.app->folder_var().set(photos.path().string());
  win.start_run();
  win.wait_idle();
  // A background query of the ended run reports a cooldown late.
  kept->cooldown(9);
  kept->progress(5, 9);
  // Handles whatever the late reports may have queued. Without this, the checks below could pass
  // merely because nothing had been processed yet.
  win.tk.update();
  EXPECT_EQ(win.log_text().find("after done"), std::string::npos);
  EXPECT_EQ(win.app->status_var().str(), "Done");
  EXPECT_EQ(win.text(win.w().pause_btn), "Pause");
  EXPECT_FALSE(win.mapped(win.w().pause_btn));
}

TEST(RunControlTest, FileExitDuringARunEndsTheLoopAtOnce) {
  Gate release;
  ScriptedRun run;
  run.steps = {[&](RunCallbacks& cb, RunFlags&) {
    release.wait();  // a run that would go on for a long time
    cb.done(RunStats{});
  }};
  TempDir photos;
  Window win([&](AppOptions& o) { o.run = run.fn(); });
  win.app->set_folder(photos.path().string());
  win.start_run();
  Widget file(win.tk, win.w().menu("entrycget", 0, "-menu").str());
  ASSERT_EQ(file("entrycget", 3, "-label").str(), "Exit");
  // Exit is pressed from a timer, so it happens inside mainloop, as with a real user; pressed
  // before, it would not test leaving a running loop.
  win.tk.after(50, [&] { file("invoke", 3); });
  win.tk.mainloop();  // returns although the worker still runs
  EXPECT_TRUE(win.app->worker_alive());
  // The worker still uses the gate and the callbacks, so it is released and awaited before the
  // locals of this test go away.
  release.open();
  win.wait_idle();
}

TEST(RunControlTest, ProgressWithoutTotalAndTheWorkerDrivenCallbacks) {
  Window win;
  // A total of zero must not be divided by: the bar stays at 0, while the status still shows both
  // numbers as given.
  win.app->_update_progress(5, 0);
  win.tk.update();
  EXPECT_EQ(win.app->progress_var().get_double(), 0.0);
  EXPECT_EQ(win.app->status_var().str(), "Processing 5 / 0");
}

TEST(RunControlTest, AFailingChooserIsLoggedAndTheRunGoesOn) {
  geotagger::testing::LogCapture log;
  ScriptedRun run;
  // Starts with a value that differs from the expected one, so none() at the end must have come
  // from the chooser call.
  ChooserAnswer answer = ChooserAnswer::named("x");
  run.steps = {[&](RunCallbacks& cb, RunFlags&) {
    ChooserRequest req;
    req.filepaths = {"/p/a.jpg"};
    req.overpass_bg = std::make_shared<OverpassHandoff>();
    answer = cb.poi_chooser(req);
    cb.log(LogLevel::Info, "went on");
    cb.done(RunStats{});
  }};
  TempDir photos;
  Window win([&](AppOptions& o) {
    o.run = run.fn();
    o.chooser = [](tk::Tk&, const Widget&, const ChooserRequest&) -> ChooserAnswer {
      throw std::runtime_error("no dialog today");
    };
  });
  win.app->folder_var().set(photos.path().string());
  win.start_run();
  win.wait_idle();
  // The exception is caught on the way back to the worker and turned into none(), so the run
  // carries on. Its text goes to the program log, not to the log in the window.
  EXPECT_EQ(answer, ChooserAnswer::none());
  EXPECT_NE(win.log_text().find("went on"), std::string::npos);
  EXPECT_NE(log.text().find("POI dialog EXCEPTION: no dialog today"), std::string::npos);
}

TEST(RunControlTest, ChooserRunsModalOnTheGuiThread) {
  ScriptedRun run;
  ChooserAnswer answer;
  std::thread::id chooser_thread;
  run.steps = {[&](RunCallbacks& cb, RunFlags&) {
    ChooserRequest req;
    req.overpass_bg = std::make_shared<OverpassHandoff>();
    // The call returns the user's answer, so the worker stands still here until the chooser has
    // finished on the GUI thread.
    answer = cb.poi_chooser(req);
    cb.done(RunStats{});
  }};
  TempDir photos;
  Window win([&](AppOptions& o) {
    o.run = run.fn();
    o.chooser = [&](tk::Tk& tk, const Widget& parent, const ChooserRequest&) {
      chooser_thread = std::this_thread::get_id();
      // Posted steps keep running while the dialog waits.
      bool shown = false;
      tk.after(30, [&] { shown = true; });
      // Runs a nested event loop inside the chooser. The timer can fire only if that loop handles
      // events, so a blocked GUI would leave this wait unfinished.
      tk.pump_until([&] { return shown; });
      EXPECT_EQ(parent.path(), ".");
      return ChooserAnswer::skip_permanent();
    };
  });
  win.app->folder_var().set(photos.path().string());
  win.start_run();
  win.wait_idle();
  EXPECT_EQ(chooser_thread, std::this_thread::get_id());
  EXPECT_EQ(answer, ChooserAnswer::skip_permanent());
}

}  // namespace
}  // namespace tess::geotagger::ui

#include <httplib.h>

#include "geostore_support.h"
#include "geotagger/browser_handoff.h"
#include "geotagger/filmstrip_feed.h"
#include "geotagger/filmstrip_layout.h"

namespace tess::geotagger::ui {
namespace {

// A soft colour gradient, a different one for each `seed`.
ThumbnailPixels grey(int w, int h, int seed = 0) {
  ThumbnailPixels p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  // Rows follow one another without padding, three bytes per pixel. The cast comes first so that
  // the product is computed in size_t and not in int.
  p.data.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p.data[(static_cast<size_t>(y) * w + x) * 3];
      // The remainders keep the channels within a byte: red 60 to 219, green 80 to 229, blue 90 to
      // 229. With seed 0 and width 300, red runs from 60 at the left edge to 179 at the right;
      // blue depends on the seed alone.
      px[0] = static_cast<std::uint8_t>(60 + (seed * 37 + x * 120 / w) % 160);
      px[1] = static_cast<std::uint8_t>(80 + (seed * 53 + y * 100 / h) % 150);
      px[2] = static_cast<std::uint8_t>(90 + (seed * 71) % 140);
    }
  return p;
}

// Tk reports canvas coordinates as decimals; the cast drops the fraction. A frame gives four
// numbers, its left, top, right and bottom, and an image gives two, its centre.
std::vector<int> coords(Window& win, const std::string& item) {
  std::vector<int> out;
  for (const auto& c : win.w().filmstrip_canvas("coords", item).to_list())
    out.push_back(static_cast<int>(c.to_double()));
  return out;
}

TEST(FilmstripTest, GpsPhaseShowsFramedThumbnailsThatScrollAndAreFreed) {
  Gate first, many, end;
  ScriptedRun run;
  run.steps = {
      [&](RunCallbacks& cb, RunFlags&) {
        cb.phase(RunPhase::GpsRead);
        cb.thumbnail("/p/a.jpg", grey(300, 200), true);
        cb.thumbnail("/p/b.jpg", grey(200, 300), false);
        // Logged while the log card is hidden. The text must be kept, and the test looks for it
        // once the log is back.
        cb.log(LogLevel::Info, "while the strip shows");
        first.wait();
      },
      [&](RunCallbacks& cb, RunFlags&) {
        // Every third thumbnail is upright and the others are wide, so the strip has to place
        // frames of mixed widths.
        for (int i = 0; i < 60; ++i)
          cb.thumbnail("/p/x.jpg", grey(i % 3 ? 300 : 200, i % 3 ? 200 : 300, i), i % 5 != 0);
        cb.progress(1300, 2500);
        many.wait();
      },
      [&](RunCallbacks& cb, RunFlags&) {
        cb.phase(RunPhase::Processing);
        end.wait();
        cb.done(RunStats{});
      },
  };
  TempDir photos;
  Window win([&](AppOptions& o) { o.run = run.fn(); });
  win.app->folder_var().set(photos.path().string());
  win.start_run();
  ASSERT_TRUE(win.wait([&] { return win.app->filmstrip_count() == 2; }));
  EXPECT_TRUE(win.mapped(win.w().filmstrip_card));
  EXPECT_FALSE(win.mapped(win.w().log_card));

  const Widget& canvas = win.w().filmstrip_canvas;
  const int h = canvas.winfo_int("height");
  ASSERT_GE(h, 40);
  auto items = canvas("find", "all").to_string_list();
  ASSERT_EQ(items.size(), 4u);  // frame and image per thumbnail, in order
  ThumbPlace a = place_thumbnail(h, 300, 200, FILMSTRIP_GAP);
  // The second thumbnail begins where the first one's total width ends, so the layout works as a
  // running position along the strip.
  ThumbPlace b = place_thumbnail(h, 200, 300, a.total_width);
  EXPECT_EQ(coords(win, items[0]),
            (std::vector<int>{a.frame_x0, a.frame_y0, a.frame_x1, a.frame_y1}));
  EXPECT_EQ(coords(win, items[1]), (std::vector<int>{a.image_cx, a.centre_y}));
  EXPECT_EQ(coords(win, items[2])[0], a.frame_x1);  // consecutive frames touch
  // The last argument of the thumbnail call picks the frame colour: green for true, grey for
  // false.
  EXPECT_EQ(canvas("itemcget", items[0], "-outline").str(), "#1a8a52");
  EXPECT_EQ(canvas("itemcget", items[2], "-outline").str(), "#555555");
  const std::string image = canvas("itemcget", items[1], "-image").str();
  EXPECT_EQ(win.tk.call("image", "width", image).to_int(), a.width);
  EXPECT_EQ(win.tk.call("image", "height", image).to_int(), a.height);
  // Two thumbnails fit: nothing scrolls.
  if (b.total_width <= canvas.winfo_int("width")) {
    EXPECT_EQ(win.app->filmstrip_target_x(), 0);
  }

  first.open();
  // Sixty at once: those the window could not take in time are dropped.
  ASSERT_TRUE(win.wait([&] {
    // Shown plus dropped must add up to the 2 earlier thumbnails and the 60 new ones. Waiting for
    // the shown count alone could last for good, as dropped ones do not arrive.
    return win.app->filmstrip_count() + static_cast<int>(win.app->filmstrip_dropped()) == 62;
  }));
  ASSERT_GT(win.app->filmstrip_count(), 2 + static_cast<int>(FILMSTRIP_WAITING_MAX) / 2);
  ASSERT_TRUE(win.wait([&] { return !win.app->filmstrip_animating(); }));
  const int visible = canvas.winfo_int("width");
  const auto region = canvas.cget("-scrollregion");
  // The third number of the scroll region is its right edge, the full width of the strip. Less the
  // visible width, it gives the left position at which the strip's end is in view.
  const int total = static_cast<int>(tk::Obj(region).to_list().at(2).to_int());
  EXPECT_EQ(win.app->filmstrip_target_x(), total - visible);
  EXPECT_EQ(win.app->filmstrip_x(), total - visible);
  // The right end of the strip stands at the right edge of the view.
  EXPECT_NEAR(canvas("canvasx", visible).to_double(), total, 1.0);
  // Images far left of the view are freed; the strip's memory stays flat.
  EXPECT_LT(win.app->filmstrip_images(), win.app->filmstrip_count());
  win.screenshot("filmstrip.png");
  // A frame and an image remain for each picture still held, so freeing a picture must remove both
  // of its canvas items.
  EXPECT_EQ(static_cast<int>(canvas("find", "all").to_string_list().size()),
            2 * win.app->filmstrip_images());

  many.open();
  ASSERT_TRUE(win.wait([&] { return win.mapped(win.w().log_card); }));
  EXPECT_FALSE(win.mapped(win.w().filmstrip_card));
  EXPECT_EQ(canvas("find", "all").to_string_list().size(), 0u);
  EXPECT_NE(win.log_text().find("while the strip shows"), std::string::npos);
  end.open();
  win.wait_idle();
}

TEST(FilmstripTest, AThumbnailDuringAScrollMovesItsEnd) {
  Window win;
  win.app->_show_filmstrip();
  win.tk.update();
  auto arrived = [&](int n) {
    return win.wait([&] {
      return win.app->filmstrip_count() + static_cast<int>(win.app->filmstrip_dropped()) == n;
    });
  };
  // Twelve square thumbnails are meant to be wider than the view, so that a scroll is under way
  // when the thirteenth arrives; the check on filmstrip_animating confirms it.
  for (int i = 0; i < 12; ++i) win.app->_on_thumbnail("/p", grey(300, 300), true);
  ASSERT_TRUE(arrived(12));
  ASSERT_TRUE(win.app->filmstrip_animating());
  const double before = win.app->filmstrip_target_x();
  win.app->_on_thumbnail("/p", grey(300, 300), true);
  ASSERT_TRUE(arrived(13));
  // The target moves on while the scroll is running, and the scroll then ends at the new target,
  // not at the one it set out for.
  EXPECT_GT(win.app->filmstrip_target_x(), before);
  ASSERT_TRUE(win.wait([&] { return !win.app->filmstrip_animating(); }));
  EXPECT_EQ(win.app->filmstrip_x(), win.app->filmstrip_target_x());
  // Hiding during a scroll cancels the pending frame.
  win.app->_on_thumbnail("/p", grey(300, 300), true);
  ASSERT_TRUE(arrived(14));
  ASSERT_TRUE(win.app->filmstrip_animating());
  win.app->_hide_filmstrip();
  EXPECT_FALSE(win.app->filmstrip_animating());
  const double x = win.app->filmstrip_x();
  bool later = false;
  // Gives a leftover animation frame 100 ms to show itself. If hiding did not cancel it, the
  // position would have changed by the time the timer fires.
  win.tk.after(100, [&] { later = true; });
  ASSERT_TRUE(win.wait([&] { return later; }));
  EXPECT_EQ(win.app->filmstrip_x(), x);
  // A new strip starts empty at 0, its first thumbnail at x 4.
  win.app->_show_filmstrip();
  EXPECT_EQ(win.app->filmstrip_x(), 0);
  win.app->_on_thumbnail("/p", grey(10, 10), true);
  ASSERT_TRUE(win.wait([&] { return win.app->filmstrip_count() == 1; }));
  auto items = win.w().filmstrip_canvas("find", "all").to_string_list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(coords(win, items[0])[0], FILMSTRIP_GAP - FILMSTRIP_FRAME);
}

TEST(FilmstripTest, ABurstOfThumbnailsLeavesTheGuiFreeAndKeepsTheNewest) {
  Window win;
  win.app->_show_filmstrip();
  win.tk.update();
  // A run hands over thumbnails far faster than the window is drawn; the
  // last one stands out by its shape.
  constexpr int BURST = 300;
  std::thread run([&] {
    for (int i = 0; i < BURST; ++i)
      win.app->_on_thumbnail("/p", i + 1 == BURST ? grey(150, 300) : grey(300, 200, i), true);
  });
  // The GUI thread waits here without handling events, so the whole burst is handed over before
  // anything is drawn. It also means that _on_thumbnail must not wait for the GUI thread, or the
  // two would block each other.
  run.join();
  // A timer due now runs after no more than one frame's share of the burst.
  int on_strip_at_timer = -1;
  // The value -1 means that the timer has not run yet; 0 is a valid count of thumbnails.
  win.tk.after(0, [&] { on_strip_at_timer = win.app->filmstrip_count(); });
  ASSERT_TRUE(win.wait([&] { return on_strip_at_timer >= 0; }));
  EXPECT_LE(on_strip_at_timer, static_cast<int>(FILMSTRIP_PER_FRAME));

  ASSERT_TRUE(win.wait([&] {
    return win.app->filmstrip_count() + static_cast<int>(win.app->filmstrip_dropped()) == BURST;
  }));
  // Only the newest few were drawn (those waiting scaled and unscaled, and
  // one being scaled), the last one at the end of the strip.
  EXPECT_LE(win.app->filmstrip_count(), 2 * static_cast<int>(FILMSTRIP_WAITING_MAX) + 1);
  const Widget& canvas = win.w().filmstrip_canvas;
  // Tk lists canvas items from the bottom up and a thumbnail's image is made after its frame, so
  // the last item is the image of the newest thumbnail.
  const std::string last = canvas("find", "all").to_string_list().back();
  const ThumbPlace p = place_thumbnail(canvas.winfo_int("height"), 150, 300, 0);
  const std::string image = canvas("itemcget", last, "-image").str();
  EXPECT_EQ(win.tk.call("image", "width", image).to_int(), p.width);
  EXPECT_EQ(win.tk.call("image", "height", image).to_int(), p.height);
}

TEST(StatusBarTest, StartupProbePaintsEachEndpoint) {
  geotagger::testing::FakeServer server;
  std::atomic<bool> release{false};
  // Runs on the server's threads while the test goes on, hence the atomic release flag.
  server.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/ok") res.status = 200;
    if (req.path == "/bad") res.status = 400;
    if (req.path == "/dead") res.status = 500;
    if (req.path == "/hang") {
      // Holds the answer for up to 300 times 10 ms, about 3 seconds, well past the probe's limit
      // of 400 ms. Setting release ends the wait early, so the server need not sit out the rest.
      for (int i = 0; i < 300 && !release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 200;
    }
    res.set_content("{}", "application/json");
  });
  const std::string base = server.base_url();
  auto nominatim = std::make_shared<std::atomic<ServiceState>>(ServiceState::Unknown);
  std::shared_ptr<OverpassPool> pool;
  Window win([&](AppOptions& o) {
    OverpassOptions po;
    po.endpoints.global = {base + "/ok", base + "/bad"};
    po.endpoints.restricted = {{base + "/dead", {"CH"}}, {base + "/hang", {"GB", "IE"}}};
    po.probe_timeout = std::chrono::milliseconds(400);
    // The test keeps its own pointer to the pool so that it can change endpoint states later,
    // behind the window's back.
    pool = std::make_shared<OverpassPool>(po);
    o.overpass = pool;
    o.nominatim = [nominatim] { return nominatim->load(); };
  });
  auto symbols = [&] {
    std::vector<std::string> out;
    for (const auto& [key, label] : win.app->api_indicators()) out.push_back(win.text(label));
    return out;
  };
  win.app->_check_endpoints_async();
  // Waits for the first mark only, yet all of them are compared next, so the test counts on the
  // marks being painted together once the slowest probe is over.
  ASSERT_TRUE(win.wait([&] { return symbols()[0] != "\u25cf"; }));
  release = true;
  // The order is that of the endpoints: ok, bad, dead, hang, then Nominatim. A 400 answer still
  // counts as reachable; a 500 and a timeout do not. Nominatim is not probed and stays unknown.
  EXPECT_EQ(symbols(),
            (std::vector<std::string>{"\u2713", "\u2713", "\u2717", "\u2717", "\u25cf"}));
  EXPECT_EQ(win.app->api_indicators()[0].second.cget("-fg"), "#1a8a52");
  EXPECT_EQ(win.app->api_indicators()[2].second.cget("-fg"), "#d03040");
  const std::string host = server.host();
  const std::string log = win.log_text();
  for (const std::string& line :
       {"Testing " + host + "...", "  " + host + ": OK", "  " + host + ": unavailable (HTTP 500)",
        "  " + host + ": unavailable (timeout)"})
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  // An endpoint that fails its probe is logged as plain information, not as an error.
  EXPECT_EQ(tag_at(win, "  " + host + ": unavailable (HTTP 500)"), "info");

  // A cooldown shows until its time passes; Nominatim follows its state.
  pool->set_state(base + "/ok",
                  {EndpointState::Kind::Cooling, pool->now() + std::chrono::hours(1)});
  // A cooldown that ends now has already passed when the marks are drawn, so this endpoint shows
  // the tick again although its stored state is still Cooling.
  pool->set_state(base + "/bad", {EndpointState::Kind::Cooling, pool->now()});
  *nominatim = ServiceState::Up;
  win.app->_update_api_status();
  EXPECT_EQ(symbols(),
            (std::vector<std::string>{"\u23f3", "\u2713", "\u2717", "\u2717", "\u2713"}));
  EXPECT_EQ(win.app->api_indicators()[0].second.cget("-fg"), "#b87a00");
  *nominatim = ServiceState::Down;
  win.app->_update_api_status();
  EXPECT_EQ(symbols().back(), "\u2717");
}

}  // namespace
}  // namespace tess::geotagger::ui

namespace tess::geotagger::ui {
namespace {

TEST(FolderChoiceTest, BrowseCountsAndTheAiBoxWarnsFromAThousand) {
  TempDir photos;
  // The ending is in capitals, so the count must ignore case; the text file written next must not
  // be counted.
  for (int i = 0; i < 999; ++i) write_file(photos / ("IMG_" + std::to_string(i) + ".JPG"), "");
  write_file(photos / "notes.txt", "");
  std::string asked_title;
  // The picker reads this variable by reference, so changing it decides what the next press of
  // Browse returns. An empty string stands for Cancel.
  std::string answer = photos.path().string();
  Window win([&](AppOptions& o) {
    o.pick_folder = [&](const Widget& parent, const std::string& title) {
      EXPECT_EQ(parent.path(), ".");
      asked_title = title;
      return answer;
    };
  });
  win.w().browse_btn("invoke");
  EXPECT_EQ(asked_title, "Select image folder");
  EXPECT_EQ(win.app->folder_var().str(), photos.path().string());
  ASSERT_TRUE(win.wait([&] { return win.app->status_var().str() == "999 images found"; }));
  // 999: ticking asks nothing.
  win.w().ai_check("invoke");
  EXPECT_TRUE(win.app->ai_analyze_var().get_bool());
  // Also puts the box back to unticked, so that the next press is a tick and meets the new count.
  win.w().ai_check("invoke");  // unticking never asks

  // The thousandth image lies in a subfolder and has a raw format, so the count reaches the limit
  // only if both are included.
  write_file(photos / "sub" / "raw.NEF", "");
  win.w().browse_btn("invoke");
  ASSERT_TRUE(win.wait([&] { return win.app->status_var().str() == "1,000 images found"; }));
  testing::Box box = win.answer_box([&] { win.w().ai_check("invoke"); }, "no", "ai_warning.png");
  EXPECT_EQ(box.title, "AI Cost Warning");
  EXPECT_EQ(box.text, *ai_cost_warning(1000));
  // Answering "no" must take back the tick that the press itself had already made.
  EXPECT_FALSE(win.app->ai_analyze_var().get_bool());
  box = win.answer_box([&] { win.w().ai_check("invoke"); }, "yes");
  EXPECT_TRUE(win.app->ai_analyze_var().get_bool());

  // Cancel changes nothing; an empty folder counts none.
  answer = "";
  win.w().browse_btn("invoke");
  EXPECT_EQ(win.app->folder_var().str(), photos.path().string());
  TempDir empty;
  answer = empty.path().string();
  win.w().browse_btn("invoke");
  ASSERT_TRUE(win.wait([&] { return win.app->status_var().str() == "No images found"; }));
  EXPECT_EQ(win.app->image_count(), 0);
}

// A stand-in photo browser that records its arguments, one per line.
void fake_browser(const fs::path& exe, const fs::path& record) {
  // The redirection creates the record even when there are no arguments, so an empty file means
  // that the program was started with none.
  write_program(exe, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'");
}

TEST(ShowPhotosTest, WritesTheHandoffAndStartsTheBrowser) {
  Window win;
  const fs::path record = win.data / "argv.txt";
  const fs::path handoff = win.data / "Tessavane" / ".glimmerand_open";
  // Not installed: the box, and still the hand-off file.
  win.app->folder_var().set("  /photos/Fotos M\u00fcller  ");
  testing::Box box = win.answer_box([&] { win.w().browse_photos_btn("invoke"); });
  EXPECT_EQ(box.title, "Glimmerand not found");
  EXPECT_EQ(box.text,
            "Glimmerand is not installed.\nIt should be in the same folder as Marrowick.");
  // In a raw string the backslash stays as written, so the file holds the six characters of the
  // escape and is plain ASCII. The argument text checked below is an ordinary string and holds the
  // real letter. The spaces around the folder are gone in both.
  EXPECT_EQ(read_file(handoff), R"({"folder": "/photos/Fotos M\u00fcller", "subfolders": true})");

  fake_browser(win.bin / "glimmerand", record);
  win.w().browse_photos_btn("invoke");
  ASSERT_TRUE(win.wait([&] { return fs::exists(record); }));
  EXPECT_TRUE(win.wait(
      [&] { return read_file(record) == "--folder\n/photos/Fotos M\u00fcller\n--subfolders\n"; }));

  // An empty field leaves the hand-off file alone.
  fs::remove(record);
  win.app->folder_var().set(" ");
  win.app->subfolder_var().set(false);
  win.w().browse_photos_btn("invoke");
  ASSERT_TRUE(win.wait([&] { return fs::exists(record); }));
  EXPECT_EQ(read_file(record), "");  // no arguments at all
  // The subfolder box is now off but the file still says true, which shows that it was not
  // rewritten.
  EXPECT_EQ(read_file(handoff), R"({"folder": "/photos/Fotos M\u00fcller", "subfolders": true})");
}

TEST(ShowPhotosTest, HostileFolderNamesPassUnchanged) {
  TempDir root;
  Window win;
  const fs::path record = win.data / "argv.txt";
  fake_browser(win.bin / "glimmerand", record);
  // Each name holds something that another layer could interpret: quotes and "$(" for a shell,
  // square brackets for Tcl, a leading dash, a line break in the one-per-line record, and bytes
  // that are not valid UTF-8.
  const std::vector<std::string> names = {"it's \"quoted\"", "[exec touch x]", "$(touch y)", "-rf",
                                          "line\nbreak",     "bytes \xff\xfe"};
  for (const std::string& name : names) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    win.app->set_folder(folder.string());
    EXPECT_EQ(win.app->folder_text(), folder.string());
    // Removes the record of the previous name, so the wait below can only be satisfied by a new
    // start.
    fs::remove(record);
    win.w().browse_photos_btn("invoke");
    ASSERT_TRUE(win.wait([&] {
      return fs::exists(record) &&
             read_file(record) == "--folder\n" + folder.string() + "\n--subfolders\n";
    })) << name;
    // The expected text comes from the program's own handoff_text, so this checks that the
    // unchanged folder reached the file, not how it is encoded.
    EXPECT_EQ(read_file(win.data / "Tessavane" / ".glimmerand_open"),
              handoff_text(folder.string(), true));
    win.app->_log("info", name);
  }
  // Had a name been run as a Tcl or shell command on its way, touch would have left one of these
  // files in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "y"));
  const std::string log = win.log_text();
  for (const std::string& name : names)
    if (name.find('\xff') == std::string::npos) {
      // The name with raw bytes is skipped, since it is not valid text and the log need not give
      // it back byte for byte.
      EXPECT_NE(log.find(name + "\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace tess::geotagger::ui
