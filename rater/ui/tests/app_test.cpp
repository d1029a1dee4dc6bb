/*
 * Drives the real window through Tk and checks what its widgets show and what happens to the
 * photos on disk. Each test builds a Window over a temporary configuration, acts through methods,
 * widget commands or generated events, and then pumps the event loop until an expected state
 * appears. The pumping matters because a run works on its own thread and its reports take effect
 * only when the GUI thread processes them. Message boxes and the folder chooser block their
 * caller, so their answers are scheduled beforehand with a timer.
 */
#include "rater/ui/judderby_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "fixtures.h"
#include "run_support.h"
#include "suite/platform/desktop.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::rater::ui {
namespace {

using tess::testing::TempDir;
using tk::Widget;

// The app is declared after the Tk interpreter and the temporary folder, so it is destroyed before
// them. The option callbacks capture this, so a Window must stay where it was built.
struct Window {
  TempDir data;
  tk::Tk tk{"Judderby"};
  std::unique_ptr<JudderbyApp> app;
  bool exiftool_known = true;
  bool discovery_finds = true;

  explicit Window(const std::string& config = "") {
    // The file has to exist before the app is constructed below. With an empty string none is
    // written, and the app comes up with its defaults.
    if (!config.empty()) tess::testing::write_file(data / "config.json", config);
    AppOptions o;
    o.background_start = false;
    o.config_file = data / "config.json";
    // Both callbacks read the members at the time of the call, so a test can change exiftool's
    // availability after the window is up.
    o.exiftool_known = [this] { return exiftool_known; };
    o.init_exiftool = [this] { return discovery_finds; };
    o.exiftool = suite_exiftool_runner("/usr/bin/exiftool");
    testing::trash_home();
    o.trash = [](const fs::path& p, std::string* err) { return platform::move_to_trash(p, err); };
    // No siblings here, whatever else the build folder holds.
    o.launch_places = LaunchPlaces{data.path(), data.path(), {}};
    app = std::make_unique<JudderbyApp>(tk, o);
    tk.update();
  }
  const JudderbyApp::Widgets& w() { return app->widgets(); }
  // Tk defers layout to idle time, so without the update the answer could describe the state
  // before the last pack or forget.
  bool mapped(const Widget& x) {
    tk.update();
    return x.winfo("ismapped") == "1";
  }
  // A Text widget keeps a final newline of its own; "end-1c" leaves it out, so an empty log reads
  // as an empty string.
  std::string log_text() { return w().log_text("get", "1.0", "end-1c").str(); }
  std::string text(const Widget& x) { return x.cget("-text"); }
  // Waiting has to pump events: a plain sleep would hold up the very reports the condition depends
  // on.
  bool wait(const std::function<bool()>& done, int seconds = 20) {
    return tk.pump_until(done, std::chrono::seconds(seconds));
  }
  // Answers the next message box with OK and returns its text.
  std::string answer_message_box(const std::function<void()>& trigger) {
    // The trigger does not return while the box is open, so the answer must be scheduled first.
    // The timer then fires inside the box's own event loop, and the text is read before OK takes
    // the widget away.
    std::string text;
    tk.after(100, [&] {
      text = tk.call(".__tk__messagebox.msg", "cget", "-text").str();
      tk.call(".__tk__messagebox.ok", "invoke");
    });
    trigger();
    return text;
  }
  // Returns void because the fatal assertions inside require it; a failure here ends this helper,
  // not the calling test.
  void key(const Widget& target, const std::string& keysym) {
    // A key reaches only the window that holds the focus, and a window can
    // take it only once the display has shown it; on a busy display that
    // can come after one update.
    ASSERT_TRUE(wait([&] { return target.winfo("viewable") == "1"; })) << target.path();
    ASSERT_TRUE(wait([&] {
      tk.call("focus", "-force", target);
      // A prefix match, so focus on a child counts as well: for target ".a", a focus of ".a.b"
      // passes.
      return tk.call("focus").str().rfind(target.path(), 0) == 0;
    })) << target.path();
    tk.call("event", "generate", target, "<KeyPress>", "-keysym", keysym);
    tk.update();
  }
};

TEST(AppTest, OpensInTheSetupView) {
  Window win;
  EXPECT_EQ(win.tk.call("wm", "title", ".").str(), "Judderby");
  EXPECT_EQ(win.app->status_var().str(), "Ready");
  EXPECT_TRUE(win.mapped(win.w().analysis_card));
  EXPECT_TRUE(win.mapped(win.w().start_btn));
  EXPECT_FALSE(win.mapped(win.w().stats_frame));
  EXPECT_FALSE(win.mapped(win.w().filmstrip_frame));
  EXPECT_FALSE(win.mapped(win.w().pause_btn));
  std::vector<std::string> labels;
  for (const auto& l : win.w().value_labels) labels.push_back(win.text(l));
  // The rows run from blur at index 0 to entropy at index 4, and the other tests use the same
  // indices. Only entropy shows a decimal.
  EXPECT_EQ(labels, (std::vector<std::string>{"50", "20", "240", "15", "3.0"}));
  EXPECT_EQ(win.app->action_var().str(), "choose");
  EXPECT_TRUE(win.app->subfolder_var().get_bool());
  EXPECT_TRUE(win.app->skip_rated_var().get_bool());

  // The default marker of the blur row sits at 50/300 of the track.
  Widget strip = win.w().marker_strips[0];
  int width = strip.winfo_int("width");
  // An unlaid-out widget reports a width of 1. At least 30 shows that layout has happened and that
  // the track, width - 28, is positive.
  ASSERT_GE(width, 30);
  auto items = strip("find", "all").to_string_list();
  ASSERT_EQ(items.size(), 1u);
  auto coords = strip("coords", items[0]).to_list();
  // The track has a 14 pixel margin at each end. At a width of 328 the marker's x would be 14 +
  // 50/300 * 300 = 64.
  EXPECT_NEAR(coords[4].to_double(), 14 + (50.0 / 300.0) * (width - 28), 0.01);

  // Typing into the log pane changes nothing.
  win.w().log_text("insert", "end", "typed");
  EXPECT_EQ(win.log_text(), "");

  // Menu bar: File, Tools, Help, and the Tools entries.
  Widget tools(win.tk, win.w().menu("entrycget", 1, "-menu").str());
  std::vector<std::string> entries;
  // "index end" gives the last index, not a count, hence the inclusive bound. Entries of other
  // types, such as separators, are passed over because they have no label to read.
  for (int i = 0; i <= tools("index", "end").to_int(); ++i)
    if (tools("type", i).str() == "command")
      entries.push_back(tools("entrycget", i, "-label").str());
  EXPECT_EQ(entries, (std::vector<std::string>{"Custom POI Manager...", "Marrowick", "Glimmerand",
                                               "Concordell", "Ostrevel"}));
}

TEST(AppTest, StoredSettingsMoveTheSliders) {
  // The entropy threshold is stored as a string on purpose: it must be accepted like a number.
  Window win(R"({"judderby": {"blur_threshold": 500, "entropy_threshold": "2.25", "action": "rate",
                "dark_enabled": false, "skip_rated": false}})");
  EXPECT_EQ(win.text(win.w().value_labels[0]), "500");
  // 2.25 is exact in binary, so one decimal is a tie, and it goes to the even digit: 2.2, not 2.3.
  EXPECT_EQ(win.text(win.w().value_labels[4]), "2.2");
  EXPECT_EQ(win.app->action_var().str(), "rate");
  EXPECT_FALSE(win.app->enabled_var(1).get_bool());
  EXPECT_FALSE(win.app->skip_rated_var().get_bool());
  // Rounding is for the label only. 47.6 shows as 48, while the analysis settings keep 47.6.
  win.app->threshold_var(0).set(47.6);
  EXPECT_EQ(win.text(win.w().value_labels[0]), "48");
  EXPECT_DOUBLE_EQ(win.app->get_analysis_settings()["blur_threshold"].get<double>(), 47.6);
}

