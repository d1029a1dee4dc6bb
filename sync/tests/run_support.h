// A sink that records what a run reports, for the run and window tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/run_control.h"

namespace tess::sync::testing {

// Events as texts: "log[tag] text", "status text", "bar V" or "bar V/MAX",
// "bounce", "end". `on_event` (optional) runs on the run's thread after each.
class RecordingSink : public RunSink {
 public:
  void log(const std::string& text, LineTag tag) override;
  void status(const std::string& text) override;
  void bar(long value, std::optional<long> maximum) override;
  void bar_bounce() override;
  void end() override;

  std::vector<std::string> events() const;
  // Only the "log[...]" events, as "[tag] text".
  std::vector<std::string> lines() const;
  bool has(const std::string& event) const;
  // Blocks until an event equal to `event` arrives (false after 60 s).
  bool wait_for(const std::string& event);

  std::function<void(const std::string&)> on_event;

 private:
  void add(std::string e);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace tess::sync::testing
