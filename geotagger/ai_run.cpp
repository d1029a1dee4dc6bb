/*
 * Runs photo analysis on detached agent threads and moves the results onto a window's card grid.
 * On the GUI thread, show_next_preview claims a task from AiShared and puts it into a column's
 * inbox; ai_worker takes it, analyse_one gets the answer and writes it, and the reports come back
 * through poll_results to handle. Handling an Analyzing report feeds the column again, so the next
 * photo can wait while the agent works. AiShared guards its task list, reports and timings with
 * separate locks, while AiRun's own members have none and stay on the GUI thread. An agent posts
 * WorkerDone last, and the run finishes when workers_alive_ drops to zero.
 */
#include "geotagger/ai_run.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <typeinfo>

#include "geotagger/ai_fields.h"
#include "geotagger/settings.h"
#include "suite/ai_skip.h"
#include "suite/exiftool_run.h"
#include "suite/log.h"
#include "suite/text.h"

namespace tess::geotagger {

namespace {

// This text is the key in claimed_set_, skip_set_ and the exclude sets, so a photo is matched by
// the spelling of its path.
std::string path_text(const std::filesystem::path& p) { return p.string(); }
std::string file_name(const std::filesystem::path& p) { return p.filename().string(); }

std::string error_text(const std::optional<AiResult>& r) {
  if (r && r->error) return *r->error;
  return "Unknown";
}

}  // namespace

// Copies of the returned command share one Lazy through the shared_ptr, so whichever runs first
// starts the session and later ones reuse it. A failed start is remembered in `failed` and not
// tried again; from then on calls go through et_command.
EtCommand resident_et_command(EtSessionOptions opts) {
  struct Lazy {
    std::mutex mu;
    EtSessionOptions opts;
    std::unique_ptr<ExiftoolSession> session;
    bool failed = false;
  };
  auto lazy = std::make_shared<Lazy>();
  lazy->opts = std::move(opts);
  return [lazy](const std::vector<std::string>& args,
                std::optional<std::chrono::milliseconds> timeout) -> EtRunResult {
    ExiftoolSession* session = nullptr;
    {
      std::lock_guard lock(lazy->mu);
      if (!lazy->session && !lazy->failed) {
        try {
          lazy->session = std::make_unique<ExiftoolSession>(lazy->opts);
        } catch (const std::exception& e) {
          log::warning(std::string("ExifTool session could not start, one run per write: ") +
                       e.what());
          lazy->failed = true;
        }
      }
      // The raw pointer outlives the lock because a session, once set, is not replaced here and
      // the captured `lazy` owns it. The lock covers just the start, so a long command does not
      // hold it.
      session = lazy->session.get();
    }
    if (!session) {
      EtRunOptions run;
      run.executable = lazy->opts.executable;
      run.program = lazy->opts.program;
      return et_command(run)(args, timeout);
    }
    return session->execute(args, timeout);
  };
}

AiServices default_ai_services(EtCommand command) {
  // Must come before the closures below: they copy the command and call it without checking for an
  // empty one. Sharing it also means that preparing, writing and skip marking use the same
  // resident session.
  if (!command) command = resident_et_command();
  AiServices s;
  s.analyze = [](const std::filesystem::path& p, const Location& loc) {
    return ai_analyze_image(p, loc);
  };
  s.write_fields = [command](const std::filesystem::path& p, const std::string& d,
                             const std::vector<std::string>& k,
                             AiQuality q) { return et_write_ai_fields(p, d, k, q, command); };
  s.mark_skipped = [command](const std::filesystem::path& p) { mark_ai_skipped(p, command); };
  s.prepare = [command] {
    // As the command's first use, a version query makes the resident session start without
    // touching a photo.
    const EtRunResult r = command({"-ver"}, std::chrono::seconds(30));
    if (!r.ok()) log::warning("ExifTool not ready for the AI writes: " + r.error);
  };
  return s;
}

// --- inbox ---------------------------------------------------------------------------

bool AiInbox::try_put(AiTask task) {
  {
    std::lock_guard lock(mu_);
    // A full slot is refused rather than overwritten, because the task waiting in it is already
    // claimed and would be lost.
    if (slot_) return false;
    slot_ = std::move(task);
  }
  cv_.notify_one();
  return true;
}

std::optional<AiTask> AiInbox::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so a task or nudge that arrived earlier returns at
  // once, and a spurious wake-up goes back to waiting.
  cv_.wait_for(lock, wait, [this] { return slot_.has_value() || nudged_; });
  nudged_ = false;
  std::optional<AiTask> t = std::move(slot_);
  // Moving from an optional leaves it engaged, so without this reset try_put would keep finding
  // the slot full.
  slot_.reset();
  return t;
}

