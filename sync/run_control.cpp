#include "sync/run_control.h"

namespace tess::sync {

void RunControl::start_run() {
  quit_ = false;
  resume();
}

void RunControl::pause() {
  std::lock_guard lock(mu_);
  set_ = false;
}

void RunControl::resume() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool RunControl::running() const {
  std::lock_guard lock(mu_);
  return set_;
}

void RunControl::quit() {
  quit_ = true;
  resume();
}

bool RunControl::wait_then_quit() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
  return quit_.load();
}

}  // namespace tess::sync
