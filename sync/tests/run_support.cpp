/*
 * Turns each sink call into one text and keeps the texts in order, so tests can compare a run with
 * a plain list. The run's thread adds while the test's thread reads or waits, so the list is
 * guarded by a mutex and readers get copies.
 */
#include "sync/tests/run_support.h"

#include <algorithm>
#include <chrono>

namespace tess::sync::testing {

void RecordingSink::add(std::string e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  cv_.notify_all();
  // Called after the lock is released, so the hook may itself call events() or has() without a
  // deadlock.
  if (on_event) on_event(e);
}

void RecordingSink::log(const std::string& text, LineTag tag) {
  add("log[" + std::string(tag_name(tag)) + "] " + text);
}
void RecordingSink::status(const std::string& text) { add("status " + text); }
void RecordingSink::bar(long value, std::optional<long> maximum) {
  add("bar " + std::to_string(value) + (maximum ? "/" + std::to_string(*maximum) : ""));
}
void RecordingSink::bar_bounce() { add("bounce"); }
void RecordingSink::end() { add("end"); }

std::vector<std::string> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::lines() const {
  std::vector<std::string> out;
  for (const auto& e : events())
    if (e.rfind("log", 0) == 0) out.push_back(e.substr(3));
  return out;
}

bool RecordingSink::has(const std::string& event) const {
  auto ev = events();
  return std::find(ev.begin(), ev.end(), event) != ev.end();
}

bool RecordingSink::wait_for(const std::string& event) {
  std::unique_lock lock(mu_);
  // The condition searches the whole history, so an event that arrived before the call is found at
  // once.
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  });
}

}  // namespace tess::sync::testing