// The inputs are put right one at a time, so each box comes from the next check in start().
TEST(AppTest, StartChecksItsInputsInOrder) {
  TempDir photos;
  Window win;
  win.app->log("info", "previous run");
  win.tk.update();
  win.app->folder_var().set((photos / "missing").string());
  EXPECT_EQ(win.answer_message_box([&] { win.app->start(); }), "Please select a valid folder.");
  // A path that exists but is a file must be refused just like a missing one.
  tess::testing::write_file(photos / "file.jpg", "x");
  win.app->folder_var().set((photos / "file.jpg").string());
  EXPECT_EQ(win.answer_message_box([&] { win.app->start(); }), "Please select a valid folder.");

  // The spaces around the path show that start() trims the field; the folder check passes and the
  // next box is about the methods.
  win.app->folder_var().set("  " + photos.path().string() + " ");
  for (int r = 0; r < 5; ++r) win.app->enabled_var(r).set(false);
  EXPECT_EQ(win.answer_message_box([&] { win.app->start(); }),
            "Enable at least one analysis method.");
  // One enabled method out of five is enough to pass that check.
  win.app->enabled_var(2).set(true);

  // Both have to be false: when the path is unknown, start() tries discovery, and a success there
  // would let the run begin. The default action, "choose", is one that needs exiftool.
  win.exiftool_known = false;
  win.discovery_finds = false;
  EXPECT_EQ(win.answer_message_box([&] { win.app->start(); }),
            "Rating requires exiftool. Place exiftool next to this program, or set the path in "
            "Marrowick Settings.");
  EXPECT_FALSE(win.app->running());
  EXPECT_EQ(win.log_text(), "previous run\n");  // a refused start leaves the log alone
  // Settings are written only after all checks have passed, so no file may exist yet.
  EXPECT_FALSE(fs::exists(win.data / "config.json"));
}

