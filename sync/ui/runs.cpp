// Starting the two runs and the sink through which their workers reach a page.
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "suite/tk/dialogs.h"
#include "sync/iptc_run.h"
#include "sync/ui/concordell_app.h"

namespace fs = std::filesystem;

namespace tess::sync::ui {

// Forwards one run's reports to its page on the GUI thread, in order; drops
// them once the window is gone. A burst (a thousand log lines after a read)
// is worked off a few milliseconds at a time, so timers and input are never
// held up for long.
class ConcordellApp::Sink : public RunSink {
 public:
  Sink(Alive alive, Page page) : q_(std::make_shared<Queue>()) {
    q_->alive = std::move(alive);
    q_->page = page;
  }
  void log(const std::string& text, const std::string& tag) override {
    post([text, tag](ConcordellApp& a, Page p) { a.log_msg(p, text, tag); });
  }
  void status(const std::string& text) override {
    post([text](ConcordellApp& a, Page p) { a.page(p).status_lbl.configure("-text", text); });
  }
  void bar(long value, std::optional<long> maximum) override {
    post([value, maximum](ConcordellApp& a, Page p) {
      tk::Widget bar = a.page(p).progress;
      bar("stop");
      bar.configure("-mode", "determinate");
      if (maximum) bar.configure("-maximum", *maximum);
      bar.configure("-value", value);
    });
  }
  void bar_bounce() override {
    post([](ConcordellApp& a, Page p) {
      tk::Widget bar = a.page(p).progress;
      bar.configure("-mode", "indeterminate", "-maximum", 50);
      bar("start", 15);
    });
  }
  void end() override {
    post([](ConcordellApp& a, Page p) { a.run_ended(p); });
  }

 private:
  using Item = std::function<void(ConcordellApp&, Page)>;
  struct Queue {
    Alive alive;
    Page page;
    std::mutex mu;
    std::deque<Item> items;
    bool scheduled = false;
  };
  static constexpr std::chrono::milliseconds SLICE{8};

  void post(Item fn) {
    {
      std::lock_guard lock(q_->mu);
      q_->items.push_back(std::move(fn));
      if (q_->scheduled) return;
      q_->scheduled = true;
    }
    tk::post([q = q_] { drain(q); });
  }
  static void drain(const std::shared_ptr<Queue>& q) {
    const auto until = std::chrono::steady_clock::now() + SLICE;
    while (true) {
      Item item;
      {
        std::lock_guard lock(q->mu);
        if (q->items.empty()) {
          q->scheduled = false;
          return;
        }
        item = std::move(q->items.front());
        q->items.pop_front();
      }
      ConcordellApp* app = q->alive->load();
      if (!app) continue;
      item(*app, q->page);
      if (std::chrono::steady_clock::now() >= until) break;
    }
    // The rest after the timers and events that are due.
    if (ConcordellApp* app = q->alive->load()) app->tk_.after(1, [q] { drain(q); });
  }
  std::shared_ptr<Queue> q_;
};

bool ConcordellApp::start_checks(std::optional<std::string>* exiftool) {
  const std::string folder = folder_var_->str();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    tk::show_warning(tk_, "No folder", "Please select a valid folder.", tk_.root());
    return false;
  }
  *exiftool = opt_.find_exiftool();
  if (!*exiftool) {
    tk::show_error(tk_, "exiftool not found", "Cannot find exiftool.exe.", tk_.root());
    return false;
  }
  return true;
}

void ConcordellApp::run_ended(Page p) {
  (p == Page::Iptc ? iptc_running_ : face_running_) = false;
  page(p).start_btn.configure("-state", "normal");
  hide_sync_controls(p);
}

void ConcordellApp::iptc_sync() {
  if (iptc_running_) return;
  std::optional<std::string> exiftool;
  if (!start_checks(&exiftool)) return;
  IptcRunOptions o;
  o.folder = folder_var_->str();
  o.include_subfolders = subfolder_var_->get_bool();
  o.iptc_master = master_var_->str() == "iptc";
  o.exiftool = exiftool;
  clear_log(Page::Iptc);
  w_.iptc.start_btn.configure("-state", "disabled");
  show_sync_controls(Page::Iptc);
  iptc_running_ = true;
  auto sink = std::make_shared<Sink>(alive_, Page::Iptc);
  std::thread([o, control = control_, sink] { run_iptc_sync(o, *control, *sink); }).detach();
}

void ConcordellApp::face_sync() {
  if (face_running_) return;
  std::optional<std::string> exiftool;
  if (!start_checks(&exiftool)) return;
  FaceRunOptions o;
  o.folder = folder_var_->str();
  o.include_subfolders = subfolder_var_->get_bool();
  o.targets = {face_vars_[0]->get_bool(), face_vars_[1]->get_bool(), face_vars_[2]->get_bool(),
               face_vars_[3]->get_bool()};
  o.exiftool = exiftool;
  clear_log(Page::Face);
  w_.face.start_btn.configure("-state", "disabled");
  show_sync_controls(Page::Face);
  face_running_ = true;
  auto sink = std::make_shared<Sink>(alive_, Page::Face);
  // Each run starts with no remembered answers: the run keeps its own.
  std::thread([o, control = control_, sink, ask = opt_.conflict_answer] {
    run_face_sync(o, *control, *sink, ask);
  }).detach();
}

}  // namespace tess::sync::ui
