// Glimmerand's options for a benchmark's data folder: the metadata cache and
// the thumbnails inside it, and the background maintenance held off so that
// it takes no share of what is measured.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "browser/app/glimmerand_app.h"

namespace tess::bench {

inline tess::browser::AppOptions glimmerand_options(const std::filesystem::path& dir) {
  tess::browser::AppOptions o;
  o.imagecache_db = dir / "imagecache.db";
  o.server.thumb_dir = dir / "thumbs";
  std::filesystem::create_directories(o.server.thumb_dir);
  o.gallery.thumbcache_dir = o.server.thumb_dir;
  o.gallery.sleeps.before_start = std::chrono::hours(1);
  return o;
}

// What the page reports through the bridge's "report" method, in order; the
// bridge calls in on threads of its own.
class PageReports {
 public:
  using Json = nlohmann::json;
  void attach(tess::webview::Bridge& bridge) {
    bridge.add("report", [this](const Json& a) {
      std::lock_guard g(mutex_);
      reports_.push_back(a.at(0));
      return Json();
    });
  }
  std::size_t size() const {
    std::lock_guard g(mutex_);
    return reports_.size();
  }
  // The newest report, or null when none came.
  Json last() const {
    std::lock_guard g(mutex_);
    return reports_.empty() ? Json() : reports_.back();
  }
  std::vector<Json> all() const {
    std::lock_guard g(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> reports_;
};

// The program with its page window started, the page reporting into
// `reports`; `more` adds the bench's own bridge methods.
struct PageApp {
  PageApp(const tess::browser::AppOptions& o, const std::filesystem::path& dir,
          const std::function<void(tess::webview::Bridge&)>& more = {})
      : host({.storage_dir = dir / "webview"}), app(o) {
    auto bridge = app.make_bridge();
    reports.attach(*bridge);
    if (more) more(*bridge);
    win = app.create_window(host, bridge);
    app.start_deferred_init();
  }
  tess::webview::Host host;
  tess::browser::GlimmerandApp app;
  PageReports reports;
  std::shared_ptr<tess::webview::Window> win;
};

}  // namespace tess::bench
