// The AI phase of a run: agents (one thread each) take photos from one shared task
// list through one-slot inboxes, ask the vision service, write the answers, and report
// to the GUI thread, which drains the reports every 120 ms, moves the cards on, counts,
// and ends the run when the last agent has ended.
//
//   AiRun run(tasks, flags, log, services, agents);
//   run.attach(view);       // the window's cards, labels and timers
//   run.start();            // agents running, NEXT cards filled, drain armed
//
// Threads: AiRun lives on the GUI thread. The agents hold only AiShared (task list,
// report queue, timings, flags) by shared pointer, so a window destroyed while they
// finish their photo leaves them nothing dangling.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "geotagger/ai_request.h"
#include "geotagger/location_io.h"  // WriteResult
#include "geotagger/run_context.h"
#include "suite/exiftool_session.h"

namespace tess::geotagger {

inline constexpr std::chrono::milliseconds AI_POLL_INTERVAL{120};
inline constexpr std::chrono::milliseconds AI_INBOX_WAIT{500};
inline constexpr std::chrono::milliseconds AI_PAUSE_POLL{200};
inline constexpr std::chrono::milliseconds AI_FORGET_DELAY{2000};
inline constexpr int AI_MAX_START_AGENTS = 10;

// What an agent does to a photo; replaceable for tests.
struct AiServices {
  std::function<AiResult(const std::filesystem::path&, const Location&)> analyze;
  std::function<WriteResult(const std::filesystem::path&, const std::string& description,
                            const std::vector<std::string>& keywords, AiQuality quality)>
      write_fields;
  std::function<void(const std::filesystem::path&)> mark_skipped;
  // Optional: readies the writer (starts its ExifTool) on a thread of its own when the run
  // starts, so the first answer is not written behind a program start.
  std::function<void()> prepare;
};

// An ExifTool command for the agents' writes: one resident session, started by the first
// command and shared by every copy of the command (it ends with the last copy). When no
// session can start, each command runs its own ExifTool.
EtCommand resident_et_command(EtSessionOptions opts = {});

// The real service, writer and skip marker; writes through `command` (default: a new
// resident session).
AiServices default_ai_services(EtCommand command = {});

enum class AiStatus { Analyzing, Skip, Ok, Fail, WriteFail, RateLimit, WorkerDone };

// One report of an agent to the GUI thread.
struct AiReport {
  int col = 0;
  std::optional<AiTask> task;         // none in WorkerDone
  std::optional<AiResult> ai_result;  // by kind
  AiStatus status = AiStatus::WorkerDone;
};

// An agent's inbox: room for one task; the GUI thread puts without waiting, the agent
// takes with a time limit.
class AiInbox {
 public:
  explicit AiInbox(int col) : col_(col) {}
  int col() const { return col_; }
  bool try_put(AiTask task);
  // The task, or none after `wait` or once nudged.
  std::optional<AiTask> take(std::chrono::milliseconds wait);
  bool empty() const;
  // Ends a waiting take early (the task list has run out), so the agent need not wait it out.
  void nudge();

 private:
  const int col_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<AiTask> slot_;
  bool nudged_ = false;
};

// What the agents share with the GUI thread.
class AiShared {
 public:
  AiShared(std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags, AiServices services);

  const std::vector<AiTask>& tasks() const { return tasks_; }
  RunFlags& flags() { return *flags_; }
  const AiServices& services() const { return services_; }

  // Task list (any thread; one lock).
  std::optional<AiTask> claim_next_excluding(const std::set<std::string>& exclude);
  // The same task, put into `inbox` under the list's lock, so an agent that finds the
  // list handed out never misses a task on its way to it. A full inbox leaves the task
  // unclaimed and sets `*inbox_full`; without an inbox the task is claimed alone.
  std::optional<AiTask> claim_next_into(const std::set<std::string>& exclude, AiInbox* inbox,
                                        bool* inbox_full);
  bool all_tasks_distributed();
  // True when the agent of `inbox` has nothing more coming: its inbox is empty and every
  // task is handed out.
  bool nothing_left_for(const AiInbox& inbox);
  // An agent gives up a task it took: the claim goes, `next_idx` stays.
  void give_back_by_agent(const std::filesystem::path& fp);
  // True when the photo was not skipped before (then claimed and skipped now).
  bool skip(const std::filesystem::path& fp);
  bool is_skipped(const std::filesystem::path& fp);
  std::size_t next_idx();
  bool is_claimed(const std::filesystem::path& fp);

  // Reports.
  void post(AiReport report);
  std::optional<AiReport> try_pop();

  // Request durations of photos that ended well, in seconds.
  void add_timing(double seconds);
  std::vector<double> timings();

 private:
  const std::vector<AiTask> tasks_;
  const std::shared_ptr<RunFlags> flags_;
  const AiServices services_;

