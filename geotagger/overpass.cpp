// The Overpass endpoint pool: probe, choice of usable endpoints, cooldowns.
#include "geotagger/overpass.h"

#include "suite/log.h"
#include "suite/net/http.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

namespace tess::geotagger {

// Decides which Overpass servers a query may use. A probe asks the configured endpoints in turn
// and records each as alive or dead; a cooldown later takes an endpoint out for a set time, and
// the choice of usable endpoints lifts it once it has run out. An endpoint without a record counts
// as usable, so the pool works before any probe. The records sit in one map, locked for single
// reads and writes, not for a whole probe or selection.
std::vector<std::string> OverpassEndpoints::all() const {
  std::vector<std::string> out = global;
  for (auto& [url, countries] : restricted) out.push_back(url);
  return out;
}

// The pointer leads into restricted itself, so it holds only while that list stays unchanged.
const std::set<std::string>* OverpassEndpoints::countries_of(const std::string& url) const {
  for (auto& [u, countries] : restricted)
    if (u == url) return &countries;
  return nullptr;
}

OverpassEndpoints default_overpass_endpoints() {
  OverpassEndpoints e;
  e.global = {"https://overpass-api.de/api/interpreter",
              "https://overpass.kumi.systems/api/interpreter"};
  e.restricted = {{"https://overpass.osm.ch/api/interpreter", {"CH"}},
                  {"https://overpass.openstreetmap.ie/api/interpreter", {"GB", "IE"}}};
  return e;
}

std::string url_host(const std::string& url) {
  auto start = url.find("//");
  if (start == std::string::npos) return url;
  start += 2;
  auto end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

OverpassPool::OverpassPool(OverpassOptions options) : options_(std::move(options)) {}

OverpassPool& overpass_pool() {
  // Built on the first call with default options; the language runs this construction once even
  // when threads race for it.
  static OverpassPool pool;
  return pool;
}

std::optional<EndpointState> OverpassPool::state(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(url);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

void OverpassPool::set_state(const std::string& url, EndpointState s) {
  std::lock_guard lock(mu_);
  state_[url] = s;
}

int OverpassPool::alive_count() const {
  std::lock_guard lock(mu_);
  // An endpoint whose cooldown has run out is still Cooling here until get_available_endpoints
  // turns it back to Alive.
  return static_cast<int>(std::count_if(state_.begin(), state_.end(), [](const auto& kv) {
    return kv.second.kind == EndpointState::Kind::Alive;
  }));
}

int OverpassPool::check_overpass_endpoints(const StatusCallback& status_callback) {
  {
    // The lock must end with this block: set_state and alive_count take the same non-recursive
    // mutex further down.
    std::lock_guard lock(mu_);
    state_.clear();
  }
  const auto urls = options_.endpoints.all();
  for (const auto& url : urls) {
    const std::string host = url_host(url);
    if (status_callback) status_callback("Testing " + host + "...");
    net::Request req;
    req.url = url + "?data=" + net::url_encode("[out:json][timeout:3];out;");
    req.timeout = options_.probe_timeout;
    req.connect_timeout = options_.probe_timeout;
    const net::Response res = net::fetch(req);
    if (res.transport_ok) {
      const std::string status = std::to_string(res.status);
      // A callback that fails on these two texts counts as a failed probe.
      try {
        // A 400 also counts as alive, since the server did answer. Other statuses, such as 429 or
        // 504, mark the endpoint dead.
        if (res.status == 200 || res.status == 400) {
          set_state(url, {EndpointState::Kind::Alive});
          log::info("Overpass OK: " + host + " (HTTP " + status + ")");
          if (status_callback) status_callback("  " + host + ": OK");
        } else {
          set_state(url, {EndpointState::Kind::Dead});
          log::warning("Overpass DEAD at startup: " + host + " (HTTP " + status + ")");
          if (status_callback) status_callback("  " + host + ": unavailable (HTTP " + status + ")");
        }
      } catch (const std::exception& e) {
        // Replaces an Alive that was stored just before the callback threw.
        set_state(url, {EndpointState::Kind::Dead});
        log::warning("Overpass DEAD at startup: " + host + " (" + e.what() + ")");
        if (status_callback) status_callback("  " + host + ": unavailable (Error)");
      }
    } else if (res.timed_out) {
      set_state(url, {EndpointState::Kind::Dead});
      log::warning("Overpass DEAD at startup: " + host + " (timeout)");
      if (status_callback) status_callback("  " + host + ": unavailable (timeout)");
    } else {
      set_state(url, {EndpointState::Kind::Dead});
      log::warning("Overpass DEAD at startup: " + host + " (" + res.error + ")");
      if (status_callback) status_callback("  " + host + ": unavailable (ConnectionError)");
    }
  }
  const int alive = alive_count();
  log::info("Overpass endpoints: " + std::to_string(alive) + "/" + std::to_string(urls.size()) +
            " alive");
  return alive;
}

std::vector<std::string> OverpassPool::get_available_endpoints(const std::string& country_code) {
  // Read once, so that one call judges all endpoints against the same instant.
  const auto now = options_.clock.now();
  std::string cc = country_code;
  for (auto& c : cc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  for (const auto& url : options_.endpoints.all()) {
    if (const auto* countries = options_.endpoints.countries_of(url);
        countries && !countries->count(cc))
      continue;
    const auto s = state(url);
    if (!s || s->kind == EndpointState::Kind::Alive) {
      out.push_back(url);
    } else if (s->kind == EndpointState::Kind::Cooling && now >= s->until) {
      // Reaching until exactly is enough. A Dead endpoint has no such way back here: it stays out
      // until a new probe or a set_state call.
      set_state(url, {EndpointState::Kind::Alive});
      out.push_back(url);
    }
  }
  return out;
}

// Only looks: an expired cooldown makes the answer false, but the state stays Cooling. Without
// global endpoints the answer is true.
bool OverpassPool::all_overpass_down() {
  const auto now = options_.clock.now();
  for (const auto& url : options_.endpoints.global) {
    const auto s = state(url);
    if (!s || s->kind == EndpointState::Kind::Alive) return false;
    if (s->kind == EndpointState::Kind::Cooling && now >= s->until) return false;
  }
  return true;
}

bool OverpassPool::overpass_unavailable() {
  for (const auto& url : options_.endpoints.global) {
    const auto s = state(url);
    if (!s || s->kind == EndpointState::Kind::Alive) return false;
  }
  return true;
}

void OverpassPool::cooldown_endpoint(const std::string& url) {
  // The clamp keeps the conversion to clock ticks in range: 1e9 seconds are 1e18 nanoseconds,
  // below the 64-bit limit of about 9.2e18. NaN or infinity becomes 0, so until equals now and the
  // endpoint is usable again at the next check, as it is with a negative setting.
  const double secs = options_.settings.overpass_cooldown_sec();
  const auto until =
      options_.clock.now() +
      std::chrono::duration_cast<ServiceClock::Clock::duration>(
          std::chrono::duration<double>(std::isfinite(secs) ? std::clamp(secs, -1e9, 1e9) : 0.0));
  set_state(url, {EndpointState::Kind::Cooling, until});
  log::warning("Overpass cooldown " + number_text(secs) + "s: " + url_host(url));
}

}  // namespace tess::geotagger
