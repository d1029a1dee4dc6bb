// What one geotagging run shares with the windows that watch it: the callbacks
// through which it reports (log, progress, thumbnails, cooldown, end) and asks
// (POI chooser, offline-data offer), its cancel and pause flags, the session
// POIs the chooser may edit, the background Overpass hand-off of a cluster, and
// the seam through which it opens the AI window on the GUI thread.
//
// No toolkit types here: the worker calls these from its own threads and the
// window side posts whatever it does to the GUI thread.
//
//   auto flags = std::make_shared<RunFlags>();               // fresh for every run
//   auto cb = std::make_shared<RunCallbacks>();
//   cb->log = [](LogLevel lv, const std::string& m) { post(... append m with tag level_name(lv));
//   }; cb->poi_chooser = [](const ChooserRequest& r) { return post_wait(show dialog for r); };
//   std::thread([=] { process_images(options, cb, flags); }).detach();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geotagger/geocache.h"  // GeoCache, Location
#include "geotagger/overpass.h"  // PoiCandidate
#include "suite/pixels.h"
#include "suite/run_log.h"

namespace tess::geotagger {

// Run-log levels; level_name() is also the log pane's text tag.
using LogLevel = RunLogLevel;

// The stages of a run the window follows.
enum class RunPhase { GpsRead, Processing, Ai };

// "gps_read", "processing", "ai" (test records).
inline std::string_view phase_name(RunPhase phase) {
  switch (phase) {
    case RunPhase::GpsRead:
      return "gps_read";
    case RunPhase::Processing:
      return "processing";
    case RunPhase::Ai:
      break;
  }
  return "ai";
}

// Stop and pause of one run. Made fresh for every run and shared (by pointer)
// with the POI chooser, the AI window and the background Overpass queries, so a
// late query of a finished run can never pause the next one. The worker polls
// both; whoever pauses a run also clears the pause it set.
struct RunFlags {
  std::atomic<bool> cancel{false};
  std::atomic<bool> pause{false};
};

// A one-way signal that can be waited on with a time limit (set once, never cleared).
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  // True when the event is set by the end of the wait.
  bool wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The seven counters of a run, in the order of its end line and summary.
struct RunStats {
  int total = 0;             // photos found by the scan
  int updated = 0;           // photos written
  int skipped_no_gps = 0;    // photos without a usable position
  int skipped_complete = 0;  // photos whose five fields were already filled
  int cached = 0;            // clusters placed from the geocode cache
  int api_calls = 0;         // clusters placed by the online geocoder
  int errors = 0;            // photos that failed
  bool operator==(const RunStats&) const = default;
};

// A POI the user chose during the run, at the centre of its cluster.
struct SessionPoi {
  double lat = 0;
  double lon = 0;
  std::string name;
  bool operator==(const SessionPoi&) const = default;
};

// The run's list of chosen POIs. The chooser may remove every entry of a name
// in place; it does so only on the GUI thread while the worker is blocked in
// the chooser callback, so no lock is needed.
using SessionPois = std::vector<SessionPoi>;

// Results of one cluster's background Overpass query. The query thread fills
// the list once and only then marks it done; readers look at results() only
// after done() is true. Cancelling (the user answered) keeps late results out.
// Held by shared pointer: the query thread may outlive the cluster and the run.
class OverpassHandoff {
 public:
  // Query thread: publishes `pois` unless cancelled, then marks done. Call once.
  void finish(std::vector<PoiCandidate> pois) {
    if (!cancel_.load()) result_ = std::move(pois);
    done_.store(true, std::memory_order_release);
  }
  // Marks done with no results (no query started, or it failed).
  void mark_done() { done_.store(true, std::memory_order_release); }
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Complete and unchanging once done() is true; empty before.
  const std::vector<PoiCandidate>& results() const {
    static const std::vector<PoiCandidate> none;
    return done() ? result_ : none;
  }

  void cancel() { cancel_.store(true); }
  bool cancelled() const { return cancel_.load(); }
  // For OverpassQuery::cancel_flag: ends the query's cooldown wait.
  const std::atomic<bool>* cancel_flag() const { return &cancel_; }

 private:
  std::vector<PoiCandidate> result_;
  std::atomic<bool> done_{false};
  std::atomic<bool> cancel_{false};
};

// What the run hands to the POI chooser for one cluster. Everything stays
// valid while the chooser callback runs; the pointers keep it alive after.
struct ChooserRequest {
  std::vector<std::filesystem::path> filepaths;  // the cluster's photos, in order
  std::vector<PoiCandidate> poi_list;            // candidates; the dialog works on a copy
  double lat = 0;                                // cluster centre
  double lon = 0;
  std::shared_ptr<GeoCache> cache;            // the run's store (locks itself)
  Location geo_info;                          // the cluster's place record
  std::vector<std::string> session_names;     // names chosen earlier near this cluster
  std::shared_ptr<SessionPois> session_pois;  // the run's list itself (edited in place)
  int cluster_size = 0;
  std::string ai_info;                           // never filled by a run
  std::string country_code;                      // empty when the place came from the cache
  std::shared_ptr<OverpassHandoff> overpass_bg;  // never null; done at once when no query runs
  std::shared_ptr<RunFlags> flags;               // the run's flags (the dialog's pause button)
};

// The chooser's answer.
struct ChooserAnswer {
  enum class Kind {
    None,           // no answer: the dialog failed or closed without one
    Skip,           // "__skip__": no POI, remembered for the rest of the run
    SkipPermanent,  // "__skip_permanent__": no POI, already stored as such by the dialog
    Name,           // a candidate, a session name or a typed name
  };
  Kind kind = Kind::None;
  std::string name;  // Kind::Name only; never empty then

