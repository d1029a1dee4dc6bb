// Starting the two runs and the sink through which their workers reach a page.
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "suite/exiftool.h"
#include "suite/exiftool_leftovers.h"
#include "suite/tk/dialogs.h"
#include "sync/cache_actions.h"
#include "sync/iptc_run.h"
#include "sync/ui/concordell_app.h"

namespace fs = std::filesystem;

namespace tess::sync::ui {

// Hands one run's page updates to the GUI thread, in order; drops them once
// the window is gone. A burst (a thousand log lines after a read) is worked
// off a few milliseconds at a time, so timers and input are never held up.
class ConcordellApp::Poster {
 public:
  using Item = std::function<void(ConcordellApp&, Page)>;
  Poster(Alive alive, Page page) : q_(std::make_shared<Queue>()) {
    q_->alive = std::move(alive);
    q_->page = page;
  }
  // May be called from several threads. The first item put into an idle queue schedules a drain;
  // later ones are just appended, so a thousand log lines cost one tk::post here and not a
  // thousand.
  void post(Item fn) {
    {
      std::lock_guard lock(q_->mu);
      q_->items.push_back(std::move(fn));
      if (q_->scheduled) return;
      q_->scheduled = true;
    }
    // Captures the queue and not the Poster, so items still waiting survive the sink that posted
    // them. The lock has been released by now.
    tk::post([q = q_] { drain(q); });
  }

 private:
  // alive and page are set in the constructor and then only read. items and scheduled are shared
  // between threads and need mu.
  struct Queue {
    Alive alive;
    Page page;
    std::mutex mu;
    std::deque<Item> items;
    // Stays true from the first post until a drain finds the queue empty, including the wait
    // between two slices. That keeps a second drain from running alongside and mixing up the
    // order.
    bool scheduled = false;
  };
  // The time is checked after an item has run, so one slow item can exceed the slice.
  static constexpr std::chrono::milliseconds SLICE{8};

  // Runs on the GUI thread, where the items may touch widgets.
  static void drain(const std::shared_ptr<Queue>& q) {
    const auto until = std::chrono::steady_clock::now() + SLICE;
    while (true) {
      Item item;
      {
        std::lock_guard lock(q->mu);
        if (q->items.empty()) {
          // Cleared under the same lock as the empty test. Otherwise an item added between the two
          // would see a drain as scheduled and stay in the queue.
          q->scheduled = false;
          return;
        }
        // Taken out under the lock but run without it, so workers can go on posting while a widget
        // is updated.
        item = std::move(q->items.front());
        q->items.pop_front();
      }
      ConcordellApp* app = q->alive->load();
      // With the window gone the loop runs on to the end of the queue, discarding items without
      // looking at the clock.
      if (!app) continue;
      item(*app, q->page);
      if (std::chrono::steady_clock::now() >= until) break;
    }
    // The rest after the timers and events that are due.
    if (ConcordellApp* app = q->alive->load()) app->tk_.after(1, [q] { drain(q); });
  }
  std::shared_ptr<Queue> q_;
};

// A sync run's reports on its page.
class ConcordellApp::Sink : public RunSink {
 public:
  Sink(Alive alive, Page page) : poster_(std::move(alive), page) {}
  void log(const std::string& text, LineTag tag) override {
    poster_.post(
        [text, tag](ConcordellApp& a, Page p) { a.log_msg(p, text, std::string(tag_name(tag))); });
  }
  void status(const std::string& text) override {
    poster_.post([text](ConcordellApp& a, Page p) { a.show_status(p, text); });
  }
  // Without a maximum the bar keeps the one it has. After bar_bounce that is 50, so the first call
  // that follows a bounce should bring its own.
  void bar(long value, std::optional<long> maximum) override {
    poster_.post([value, maximum](ConcordellApp& a, Page p) {
      tk::Widget bar = a.page(p).progress;
      // Ends the timer started by bar_bounce, which would otherwise go on moving the value.
      bar("stop");
      bar.configure("-mode", "determinate");
      if (maximum) bar.configure("-maximum", *maximum);
      bar.configure("-value", value);
    });
  }
  void bar_bounce() override {
    poster_.post([](ConcordellApp& a, Page p) {
      tk::Widget bar = a.page(p).progress;
      bar.configure("-mode", "indeterminate", "-maximum", 50);
      // Moves the bar on every 15 milliseconds until "stop".
      bar("start", 15);
    });
  }
  // Goes through the same queue as the log lines, so the page is released after everything posted
  // earlier has been shown.
  void end() override {
    poster_.post([](ConcordellApp& a, Page p) { a.run_ended(p); });
  }