void AiInbox::nudge() {
  {
    std::lock_guard lock(mu_);
    nudged_ = true;
  }
  cv_.notify_one();
}

bool AiInbox::empty() const {
  std::lock_guard lock(mu_);
  return !slot_;
}

// --- shared state --------------------------------------------------------------------

AiShared::AiShared(std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags, AiServices services)
    : tasks_(std::move(tasks)),
      flags_(flags ? std::move(flags) : std::make_shared<RunFlags>()),
      services_(std::move(services)) {}

// Needs task_lock_ held. Since paths decide, a second task with the same path counts as taken once
// the first is claimed.
std::optional<std::size_t> AiShared::next_free_locked(const std::set<std::string>& exclude) const {
  for (std::size_t i = next_idx_; i < tasks_.size(); ++i) {
    const std::string fp = path_text(tasks_[i].path);
    if (skip_set_.count(fp) || claimed_set_.count(fp) || exclude.count(fp)) continue;
    return i;
  }
  return std::nullopt;
}

std::optional<AiTask> AiShared::claim_next_excluding(const std::set<std::string>& exclude) {
  return claim_next_into(exclude, nullptr, nullptr);
}

std::optional<AiTask> AiShared::claim_next_into(const std::set<std::string>& exclude,
                                                AiInbox* inbox, bool* inbox_full) {
  if (inbox_full) *inbox_full = false;
  std::lock_guard lock(task_lock_);
  const std::optional<std::size_t> i = next_free_locked(exclude);
  if (!i) return std::nullopt;
  // The put comes before the claim, so a full inbox leaves claimed_set_ and next_idx_ untouched
  // while the task can still be shown as a preview. The inbox's mutex is taken inside task_lock_,
  // as in nothing_left_for; the reverse order elsewhere could deadlock.
  if (inbox && !inbox->try_put(tasks_[*i])) {
    if (inbox_full) *inbox_full = true;
    return tasks_[*i];
  }
  claimed_set_.insert(path_text(tasks_[*i].path));
  // The scan start moves just when its own task is claimed. With next_idx_ at 0 and task 0
  // excluded, claiming task 1 leaves it at 0; claiming task 0 later moves it to 1, and task 1 is
  // then passed over through claimed_set_.
  if (*i == next_idx_) next_idx_ = *i + 1;
  return tasks_[*i];
}

bool AiShared::all_distributed_locked() const { return !next_free_locked({}); }

bool AiShared::all_tasks_distributed() {
  std::lock_guard lock(task_lock_);
  return all_distributed_locked();
}

// Both checks share the lock that claim_next_into holds while it puts and claims. Checked apart,
// the agent could see an empty inbox, then have the last task put and claimed, and leave without
// it.
bool AiShared::nothing_left_for(const AiInbox& inbox) {
  std::lock_guard lock(task_lock_);
  return inbox.empty() && all_distributed_locked();
}

void AiShared::give_back_by_agent(const std::filesystem::path& fp) {
  std::lock_guard lock(task_lock_);
  // A scan finds the photo again just when its index is not below next_idx_: with next_idx_ at 3,
  // task 5 can go out again, task 2 cannot.
  claimed_set_.erase(path_text(fp));
}

bool AiShared::skip(const std::filesystem::path& fp) {
  std::lock_guard lock(task_lock_);
  const std::string text = path_text(fp);
  if (skip_set_.count(text)) return false;
  // The skip mark outlasts the claim: give_back_by_agent erases from claimed_set_ alone, so a
  // skipped photo is not handed out again.
  skip_set_.insert(text);
  claimed_set_.insert(text);
  return true;
}

