/*
 * Runs the AI batch with real agent threads against a scripted analyser and a fake window. Agents
 * take photos from a shared list through their inboxes and put reports in a queue; the run handles
 * these on the window's timers, which move only when a test advances the virtual clock. The pump
 * helpers alternate such steps with short real sleeps so that both sides get on. A gate in the
 * script holds agents inside the analysis, which lets a test look at cards, claims and counts at a
 * known point.
 */
#include "geotagger/ai_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>

#include "geotagger/ai_fields.h"
#include "geotagger/settings.h"
#include "photo_fixtures.h"
#include "suite/ai_skip.h"
#include "suite/testing/testing.h"

namespace tess::geotagger {
namespace {

using tess::testing::TempDir;
using testing::exiftool_at;
using testing::LogCapture;
using testing::make_photo;
using testing::read_tag;
using namespace std::chrono_literals;

// Records what the run does to its window; timers run on a virtual clock.
class FakeView : public AiView {
 public:
  // What a card shows now. show_card() replaces all three parts, so nothing of the previous photo
  // is left over.
  struct Card {
    std::optional<AiTask> task;
    std::optional<AiResult> result;
    std::string status;
  };
  std::map<std::pair<int, int>, Card> cards;
  int columns = 0, agent_count = 0, progress_done = 0, progress_total = 0;
  std::string timing, status;
  bool paused_look = false, finished = false, bar_full = false;
  // Keeps each status text, because a short-lived one may be overwritten before a test looks at
  // it.
  std::vector<std::string> statuses;
  long long now_ms = 0;
  // Sorted by due time. Timers due at the same moment run in the order in which they were
  // scheduled.
  std::multimap<long long, std::function<void()>> timers;

  void show_card(int row, int col, const std::optional<AiTask>& task,
                 const std::optional<AiResult>& result, const std::string& st, bool) override {
    cards[{row, col}] = {task, result, st};
  }
  void zoom_out(int, int, std::function<void()> then) override {
    // The animation takes 6 * 18 = 108 virtual ms, so one pump step of 120 ms finishes it and runs
    // the continuation.
    timers.emplace(now_ms + 6 * 18, std::move(then));
  }
  void add_column(int) override { ++columns; }
  void remove_column(int col) override {
    --columns;
    // Clears the column's card in each of the three rows, so that a column added later starts
    // empty.
    for (int r = 0; r < 3; ++r) cards.erase({r, col});
  }
  void set_agent_count(int n) override { agent_count = n; }
  void set_progress(int d, int t) override {
    progress_done = d;
    progress_total = t;
  }
  void fill_progress_bar() override { bar_full = true; }
  void set_timing(const std::string& t) override { timing = t; }
  void set_status(const std::string& t) override {
    status = t;
    statuses.push_back(t);
  }
  void set_pause_look(bool p) override { paused_look = p; }
  void show_finished() override { finished = true; }
  void schedule(std::chrono::milliseconds d, std::function<void()> fn) override {
    timers.emplace(now_ms + d.count(), std::move(fn));
  }
  // Moves the virtual clock on and runs what fell due.
  void advance(long long ms) {
    now_ms += ms;
    // The clock is already at its new value, so a callback that schedules itself again with a
    // delay waits for the next call: advance(2000) runs a repeating 120 ms timer once, not sixteen
    // times. Each entry is moved out and erased before it is called because the callback may add
    // timers.
    while (!timers.empty() && timers.begin()->first <= now_ms) {
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fn();
    }
  }
  std::string card_name(int row, int col) const {
    auto it = cards.find({row, col});
    // An absent card and a card without a photo both give an empty name.
    if (it == cards.end() || !it->second.task) return "";
    return it->second.task->path.filename().string();
  }
};

// An analyser the test steers: outcomes per file name, an optional gate, a call count.
struct Script : std::enable_shared_from_this<Script> {
  // Guards the members below, which agents and test threads share. Tests set the outcome before
  // the run starts and read the two count maps directly only after it has ended.
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::map<std::string, int> calls;
  std::function<AiResult(const std::string& name)> outcome = [](const std::string& n) {
    AiResult r;
    r.description = "About " + n;
    r.keywords = {"k1"};
    return r;
  };
  std::map<std::string, int> writes;