 private:
  Poster poster_;
};

// A cache action's reports on the cache page; its thumbnail workers post too.
class ConcordellApp::PageCacheSink : public CacheSink {
 public:
  explicit PageCacheSink(Alive alive) : poster_(std::move(alive), Page::Cache) {}
  void log(const std::string& text, LineTag tag) override {
    poster_.post(
        [text, tag](ConcordellApp& a, Page p) { a.log_msg(p, text, std::string(tag_name(tag))); });
  }
  void status(const std::string& text) override {
    poster_.post([text](ConcordellApp& a, Page p) { a.show_status(p, text); });
  }
  void bar_maximum(CacheBar bar, long maximum) override {
    poster_.post([bar, maximum](ConcordellApp& a, Page p) {
      const PageWidgets& pw = a.page(p);
      (bar == CacheBar::Meta ? pw.progress : pw.thumb_progress).configure("-maximum", maximum);
    });
  }
  // A label left out keeps the text shown beside the bar; one such text is "3 / 3".
  void progress(CacheBar bar, long value, std::optional<std::string> label) override {
    poster_.post([bar, value, label](ConcordellApp& a, Page p) {
      const PageWidgets& pw = a.page(p);
      (bar == CacheBar::Meta ? pw.progress : pw.thumb_progress).configure("-value", value);
      if (label) (bar == CacheBar::Meta ? pw.meta_lbl : pw.thumb_lbl).configure("-text", *label);
    });
  }
  void end() override {
    poster_.post([](ConcordellApp& a, Page p) { a.run_ended(p); });
  }

 private:
  Poster poster_;
};

namespace {

// A photo's leftover removed by the run's writes is said in the page's log.
WriteLeftoverReport leftover_report(RunSink& sink) {
  // Holds the sink by reference, so the sink must outlive the report.
  return WriteLeftoverReport([&sink](const std::string& line) { sink.log(line, LineTag::Warn); });
}

}  // namespace

// On true, *exiftool holds a value; on false, the user has already been told why. The folder is
// tested first, so with both missing just the folder warning appears.
bool ConcordellApp::start_checks(std::optional<std::string>* exiftool) {
  const std::string folder = folder_var_->str();
  std::error_code ec;
  // The overload with an error code returns false for a path that cannot be examined, where the
  // other one would throw.
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    tk::show_warning(tk_, "No folder", "Please select a valid folder.", tk_.root());
    return false;
  }
  *exiftool = opt_.find_exiftool();
  if (!*exiftool) {
    tk::show_error(tk_, "exiftool not found", std::string("Cannot find ") + EXIFTOOL_FILE + ".",
                   tk_.root());
    return false;
  }
  return true;
}

// Reached through the sink's end(), on the GUI thread. Leaves the shared control alone, since
// another page may still have a run.
void ConcordellApp::run_ended(Page p) {
  running_[static_cast<int>(p)] = false;
  page(p).start_btn.configure("-state", "normal");
  hide_sync_controls(p);
}

