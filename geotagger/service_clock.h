// Monotonic time and sleeping for the online services, replaceable in tests so
// rate limits and cooldowns can be checked without waiting for them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tess::geotagger {

struct ServiceClock {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;

  static ServiceClock real();
};

using StatusCallback = std::function<void(const std::string&)>;

// Service states shown by the main window: not asked yet, answering, failing.
enum class ServiceState { Unknown, Up, Down };

// A number as it goes into request texts: whole numbers without a decimal
// point, others as the shortest plain decimal text that reads back the same
// (never an exponent).
std::string number_text(double value);

}  // namespace tess::geotagger