  static constexpr std::string_view SKIP = "__skip__";
  static constexpr std::string_view SKIP_PERMANENT = "__skip_permanent__";

  static ChooserAnswer none() { return {}; }
  static ChooserAnswer skip() { return {Kind::Skip, {}}; }
  static ChooserAnswer skip_permanent() { return {Kind::SkipPermanent, {}}; }
  // An empty name is no answer.
  static ChooserAnswer named(std::string n) {
    if (n.empty()) return {};
    return {Kind::Name, std::move(n)};
  }
  // From the dialog's result text: nullopt, "__skip__", "__skip_permanent__" or a name.
  static ChooserAnswer from_result(const std::optional<std::string>& result) {
    if (!result) return none();
    if (*result == SKIP) return skip();
    if (*result == SKIP_PERMANENT) return skip_permanent();
    return named(*result);
  }
  bool is_skip() const { return kind == Kind::Skip || kind == Kind::SkipPermanent; }
  bool operator==(const ChooserAnswer&) const = default;
};

// A decoded photo reduced to fit 300 x 300, as plain pixels the window can
// show (tk::PhotoImage takes them as they are).
using ThumbnailPixels = tess::Pixels;

// One photo for the AI window: its path and its cluster's place (empty for a
// photo without a position).
struct AiTask {
  std::filesystem::path path;
  Location location;
};

using LogFn = std::function<void(LogLevel level, const std::string& message)>;

// The AI analysis window as the run's GUI half sees it. Made, used and
// destroyed on the GUI thread only.
class AiWindow {
 public:
  virtual ~AiWindow() = default;
  // True once every task is finished (completion summary shown) or after stop().
  virtual bool done() const = 0;
  // Marks done, clears the run's pause, stops every agent and destroys the window.
  virtual void stop() = 0;
  // Whether the toplevel still exists.
  virtual bool exists() const = 0;
  // Destroys the toplevel (nothing when already gone).
  virtual void destroy() = 0;
  // Replaces what the window's close button does.
  virtual void set_close_handler(std::function<void()> handler) = 0;
};

// Builds the AI window over the program's main window, on the GUI thread. The
// window watches flags->cancel, sets and clears flags->pause, and sends its
// own run-log lines through `log`; `overwrite` is handed over as the run got it.
using AiWindowFactory = std::function<std::unique_ptr<AiWindow>(
    std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags, bool overwrite, LogFn log)>;

// What the run's worker hands to the GUI thread when it opens the AI window,
// and then waits on: `done` is set once the window's work is over or it is gone.
struct AiHandoff {
  std::vector<AiTask> tasks;
  std::shared_ptr<RunFlags> flags;
  bool overwrite = false;
  LogFn log;
  std::shared_ptr<Event> done = std::make_shared<Event>();
};

// The run's callbacks. All but poi_chooser and auto_download must return at
// once (the window only posts work to its GUI thread) and may be called from
// the worker and from a background Overpass thread alike. Empty members are
// not called. Held by shared pointer: a background query may outlive the run.
struct RunCallbacks {
  // One run-log line.
  LogFn log;
  // GPS phase: every 100th photo and the last; cluster phase: per photo with a
  // position (per cluster for a failed one); AI pre-check: per batch.
  std::function<void(int current, int total)> progress;
  // Exactly once per run, whatever way it ends.
  std::function<void(const RunStats& stats)> done;
  // Blocks the worker until the user answers in the POI chooser.
  std::function<ChooserAnswer(const ChooserRequest& request)> poi_chooser;
  // Seconds left while every Overpass endpoint cools down, then 0 (also when cut short).
  std::function<void(int seconds_remaining)> cooldown;
  // GPS phase, photos 0, 20, 40...; `has_gps` is true for any position, also near (0, 0).
  std::function<void(const std::filesystem::path& photo, ThumbnailPixels thumb, bool has_gps)>
      thumbnail;
  std::function<void(RunPhase phase)> phase;
  // Offers offline POI data for a country and blocks until answered and any
  // download has ended; true only when data was obtained.
  std::function<bool(const std::string& country_code, const std::string& country_name, double lat,
                     double lon)>
      auto_download;
  // Posts the GUI half of the AI hand-off (open the window, watch it, set
  // handoff->done). Empty: no AI window can open ("AI window: no root").
  std::function<void(std::shared_ptr<AiHandoff> handoff)> open_ai_window;
};

// The run's parameters as the main window's Start passes them.
struct RunOptions {
  std::string folder;
  bool include_subfolders = false;
  std::filesystem::path cache_db_path;  // geocache.db
  bool overwrite = false;               // write every resolved field; existing ones not read
  bool poi_sweep = false;               // POI tagging (full resolution with the chooser)
  bool continue_on_fail = true;         // Overpass: no waiting when every endpoint cools down
  bool ai_analyze = false;              // AI analysis after geotagging
  bool quick_poi = false;               // only a stored custom POI or a single offline match
  bool tag_location = true;             // accepted; the place fields are written regardless
};

}  // namespace tess::geotagger
