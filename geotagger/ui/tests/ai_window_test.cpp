/*
 * Runs the AI analysis window on a real Tk, mostly against a scripted analyser whose gate decides
 * when the agents get their answers. A test closes the gate to hold photos on the ANALYZING and
 * NEXT rows, looks at cards and labels, then opens it and turns the event loop until the window
 * reports done. Agents work on their own threads while window code runs on the test's thread, so a
 * change on screen is awaited with pump_until and not read straight away. The pause flag is shared
 * between test and window, and both sides set it. The last test swaps the script for the real
 * request and ExifTool services.
 */
#include "geotagger/ui/ai_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>

#include "fake_chat.h"
#include "geotagger/ai_request.h"
#include "geotagger/settings.h"
#include "geotagger/ui/ai_handoff.h"
#include "photo_fixtures.h"
#include "suite/corrupt_register.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"
#include "suite/tk/theme.h"

namespace tess::geotagger {
namespace {

using namespace std::chrono_literals;
using tess::testing::TempDir;
using testing::FakeChat;
using testing::make_image;
using testing::read_tag;

// A scripted analyser: outcomes by file name, a gate, a count of calls.
struct Script : std::enable_shared_from_this<Script> {
  // Guards the gate, the call counts and the reading of the outcome in analyze, which run on agent
  // threads. Tests set the outcome before they open a window, while no agent is running yet.
  std::mutex mu;
  std::condition_variable cv;
  // Open from the start, so a test that does not touch the gate gets its answers at once.
  bool open = true;
  // Counted on entry, before the gate, so a photo held there already has its call on record.
  std::map<std::string, int> calls;
  // Four keywords on purpose: a card shows three, so the cut can be seen in the text.
  std::function<AiResult(const std::string&)> outcome = [](const std::string& n) {
    AiResult r;
    r.description = "About " + n;
    r.keywords = {"old_town", "river", "bridge", "tower"};
    return r;
  };
  // The lock is released before the wake-up, so a woken agent does not run straight into a held
  // mutex. Several agents may be waiting, hence notify_all.
  void set_open(bool o) {
    {
      std::lock_guard l(mu);
      open = o;
    }
    cv.notify_all();
  }
  // The analyser keeps a shared_ptr to the script, so an agent still inside it after the test
  // ended finds valid memory. This needs a Script owned by a shared_ptr; on a plain object
  // shared_from_this throws.
  AiServices services() {
    AiServices s;
    s.analyze = [self = shared_from_this()](const std::filesystem::path& p, const Location&) {
      std::function<AiResult(const std::string&)> out;
      {
        std::unique_lock l(self->mu);
        ++self->calls[p.filename().string()];
        // Waiting releases the mutex, so other agents can come in and be counted while this one is
        // held.
        self->cv.wait(l, [&] { return self->open; });
        // Copied under the lock and called after it. An outcome may sleep, as in the rate limit
        // test, and would otherwise hold up the other agents and set_open.
        out = self->outcome;
      }
      return out(p.filename().string());
    };
    // Reports success without touching the file, so what the script answers decides between
    // analyzed and failed.
    s.write_fields = [](const std::filesystem::path&, const std::string&,
                        const std::vector<std::string>&, AiQuality) {
      return WriteResult{true, "1 image files updated"};
    };
    s.mark_skipped = [](const std::filesystem::path&) {};
    return s;
  }
};

// Gives each test its own folder, settings at their defaults, a themed Tk and a fresh script.
class AiWindowTest : public ::testing::Test {
 protected:
  AiWindowTest() {
    // The folder is redirected before init_paths and the settings come into play, so a lookup of
    // LOCALAPPDATA from here on lands in the temporary folder.
    env_ = std::make_unique<tess::testing::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    tess::init_paths(dir_.path() / "program");
    S().reset();
    tk::apply_theme(tk_, palette_for(ProgramId::Marrowick));
  }
  // Opening the gate lets agents that still wait in analyze return and finish. The body runs
  // before the members are destroyed, so script_ is still valid here.
  ~AiWindowTest() override {
    S().reset();
    script_.set_open(true);
  }

