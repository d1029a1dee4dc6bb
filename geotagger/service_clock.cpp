/*
 * Supplies the real steady clock and sleep behind ServiceClock, and formats numbers for request
 * texts without depending on the locale.
 */
#include "geotagger/service_clock.h"

#include <charconv>
#include <cmath>
#include <thread>

namespace tess::geotagger {

ServiceClock ServiceClock::real() {
  ServiceClock c;
  c.now = [] { return Clock::now(); };
  c.sleep = [](Clock::duration d) {
    if (d > Clock::duration::zero()) std::this_thread::sleep_for(d);
  };
  return c;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Extreme doubles need over 300 characters in fixed form, which still fits.
  char buf[512];
  const double v = value == 0 ? 0.0 : value;  // no "-0"
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace tess::geotagger