  void close_gate() {
    std::lock_guard l(mu);
    open = false;
  }
  void open_gate() {
    {
      // The lock is released before the agents are woken, so they do not wake up only to wait for
      // it again.
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  int total_calls() {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& [k, v] : calls) n += v;
    return n;
  }
  AiServices services() {
    AiServices s;
    // The lambda holds a shared pointer to the script, so an agent still at work cannot outlive
    // it. This requires the script itself to be owned by a shared pointer.
    s.analyze = [self = shared_from_this()](const std::filesystem::path& p, const Location&) {
      const std::string name = p.filename().string();
      std::function<AiResult(const std::string&)> out;
      {
        std::unique_lock l(self->mu);
        // Counted before the gate, so total_calls() also includes agents that are held there.
        ++self->calls[name];
        self->cv.wait(l, [&] { return self->open; });
        // Copied under the lock but called after it is released. An outcome may then throw or take
        // its time without blocking the other agents.
        out = self->outcome;
      }
      return out(name);
    };
    s.write_fields = [self = shared_from_this()](const std::filesystem::path& p,
                                                 const std::string& d,
                                                 const std::vector<std::string>& k, AiQuality) {
      std::lock_guard l(self->mu);
      // Counts attempts, so an answer that is refused as empty is counted too.
      ++self->writes[p.filename().string()];
      if (d.empty() && k.empty()) return WriteResult{false, "nothing to write"};
      return WriteResult{true, "1 image files updated"};
    };
    s.mark_skipped = [](const std::filesystem::path&) {};
    return s;
  }
};

// A failure of the request itself (only such a failure can be a rate limit).
AiResult request_failure(const std::string& text) {
  // failure() alone marks the photo, not the request, as the cause, and then even a text that
  // contains 429 or rate does not pause the run.
  AiResult r = AiResult::failure(text);
  r.request_failed = true;
  return r;
}

// The default folder need not exist, because the scripted services use only the file name.
std::vector<AiTask> tasks_named(const std::vector<std::string>& names,
                                const std::filesystem::path& dir = "/photos") {
  std::vector<AiTask> out;
  for (auto& n : names) out.push_back({dir / n, Location{}});
  return out;
}

// The upper end is excluded: 2 and 7 give IMG_2 to IMG_6.
std::vector<std::string> img_names(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("IMG_" + std::to_string(i) + ".jpg");
  return v;
}

// Drives the drain until the run is over (or the time is up).
bool pump_until_done(AiRun& run, FakeView& view, std::chrono::seconds limit = 20s) {
  // The limit uses the real clock because the agents are real threads, while the timers follow the
  // view's virtual one.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!run.done() && std::chrono::steady_clock::now() < end) {
    view.advance(120);
    std::this_thread::sleep_for(2ms);
  }
  return run.done();
}

template <class F>
bool pump_until(FakeView& view, F cond, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    view.advance(120);
    std::this_thread::sleep_for(2ms);
  }
  // The condition is asked once more after the deadline, so success in the last step still counts.
  return cond();
}

// The run is declared last and so destroyed first, while the view and the lines it refers to still
// exist.
struct RunFixture {
  // Agents outlive a test that stops mid-run: they keep the script alive.
  std::shared_ptr<Script> script_holder = std::make_shared<Script>();
  Script& script = *script_holder;
  FakeView view;
  std::shared_ptr<RunFlags> flags = std::make_shared<RunFlags>();
  std::vector<std::pair<LogLevel, std::string>> lines;
  std::mutex lines_mu;
  std::unique_ptr<AiRun> run;