// A whole run with the "rate" action: one good and two poor photos go in, and the log, the
// counters, the ratings and the saved settings must agree on the result.
TEST(AppTest, RateRunFromTheWindow) {
  TempDir photos;
  testing::write_good(photos / "good.jpg");
  testing::write_poor(photos / "poor1.jpg");
  testing::write_poor(photos / "poor2.jpg");
  Window win;
  win.app->folder_var().set(photos.path().string());
  win.app->action_var().set("rate");
  win.app->skip_rated_var().set(false);
  win.w().start_btn("invoke");
  EXPECT_TRUE(win.app->running());
  EXPECT_FALSE(win.mapped(win.w().start_btn));
  EXPECT_TRUE(win.mapped(win.w().quit_btn));
  EXPECT_TRUE(win.mapped(win.w().stats_frame));
  // finish() clears the running flag and writes the summary in one call on this thread, so once
  // the wait returns that call is complete. The update after it lets anything still queued reach
  // the log.
  ASSERT_TRUE(win.wait([&] { return !win.app->running(); }));
  win.tk.update();

  std::string log = win.log_text();
  EXPECT_NE(log.find("Found 3 images. Analysing...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Found 2 poor quality image(s). Applying action: rate...\n"),
            std::string::npos);
  EXPECT_NE(
      log.find("\n  COMPLETE\n  Total images:     3\n  Analysed:         3\n  Poor quality:     2\n"
               "  Rated as 1 star:  2\n" +
               std::string(44, '=') + "\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(win.app->status_var().str(), "Done");
  EXPECT_TRUE(win.mapped(win.w().start_btn));
  EXPECT_TRUE(win.mapped(win.w().analysis_card));
  EXPECT_EQ(testing::read_rating(photos / "poor1.jpg"), "1");
  EXPECT_EQ(win.text(win.w().st_poor), "2");
  EXPECT_EQ(win.text(win.w().st_analysed), "3 / 3");
  Json saved = load_config(win.data / "config.json");
  EXPECT_EQ(saved["judderby"]["action"], "rate");
  // Compared as text, because "50.0" and "50" are equal as numbers: the threshold must be stored
  // as a floating-point value.
  EXPECT_EQ(saved["judderby"]["blur_threshold"].dump(), "50.0");
  // Log lines carry their level's tag.
  auto tags = win.w().log_text("tag", "ranges", "success").to_string_list();
  EXPECT_FALSE(tags.empty());
}

// Three poor photos get three different answers by key: "3" rates, Escape skips and "d" moves to
// the trash.
TEST(AppTest, ChooseRunAnswersFromTheKeyboard) {
  TempDir photos;
  for (const char* n : {"p1.jpg", "p2.jpg", "p3.jpg"}) testing::write_poor(photos / n);
  Window win;
  win.app->folder_var().set(photos.path().string());
  win.app->skip_rated_var().set(false);
  win.app->start();

  std::vector<std::string> titles, names;
  for (const char* key : {"3", "Escape", "d"}) {
    ASSERT_TRUE(win.wait([&] { return win.app->review_dialog().has_value(); })) << key;
    Widget dlg = *win.app->review_dialog();
    titles.push_back(win.tk.call("wm", "title", dlg).str());
    win.key(dlg, key);
    // The next dialog may already be open when the condition is tested, so a changed path counts
    // as closed just as an absent dialog does.
    ASSERT_TRUE(win.wait([&] {
      return !win.app->review_dialog() || win.app->review_dialog()->path() != dlg.path();
    }));
  }
  ASSERT_TRUE(win.wait([&] { return !win.app->running(); }));
  win.tk.update();
  EXPECT_EQ(titles, (std::vector<std::string>{"Image Review \u2014 #1", "Image Review \u2014 #2",
                                              "Image Review \u2014 #3"}));
  std::string log = win.log_text();
  EXPECT_NE(log.find("  Rated as 1 star:  1\n  Deleted to trash: 1\n  Skipped:          1\n"),
            std::string::npos)
      << log;
  // Counts outcomes rather than naming files, so the test does not depend on the order in which
  // the photos come up for review. The skipped photo adds to neither count.
  int rated = 0, gone = 0;
  for (const char* n : {"p1.jpg", "p2.jpg", "p3.jpg"}) {
    if (!fs::exists(photos / n))
      ++gone;
    else if (testing::read_rating(photos / n) == "3")
      ++rated;
  }
  EXPECT_EQ(rated, 1);
  EXPECT_EQ(gone, 1);
}

// Pauses from the dialog and from the main window, then quits with a review open and the run
// paused, the state in which the most has to be released.
TEST(AppTest, PauseAndQuitDuringAReview) {
  TempDir photos;
  for (const char* n : {"p1.jpg", "p2.jpg"}) testing::write_poor(photos / n);
  Window win;
  win.app->folder_var().set(photos.path().string());
  win.app->skip_rated_var().set(false);
  win.app->start();
  ASSERT_TRUE(win.wait([&] { return win.app->review_dialog().has_value(); }));
  Widget dlg = *win.app->review_dialog();

  // The dialog's Pause acts on the run and the main window's button.
  auto buttons = [&] {
    std::vector<Widget> out;
    std::function<void(const std::string&)> walk = [&](const std::string& p) {
      for (const auto& c : win.tk.call("winfo", "children", p).to_string_list()) {
        if (win.tk.call("winfo", "class", c).str() == "Button") out.emplace_back(win.tk, c);
        walk(c);
      }
    };
    walk(dlg.path());
    return out;
  }();
  ASSERT_EQ(buttons.size(), 5u);
  Widget pause = buttons.back();
  EXPECT_EQ(win.text(pause), "Pause");
  pause("invoke");
  EXPECT_EQ(win.text(pause), "Resume");
  EXPECT_EQ(win.text(win.w().pause_btn), "Resume");
  EXPECT_EQ(win.app->status_var().str(), "Paused");
  pause("invoke");
  // Resuming from the dialog brings back the review's own status, not the "Resumed..." that
  // toggle_pause() sets.
  EXPECT_EQ(win.app->status_var().str(), "Reviewing #1...");
  // Pauses again, so that the quit below has to lift the pause as well as answer the open review.
  win.app->toggle_pause();
  EXPECT_EQ(win.text(win.w().pause_btn), "Resume");

  win.w().quit_btn("invoke");
  EXPECT_FALSE(dlg.exists());
  // This text stands until finish() is delivered, which needs the event loop to run.
  EXPECT_EQ(win.app->status_var().str(), "Stopping...");
  ASSERT_TRUE(win.wait([&] { return !win.app->running(); }));
  win.tk.update();
  std::string log = win.log_text();
  // quit_processing() answers the open review with a skip, but that must not show up as a skipped
  // photo in the summary. A stopped run still prints its summary, without claiming that no poor
  // photos were found.
  EXPECT_EQ(log.find("Skipped"), std::string::npos) << log;
  EXPECT_EQ(log.find("No poor quality images found!"), std::string::npos);
  EXPECT_NE(log.find("  COMPLETE"), std::string::npos);
  // The photo was never answered by the user, so it must carry no rating.
  EXPECT_EQ(testing::read_rating(photos / "p1.jpg"), "");
  EXPECT_FALSE(win.app->review_dialog().has_value());
}

// Calls show_review() without a run, once with a large readable photo and once with a file that is
// no image. Both must offer the stars and return the clicked rating.
TEST(AppTest, ReviewDialogShowsThePhotoAndTakesStarClicks) {
  TempDir photos;
  testing::write_flat(photos / "big.jpg", 4000, 3000, 3, 90);
  tess::testing::write_file(photos / "broken.jpg", "nothing");
  Window win;
  for (const char* name : {"big.jpg", "broken.jpg"}) {
    PoorImage img{
        (photos / name).string(), {"Blurry (variance 0.0 < 50)", "Low entropy (1.58 < 3.0)"}, {}};
    ReviewAnswer answer;
    // show_review() blocks until there is an answer, so it runs on a second thread while this one
    // pumps events and plays the user. No total is given, so the title reads "#3" alone.
    std::thread worker([&] { answer = win.app->show_review(img, 3, std::nullopt); });
    ASSERT_TRUE(win.wait([&] { return win.app->review_dialog().has_value(); }));
    Widget dlg = *win.app->review_dialog();
    win.tk.update();
    EXPECT_EQ(win.tk.call("wm", "title", dlg).str(), "Image Review \u2014 #3");
    // Labels: name (with the stored size when readable) and one line per reason.
    std::vector<std::string> texts;
    std::function<void(const std::string&)> walk = [&](const std::string& p) {
      for (const auto& c : win.tk.call("winfo", "children", p).to_string_list()) {
        if (win.tk.call("winfo", "class", c).str() == "Label")
          texts.push_back(win.tk.call(c, "cget", "-text").str());
        walk(c);
      }
    };
    walk(dlg.path());
    std::string expected_name =
        std::string(name) + (std::string(name) == "big.jpg" ? "  (4000 x 3000)" : "");
    EXPECT_EQ(texts, (std::vector<std::string>{expected_name, "  Blurry (variance 0.0 < 50)",
                                               "  Low entropy (1.58 < 3.0)"}));
    // The canvas: preview (640 x 480 for the big photo) and five stars.
    std::string canvas_path;
    std::function<void(const std::string&)> find_canvas = [&](const std::string& p) {
      for (const auto& c : win.tk.call("winfo", "children", p).to_string_list()) {
        // The empty check keeps the first canvas found, though the walk goes on.
        if (win.tk.call("winfo", "class", c).str() == "Canvas" && canvas_path.empty())
          canvas_path = c;
        find_canvas(c);
      }
    };
    find_canvas(dlg.path());
    Widget canvas(win.tk, canvas_path);
    ASSERT_EQ(win.tk.call("winfo", "class", canvas).str(), "Canvas");
    auto images = canvas("find", "withtag", "all").to_string_list();
    int image_items = 0;
    for (const auto& i : images)
      if (canvas("type", i).str() == "image") {
        ++image_items;
        std::string photo = canvas("itemcget", i, "-image").str();
        // 4000 x 3000 is scaled by 0.16 on both sides, giving 640 x 480 with the proportions kept.
        EXPECT_EQ(win.tk.call("image", "width", photo).to_int(), 640);
        EXPECT_EQ(win.tk.call("image", "height", photo).to_int(), 480);
      }
    // The unreadable file gets no image item, but its canvas and stars must still be there.
    EXPECT_EQ(image_items, std::string(name) == "big.jpg" ? 1 : 0);
    // Hover over the fourth star: stars 1-4 gold.
    auto bbox = canvas("bbox", "star4").to_list();
    // The middle of the bounding box lies inside the star, wherever the layout has put it.
    int sx = (bbox[0].to_int() + bbox[2].to_int()) / 2,
        sy = (bbox[1].to_int() + bbox[3].to_int()) / 2;
    win.tk.call("event", "generate", canvas, "<Motion>", "-x", sx, "-y", sy);
    win.tk.update();
    EXPECT_EQ(canvas("itemcget", "star4", "-fill").str(), "#ffc107");
    EXPECT_EQ(canvas("itemcget", "star5", "-fill").str(), "#555555");
    // A point away from the stars must take the gold off again, the first star included.
    win.tk.call("event", "generate", canvas, "<Motion>", "-x", 400, "-y", 20);
    win.tk.update();
    EXPECT_EQ(canvas("itemcget", "star1", "-fill").str(), "#555555");
    // A click on the third star answers rate3.
    bbox = canvas("bbox", "star3").to_list();
    sx = (bbox[0].to_int() + bbox[2].to_int()) / 2;
    sy = (bbox[1].to_int() + bbox[3].to_int()) / 2;
    win.tk.call("event", "generate", canvas, "<ButtonPress-1>", "-x", sx, "-y", sy, "-button", 1);
    win.tk.update();
    // The click has to be handled on this thread before the join, or both threads would wait for
    // each other. After the join the answer can be read without a race.
    worker.join();
    EXPECT_EQ(answer, ReviewAnswer::rate(3));
    EXPECT_FALSE(dlg.exists());
  }
}

// Feeds results straight into the window without a run, to check the filmstrip's choice of photos,
// its limit of 200 cells, the per-reason counters and the trimming of the log.
TEST(AppTest, FeedbackCountsCellsAndLogLines) {
  Window win;
  win.app->show_processing_ui();
  // Good photos are only sampled: every third one gets a cell, and so does the last of the run,
  // here number 10.
  for (int i = 1; i <= 10; ++i) win.app->on_image_result("/none/x.jpg", false, {}, i, 10);
  EXPECT_EQ(win.app->filmstrip_cells(), 4);  // photos 3, 6, 9 and 10
  // The path does not exist, so the cells are there but hold no picture.
  EXPECT_EQ(win.app->filmstrip_photos(), 0);
  win.app->on_image_result("/none/y.jpg", true,
                           {"Blurry (variance 1.0 < 50)", "Too dark (mean 2.0 < 20)"}, 11, 20);
  // A corrupt photo raises the poor count, but the blurry and dark counters stay at 1.
  win.app->on_image_result("/none/z.jpg", true, {"Corrupt or unreadable (x)"}, 12, 20);
  EXPECT_EQ(win.text(win.w().st_poor), "2");
  EXPECT_EQ(win.text(win.w().st_blurry), "1");
  EXPECT_EQ(win.text(win.w().st_dark), "1");
  EXPECT_EQ(win.text(win.w().st_entropy), "0");
  EXPECT_EQ(win.text(win.w().st_analysed), "12 / 20");

  TempDir photos;
  testing::write_good(photos / "a.jpg");
  // Poor photos all get a cell. The 6 cells so far and these 200 make 206 in total, of which the
  // oldest 6 are dropped to stay at 200.
  for (int i = 0; i < 200; ++i)
    win.app->on_image_result((photos / "a.jpg").string(), true, {}, 13 + i, 1000);
  EXPECT_EQ(win.app->filmstrip_cells(), 200);
  EXPECT_EQ(win.app->filmstrip_count(), 206);
  EXPECT_EQ(win.app->filmstrip_photos(), 200);  // the six without an image were the oldest, dropped
  auto region = win.w().fs_canvas.cget("-scrollregion");
  // The width follows the running count and not the cells kept: 103 is half of 206, so the right
  // edge is 4 + 103 * 84 = 8656. Later cells therefore keep their place when old ones go.
  EXPECT_EQ(region, "0 0 " + std::to_string(4 + 103 * 84) + " 132");

  // Showing the processing view again resets the strip and the counters, as a new run needs.
  win.app->show_processing_ui();
  EXPECT_EQ(win.app->filmstrip_cells(), 0);
  EXPECT_EQ(win.text(win.w().st_poor), "0");

  for (int i = 1; i <= LOG_MAX_LINES + 1; ++i) win.app->log("info", "line " + std::to_string(i));
  // A level the log does not know must still give a line.
  win.app->log("odd-level", "plain");
  win.app->update_progress(42, "");
  // Set between two progress updates with an empty status: the second moves the bar to 43 but must
  // leave this text.
  win.app->status_var().set("kept");
  win.app->update_progress(43, "");
  win.tk.update();
  std::string log = win.log_text();
  EXPECT_EQ(log.rfind("line 3\n", 0), 0u) << log.substr(0, 20);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), LOG_MAX_LINES);
  EXPECT_EQ(win.app->status_var().str(), "kept");
  EXPECT_DOUBLE_EQ(win.app->progress_var().get_double(), 43);
}