bool AiShared::is_skipped(const std::filesystem::path& fp) {
  std::lock_guard lock(task_lock_);
  return skip_set_.count(path_text(fp)) > 0;
}

bool AiShared::is_claimed(const std::filesystem::path& fp) {
  std::lock_guard lock(task_lock_);
  return claimed_set_.count(path_text(fp)) > 0;
}

std::size_t AiShared::next_idx() {
  std::lock_guard lock(task_lock_);
  return next_idx_;
}

void AiShared::post(AiReport report) {
  std::lock_guard lock(queue_lock_);
  result_queue_.push_back(std::move(report));
}

std::optional<AiReport> AiShared::try_pop() {
  std::lock_guard lock(queue_lock_);
  if (result_queue_.empty()) return std::nullopt;
  AiReport r = std::move(result_queue_.front());
  result_queue_.pop_front();
  return r;
}

void AiShared::add_timing(double seconds) {
  std::lock_guard lock(timing_lock_);
  timing_.push_back(seconds);
}

std::vector<double> AiShared::timings() {
  // Returns a copy, so the caller can average it while agents go on adding.
  std::lock_guard lock(timing_lock_);
  return timing_;
}

// --- agent ---------------------------------------------------------------------------

namespace {

// One photo taken from the inbox, from the "analyzing" report to its final one.
void analyse_one(AiShared& shared, int col, const AiTask& task) {
  const AiServices& svc = shared.services();
  // Posted before the request, so the GUI thread can move the card and refill this agent's inbox
  // while the request runs.
  shared.post({col, task, std::nullopt, AiStatus::Analyzing});
  const auto started = std::chrono::steady_clock::now();
  std::optional<AiResult> record;
  std::string failure;
  try {
    AiResult r = svc.analyze(task.path, task.location);
    if (r.error) {
      // A rate-limited photo keeps its claim: it counts once as failed and the run
      // still ends. Only the request's own failures can say so.
      if (r.request_failed && is_rate_limited(*r.error)) {
        // Every agent holds before its next request, not only after the next drain tick.
        shared.flags().pause.store(true);
        shared.post({col, task, std::move(r), AiStatus::RateLimit});
        return;
      }
      failure = *r.error;
    } else {
      record = std::move(r);
    }
  } catch (const std::exception& e) {
    failure = e.what();  // not the request's answer: a plain failure
  }
  // Taken before the write, so it measures the analysis alone. It is recorded below just for
  // photos whose write succeeded as well.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!record) {
    // Reached when the error or exception text was empty; the Fail report then still has something
    // to show.
    if (failure.empty()) failure = "No API key configured";
    shared.post({col, task, AiResult::failure(failure), AiStatus::Fail});
    return;
  }
  const WriteResult w =
      svc.write_fields(task.path, record->description, record->keywords, record->quality);
  if (w.ok) {
    shared.post({col, task, std::move(record), AiStatus::Ok});
    shared.add_timing(seconds);
  } else {
    shared.post({col, task, AiResult::failure("EXIF write: " + w.message), AiStatus::WriteFail});
  }
}

}  // namespace