  // Builds n tasks with the same place. Each picture is 37 px wider than the one before, so with
  // the default size IMG_2 is 640 + 74 = 714 px wide.
  std::vector<AiTask> photos(int n, const std::string& prefix = "IMG_", int w = 640, int h = 480) {
    std::vector<AiTask> t;
    for (int i = 0; i < n; ++i) {
      const auto p = dir_ / (prefix + std::to_string(i) + ".jpg");
      // A file that exists is reused: calling photos(2) and then photos(12) in one test writes ten
      // new pictures the second time.
      if (!std::filesystem::exists(p)) make_image(p, w + 37 * i, h);
      Location loc;
      loc.country = "Germany";
      loc.city = "Ulm";
      loc.poi = "Minster";
      t.push_back({p, loc});
    }
    return t;
  }
  // Overwrite is off, and log lines are collected in lines_ for the tests that check them.
  std::unique_ptr<AiAnalysisWindow> open(std::vector<AiTask> tasks, int agents) {
    return std::make_unique<AiAnalysisWindow>(
        tk_, std::move(tasks), flags_, false,
        [this](LogLevel l, const std::string& m) { lines_.emplace_back(l, m); }, script_.services(),
        agents);
  }
  std::string text(const tk::Widget& w) { return w.cget("-text"); }
  // Screenshot of the whole screen when AI_WINDOW_SHOTS names a folder.
  void shot(const std::string& name) {
    const char* dir = std::getenv("AI_WINDOW_SHOTS");
    if (!dir) return;
    // Handles pending events and redraws first, so the picture shows the current state of the
    // window.
    tk_.update();
    platform::run_process({"import", "-window", "root", std::string(dir) + "/" + name + ".png"},
                          {.timeout = std::chrono::seconds(20)});
  }