  void make(std::vector<AiTask> tasks, int agents, AiServices svc) {
    run = std::make_unique<AiRun>(
        std::move(tasks), flags,
        [this](LogLevel l, const std::string& m) {
          // Agents may log from their own threads, so writing and searching the lines share one
          // lock.
          std::lock_guard g(lines_mu);
          lines.emplace_back(l, m);
        },
        std::move(svc), agents);
    // add_column() reports only later changes, so the starting number is set here. The view must
    // be attached before start(), which already shows the first cards.
    view.columns = agents;
    run->attach(&view);
  }
  void make(std::vector<AiTask> tasks, int agents) {
    make(std::move(tasks), agents, script.services());
  }
  bool has_line(LogLevel l, const std::string& m) {
    std::lock_guard g(lines_mu);
    // The whole text has to match, including the two leading blanks.
    for (auto& [lv, text] : lines)
      if (lv == l && text == m) return true;
    return false;
  }
};

TEST(AiTaskList, ClaimsGiveBacksAndTheEnd) {
  AiShared list(tasks_named({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}), nullptr, {});
  const auto name = [](const std::optional<AiTask>& t) {
    return t ? t->path.filename().string() : std::string("-");
  };
  // A photo on another card is passed over; the scan start stays on it.
  EXPECT_EQ(name(list.claim_next_excluding({"/photos/a.jpg"})), "b.jpg");
  EXPECT_EQ(list.next_idx(), 0u);
  EXPECT_EQ(name(list.claim_next_excluding({})), "a.jpg");
  EXPECT_EQ(list.next_idx(), 1u);  // moves only for the task at the start, by one
  // Photo b at the start is already claimed and is passed over. Claiming c behind it leaves the
  // start where it is.
  EXPECT_EQ(name(list.claim_next_excluding({})), "c.jpg");
  EXPECT_EQ(list.next_idx(), 1u);
  // An agent's give-back of a photo before the start: not handed out again, not awaited.
  list.give_back_by_agent("/photos/a.jpg");
  EXPECT_FALSE(list.is_claimed("/photos/a.jpg"));
  // A full inbox leaves the photo unclaimed.
  AiInbox inbox(0);
  ASSERT_TRUE(inbox.try_put(tasks_named({"z.jpg"})[0]));
  bool full = false;
  // Photo a is unclaimed again but lies before the start, so the scan goes on to d. The name is
  // returned although the inbox was full; the flag tells the caller that nothing was claimed or
  // put in.
  EXPECT_EQ(name(list.claim_next_into({}, &inbox, &full)), "d.jpg");
  EXPECT_TRUE(full);
  EXPECT_FALSE(list.is_claimed("/photos/d.jpg"));
  // Photo d is still open, so neither the whole list nor an agent with an empty inbox is finished
  // yet.
  EXPECT_FALSE(list.all_tasks_distributed());
  EXPECT_FALSE(list.nothing_left_for(AiInbox(1)));
  // Into an empty inbox: claimed and put at once.
  ASSERT_TRUE(inbox.take(0ms));
  EXPECT_EQ(name(list.claim_next_into({}, &inbox, &full)), "d.jpg");
  EXPECT_FALSE(full);
  EXPECT_TRUE(list.all_tasks_distributed());
  // Nothing left for an agent only once its inbox is empty too.
  EXPECT_FALSE(list.nothing_left_for(inbox));
  EXPECT_EQ(name(inbox.take(0ms)), "d.jpg");
  EXPECT_TRUE(list.nothing_left_for(inbox));
  // A skip claims for good; a second skip of the same photo is nothing.
  AiShared other(tasks_named({"x.jpg", "y.jpg"}), nullptr, {});
  EXPECT_TRUE(other.skip("/photos/x.jpg"));
  EXPECT_FALSE(other.skip("/photos/x.jpg"));
  EXPECT_EQ(name(other.claim_next_excluding({})), "y.jpg");
  EXPECT_EQ(name(other.claim_next_excluding({})), "-");
  EXPECT_TRUE(AiShared({}, nullptr, {}).all_tasks_distributed());
}

TEST(AiRun, ThreeColumnsTenTasksEachAnalysedOnce) {
  RunFixture f;
  // With the gate closed the agents stop inside their first analysis, which gives a fixed state to
  // compare.
  f.script.close_gate();
  f.make(tasks_named(img_names(0, 10)), 3);
  f.run->start();
  // start() fills the NEXT row itself, so these checks need no pump step.
  EXPECT_EQ(f.view.card_name(ROW_NEXT, 0), "IMG_0.jpg");
  EXPECT_EQ(f.view.card_name(ROW_NEXT, 1), "IMG_1.jpg");
  EXPECT_EQ(f.view.card_name(ROW_NEXT, 2), "IMG_2.jpg");
  EXPECT_EQ(f.run->shared().next_idx(), 3u);
  EXPECT_EQ(f.view.status, "Analyzing 10 images...");
  EXPECT_EQ(f.run->workers_alive(), 3);

  // Each agent takes its photo: the cards move on, the NEXT row shows the next three.
  ASSERT_TRUE(pump_until(f.view, [&] { return f.script.total_calls() == 3; }));
  // The calls are counted on the agents' threads before the run has handled their reports, so the
  // list position needs a second wait. Three photos under analysis and three waiting put it at 6.
  ASSERT_TRUE(pump_until(f.view, [&] { return f.run->shared().next_idx() == 6; }));
  std::set<std::string> analysing, next;
  for (int c = 0; c < 3; ++c) {
    analysing.insert(f.view.card_name(ROW_ANALYZING, c));
    next.insert(f.view.card_name(ROW_NEXT, c));
  }
  EXPECT_EQ(analysing, (std::set<std::string>{"IMG_0.jpg", "IMG_1.jpg", "IMG_2.jpg"}));
  EXPECT_EQ(next, (std::set<std::string>{"IMG_3.jpg", "IMG_4.jpg", "IMG_5.jpg"}));

  f.script.open_gate();
  ASSERT_TRUE(pump_until_done(*f.run, f.view));
  for (auto& n : img_names(0, 10)) {
    EXPECT_EQ(f.script.calls[n], 1) << n;
    EXPECT_EQ(f.script.writes[n], 1) << n;
    EXPECT_TRUE(f.has_line(LogLevel::Success, "  " + n + " - About " + n)) << n;
  }
  EXPECT_EQ(f.run->stats().ok, 10);
  EXPECT_EQ(f.run->workers_alive(), 0);
  EXPECT_EQ(f.view.status, "✅ Complete: 10 analyzed, 0 skipped, 0 failed");
  EXPECT_TRUE(f.view.finished);
  EXPECT_TRUE(f.view.bar_full);
  EXPECT_EQ(f.view.progress_done, 10);
  EXPECT_EQ(f.view.timing.substr(0, 1), "~");
  // A COMPLETED card shows a finished photo with its answer.
  auto done_card = f.view.cards[{ROW_COMPLETED, 0}];
  ASSERT_TRUE(done_card.task && done_card.result);
  EXPECT_EQ(done_card.status, "");
}

TEST(AiRun, EmptyListAndDuplicates) {
  {
    RunFixture f;
    f.make({}, 3);
    f.run->start();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(f.view.card_name(ROW_NEXT, c), "");
    // An empty list counts as handed out from the start, which lets the agents finish and the run
    // complete.
    EXPECT_TRUE(f.run->shared().all_tasks_distributed());
    ASSERT_TRUE(pump_until_done(*f.run, f.view));
    EXPECT_EQ(f.view.status, "✅ Complete: 0 analyzed, 0 skipped, 0 failed");
  }
  {
    RunFixture f;
    f.make(tasks_named({"a.jpg", "b.jpg", "a.jpg", "c.jpg"}), 2);
    f.run->start();
    ASSERT_TRUE(pump_until_done(*f.run, f.view));
    // The second a.jpg is dropped, so four entries give three analyses and a final count of three.
    EXPECT_EQ(f.script.calls,
              (std::map<std::string, int>{{"a.jpg", 1}, {"b.jpg", 1}, {"c.jpg", 1}}));
    EXPECT_EQ(f.run->stats().ok, 3);
  }
}

TEST(AiRun, SkipOnABusyColumnAndTheMarkerReadBack) {
  TempDir dir;
  const auto names = img_names(2, 7);  // IMG_2 ... IMG_6
  for (auto& n : names) make_photo(dir / n);
  LogCapture log;
  RunFixture f;
  // Writes and the marker go through one resident ExifTool.
  AiServices svc = default_ai_services(resident_et_command({.executable = "/usr/bin/exiftool"}));
  svc.analyze = f.script.services().analyze;
  f.script.close_gate();
  f.make(tasks_named(names, dir.path()), 1, svc);
  f.run->start();
  // The agent is busy with IMG_2; IMG_3 waits in its inbox and on the NEXT card.
  ASSERT_TRUE(
      pump_until(f.view, [&] { return f.view.card_name(ROW_ANALYZING, 0) == "IMG_2.jpg"; }));
  ASSERT_EQ(f.view.card_name(ROW_NEXT, 0), "IMG_3.jpg");

  // The agent's inbox still holds IMG_3 while it works on IMG_2. The card moves on to IMG_4 at
  // once, but handing it over fails and has to be tried again later, hence the log line about the
  // full queue.
  f.run->skip_next(0);
  EXPECT_EQ(f.run->stats().skip, 1);
  EXPECT_EQ(f.view.card_name(ROW_NEXT, 0), "IMG_4.jpg");
  EXPECT_EQ(f.view.progress_done, 1);
  EXPECT_TRUE(f.has_line(LogLevel::Skip, "  IMG_3.jpg - Skipped by user"));
  EXPECT_NE(log.text().find("Worker queue full for col 0, will retry: IMG_4.jpg"),
            std::string::npos);
  EXPECT_NE(log.text().find("AI skip: IMG_3.jpg col=0"), std::string::npos);
  f.run->skip_next(1);  // no such column: nothing
  EXPECT_EQ(f.run->stats().skip, 1);

  f.script.open_gate();
  ASSERT_TRUE(pump_until_done(*f.run, f.view, 60s));
  // IMG_3 was already in the inbox when it was skipped, so the agent has to drop it there. Its
  // absence here proves that.
  EXPECT_EQ(f.script.calls,
            (std::map<std::string, int>{
                {"IMG_2.jpg", 1}, {"IMG_4.jpg", 1}, {"IMG_5.jpg", 1}, {"IMG_6.jpg", 1}}));
  EXPECT_EQ(f.view.status, "✅ Complete: 4 analyzed, 1 skipped, 0 failed");
  // The marker is written in the background and may arrive after the run has ended, so it is
  // polled for.
  EXPECT_TRUE(pump_until(f.view, [&] {
    return read_tag(dir / "IMG_3.jpg", "XMP-photoshop:Instructions") == "Tessavane:AI-Skip";
  }));
  EXPECT_EQ(read_tag(dir / "IMG_2.jpg", "IPTC:Caption-Abstract"), "About IMG_2.jpg");
  EXPECT_EQ(read_tag(dir / "IMG_3.jpg", "IPTC:Caption-Abstract"), "");
}

TEST(AiRun, RateLimitPausesCountsOnceAndTheRunEnds) {
  RunFixture f;
  f.script.outcome = [](const std::string& n) {
    if (n == "IMG_1.jpg") return request_failure("Error code: 429 - " + std::string(100, 'x'));
    AiResult r;
    r.description = "ok";
    return r;
  };
  f.make(tasks_named(img_names(0, 6)), 2);
  f.run->start();
  ASSERT_TRUE(pump_until(f.view, [&] { return f.view.paused_look; }));
  // The message is cut to 80 characters: "Error code: 429 - " takes 18 and leaves room for 62 of
  // the hundred x.
  const std::string want = "⚠️ Rate limited! Paused. Error code: 429 - " + std::string(62, 'x');
  EXPECT_NE(std::find(f.view.statuses.begin(), f.view.statuses.end(), want), f.view.statuses.end());
  EXPECT_TRUE(f.view.paused_look);
  const int calls_when_paused = f.script.total_calls();
  // Paused agents hold.
  for (int i = 0; i < 10; ++i) f.view.advance(120), std::this_thread::sleep_for(30ms);
  // One more call is allowed, because the other agent may have passed its pause check just before
  // the pause was set.
  EXPECT_LE(f.script.total_calls(), calls_when_paused + 1);

  f.run->toggle_pause();
  EXPECT_EQ(f.view.status, "Resumed...");
  EXPECT_FALSE(f.view.paused_look);
  ASSERT_TRUE(pump_until_done(*f.run, f.view));
  // The photo that met the limit is not tried again after resuming; it counts as failed once.
  for (auto& n : img_names(0, 6)) EXPECT_EQ(f.script.calls[n], 1) << n;
  EXPECT_EQ(f.run->stats().fail, 1);
  EXPECT_EQ(f.run->stats().ok, 5);
  EXPECT_EQ(f.view.status, "✅ Complete: 5 analyzed, 0 skipped, 1 failed");
  EXPECT_EQ(f.script.writes.count("IMG_1.jpg"), 0u);
}

TEST(AiRun, OutcomesBecomeCountsLinesAndCards) {
  RunFixture f;
  f.script.outcome = [](const std::string& n) -> AiResult {
    // A failure without text still gets a readable log line, about the key that is not configured.
    if (n == "empty_error.jpg") return AiResult::failure("");
    if (n == "boom.jpg") throw std::runtime_error("boom");
    if (n == "generated.jpg") return request_failure("model generated nothing");
    // An analysis that succeeds with no content fails only at the writing step, which is why its
    // line starts with EXIF write.
    if (n == "nothing.jpg") return AiResult{};
    // "rate" inside the words of an unreadable photo's failure does not pause the run.
    if (n == "IMG_4290.jpg") return AiResult::failure("VipsJpeg: corrupt data, separate scan");
    if (n == "unreadable.jpg") return AiResult::failure("cannot decode image");
    AiResult r;
    r.description = std::string(200, 'd');
    return r;
  };
  // With a single agent the photos are handled in this order, so the pause comes with the last
  // one, after the others have been analysed.
  f.make(tasks_named({"good.jpg", "empty_error.jpg", "boom.jpg", "nothing.jpg", "IMG_4290.jpg",
                      "unreadable.jpg", "generated.jpg"}),
         1);
  f.run->start();
  // The rate limit from "generated" pauses; resume so the run can end.
  ASSERT_TRUE(pump_until(f.view, [&] { return f.view.paused_look; }));
  f.run->toggle_pause();
  ASSERT_TRUE(pump_until_done(*f.run, f.view));
  // The log line shows the first 80 of the 200 characters.
  EXPECT_TRUE(f.has_line(LogLevel::Success, "  good.jpg - " + std::string(80, 'd')));
  EXPECT_TRUE(f.has_line(LogLevel::Error, "  empty_error.jpg - No API key configured"));
  EXPECT_TRUE(f.has_line(LogLevel::Error, "  boom.jpg - boom"));
  EXPECT_TRUE(f.has_line(LogLevel::Error, "  nothing.jpg - EXIF write: nothing to write"));
  EXPECT_TRUE(f.has_line(LogLevel::Error, "  unreadable.jpg - cannot decode image"));
  EXPECT_TRUE(
      f.has_line(LogLevel::Error, "  IMG_4290.jpg - VipsJpeg: corrupt data, separate scan"));
  EXPECT_EQ(f.run->stats().ok, 1);
  EXPECT_EQ(f.run->stats().fail, 6);
  EXPECT_EQ(f.view.status, "✅ Complete: 1 analyzed, 0 skipped, 6 failed");
  // The last finished photo stands on the COMPLETED card with its failure.
  const auto& last = f.view.cards[{ROW_COMPLETED, 0}];
  EXPECT_EQ(last.task->path.filename(), "unreadable.jpg");
  EXPECT_EQ(last.status, "❌ cannot decode image");
}

TEST(AiRun, AgentsComeAndGo) {
  LogCapture log;
  RunFixture f;
  f.script.close_gate();
  f.make(tasks_named(img_names(0, 20)), 3);
  f.run->start();
  f.run->add_worker();
  f.run->add_worker();
  EXPECT_EQ(f.run->num_workers(), 5);
  EXPECT_EQ(f.run->worker_ids(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.view.agent_count, 5);
  // Columns 0 to 2 got the first three photos at the start, and each new column takes the next
  // one: IMG_3 for column 3, IMG_4 for column 4.
  EXPECT_EQ(f.view.card_name(ROW_NEXT, 4), "IMG_4.jpg");

  f.run->remove_worker();
  EXPECT_EQ(f.run->num_workers(), 4);
  EXPECT_TRUE(f.run->worker_stopped(4));
  EXPECT_FALSE(f.run->card(ROW_NEXT, 4));
  EXPECT_NE(log.text().find("Removed worker, now 4 workers"), std::string::npos);
  f.run->add_worker();  // within 2 s: a new agent for column 4, the old one still listed
  // Ids are not reused: the new agent in column 4 gets id 5, while the stopped agent 4 stays
  // listed until its two seconds are over.
  EXPECT_EQ(f.run->worker_ids(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(f.run->worker_col(5), 4);
  f.view.advance(2000);
  EXPECT_EQ(f.run->worker_ids(), (std::vector<int>{0, 1, 2, 3, 5}));

  f.script.open_gate();
  ASSERT_TRUE(pump_until_done(*f.run, f.view));
  // The stopped agent's waiting photo keeps its claim; every other photo went once.
  int analysed = 0;
  for (auto& [n, c] : f.script.calls) {
    EXPECT_EQ(c, 1) << n;
    analysed += c;
  }
  // One of the twenty photos may be stuck in the stopped agent's inbox, depending on whether that
  // agent took it in time, so 19 or 20 are analysed.
  EXPECT_GE(analysed, 19);
  EXPECT_EQ(f.run->stats().ok, analysed);
  f.run->add_worker();  // after the end: nothing
  f.run->remove_worker();
  EXPECT_EQ(f.run->num_workers(), 5);

  RunFixture one;
  one.make(tasks_named({"a.jpg"}), 1);
  // The last agent cannot be removed, or nobody would be left to work through the list.
  one.run->remove_worker();
  EXPECT_EQ(one.run->num_workers(), 1);
  one.run->stop();
}

TEST(AiRun, StopLiftsThePauseAndEndsTheAgents) {
  RunFixture f;
  f.make(tasks_named(img_names(0, 5)), 2);
  // Set before the start, so the agents hold before their first analysis and the call count stays
  // at 0.
  f.flags->pause = true;
  f.run->start();
  f.run->stop();
  EXPECT_TRUE(f.run->done());
  // A paused agent would not notice the stop, so stopping has to lift the pause as well.
  EXPECT_FALSE(f.flags->pause.load());
  // The agents end on their own; their last reports stay in a queue nobody drains.
  auto shared = f.run->shared_ptr();
  f.run.reset();
  int worker_done = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (worker_done < 2 && std::chrono::steady_clock::now() < end) {
    while (auto r = shared->try_pop())
      if (r->status == AiStatus::WorkerDone) ++worker_done;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(worker_done, 2);
  EXPECT_EQ(f.script.total_calls(), 0);
}

TEST(AiRun, TextsAndStartCount) {
  // The average is shown with one decimal, and 39 remaining photos at 12.34 s make 481 s, about 8
  // minutes. Without a measured time the text is empty.
  EXPECT_EQ(ai_timing_text({12.34}, 39), "~12.3s/img | ETA 8min");
  EXPECT_EQ(ai_timing_text({}, 39), "");
  EXPECT_EQ(ai_stats_text({7, 1, 2, 10}), "{'ok': 7, 'skip': 1, 'fail': 2, 'total': 10}");
  // The number is held between 1 and 10, so 0 and -4 give 1 and 15 gives 10. A value that is not a
  // number falls back to 3.
  for (auto [value, want] :
       std::vector<std::pair<Json, int>>{{3, 3}, {0, 1}, {-4, 1}, {15, 10}, {"x", 3}, {7, 7}}) {
    S().set("ai_agents", value);
    EXPECT_EQ(AiRun::start_agents(), want) << value.dump();
  }
  // The settings are shared by the whole process, so they are put back for the tests that follow.
  S().reset();
}

}  // namespace
}  // namespace tess::geotagger