void ai_worker(std::shared_ptr<AiShared> shared, int worker_id, int col,
               std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<AiInbox> inbox) {
  const std::string name =
      "AI worker " + std::to_string(worker_id) + " (col " + std::to_string(col) + ")";
  log::info(name + " started");
  RunFlags& flags = shared->flags();
  try {
    // The flags are read between photos, so a cancel or stop lets the photo in work reach its
    // final report first.
    while (!flags.cancel.load() && !stop_flag->load()) {
      while (flags.pause.load() && !flags.cancel.load()) std::this_thread::sleep_for(AI_PAUSE_POLL);
      // Leaves as soon as nothing is left, instead of idling through one more wait.
      if (shared->nothing_left_for(*inbox)) break;
      std::optional<AiTask> task = inbox->take(AI_INBOX_WAIT);
      if (!task) continue;
      // The take may have waited up to AI_INBOX_WAIT, so the flags are read again before a request
      // is spent on the photo.
      if (flags.cancel.load() || stop_flag->load()) {
        shared->give_back_by_agent(task->path);
        break;
      }
      // A photo can be skipped while it already lies in the inbox. The Skip report tells the GUI
      // thread that the slot is free, and handle then refills it.
      if (shared->is_skipped(task->path)) {
        shared->post({col, std::move(task), std::nullopt, AiStatus::Skip});
        continue;
      }
      analyse_one(*shared, col, *task);
    }
  } catch (const std::exception& e) {
    log::error("AI worker " + std::to_string(worker_id) + " crashed: " + e.what() + "\n" +
               typeid(e).name());
  }
  log::info(name + " finished");
  // Posted after a caught exception too. Without it workers_alive_ would never reach zero and the
  // run would not finish.
  shared->post({col, std::nullopt, std::nullopt, AiStatus::WorkerDone});
}

// --- texts ---------------------------------------------------------------------------

std::string ai_timing_text(const std::vector<double>& timing, int remaining) {
  // Avoids a division by zero; update_progress leaves the label alone on an empty text.
  if (timing.empty()) return {};
  const double avg = std::accumulate(timing.begin(), timing.end(), 0.0) / timing.size();
  // Durations of 10 and 14 seconds average 12.0; with 40 photos remaining that is 12 * 40 / 60,
  // shown as "~12.0s/img | ETA 8min".
  const double eta = avg * remaining / 60.0;
  char buf[96];
  std::snprintf(buf, sizeof buf, "~%.1fs/img | ETA %.0fmin", avg, eta);
  return buf;
}

std::string ai_stats_text(const AiStats& s) {
  return "{'ok': " + std::to_string(s.ok) + ", 'skip': " + std::to_string(s.skip) +
         ", 'fail': " + std::to_string(s.fail) + ", 'total': " + std::to_string(s.total) + "}";
}

// --- the window's run ----------------------------------------------------------------

AiRun::AiRun(std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags, LogFn log,
             AiServices services, int num_workers)
    : shared_(std::make_shared<AiShared>(std::move(tasks), std::move(flags), std::move(services))),
      log_(std::move(log)),
      num_workers_(std::clamp(num_workers, 1, AI_MAX_START_AGENTS)) {
  stats_.total = static_cast<int>(shared_->tasks().size());
}

// Timer and zoom callbacks capture `this` beside a weak_ptr to alive_. They do nothing once the
// lock fails or the flag is false, so they may fire after the window is gone.
AiRun::~AiRun() { *alive_ = false; }

int AiRun::start_agents() {
  const auto v = S().get("ai_agents");
  double n = 3;
  if (v.is_number()) n = v.get<double>();
  // The fraction is dropped before clamping: 2.9 gives 2, 0 gives 1 and 25 gives 10. A setting
  // that is not a number leaves the 3.
  return std::clamp(static_cast<int>(n), 1, AI_MAX_START_AGENTS);
}

void AiRun::log_run(LogLevel level, const std::string& message) const {
  if (log_) log_(level, message);
}

std::optional<AiTask> AiRun::card(int row, int col) const {
  auto it = grid_state_.find({row, col});
  if (it == grid_state_.end()) return std::nullopt;
  return it->second;
}

std::vector<int> AiRun::worker_ids() const {
  std::vector<int> ids;
  for (auto& [id, a] : agents_) ids.push_back(id);
  return ids;
}

bool AiRun::worker_stopped(int id) const {
  auto it = agents_.find(id);
  return it != agents_.end() && it->second.stop->load();
}

int AiRun::worker_col(int id) const {
  auto it = agents_.find(id);
  return it == agents_.end() ? -1 : it->second.col;
}