// Returns at once if this page has a run; a run on another page does not prevent the start.
void ConcordellApp::iptc_sync() {
  if (running_[static_cast<int>(Page::Iptc)]) return;
  std::optional<std::string> exiftool;
  if (!start_checks(&exiftool)) return;
  // Copied out of the Tk variables here, so the worker needs no Tk call and later changes in the
  // window do not affect the run.
  IptcRunOptions o;
  o.folder = folder_var_->str();
  o.include_subfolders = subfolder_var_->get_bool();
  o.iptc_master = master_var_->str() == "iptc";
  o.exiftool = exiftool;
  clear_log(Page::Iptc);
  w_.iptc.start_btn.configure("-state", "disabled");
  show_sync_controls(Page::Iptc);
  running_[static_cast<int>(Page::Iptc)] = true;
  auto sink = std::make_shared<Sink>(alive_, Page::Iptc);
  // The thread owns copies of the options, the control and the sink, so it can finish after the
  // window has closed.
  std::thread([o, control = control_, sink] {
    // Kept for its lifetime: it covers the whole run and, as a local, is destroyed before the
    // captured sink it refers to.
    const WriteLeftoverReport report = leftover_report(*sink);
    run_iptc_sync(o, *control, *sink);
  }).detach();
}

void ConcordellApp::face_sync() {
  if (running_[static_cast<int>(Page::Face)]) return;
  std::optional<std::string> exiftool;
  if (!start_checks(&exiftool)) return;
  FaceRunOptions o;
  o.folder = folder_var_->str();
  o.include_subfolders = subfolder_var_->get_bool();
  // Indexes follow the order of the boxes in build_face_page: Microsoft, ACDSee, PersonInImage,
  // keywords.
  o.targets = {face_vars_[0]->get_bool(), face_vars_[1]->get_bool(), face_vars_[2]->get_bool(),
               face_vars_[3]->get_bool()};
  o.exiftool = exiftool;
  clear_log(Page::Face);
  w_.face.start_btn.configure("-state", "disabled");
  show_sync_controls(Page::Face);
  running_[static_cast<int>(Page::Face)] = true;
  auto sink = std::make_shared<Sink>(alive_, Page::Face);
  // Each run starts with no remembered answers: the run keeps its own.
  std::thread([o, control = control_, sink, ask = opt_.conflict_answer] {
    const WriteLeftoverReport report = leftover_report(*sink);
    // ask is called on this worker thread; the default one blocks it until the dialog has been
    // answered.
    run_face_sync(o, *control, *sink, ask);
  }).detach();
}

// Follows the same steps as the two sync starts, but also clears what an earlier action left in
// the bars and their labels.
void ConcordellApp::cache_start() {
  if (running_[static_cast<int>(Page::Cache)]) return;
  std::optional<std::string> exiftool;
  if (!start_checks(&exiftool)) return;
  CacheEnv env;
  env.folder = folder_var_->str();
  env.include_subfolders = subfolder_var_->get_bool();
  env.exiftool = exiftool;
  env.db_file = opt_.cache_db;
  env.thumb_dir = opt_.thumb_dir;
  env.workers = opt_.thumb_workers;
  // The radio button's value picks the action once, here.
  using CacheAction = CacheRunResult (*)(const CacheEnv&, const RunControl&, CacheSink&);
  // Anything other than "refresh" or "cleanup" builds the cache.
  const std::string chosen = cache_action_var_->str();
  const CacheAction action = chosen == "refresh"   ? cache_refresh
                             : chosen == "cleanup" ? cache_cleanup
                                                   : cache_build;
  clear_log(Page::Cache);
  w_.cache.start_btn.configure("-state", "disabled");
  show_sync_controls(Page::Cache);
  // Puts both bars at 0 of 100 until the worker reports its real maximum.
  for (const tk::Widget& bar : {w_.cache.progress, w_.cache.thumb_progress})
    bar.configure("-value", 0, "-maximum", 100);
  w_.cache.meta_lbl.configure("-text", "");
  w_.cache.thumb_lbl.configure("-text", "");
  running_[static_cast<int>(Page::Cache)] = true;
  auto sink = std::make_shared<PageCacheSink>(alive_);
  std::thread([env, action, control = control_, sink] { action(env, *control, *sink); }).detach();
}

}  // namespace tess::sync::ui