TEST(AppTest, ImageCountFollowsTheSubfolderChoice) {
  TempDir photos;
  // Three of the four count as images: the upper-case extension is accepted, and the text file is
  // not. One image lies in a subfolder, so the count without subfolders is 2.
  for (const char* n : {"a.jpg", "b.PNG", "sub/c.heic", "notes.txt"})
    tess::testing::write_file(photos / n, "x");
  Window win;
  // Browse: the folder dialog's choice lands in the field and is counted.
  win.tk.after(300, [&] {
    win.tk.call(".__tk_choosedir.contents.f2.ent", "delete", 0, "end");
    win.tk.call(".__tk_choosedir.contents.f2.ent", "insert", 0, photos.path().string());
    win.tk.call(".__tk_choosedir.contents.f2.ok", "invoke");  // goes there
    win.tk.update();
    win.tk.call(".__tk_choosedir.contents.f2.ok", "invoke");  // takes it
  });
  win.app->browse();
  EXPECT_EQ(win.app->folder_var().str(), photos.path().string());
  ASSERT_TRUE(win.wait([&] { return win.app->status_var().str() == "3 images found"; }));
  // Clears the old result; otherwise the next wait would be met at once by the text left from the
  // first count.
  win.app->status_var().set("Ready");
  win.app->on_subfolder_toggle();
  ASSERT_TRUE(win.wait([&] { return win.app->status_var().str() == "3 images found"; }));
  win.app->subfolder_var().set(false);
  win.app->on_subfolder_toggle();
  ASSERT_TRUE(win.wait([&] { return win.app->status_var().str() == "2 images found"; }));
  // A folder that does not exist is reported as having no images, not as an error.
  win.app->count_images((photos / "sub/none").string());
  ASSERT_TRUE(win.wait([&] { return win.app->status_var().str() == "No images found"; }));
}

