// Reverse geocoder: answers from the geocode store's cache, else asks the
// Nominatim service (at most one request per 1.1 s per geocoder) and caches
// every place it returns.
#pragma once

#include "geotagger/geocache.h"
#include "geotagger/service_clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tess::geotagger {

inline constexpr const char* NOMINATIM_REVERSE_URL = "https://nominatim.openstreetmap.org/reverse";
inline constexpr const char* NOMINATIM_USER_AGENT = "Tessavane/1.0";
inline constexpr std::chrono::milliseconds NOMINATIM_SPACING{1100};

struct NominatimOptions {
  std::string endpoint = NOMINATIM_REVERSE_URL;
  std::chrono::milliseconds timeout{1000};
  ServiceClock clock = ServiceClock::real();
};

// Last outcome of any geocoder's request in this process (for the status bar).
ServiceState nominatim_state();

class ReverseGeocoder {
 public:
  // The geocoder uses `cache` but does not own it.
  explicit ReverseGeocoder(GeoCache& cache, NominatimOptions options = {});

  // (record, was_cached); (nullopt, false) when the service knows no place
  // there or the request failed.
  std::pair<std::optional<Location>, bool> geocode(double lat, double lon,
                                                   const StatusCallback& status_callback = {});

  // Waits until the next request is allowed.
  void rate_limit(const StatusCallback& status_callback = {});

 private:
  GeoCache& cache_;
  NominatimOptions options_;
  std::optional<ServiceClock::Clock::time_point> last_request_;
};

}  // namespace tess::geotagger