  // Members go in reverse order: Tk is torn down before the environment is put back, and the
  // folder goes after both.
  TempDir dir_;
  std::unique_ptr<tess::testing::ScopedEnv> env_;
  tk::Tk tk_;
  // Agents outlive a test that stops mid-run: they keep the script alive.
  std::shared_ptr<Script> script_holder_ = std::make_shared<Script>();
  // Bound by dereferencing the holder, so it has to stay declared after it.
  Script& script_ = *script_holder_;
  // The same object goes to the window; tests set pause through it and read back what the window
  // did to it.
  std::shared_ptr<RunFlags> flags_ = std::make_shared<RunFlags>();
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

TEST_F(AiWindowTest, WindowSizeFollowsTheAgents) {
  // With the gate closed the run cannot finish while sizes and cards are being read.
  script_.set_open(false);
  {
    auto win = open(photos(2), 1);
    EXPECT_EQ(tk_.call("wm", "title", win->toplevel()).str(), "AI Image Analysis");
    EXPECT_EQ(win->requested_geometry(), "400x920");
    EXPECT_EQ(tk_.call("wm", "minsize", win->toplevel()).str(), "600 700");
    tk_.pump_until([&] { return win->toplevel().winfo_int("width") == 600; }, 3s);
    EXPECT_EQ(win->toplevel().winfo_int("width"), 600);  // 400 asked, the minimum wins
    EXPECT_EQ(text(win->progress_label()), "0 / 2");
    // The last agent cannot be removed: the count stays at one.
    win->run().remove_worker();
    EXPECT_EQ(win->run().num_workers(), 1);
    win->stop();
  }
  {
    auto win = open(photos(12), 3);
    // Three agents plus two make five columns, numbered 0 to 4. The asked width is then 1740.
    win->run().add_worker();
    win->run().add_worker();
    EXPECT_EQ(win->requested_geometry(), "1740x920");
    EXPECT_EQ(tk_.call("wm", "minsize", win->toplevel()).str(), "1400 700");
    EXPECT_EQ(win->run().worker_ids(), (std::vector<int>{0, 1, 2, 3, 4}));
    // Rows: COMPLETED has a result label and no SKIP, NEXT a SKIP, ANALYZING neither.
    for (int c = 0; c < 5; ++c) {
      auto done = win->card_widgets(ROW_COMPLETED, c), now = win->card_widgets(ROW_ANALYZING, c),
           next = win->card_widgets(ROW_NEXT, c);
      ASSERT_TRUE(done && now && next);
      EXPECT_FALSE(done->skip_btn || now->skip_btn);
      EXPECT_TRUE(next->skip_btn);
      // Tk names the geometry manager of a widget here, or gives an empty string when it is not
      // laid out. The NEXT card thus owns a result label that is not shown.
      EXPECT_EQ(tk_.call("winfo", "manager", done->result).str(), "pack");
      EXPECT_EQ(tk_.call("winfo", "manager", next->result).str(), "");
    }
    win->run().remove_worker();
    // The agent with the highest number goes, and its column of cards with it. From five agents to
    // four the asked width drops by 340, from 1740 to 1400.
    EXPECT_FALSE(win->card_widgets(ROW_NEXT, 4));
    EXPECT_EQ(win->requested_geometry(), "1400x920");
    win->stop();
  }
}

TEST_F(AiWindowTest, CardTextsAndTiming) {
  const Palette pal = palette_for(ProgramId::Marrowick);
  AiResult r;
  r.keywords = {"old_town", "river", "bridge", "tower"};
  r.description = "Old bridge over the river";
  // The text takes the first three keywords with underscores turned into spaces, then the
  // description on a line of its own. The second value is the text colour.
  EXPECT_EQ(AiAnalysisWindow::result_text(r, "", pal),
            std::make_pair(std::string("#old town #river #bridge\nOld bridge over the river"),
                           std::string("#6a1b9a")));
  // With one of the two parts missing there is no stray line break, neither after the tags nor
  // before the description.
  r.description.clear();
  EXPECT_EQ(AiAnalysisWindow::result_text(r, "", pal).first, "#old town #river #bridge");
  r.keywords.clear();
  r.description = "Only words";
  EXPECT_EQ(AiAnalysisWindow::result_text(r, "", pal).first, "Only words");
  // For a failure the text comes from the note passed as second argument, and the colour changes
  // to the error colour.
  EXPECT_EQ(AiAnalysisWindow::result_text(AiResult::failure("x"), "❌ x", pal),
            std::make_pair(std::string("❌ x"), std::string(pal.C_ERROR)));
  // Without a result a note gets the accent colour; without a note there is no colour either.
  EXPECT_EQ(AiAnalysisWindow::result_text(std::nullopt, "note", pal).second, pal.C_ACCENT);
  EXPECT_EQ(AiAnalysisWindow::result_text(std::nullopt, "", pal).second, "");
  Location ulm;
  ulm.city = "Ulm";
  ulm.state = "Baden";
  ulm.poi = "Minster";
  // City and point of interest make the line, and the state is left out. A place with just a state
  // therefore gives an empty line, and its card shows no place label.
  EXPECT_EQ(AiAnalysisWindow::location_line(ulm), "Ulm, Minster");
  Location state_only;
  state_only.state = "Bavaria";
  EXPECT_EQ(AiAnalysisWindow::location_line(state_only), "");

  // Paused agents take nothing, so the NEXT row keeps the first two photos while it is read.
  flags_->pause.store(true);
  auto tasks = photos(40);
  tasks[0].location = ulm;
  tasks[1].location = state_only;
  auto win = open(tasks, 2);
  ASSERT_TRUE(tk_.pump_until([&] { return win->card_has_photo(ROW_NEXT, 0); }, 10s));
  // The result is not asserted, because the checks below give a clearer message if the label did
  // not get placed.
  tk_.pump_until(
      [&] {
        return tk_.call("winfo", "manager", win->card_widgets(ROW_NEXT, 0)->loc).str() == "place";
      },
      2s);
  EXPECT_EQ(text(win->card_widgets(ROW_NEXT, 0)->loc), " Ulm, Minster ");
  EXPECT_EQ(tk_.call("winfo", "manager", win->card_widgets(ROW_NEXT, 0)->skip_btn.value()).str(),
            "place");
  // Card 1 has a state and nothing else, so its place label stays unmanaged.
  EXPECT_EQ(tk_.call("winfo", "manager", win->card_widgets(ROW_NEXT, 1)->loc).str(), "");

  win->run().skip_next(0);
  // The skipped photo counts as handled, which leaves 39. At 12.34 s each that is about 481 s, or
  // 8 minutes; the two agents do not divide it.
  win->run().shared().add_timing(12.34);
  win->run().update_progress();
  EXPECT_EQ(text(win->progress_label()), "1 / 40");
  EXPECT_EQ(text(win->timing_label()), "~12.3s/img | ETA 8min");
  win->stop();
}

TEST_F(AiWindowTest, PhotosAreFittedAndNeverEnlarged) {
  make_image(dir_ / "small.jpg", 80, 50);
  make_image(dir_ / "wide.jpg", 2000, 500);
  // The closed gate keeps both photos on the ANALYZING row for as long as the sizes are being
  // compared.
  script_.set_open(false);
  auto win = open({{dir_ / "small.jpg", {}}, {dir_ / "wide.jpg", {}}}, 2);
  // The agents take them at once (the NEXT row may never show both on a slow machine): both
  // photos end on the ANALYZING row (53 px high) once the zoom's frames have run.
  tk_.pump_until(
      [&] {
        return win->card_image_size(ROW_ANALYZING, 0) == std::make_pair(80, 50) &&
               win->card_image_size(ROW_ANALYZING, 1).second == 60;
      },
      10s);
  EXPECT_EQ(win->card_image_size(ROW_ANALYZING, 0), std::make_pair(80, 50));
  const auto [w, h] = win->card_image_size(ROW_ANALYZING, 1);
  const int canvas_w = win->card_widgets(ROW_ANALYZING, 1)->img.winfo_int("width");
  EXPECT_EQ(h, 60);  // a box is at least 60 high; the 53-px canvas clips the rest
  // The source is 2000 by 500, a ratio of 4, so a height of 60 gives a width near 240. The
  // tolerance leaves room for rounding to whole pixels.
  EXPECT_NEAR(static_cast<double>(w) / h, 4.0, 0.1);
  EXPECT_LE(w, std::max(canvas_w, 100));
  win->stop();
}

TEST_F(AiWindowTest, FinishedRunShowsTheSummaryAndClose) {
  // The two failures sit at the end of the list, away from the photo skipped early on. So 7
  // analyzed, 1 skipped and 2 failed add up to 10.
  script_.outcome = [](const std::string& n) {
    if (n == "IMG_8.jpg" || n == "IMG_9.jpg") return AiResult::failure("service said no");
    AiResult r;
    r.description = "About " + n;
    r.keywords = {"old_town", "river", "bridge", "tower"};
    return r;
  };
  script_.set_open(false);
  auto win = open(photos(10), 3);
  shot("ai_window_starting");
  // The first agent is busy; its NEXT photo is skipped with the card's own button.
  ASSERT_TRUE(tk_.pump_until([&] { return win->run().card(ROW_ANALYZING, 0).has_value(); }, 10s));
  ASSERT_TRUE(tk_.pump_until([&] { return win->run().card(ROW_NEXT, 0).has_value(); }, 10s));
  // Not asserted, since this wait and the one after it just let the cards settle for the
  // screenshot.
  tk_.pump_until([&] { return win->card_has_photo(ROW_ANALYZING, 2); }, 5s);
  // A condition that stays false turns the event loop for the whole time given.
  tk_.pump_until([] { return false; }, 300ms);
  shot("ai_window_mid_run");
  // Invokes the real button. The closed gate keeps the agent busy, so the card cannot move on
  // between the look and the click.
  win->card_widgets(ROW_NEXT, 0)->skip_btn->operator()("invoke");
  EXPECT_EQ(win->run().stats().skip, 1);

  script_.set_open(true);
  ASSERT_TRUE(tk_.pump_until([&] { return win->done(); }, 30s));
  EXPECT_EQ(text(win->status_label()), "✅ Complete: 7 analyzed, 1 skipped, 2 failed");
  // Skipped and failed photos move the bar too, otherwise it would stop at 7.
  EXPECT_EQ(win->progress_bar().cget("-value"), "10");
  std::vector<std::string> buttons;
  // Lists what is packed at this moment, in packing order. A button that was unpacked but still
  // exists does not appear.
  for (auto& child : tk_.call("pack", "slaves", win->bottom_frame()).to_string_list())
    if (tk_.call("winfo", "class", child).str() == "Button")
      buttons.push_back(tk_.call(child, "cget", "-text").str());
  EXPECT_EQ(buttons, (std::vector<std::string>{"+ Add agent", "- Remove agent", "Close"}));
  tk_.pump_until([] { return false; }, 300ms);
  shot("ai_window_finished");
  // A COMPLETED card with an answer shows the first three tags and the description.
  bool seen_answer = false;
  for (int c = 0; c < 3; ++c) {
    auto t = win->run().card(ROW_COMPLETED, c);
    if (!t) continue;
    const std::string name = t->path.filename().string();
    const std::string shown = text(win->card_widgets(ROW_COMPLETED, c)->result);
    if (name == "IMG_8.jpg" || name == "IMG_9.jpg") {
      EXPECT_EQ(shown, "❌ service said no");
    } else {
      EXPECT_EQ(shown, "#old town #river #bridge\nAbout " + name);
      seen_answer = true;
    }
  }
  // Guards against a loop that checked failures alone or found no cards. Two failing photos can
  // fill at most two of the three columns.
  EXPECT_TRUE(seen_answer);
  win->run().add_worker();  // nothing after the end
  EXPECT_EQ(win->run().num_workers(), 3);
}

TEST_F(AiWindowTest, RateLimitPausesUntilResumed) {
  // Times the answers so that the rate limit comes at about 300 ms while IMG_0 and IMG_2 are busy
  // until about 1500 ms.
  script_.outcome = [](const std::string& n) {
    if (n == "IMG_1.jpg") {
      std::this_thread::sleep_for(300ms);  // after the other agents' first reports
      AiResult limited = AiResult::failure("Error code: 429 - Too many requests");
      limited.request_failed = true;
      return limited;
    }
    // The others are still in flight when the rate limit arrives.
    if (n == "IMG_0.jpg" || n == "IMG_2.jpg") std::this_thread::sleep_for(1500ms);
    AiResult r;
    r.description = "fine";
    return r;
  };
  auto win = open(photos(6), 3);
  ASSERT_TRUE(tk_.pump_until([&] { return flags_->pause.load(); }, 10s));
  // Gives later events a chance to overwrite the warning. About 700 ms into the run the two slow
  // photos are still in flight.
  tk_.pump_until([] { return false; }, 400ms);
  EXPECT_EQ(text(win->pause_button()), "Resume");
  EXPECT_EQ(text(win->status_label()),
            "⚠️ Rate limited! Paused. Error code: 429 - Too many requests");
  shot("ai_window_rate_limited");
  win->pause_button()("invoke");
  EXPECT_EQ(text(win->status_label()), "Resumed...");
  EXPECT_EQ(win->pause_button().cget("-bg"), "#3a7bd5");
  ASSERT_TRUE(tk_.pump_until([&] { return win->done(); }, 20s));
  // The photo that met the rate limit counts as failed and is not tried again after the resume: 5
  // + 1 = 6.
  EXPECT_EQ(text(win->status_label()), "✅ Complete: 5 analyzed, 0 skipped, 1 failed");
  // Agent threads write the counts under this mutex, so reading them takes it as well.
  std::lock_guard l(script_.mu);
  for (auto& [n, c] : script_.calls) EXPECT_EQ(c, 1) << n;
}

TEST_F(AiWindowTest, QuitWhilePausedStopsEverything) {
  // Set before the window opens, so that no agent takes a photo; the count of calls at the end
  // relies on it.
  flags_->pause = true;
  auto win = open(photos(4), 2);
  win->set_close_handler([&] { win->stop(); });
  // The class is checked before the text, because asking a frame for -text is an error in Tk.
  for (auto& child : tk_.call("pack", "slaves", win->bottom_frame()).to_string_list())
    if (tk_.call("winfo", "class", child).str() == "Button" &&
        tk_.call(child, "cget", "-text").str() == "Quit AI") {
      tk_.call(child, "invoke");
      // The click destroys the window, so the remaining paths in the list may no longer exist.
      break;
    }
  EXPECT_TRUE(win->done());
  EXPECT_FALSE(win->exists());
  // Quitting also clears the pause, so the shared flag does not stay set after the window is gone.
  EXPECT_FALSE(flags_->pause.load());
  // Ticks and frames that fire later find the window gone and do nothing.
  tk_.pump_until([] { return false; }, 500ms);
  EXPECT_EQ(script_.calls.size(), 0u);
}

TEST_F(AiWindowTest, HostileNamesAndTextsStayText) {
  // Two witnesses: a file name cannot contain a slash, so its command would touch a file in the
  // working folder, while the place and the description can name a full path.
  const auto witness = dir_ / "pwned";
  const std::filesystem::path cwd_witness = "pwned";
  std::vector<AiTask> tasks;
  for (const std::string& name : std::vector<std::string>{
           "a[exec touch pwned].jpg", "b{brace} $x.jpg", "<script>x.jpg", "line\nbreak.jpg"}) {
    // The picture is made under a plain name and then renamed, so make_image does not have to cope
    // with the odd one.
    make_image(dir_ / "plain.jpg", 200, 150);
    std::filesystem::rename(dir_ / "plain.jpg", dir_ / name);
    Location loc;
    loc.city = "[exec touch " + witness.string() + "]";
    // A backslash followed by the letter n, not a line break; the label must show both characters.
    loc.poi = "{x} \\n <b>";
    tasks.push_back({dir_ / name, loc});
  }
  // The path is captured by value, since agents call this on their own threads and may do so after
  // the test's locals are gone.
  script_.outcome = [w = witness](const std::string& n) {
    AiResult r;
    r.description = "[exec touch " + w.string() + "] {y}\n<script>alert(1)</script> " + n;
    r.keywords = {"$::env(HOME)", "[pwd]"};
    return r;
  };
  script_.set_open(false);
  auto win = open(tasks, 1);
  ASSERT_TRUE(tk_.pump_until([&] { return win->card_has_photo(ROW_NEXT, 0); }, 10s));
  tk_.pump_until([] { return false; }, 200ms);
  EXPECT_EQ(text(win->card_widgets(ROW_NEXT, 0)->loc),
            " [exec touch " + witness.string() + "], {x} \\n <b> ");
  script_.set_open(true);
  ASSERT_TRUE(tk_.pump_until([&] { return win->done(); }, 20s));
  // With one agent there is one COMPLETED card. Its file name is read from the card, so the test
  // does not depend on which photo came last.
  const auto last = win->run().card(ROW_COMPLETED, 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(text(win->card_widgets(ROW_COMPLETED, 0)->result),
            "#$::env(HOME) #[pwd]\n[exec touch " + witness.string() +
                "] {y}\n<script>alert(1)</script> " + last->path.filename().string());
  EXPECT_EQ(win->run().stats().ok, 4);
  // Neither file exists, so the commands were shown as text and not run by Tcl or a shell.
  EXPECT_FALSE(std::filesystem::exists(witness));
  EXPECT_FALSE(std::filesystem::exists(cwd_witness));
  bool logged = false;
  for (auto& [l, m] : lines_) logged = logged || m.find("line\nbreak.jpg") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(AiWindowTest, UnreadablePhotoLeavesAnEmptyCardAndIsRegistered) {
  // Starts like a JPEG and goes on with plain text, so it is recognised by its first bytes but
  // cannot be decoded.
  tess::testing::write_file(dir_ / "broken.jpg", "\xff\xd8\xff not a photo");
  Location loc;
  loc.city = "Ulm";
  script_.set_open(false);
  auto win = open({{dir_ / "broken.jpg", loc}}, 1);
  // A worker fails the decode and the register's writer stores it: wait until it is listed.
  const std::string broken = (dir_ / "broken.jpg").string();
  auto next_look = std::chrono::steady_clock::now();
  EXPECT_TRUE(tk_.pump_until(
      [&] {
        // The loop asks often; this limits the look into the register to one every 50 ms.
        if (std::chrono::steady_clock::now() < next_look) return false;
        next_look += 50ms;
        if (!wait_corrupt_writes(10s)) return false;
        for (auto& row : CorruptImageDB::get()->list())
          if (row.filepath == broken) return true;
        return false;
      },
      30s));
  // The task keeps its card on one of the two rows although there is no picture to show.
  EXPECT_TRUE(win->run().card(ROW_NEXT, 0) || win->run().card(ROW_ANALYZING, 0));
  EXPECT_FALSE(win->card_has_photo(ROW_NEXT, 0));
  win->stop();
}

// The run's hand-off opens the window on the GUI thread and is released once it is done.
TEST_F(AiWindowTest, HandoffOpensTheWindowAndIsReleasedAtTheEnd) {
  AiWindowFactory factory = [this](std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags,
                                   bool overwrite, LogFn log) -> std::unique_ptr<AiWindow> {
    return std::make_unique<AiAnalysisWindow>(tk_, std::move(tasks), std::move(flags), overwrite,
                                              std::move(log), script_.services(), 2);
  };
  auto handoff = std::make_shared<AiHandoff>();
  handoff->tasks = photos(5);
  handoff->flags = flags_;
  handoff->log = [this](LogLevel l, const std::string& m) { lines_.emplace_back(l, m); };
  // The GUI thread sits in join here, so the opener has to return without waiting for it. The
  // window opens once the loop below turns.
  std::thread worker([&] { ui::ai_window_opener(factory)(handoff); });
  worker.join();
  ASSERT_TRUE(tk_.pump_until([&] { return handoff->done->is_set(); }, 30s));
  int ok_lines = 0;
  for (auto& [l, m] : lines_) ok_lines += l == LogLevel::Success;
  // One success line for each photo, which shows that the window logged through the hand-off's own
  // log function.
  EXPECT_EQ(ok_lines, 5);
}

// Two agents, six photos: the real vision request against a fake service on 127.0.0.1
// and the real ExifTool writes through the resident session.
TEST_F(AiWindowTest, RunEndToEnd) {
  FakeChat chat;
  chat.answer_content(
      R"({"keywords": ["old_town", "river"], "description": "Old town by the river", "quality": "good"})");
  S().set("ai_api_key", "sk-test");
  S().set("ai_endpoint", chat.base_url());
  auto tasks = photos(6, "E_", 1200, 800);
  // The tasks are copied in, because their paths are needed afterwards to read the tags back.
  auto win = std::make_unique<AiAnalysisWindow>(
      tk_, tasks, flags_, false,
      [this](LogLevel l, const std::string& m) { lines_.emplace_back(l, m); },
      default_ai_services(resident_et_command({.executable = "/usr/bin/exiftool"})), 2);
  ASSERT_TRUE(tk_.pump_until([&] { return win->done(); }, 60s));
  EXPECT_EQ(text(win->status_label()), "✅ Complete: 6 analyzed, 0 skipped, 0 failed");
  // One request per photo, with no retry and no duplicate.
  EXPECT_EQ(chat.hits(), 6u);
  for (auto& t : tasks) {
    EXPECT_EQ(read_tag(t.path, "IPTC:Caption-Abstract"), "Old town by the river");
    // The keyword old_town is written with a space, as it is shown on the cards.
    EXPECT_EQ(read_tag(t.path, "XMP-dc:Subject"), "old town, river");
  }
  reset_ai_client_cache();  // closes the kept connection before the server stops
}

}  // namespace
}  // namespace tess::geotagger