TEST(AppTest, CommandLineChoosesTheStartFolder) {
  TempDir dir;
  tess::testing::write_file(dir / "img001.jpg", "x");
  std::string d = dir.path().string();
  std::string file = (dir / "img001.jpg").string();
  EXPECT_EQ(start_folder_from_args({}), "");
  EXPECT_EQ(start_folder_from_args({"--mode", "rate", d}), d);
  // A file stands for the folder that holds it.
  EXPECT_EQ(start_folder_from_args({"--mode", "rate", file}), d);
  EXPECT_EQ(start_folder_from_args({"--mode", "rate"}), "");
  EXPECT_EQ(start_folder_from_args({"--mode", "rate", d + "/nope"}), "");
  // Only the exact words are taken: another mode or an upper-case option gives no start folder,
  // even with a valid path behind it.
  EXPECT_EQ(start_folder_from_args({"--mode", "scan", d}), "");
  EXPECT_EQ(start_folder_from_args({"--MODE", "rate", d}), "");
  // A folder given without an option works too, and the words after it are ignored.
  EXPECT_EQ(start_folder_from_args({d, "extra", "words"}), d);
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back afterwards. A bare file
  // name has an empty parent path; the answer has to be "." because an empty string means that no
  // folder was given.
  fs::current_path(dir.path());
  EXPECT_EQ(start_folder_from_args({"--mode", "rate", "img001.jpg"}), ".");
  fs::current_path(cwd);
}

