/*
 * Pause is the event set_, guarded by mu_ and awaited on cv_; quit is an atomic flag that
 * start_run clears.
 */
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
  // Notified after the lock is released, so a woken worker need not wait for mu_.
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

std::string_view tag_name(LineTag tag) {
  switch (tag) {
    // Plain leaves the switch for the empty name below.
    case LineTag::Plain:
      break;
    case LineTag::Ok:
      return "ok";
    case LineTag::Err:
      return "err";
    case LineTag::Warn:
      return "warn";
    case LineTag::Dim:
      return "dim";
    case LineTag::Bold:
      return "bold";
    case LineTag::Purple:
      return "purple";
  }
  return "";
}

}  // namespace tess::sync
