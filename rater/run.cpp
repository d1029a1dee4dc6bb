/*
 * Takes a folder of photos through scan, optional rating check, analysis and action, reporting to
 * the sink on the way. process_worker keeps a Run in a shared pointer, and its body picks one of
 * two paths. Rating and deleting wait until the list has been analysed, while choose mode analyses
 * on a second thread that feeds a queue and the calling thread asks for the answers. Both threads
 * share the atomic counters, the flags and the sink. The loops over photos check cancel before
 * each photo or batch, and a photo that fails is counted and passed over.
 */
#include "rater/run.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "suite/exiftool.h"
#include "suite/image_scan.h"
#include "suite/json_read.h"

namespace fs = std::filesystem;

namespace tess::rater {

// Each counter is loaded on its own, so a snapshot taken while another thread is counting may mix
// two moments. The order must match the fields of StatsSnapshot.
StatsSnapshot Stats::snapshot() const {
  return {total.load(),   analysed.load(), poor.load(),  rated.load(),
          deleted.load(), skipped.load(),  errors.load()};
}

// The returned function keeps its own copy of `executable`. Without one, get_exiftool is asked at
// each call, not once when the runner is made.
ExifToolRunner suite_exiftool_runner(std::optional<std::string> executable) {
  return [executable](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    EtRunOptions opts;
    opts.timeout = timeout;
    opts.program = ProgramId::Judderby;
    opts.executable = executable ? *executable : get_exiftool();
    return et_run(args, opts);
  };
}

std::vector<std::string> scan_folder(const std::string& folder, bool recursive,
                                     std::string* error) {
  std::vector<std::string> out;
  ImageScan scan(folder, recursive, ProgramId::Judderby);
  while (auto p = scan.next()) out.push_back(p->string());
  // Photos found before the walk stopped are still returned, and `error` is left untouched when
  // nothing went wrong, so callers pass in an empty string.
  if (scan.error() && error) *error = scan.error().message() + ": '" + folder + "'";
  return out;
}

long long count_images(const std::string& folder, bool recursive) {
  long long n = 0;
  ImageScan scan(folder, recursive, ProgramId::Judderby);
  while (scan.next()) ++n;
  return n;
}

bool send_to_trash(const TrashFn& trash, const std::string& path, std::string* error) {
  // Calling an empty std::function would throw; returning false lets the caller count one failed
  // delete and carry on with the next photo.
  if (!trash) {
    if (error) *error = "moving to the trash is not available";
    return false;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  // ".." after a linked folder leads to the link target's parent, so the
  // folder is resolved on disk; read as text it could name another photo.
  // The file's own name is kept: a linked photo goes as the link.
  const fs::path name = abs.filename();
  // A path that ends in a separator, "." or ".." has no file name to keep, so it skips this branch
  // and is only tidied as text below, as is a path whose folder cannot be resolved.
  if (!name.empty() && name != "." && name != "..") {
    fs::path folder = fs::canonical(abs.parent_path(), ec);
    if (!ec) return trash(folder / name, error);
  }
  return trash(abs.lexically_normal(), error);
}

namespace {

// Gives the reason a call failed, or empty text when there is none. Both callers then look at the
// exit code themselves. The timeout is cut to whole seconds: 60000 ms reads "60 seconds".
std::string run_failure(const EtRunResult& r, std::chrono::milliseconds timeout) {
  if (r.timed_out())
    return "timed out after " + std::to_string(timeout.count() / 1000) + " seconds";
  if (!r.ok()) return r.error.empty() ? "exiftool could not be run" : r.error;
  return {};
}

// A missing, null, false, zero or empty Rating leaves the photo in the run: 0 gives false, 3 gives
// true.
bool rating_present(const nlohmann::json& obj) {
  auto it = obj.find("Rating");
  if (it == obj.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

std::string pct_text(const char* verb, int done, int n, bool separators) {
  auto num = [&](int v) { return separators ? with_separators(v) : std::to_string(v); };
  return std::string(verb) + " " + num(done) + " of " + num(n) + "...";
}

}  // namespace

// Reads ratings in batches and returns the photos without one, in their original order. When a
// batch cannot be checked, its photos all stay in. A cancel returns what has been gathered so far,
// without the closing log line.
std::vector<std::string> filter_unrated(const std::vector<std::string>& images,
                                        const RunServices& s) {
  std::vector<std::string> result;
  const int n = static_cast<int>(images.size());
  // With 120 photos the batches are 0-49, 50-99 and 100-119; the min keeps the last one inside the
  // list, and progress reads 41.7, 83.3 and 100 percent.
  for (int start = 0; start < n; start += RATING_BATCH) {
    if (s.flags->cancel) return result;
    const int stop = std::min(start + RATING_BATCH, n);
    std::vector<std::string> args = {"-json", "-XMP-xmp:Rating", "-charset", "utf8"};
    std::unordered_map<std::string, int> by_arg;
    for (int i = start; i < stop; ++i) {
      args.push_back(et_file_arg(images[i]));
      // Keyed by the exact argument handed to exiftool, because the SourceFile of each answer is
      // looked up in this map. An answer that matches no key is ignored.
      by_arg.emplace(args.back(), i);
    }
    std::string failure;
    bool whole_batch = false;
    std::unordered_set<int> rated;
    try {
      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(RATING_READ_TIMEOUT);
      EtRunResult r = s.exiftool ? s.exiftool(args, timeout) : EtRunResult{};
      failure = s.exiftool ? run_failure(r, timeout) : "exiftool is not available";
      if (failure.empty()) {
        // Exit code 1 still has its output read, so one bad file does not spoil the answers for
        // the others. Any other non-zero code keeps the whole batch.
        if (r.exit_code != 0 && r.exit_code != 1) {
          whole_batch = true;
        } else {
          nlohmann::json out = read_json(r.out);
          if (!out.is_array()) throw std::runtime_error("unexpected exiftool output");
          for (const auto& obj : out) {
            if (!obj.is_object()) throw std::runtime_error("unexpected exiftool output");
            auto src = obj.find("SourceFile");
            if (src == obj.end() || !src->is_string()) continue;
            auto hit = by_arg.find(src->get<std::string>());
            // Only a clear answer drops a photo; paths always stay the scan's own.
            if (hit != by_arg.end() && rating_present(obj)) rated.insert(hit->second);
          }
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
      // The exception may come halfway through the answers, so ratings already noted from this
      // batch are dropped along with the rest.
      rated.clear();
    }
    if (!failure.empty()) {
      whole_batch = true;
      s.sink->log(Level::Warn, "Rating check error: " + failure);
    }
    for (int i = start; i < stop; ++i)
      if (whole_batch || !rated.count(i)) result.push_back(images[i]);
    s.sink->progress(100.0 * stop / n, pct_text("Checking ratings", stop, n, true));
  }
  int skipped = n - static_cast<int>(result.size());
  if (skipped != 0)
    s.sink->log(Level::Info, "Skipped " + with_separators(skipped) + " already-rated image(s).");
  return result;
}

// Writes the rating into the photo itself; -overwrite_original makes exiftool leave no backup copy
// beside it. Each failure is logged here with its reason, so callers only have to count it.
bool write_rating(const std::string& path, int rating, const RunServices& s) {
  std::vector<std::string> args = {"-XMP-xmp:Rating=" + std::to_string(rating),
                                   "-overwrite_original", "-charset", "utf8", et_file_arg(path)};
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(RATING_WRITE_TIMEOUT);
  if (!s.exiftool) {
    s.sink->log(Level::Error, "exiftool failed: exiftool is not available");
    return false;
  }
  EtRunResult r = s.exiftool(args, timeout);
  std::string failure = run_failure(r, timeout);
  if (!failure.empty()) {
    s.sink->log(Level::Error, "exiftool failed: " + failure);
    return false;
  }
  if (r.exit_code == 0) return true;
  s.sink->log(Level::Error, "exiftool error: " + trim(r.err));
  return false;
}

namespace {

constexpr const char* DASH = " \u2014 ";

// The review queue of choose mode: poor photos in, nullopt as the end marker.
struct ReviewQueue {
  // Guards both `items` and `photos`, which change together so that pending() agrees with the
  // queue.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<PoorImage>> items;
  int photos = 0;  // items that are photos (the end marker is not)

  void put(std::optional<PoorImage> item) {
    {
      std::lock_guard lock(mu);
      if (item) ++photos;
      items.push_back(std::move(item));
    }
    // Notified after the lock is released, so the woken reader does not have to wait for it again.
    cv.notify_one();
  }
  // false when nothing came within `wait`.
  bool take(std::optional<PoorImage>* out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    // The predicate covers items put before the wait began and spurious wake-ups. A true result
    // with an empty `out` is the end marker, which is different from the false of a timeout.
    if (!cv.wait_for(lock, wait, [&] { return !items.empty(); })) return false;
    *out = std::move(items.front());
    items.pop_front();
    if (*out) --photos;
    return true;
  }
  int pending() {
    std::lock_guard lock(mu);
    return photos;
  }
};

// Must be owned by a shared_ptr: choose mode calls shared_from_this so that the analyser thread
// can keep the run alive, and that call throws for an object held any other way.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(RunOptions o, RunServices s) : opt_(std::move(o)), svc_(std::move(s)) {}

  void process_worker() {
    try {
      body();
    } catch (const std::exception& e) {
      // Set first, so that an analyser still at work stops before its next photo.
      stop_analyser_ = true;
      log(Level::Error, std::string("Run ended by an unexpected error: ") + e.what());
    } catch (...) {
      stop_analyser_ = true;
      log(Level::Error, "Run ended by an unexpected error.");
    }
    done();
  }

 private:
  bool cancelled() const { return svc_.flags->cancel.load(); }

  // Stop and pause points of every loop; false when the run must stop.
  bool may_go_on() {
    // Pause is polled, so resuming takes up to PAUSE_POLL to be noticed. Cancel also ends a pause,
    // otherwise a paused run could not be stopped.
    if (cancelled()) return false;
    while (svc_.flags->pause && !cancelled()) std::this_thread::sleep_for(PAUSE_POLL);
    return !cancelled();
  }

  void log(Level l, const std::string& m) { svc_.sink->log(l, m); }

  void done() {
    // The exchange lets the first call through and turns later ones into nothing.
    if (!done_called_.exchange(true)) svc_.sink->done(stats_.snapshot());
  }

  void body() {
    log(Level::Info, "Scanning " + opt_.folder + "...");
    std::string scan_error;
    std::vector<std::string> images = scan_folder(opt_.folder, opt_.recursive, &scan_error);
    // A scan error does not end the run; the photos listed before it are still processed.
    if (!scan_error.empty()) log(Level::Error, "Scan error: " + scan_error);
    stats_.total = static_cast<int>(images.size());
    if (images.empty()) {
      log(Level::Warn, "No images found in the selected folder.");
      return;
    }
    if (opt_.skip_rated) {
      log(Level::Info, "Found " + with_separators(static_cast<long long>(images.size())) +
                           " images. Checking for existing ratings...");
      images = filter_unrated(images, svc_);
      // From here the total counts only the photos left after the rating check: 200 found and 150
      // already rated gives 50.
      stats_.total = static_cast<int>(images.size());
      if (images.empty()) {
        log(Level::Success, "All images already have ratings \u2014 nothing to do.");
        return;
      }
    }
    log(Level::Info, "Found " + with_separators(static_cast<long long>(images.size())) +
                         " images. Analysing...");
    if (opt_.action == PoorAction::Choose) {
      process_choose_parallel(images);
      return;
    }
    std::vector<PoorImage> poor = analyse_images(images);
    // Cancelling during analysis means no photo is rated or trashed, even when poor ones were
    // already found.
    if (cancelled()) {
      log(Level::Warn, "Processing cancelled.");
      return;
    }
    if (poor.empty()) {
      log(Level::Info, "");
      log(Level::Success, "No poor quality images found!");
      return;
    }
    log(Level::Info, "Found " + std::to_string(poor.size()) +
                         " poor quality image(s). Applying action: " +
                         std::string(action_name(opt_.action)) + "...");
    if (opt_.action == PoorAction::Rate)
      phase_rate(poor);
    else if (opt_.action == PoorAction::Delete)
      phase_delete(poor);
  }

  // Steps shared by both analysis loops for photo i of n; the poor photo,
  // if any, in `poor`.
  void analyse_one(const std::string& path, int i, int n, std::optional<PoorImage>* poor) {
    AnalysisResult res;
    try {
      res = svc_.analyze(fs::path(path), opt_.settings);
    } catch (const std::exception& e) {
      // An exception from the analysis, such as a threshold that is not a number, costs this photo
      // only. It counts as an error but not as analysed.
      log(Level::Error, "Error: " + file_name(path) + DASH + e.what());
      ++stats_.errors;
      return;
    }
    int analysed = ++stats_.analysed;
    // Must come before the test of the reasons: an unreadable photo also carries a reason, and
    // would otherwise be taken as poor and be rated or trashed.
    if (res.error) {
      log(Level::Error, "Error: " + file_name(path) + DASH + *res.error);
      ++stats_.errors;
      return;
    }
    bool is_poor = !res.reasons.empty();
    if (is_poor) {
      ++stats_.poor;
      std::string joined;
      for (const auto& r : res.reasons) joined += (joined.empty() ? "" : ", ") + r;
      log(Level::Warn, "Poor: " + file_name(path) + DASH + joined);
      *poor = PoorImage{path, res.reasons, res.scores};
    } else if (analysed <= OK_LINES_MAX) {
      log(Level::Skip, "OK: " + file_name(path));
    } else if (analysed == OK_LINES_MAX + 1) {
      log(Level::Info, "(suppressing OK messages for remaining images)");
    }
    // `n` is the length of the list and `analysed` the photos that gave a result, so `analysed`
    // can lag behind i + 1 after errors. Progress uses the position instead: i = 2 of n = 8 gives
    // 37.5 percent.
    svc_.sink->image_result(path, is_poor, res.reasons, analysed, n);
    svc_.sink->progress(100.0 * (i + 1) / n, pct_text("Analysing", i + 1, n, true));
  }

  std::vector<PoorImage> analyse_images(const std::vector<std::string>& images) {
    std::vector<PoorImage> poor;
    const int n = static_cast<int>(images.size());
    for (int i = 0; i < n; ++i) {
      if (!may_go_on()) break;
      std::optional<PoorImage> p;
      analyse_one(images[i], i, n, &p);
      if (p) poor.push_back(std::move(*p));
    }
    return poor;
  }

  void phase_rate(const std::vector<PoorImage>& poor) {
    const int n = static_cast<int>(poor.size());
    for (int i = 0; i < n; ++i) {
      if (!may_go_on()) break;
      if (write_rating(poor[i].path, 1, svc_)) {
        ++stats_.rated;
        log(Level::Success, "Rated: " + file_name(poor[i].path));
      } else {
        ++stats_.errors;
      }
      svc_.sink->progress(100.0 * (i + 1) / n, pct_text("Rating", i + 1, n, false));
    }
  }

  // Counts and logs the outcome itself, for both delete mode and a delete chosen in review, so
  // callers need not act on the result.
  bool trash_one(const std::string& path) {
    std::string err;
    if (send_to_trash(svc_.trash, path, &err)) {
      ++stats_.deleted;
      log(Level::Success, "Deleted: " + file_name(path));
      return true;
    }
    ++stats_.errors;
    log(Level::Error, "Delete failed: " + file_name(path) + DASH + err);
    return false;
  }

  void phase_delete(const std::vector<PoorImage>& poor) {
    const int n = static_cast<int>(poor.size());
    for (int i = 0; i < n; ++i) {
      if (!may_go_on()) break;
      trash_one(poor[i].path);
      svc_.sink->progress(100.0 * (i + 1) / n, pct_text("Deleting", i + 1, n, false));
    }
  }

  // std::thread has no join with a time limit, so this flag and its condition variable let close()
  // wait for a limited time.
  struct AnalyserEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };

  void analyser(const std::vector<std::string>& images, const std::shared_ptr<ReviewQueue>& q) {
    const int n = static_cast<int>(images.size());
    // An exception that left a thread's function would end the whole process, so it is logged here
    // and the thread goes on to put its end marker.
    try {
      for (int i = 0; i < n; ++i) {
        if (stop_analyser_ || !may_go_on()) break;
        std::optional<PoorImage> p;
        analyse_one(images[i], i, n, &p);
        if (p) q->put(std::move(p));
      }
    } catch (const std::exception& e) {
      log(Level::Error, std::string("Analysis ended by an unexpected error: ") + e.what());
    } catch (...) {
      log(Level::Error, "Analysis ended by an unexpected error.");
    }
  }

  void process_choose_parallel(const std::vector<std::string>& images) {
    auto q = std::make_shared<ReviewQueue>();
    auto end = std::make_shared<AnalyserEnd>();
    auto self = shared_from_this();
    // The lambda copies the photo list and the shared pointers, so nothing it uses belongs to this
    // stack frame and the thread may outlive the call.
    std::thread analyser_thread([self, images, q, end] {
      self->analyser(images, q);
      q->put(std::nullopt);  // the end marker, whatever happened above
      {
        std::lock_guard lock(end->mu);
        end->ended = true;
      }
      end->cv.notify_all();
    });
    // Whatever ends the review loop, the analyser must not run on unwatched.
    bool closed = false;
    auto close = [&] {
      // The guard below holds a copy of this lambda, but both refer to the same `closed`, so the
      // second call does nothing.
      if (closed) return;
      closed = true;
      stop_analyser_ = true;
      std::unique_lock lock(end->mu);
      bool ended = end->cv.wait_for(lock, ANALYSER_STOP_WAIT, [&] { return end->ended; });
      lock.unlock();
      if (ended)
        analyser_thread.join();
      else
        analyser_thread.detach();  // it holds its own references and ends after its photo
    };
    // Declared after the thread, so it runs before the thread is destroyed. If the loop throws,
    // destroying a thread neither joined nor detached would terminate the program.
    struct CloseOnExit {
      std::function<void()> f;
      ~CloseOnExit() { f(); }
    } close_on_exit{close};

    const int n = static_cast<int>(images.size());
    int reviewed = 0;
    while (true) {
      if (!may_go_on()) break;
      std::optional<PoorImage> item;
      // A timeout goes back to the top of the loop, so cancel and pause are noticed while the
      // queue stays empty.
      if (!q->take(&item, QUEUE_POLL)) continue;
      if (!item) break;
      ++reviewed;
      int pending = q->pending();
      int analysed = stats_.analysed;
      svc_.sink->progress(100.0 * analysed / n, review_status(reviewed, pending, analysed, n));
      const ReviewAnswer choice =
          svc_.review ? svc_.review(*item, reviewed, std::nullopt) : ReviewAnswer::skip();
      // The user may have stopped the run while the question was open; the answer is then dropped
      // and the photo left alone.
      if (cancelled()) break;
      if (choice.kind == ReviewAnswer::Kind::Rate) {
        const int rating = choice.stars;
        if (write_rating(item->path, rating, svc_)) {
          ++stats_.rated;
          log(Level::Success,
              "Rated " + std::to_string(rating) + "\u2605: " + file_name(item->path));
        } else {
          ++stats_.errors;
        }
      } else if (choice.kind == ReviewAnswer::Kind::Delete) {
        trash_one(item->path);
      } else {
        ++stats_.skipped;
        log(Level::Skip, "Skipped: " + file_name(item->path));
      }
    }
    // Called here and not left to the guard, so that a joined analyser has made its last change to
    // the poor count before it is read below.
    close();
    if (stats_.poor == 0 && !cancelled()) {
      log(Level::Info, "");
      log(Level::Success, "No poor quality images found!");
    }
  }

  RunOptions opt_;
  RunServices svc_;
  Stats stats_;
  std::atomic<bool> done_called_{false};
  std::atomic<bool> stop_analyser_{false};
};

}  // namespace

void process_worker(const RunOptions& options, const RunServices& services) {
  auto run = std::make_shared<Run>(options, services);
  run->process_worker();
}

}  // namespace tess::rater
