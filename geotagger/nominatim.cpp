/*
 * Turns a position into place names, from the cache where it can and else by one spaced HTTP
 * request to Nominatim. read_answer sorts the reply into failure, no place or an address, and
 * geocode maps the address to a Location and stores it. The returned flag is true only for a cache
 * hit. Failures come back as an empty result, with the reason logged and passed to the status
 * callback.
 */
#include "geotagger/nominatim.h"

#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/net/http.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cmath>

namespace tess::geotagger {
namespace {

// One state for the whole process, shared by all geocoders. Cache hits and "no place" answers
// leave it as it was.
std::atomic<ServiceState> g_nominatim_state{ServiceState::Unknown};

// First non-empty text among the address keys.
std::string first_of(const nlohmann::json& address, std::initializer_list<const char*> keys) {
  // Key order is priority: an empty "city" beside a filled "town" gives the town.
  for (const char* k : keys) {
    auto it = address.find(k);
    if (it != address.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

struct Answer {
  bool failed = false;
  std::string error;                      // when failed
  std::optional<nlohmann::json> address;  // none: no place at the position
};

Answer read_answer(const net::Response& res) {
  Answer a;
  if (!res.transport_ok) {
    a.failed = true;
    a.error = res.timed_out ? "request timed out (" + res.error + ")" : res.error;
    return a;
  }
  if (res.status >= 400) {
    a.failed = true;
    a.error = "HTTP " + std::to_string(res.status);
    return a;
  }
  auto doc = read_json(res.body, false);
  if (doc.is_discarded()) {
    a.failed = true;
    a.error = "answer is not JSON";
    return a;
  }
  // A null, {} or [] means no place; a list with entries falls through to "unexpected answer".
  if (doc.is_null() || (doc.is_structured() && doc.empty())) return a;  // no place
  if (!doc.is_object()) {
    a.failed = true;
    a.error = "unexpected answer";
    return a;
  }
  if (auto err = doc.find("error"); err != doc.end()) {
    const std::string text = err->is_string() ? err->get<std::string>() : err->dump();
    // The service's wording for a position without a result, matched exactly; other error texts
    // count as failures.
    if (text == "Unable to geocode") return a;
    a.failed = true;
    a.error = text;
    return a;
  }
  auto addr = doc.find("address");
  // A missing address becomes an empty object, not "no place", so geocode still reports Up and
  // stores empty fields.
  a.address = (addr != doc.end() && addr->is_object()) ? *addr : nlohmann::json::object();
  return a;
}

}  // namespace

ServiceState nominatim_state() { return g_nominatim_state.load(); }

ReverseGeocoder::ReverseGeocoder(GeoCache& cache, NominatimOptions options)
    : cache_(cache), options_(std::move(options)) {}

void ReverseGeocoder::rate_limit(const StatusCallback& status_callback) {
  if (!last_request_) return;
  const auto wait = *last_request_ + NOMINATIM_SPACING - options_.clock.now();
  if (wait <= ServiceClock::Clock::duration::zero()) return;
  const double secs = std::chrono::duration<double>(wait).count();
  // Half a second or less would round to "0s", so such waits pass without a message but are still
  // slept in full.
  if (status_callback && secs > 0.5)
    status_callback("Nominatim rate limit, waiting " + number_text(std::nearbyint(secs)) + "s...");
  options_.clock.sleep(wait);
}

std::pair<std::optional<Location>, bool> ReverseGeocoder::geocode(
    double lat, double lon, const StatusCallback& status_callback) {
  if (auto hit = cache_.lookup(lat, lon)) return {std::move(hit), true};
  // Must come before the new stamp, or each call would wait the whole spacing. As the stamp
  // precedes the fetch, a slow request uses up part of the next wait.
  rate_limit(status_callback);
  // A failed request counts for the spacing too.
  last_request_ = options_.clock.now();

  net::Request req;
  req.url = options_.endpoint + "?lat=" + number_text(lat) + "&lon=" + number_text(lon) +
            "&format=json&accept-language=en&addressdetails=1";
  req.user_agent = NOMINATIM_USER_AGENT;
  req.timeout = options_.timeout;
  req.connect_timeout = options_.timeout;
  const Answer answer = read_answer(net::fetch(req));
  if (answer.failed) {
    g_nominatim_state = ServiceState::Down;
    log::error("Nominatim exception: " + answer.error);
    if (status_callback) status_callback("Nominatim error: " + answer.error);
    return {std::nullopt, false};
  }
  // Nothing is stored here or after a failure, so the same position is asked again next time.
  if (!answer.address) return {std::nullopt, false};

  g_nominatim_state = ServiceState::Up;
  const auto& address = *answer.address;
  Location loc;
  loc.country = first_of(address, {"country"});
  loc.country_code = first_of(address, {"country_code"});
  for (auto& c : loc.country_code)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  loc.state = first_of(address, {"state"});
  loc.city = first_of(address, {"city", "town", "village", "municipality"});
  loc.sublocation = first_of(address, {"suburb", "neighbourhood", "quarter"});
  loc.poi = first_of(address, {"amenity", "tourism", "shop", "leisure"});
  // The country code is not among the stored values, so don't count on a cache hit to carry it.
  cache_.store(lat, lon, loc.country, loc.state, loc.city, loc.sublocation, loc.poi);
  return {std::move(loc), false};
}

}  // namespace tess::geotagger