// Agents may start with empty inboxes: while unclaimed tasks remain they wait instead of leaving.
// With 2 tasks and 3 agents, the third column gets nothing and its agent ends by itself. Without
// an attached view no timer is armed, and the caller has to call poll_results.
void AiRun::start() {
  log::info("AI window: starting, " + std::to_string(stats_.total) + " tasks, " +
            std::to_string(num_workers_) + " workers");
  if (view_) view_->set_status("Analyzing " + std::to_string(stats_.total) + " images...");
  workers_alive_ = 0;
  if (shared_->services().prepare)
    std::thread([shared = shared_] {
      try {
        shared->services().prepare();
      } catch (const std::exception& e) {
        log::warning(std::string("AI writer not prepared: ") + e.what());  // the writes retry
      }
    }).detach();
  for (int col = 0; col < num_workers_; ++col) spawn_worker(col);
  for (int col = 0; col < num_workers_; ++col) show_next_preview(col);
  schedule_poll();
}

void AiRun::spawn_worker(int col) {
  // Ids rise and are not reused, so the order of agents_ is the order of starting, which
  // remove_worker relies on.
  const int id = next_worker_id_++;
  Agent a{col, std::make_shared<std::atomic<bool>>(false), std::make_shared<AiInbox>(col)};
  agents_[id] = a;
  ++workers_alive_;
  // The thread gets its own shared pointers to the stop flag and inbox, so erasing the entry in
  // agents_ later does not pull them away.
  std::thread(ai_worker, shared_, id, col, a.stop, a.inbox).detach();
}

void AiRun::add_worker() {
  if (done_) return;
  // The count must rise before show_next_preview, which ignores columns at or past num_workers_.
  // Going from 3 to 4 agents, the new column is 3.
  const int col = num_workers_++;
  if (view_) view_->add_column(col);
  spawn_worker(col);
  show_next_preview(col);
  if (view_) view_->set_agent_count(num_workers_);
  log::info("Added worker, now " + std::to_string(num_workers_) + " workers");
}

void AiRun::remove_worker() {
  if (done_ || num_workers_ <= 1) return;
  const int col = num_workers_ - 1;
  std::optional<int> stopped;
  // Columns come and go at the right end, so the newest agent not yet stopped is the one of the
  // last column. workers_alive_ is not lowered here; that waits for the agent's WorkerDone.
  for (auto it = agents_.rbegin(); it != agents_.rend(); ++it) {
    if (!it->second.stop->load()) {
      it->second.stop->store(true);
      stopped = it->first;
      break;
    }
  }
  // Cleared so that a column added later under the same number does not start with the old cards.
  for (int row = 0; row < 3; ++row) grid_state_.erase({row, col});
  --num_workers_;
  if (view_) {
    view_->remove_column(col);
    view_->set_agent_count(num_workers_);
  }
  log::info("Removed worker, now " + std::to_string(num_workers_) + " workers");
  if (stopped && view_) {
    std::weak_ptr<bool> alive = alive_;
    const int id = *stopped;
    view_->schedule(AI_FORGET_DELAY, [this, alive, id] {
      if (auto a = alive.lock(); a && *a) agents_.erase(id);
    });
  }
}

// Used as the exclude set when claiming, so that two columns do not show the same photo. A NEXT
// card may show a photo that is not claimed yet, which claimed_set_ alone would not reveal.
std::set<std::string> AiRun::visible_fps(std::optional<int> exclude_col) const {
  std::set<std::string> out;
  for (int c = 0; c < num_workers_; ++c) {
    if (auto t = card(ROW_ANALYZING, c)) out.insert(path_text(t->path));
    // The column being refilled leaves out its own NEXT card; otherwise a preview refused by a
    // full inbox would block itself on the retry.
    if (exclude_col && *exclude_col == c) continue;
    if (auto t = card(ROW_NEXT, c)) out.insert(path_text(t->path));
  }
  return out;
}

void AiRun::show_next_preview(int col) {
  // A column that is gone has no agent to feed: claim nothing for it.
  if (col < 0 || col >= num_workers_) return;
  // Claimed and put into the inbox in one step: an agent that finds the list handed out
  // and its inbox empty leaves.
  bool inbox_full = false;
  // With a full inbox the returned task is shown but stays unclaimed. A later call for this column
  // can pick it again and put it into the freed slot.
  std::optional<AiTask> task =
      shared_->claim_next_into(visible_fps(col), inbox_of(col), &inbox_full);
  if (inbox_full)
    log::warning("Worker queue full for col " + std::to_string(col) +
                 ", will retry: " + file_name(task->path));
  set_card(ROW_NEXT, col, task);
  nudge_if_handed_out();
}