TEST(AppTest, AtTheMinimumSizeTheLogKeepsFiveLines) {
  Window win;
  win.tk.call("wm", "geometry", ".", "640x580");
  // Updates before each measurement, so that waiting on it gives the window manager time to apply
  // the new size. The line height comes from the log's actual font, which keeps the check
  // independent of the display's scaling.
  auto five_lines = [&] {
    win.tk.update();
    const int line = static_cast<int>(
        win.tk.call("font", "metrics", win.w().log_text.cget("-font"), "-linespace").to_int());
    return win.w().log_text.winfo_int("height") >= 5 * line;
  };
  EXPECT_TRUE(win.wait(five_lines));
  win.app->show_processing_ui();
  EXPECT_TRUE(win.wait(five_lines));
  // Showing the processing view does not by itself swap the buttons, which start() does, so either
  // one being visible is enough.
  EXPECT_TRUE(win.mapped(win.w().start_btn) || win.mapped(win.w().pause_btn));
}

TEST(AppTest, AboutBoxAndMissingSibling) {
  Window win;
  win.app->show_about();
  win.tk.update();
  auto tops = win.tk.call("winfo", "children", ".").to_string_list();
  std::string about;
  // Finds the box by its class, as the main window's ordinary children are not of class Toplevel.
  for (const auto& t : tops)
    if (win.tk.call("winfo", "class", t).str() == "Toplevel") about = t;
  ASSERT_FALSE(about.empty());
  EXPECT_EQ(win.tk.call("wm", "title", about).str(), "About Judderby");
  EXPECT_EQ(win.tk.call("wm", "resizable", about).str(), "0 0");
  // The box is at least its design size and holds its OK button whole.
  Widget box(win.tk, about);
  ASSERT_TRUE(win.wait([&] { return box.winfo("viewable") == "1"; }));
  win.tk.update();
  EXPECT_GE(box.winfo_int("width"), 380);
  EXPECT_GE(box.winfo_int("height"), 220);
  std::string ok;
  std::function<void(const std::string&)> find_ok = [&](const std::string& w) {
    for (const auto& c : win.tk.call("winfo", "children", w).to_string_list()) {
      if (win.tk.call("winfo", "class", c).str() == "TButton") ok = c;
      find_ok(c);
    }
  };
  find_ok(about);
  ASSERT_FALSE(ok.empty());
  Widget ok_btn(win.tk, ok);
  // Both positions are screen coordinates, so the bottom edges can be compared directly even if
  // the button is nested in frames.
  EXPECT_LE(ok_btn.winfo_int("rooty") + ok_btn.winfo_int("height"),
            box.winfo_int("rooty") + box.winfo_int("height"));
  // The box holds the grab while open, which is what keeps input from the main window.
  EXPECT_EQ(win.tk.call("grab", "current").str(), about);
  // Escape closes it like its close button, and the main window is free again.
  win.key(box, "Escape");
  EXPECT_FALSE(box.exists());
  EXPECT_EQ(win.tk.call("grab", "current").str(), "");

  // Help > Check for Updates... opens the suite's dialog.
  Widget help(win.tk, win.w().menu("entrycget", 2, "-menu").str());
  EXPECT_EQ(help("entrycget", 0, "-label").str(), "Check for Updates...");
  help("invoke", 0);
  win.tk.update();
  std::string updates;
  // Matched by title as well as class, so another top-level window cannot pass for this one.
  for (const auto& t : win.tk.call("winfo", "children", ".").to_string_list())
    if (win.tk.call("winfo", "class", t).str() == "Toplevel" &&
        win.tk.call("wm", "title", t).str() == "Check for Updates")
      updates = t;
  EXPECT_FALSE(updates.empty());
  // The dialog is removed before the message box test that follows.
  if (!updates.empty()) win.tk.call("destroy", updates);
  // The launch places hold only the empty-handed temporary folder, so the tool cannot be found,
  // whatever is installed on the machine.
  EXPECT_EQ(win.answer_message_box([&] { win.app->launch_tool("sync"); }),
            "concordell is not installed.\nIt should be in the same folder as Judderby.");
  win.app->launch_tool("no-such-key");  // ignored without a message
}

}  // namespace
}  // namespace tess::rater::ui