  std::optional<std::size_t> next_free_locked(const std::set<std::string>& exclude) const;
  bool all_distributed_locked() const;

  std::mutex task_lock_;
  std::size_t next_idx_ = 0;
  std::set<std::string> claimed_set_;
  std::set<std::string> skip_set_;

  std::mutex queue_lock_;
  std::deque<AiReport> result_queue_;

  std::mutex timing_lock_;
  std::vector<double> timing_;
};

// The agent's thread body: photos from `inbox` until the run is cancelled, the agent is
// stopped, or nothing is left to hand out.
void ai_worker(std::shared_ptr<AiShared> shared, int worker_id, int col,
               std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<AiInbox> inbox);

// Rows of the card grid.
inline constexpr int ROW_COMPLETED = 0, ROW_ANALYZING = 1, ROW_NEXT = 2;

// What the run does to its window; every call on the GUI thread.
class AiView {
 public:
  virtual ~AiView() = default;
  // Shows `task` on card (row, col), or empties it. On the COMPLETED row `result` and
  // `status` give the text under the photo.
  virtual void show_card(int row, int col, const std::optional<AiTask>& task,
                         const std::optional<AiResult>& result, const std::string& status,
                         bool animate_in) = 0;
  // Zooms the card's photo out, then runs `then` (always, also when the card is gone).
  virtual void zoom_out(int row, int col, std::function<void()> then) = 0;
  virtual void add_column(int col) = 0;     // cards at the right, window resized
  virtual void remove_column(int col) = 0;  // cards destroyed, window resized
  virtual void set_agent_count(int n) = 0;
  virtual void set_progress(int done, int total) = 0;
  virtual void fill_progress_bar() = 0;
  virtual void set_timing(const std::string& text) = 0;
  virtual void set_status(const std::string& text) = 0;
  virtual void set_pause_look(bool paused) = 0;
  virtual void show_finished() = 0;  // Close replaces Pause and Quit
  // A GUI-thread timer; the view drops it once the window is gone.
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

struct AiStats {
  int ok = 0, skip = 0, fail = 0, total = 0;
  int done() const { return ok + skip + fail; }
};

// "~12.3s/img | ETA 8min" for the mean request time and the photos left.
std::string ai_timing_text(const std::vector<double>& timing, int remaining);

// "AI window finished: {'ok': 7, 'skip': 1, 'fail': 2, 'total': 10}".
std::string ai_stats_text(const AiStats& s);

// The window's run: task hand-out, agent pool, report drain, counters. GUI thread only.
class AiRun {
 public:
  AiRun(std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags, LogFn log, AiServices services,
        int num_workers);
  ~AiRun();
  AiRun(const AiRun&) = delete;
  AiRun& operator=(const AiRun&) = delete;

  // The agent count a window starts with: the `ai_agents` setting within 1..10.
  static int start_agents();

  void attach(AiView* view) { view_ = view; }
  void start();
  // One drain tick; arms the next one unless the run is over.
  void poll_results();

  void add_worker();
  void remove_worker();
  void skip_next(int col);
  void toggle_pause();
  // Marks done, lifts the pause, stops every agent (the caller destroys the window).
  void stop();

  bool done() const { return done_; }
  int num_workers() const { return num_workers_; }
  int workers_alive() const { return workers_alive_; }
  const AiStats& stats() const { return stats_; }
  AiShared& shared() { return *shared_; }
  const std::shared_ptr<AiShared>& shared_ptr() const { return shared_; }
  // The task card (row, col) shows, if any.
  std::optional<AiTask> card(int row, int col) const;
  std::vector<int> worker_ids() const;
  bool worker_stopped(int id) const;
  int worker_col(int id) const;

  // Pieces, public for the window and tests.
  void show_next_preview(int col);
  void set_card(int row, int col, const std::optional<AiTask>& task = std::nullopt,
                const std::optional<AiResult>& result = std::nullopt,
                const std::string& status = {}, bool animate_in = true);
  std::set<std::string> visible_fps(std::optional<int> exclude_col) const;
  void update_progress();

 private:
  struct Agent {
    int col = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<AiInbox> inbox;
  };
  void spawn_worker(int col);
  // The inbox of the column's running agent, if any.
  AiInbox* inbox_of(int col);
  void nudge_if_handed_out();
  // False when the report ended the run.
  bool handle(AiReport report);
  void finish();
  void schedule_poll();
  void log_run(LogLevel level, const std::string& message) const;

  std::shared_ptr<AiShared> shared_;
  LogFn log_;
  AiView* view_ = nullptr;
  bool done_ = false;
  int num_workers_ = 0;
  int next_worker_id_ = 0;
  int workers_alive_ = 0;
  std::map<int, Agent> agents_;  // by worker id
  AiStats stats_;
  std::map<std::pair<int, int>, AiTask> grid_state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // liveness of this object
};

}  // namespace tess::geotagger