AiInbox* AiRun::inbox_of(int col) {
  // A stopped agent can still be listed under a column number that was added again, so the stop
  // flag is checked along with the column.
  for (auto& [id, a] : agents_)
    if (!a.stop->load() && a.inbox->col() == col) return a.inbox.get();
  return nullptr;
}

void AiRun::nudge_if_handed_out() {
  // Waking agents earlier would gain nothing, since they would find tasks left and wait again.
  if (!shared_->all_tasks_distributed()) return;
  for (auto& [id, a] : agents_) a.inbox->nudge();
}

void AiRun::skip_next(int col) {
  const std::optional<AiTask> task = card(ROW_NEXT, col);
  if (!task) return;
  if (!shared_->skip(task->path)) return;
  // Counted here and not at the Skip report, because a photo that was shown but never reached an
  // inbox produces no such report.
  ++stats_.skip;
  const std::string name = file_name(task->path);
  log_run(LogLevel::Skip, "  " + name + " - Skipped by user");
  log::info("AI skip: " + name + " col=" + std::to_string(col));
  // Marking may run an ExifTool command, so it stays off the GUI thread. The copies of the shared
  // state and path let it outlive this object.
  std::thread([shared = shared_, fp = task->path] {
    if (shared->services().mark_skipped) shared->services().mark_skipped(fp);
  }).detach();
  set_card(ROW_NEXT, col);
  // If the skipped photo still fills the inbox, this just shows a new preview; the agent's Skip
  // report brings the call that delivers it.
  show_next_preview(col);
  update_progress();
}

// grid_state_ is what card and visible_fps read, so cards have to change through here to keep
// duplicate checks in step with the view.
void AiRun::set_card(int row, int col, const std::optional<AiTask>& task,
                     const std::optional<AiResult>& result, const std::string& status,
                     bool animate_in) {
  if (col < 0 || col >= num_workers_) return;  // the column's cards are gone
  if (task)
    grid_state_[{row, col}] = *task;
  else
    grid_state_.erase({row, col});
  if (view_) view_->show_card(row, col, task, result, status, animate_in);
}

void AiRun::update_progress() {
  if (!view_) return;
  view_->set_progress(stats_.done(), stats_.total);
  const std::string t = ai_timing_text(shared_->timings(), stats_.total - stats_.done());
  if (!t.empty()) view_->set_timing(t);
}

void AiRun::schedule_poll() {
  if (!view_) return;
  std::weak_ptr<bool> alive = alive_;
  // The timer fires once; poll_results arms the next, which ends the chain as soon as done_ is
  // set.
  view_->schedule(AI_POLL_INTERVAL, [this, alive] {
    if (auto a = alive.lock(); a && *a) poll_results();
  });
}

void AiRun::poll_results() {
  if (done_) return;
  // Empties the whole queue in one tick. An exception from one report is logged and the next is
  // still handled.
  while (std::optional<AiReport> r = shared_->try_pop()) {
    try {
      if (!handle(std::move(*r))) return;
    } catch (const std::exception& e) {
      log::error(std::string("AI report could not be shown: ") + e.what());
    }
  }
  // A photo given back at or after the scan start goes out again with the next refill.
  for (int col = 0; col < num_workers_ && !done_; ++col)
    if (!card(ROW_NEXT, col)) show_next_preview(col);
  if (!done_) schedule_poll();
}

bool AiRun::handle(AiReport r) {
  std::weak_ptr<bool> alive = alive_;
  const int col = r.col;
  switch (r.status) {
    case AiStatus::WorkerDone:
      --workers_alive_;
      log::info("Worker done, " + std::to_string(workers_alive_) + " remaining");
      // Reports leave the queue in posting order, so when the last agent's WorkerDone arrives, the
      // photo reports of the others have been handled too.
      if (workers_alive_ <= 0) {
        finish();
        return false;
      }
      return true;
    case AiStatus::RateLimit: {
      ++stats_.fail;
      update_progress();
      // The agent set this before posting. Setting it again keeps the flag and the pause look in
      // agreement if the run was resumed in between.
      shared_->flags().pause.store(true);
      if (view_) {
        view_->set_pause_look(true);
        std::string tail = "Rate limited";
        if (r.ai_result) tail = utf8_prefix(r.ai_result->error.value_or(""), 80);
        view_->set_status("⚠️ Rate limited! Paused. " + tail);
      }
      return true;
    }
    case AiStatus::Analyzing: {
      if (!r.task) return true;
      if (view_) view_->set_status("Analyzing " + file_name(r.task->path) + "...");
      // May run after the zoom, when the report is gone, so it holds its own copy of the task.
      // Refilling belongs here because the agent has by now emptied its inbox.
      auto then = [this, alive, col, task = *r.task] {
        if (auto a = alive.lock(); !a || !*a) return;
        set_card(ROW_ANALYZING, col, task, std::nullopt, {}, true);
        show_next_preview(col);
      };
      if (card(ROW_ANALYZING, col) && view_)
        view_->zoom_out(ROW_ANALYZING, col, then);
      else
        then();
      return true;
    }
    case AiStatus::Skip:
      update_progress();
      show_next_preview(col);
      return true;
    case AiStatus::Ok:
    case AiStatus::Fail:
    case AiStatus::WriteFail: {
      if (!r.task) return true;
      const std::string name = file_name(r.task->path);
      std::string status;
      if (r.status == AiStatus::Ok) {
        ++stats_.ok;
        const std::string desc = r.ai_result ? r.ai_result->description : std::string();
        log_run(LogLevel::Success, "  " + name + " - " + utf8_prefix(desc, 80));
      } else {
        ++stats_.fail;
        const std::string err = error_text(r.ai_result);
        status = "❌ " + utf8_prefix(err, 120);
        log_run(LogLevel::Error, "  " + name + " - " + utf8_prefix(err, 100));
      }
      // The counters and log are updated at once, while the cards may wait for the old photo to
      // zoom out. The captured copies keep the result until then.
      auto then = [this, alive, col, task = *r.task, result = r.ai_result, status] {
        if (auto a = alive.lock(); !a || !*a) return;
        set_card(ROW_COMPLETED, col, task, result, status, true);
        set_card(ROW_ANALYZING, col);
      };
      if (card(ROW_COMPLETED, col) && view_)
        view_->zoom_out(ROW_COMPLETED, col, then);
      else
        then();
      update_progress();
      return true;
    }
  }
  return true;
}

void AiRun::finish() {
  // Set first, so that no further poll is armed and add_worker and remove_worker do nothing.
  done_ = true;
  if (view_) {
    view_->set_status("✅ Complete: " + std::to_string(stats_.ok) + " analyzed, " +
                      std::to_string(stats_.skip) + " skipped, " + std::to_string(stats_.fail) +
                      " failed");
    // A cancelled run can end with 7 of 10 photos counted; the bar is filled all the same.
    view_->fill_progress_bar();
  }
  log::info("AI window finished: " + ai_stats_text(stats_));
  if (view_) view_->show_finished();
}

// Agents read the flag before taking a photo, so those already in work continue to their end
// during a pause.
void AiRun::toggle_pause() {
  RunFlags& f = shared_->flags();
  if (f.pause.load()) {
    f.pause.store(false);
    if (view_) {
      view_->set_pause_look(false);
      view_->set_status("Resumed...");
    }
  } else {
    f.pause.store(true);
    if (view_) {
      view_->set_pause_look(true);
      view_->set_status("Paused");
    }
  }
}

void AiRun::stop() {
  // With done_ set, poll_results returns at once, so finish and its completion text are not
  // reached this way.
  done_ = true;
  // The pause loop in ai_worker watches just pause and cancel; an agent held there would not
  // notice its stop flag until the pause is lifted.
  shared_->flags().pause.store(false);
  for (auto& [id, a] : agents_) a.stop->store(true);
}

}  // namespace tess::geotagger
