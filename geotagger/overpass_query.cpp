// The Overpass POI query with endpoint rotation, re-checks and the
// all-cooldown wait.
#include "geotagger/overpass.h"

#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/net/http.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace tess::geotagger {
namespace {

// Finds the named places around a position by asking one Overpass server after another until one
// gives a usable answer. The pool supplies the candidate servers, and each failed attempt is
// reported back to it as a cooldown, so later queries avoid that server too. When no server is
// usable at the start, the query either gives up quickly and re-probes the pool once in a while,
// or waits out the cooldown with a countdown that can be cancelled. Failures reach the caller as
// an empty list plus status texts and log lines.
std::string fixed5(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

// A missing or null tag gives an empty string, which callers treat as absent. A value that is not
// a string is kept as its JSON text, so the number 7 becomes "7".
std::string tag_text(const nlohmann::json& tags, const char* key) {
  auto it = tags.find(key);
  if (it == tags.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Every outcome but Answer leads to a cooldown; the separate values only choose the log line and
// the status text.
enum class Outcome { Answer, RateLimited, GatewayTimeout, TimedOut, Failed };

// Starts out as Failed, so an early return in ask_endpoint needs to fill in just the error.
struct Attempt {
  Outcome outcome = Outcome::Failed;
  std::string error;
  std::vector<PoiCandidate> pois;
  std::size_t elements = 0;
};

Attempt ask_endpoint(const std::string& url, const std::string& query,
                     std::chrono::milliseconds timeout) {
  net::Request req;
  req.url = url + "?data=" + net::url_encode(query);
  req.timeout = timeout;
  req.connect_timeout = timeout;
  const net::Response res = net::fetch(req);
  Attempt a;
  if (!res.transport_ok) {
    a.outcome = res.timed_out ? Outcome::TimedOut : Outcome::Failed;
    a.error = res.error;
    return a;
  }
  // The remaining members keep their defaults; the caller words these two cases itself and needs
  // no error text.
  if (res.status == 429) return {Outcome::RateLimited};
  if (res.status == 504) return {Outcome::GatewayTimeout};
  if (res.status >= 400 && res.status <= 599) {
    a.error = "HTTP " + std::to_string(res.status);
    return a;
  }
  const auto doc = read_json(res.body, false);
  if (doc.is_discarded() || !doc.is_object()) {
    a.error = "answer is not a JSON object";
    return a;
  }
  auto elements = doc.find("elements");
  // A wrong type is a failure, but an object without "elements" passes as an answer with no
  // places.
  if (elements != doc.end() && !elements->is_array()) {
    a.error = "answer has no element list";
    return a;
  }
  std::unordered_set<std::string> taken;
  if (elements != doc.end()) {
    for (const auto& el : *elements) {
      if (!el.is_object()) {
        a.error = "answer holds an element that is not an object";
        // Places collected so far are dropped with the answer, because the caller reads pois only
        // when the outcome is Answer.
        return a;
      }
      auto tags_it = el.find("tags");
      if (tags_it == el.end()) continue;
      if (!tags_it->is_object()) {
        a.error = "answer holds tags that are not a map";
        return a;
      }
      const std::string name = tag_text(*tags_it, "name");
      // The first element with a name wins, even if its type is empty and a later namesake has
      // one.
      if (name.empty() || !taken.insert(name).second) continue;
      std::string type;
      // The order is the priority: tourism "hotel" with building "yes" gives the type "hotel".
      for (const char* key : {"amenity", "tourism", "shop", "leisure", "building"}) {
        type = tag_text(*tags_it, key);
        if (!type.empty()) break;
      }
      a.pois.push_back(PoiCandidate{name, type});
    }
    // Counts unnamed and repeated elements as well, so the log can tell an empty area from one
    // whose elements were all skipped.
    a.elements = elements->size();
  }
  a.outcome = Outcome::Answer;
  return a;
}

}  // namespace

std::string overpass_poi_query_text(double lat, double lon, double radius_m) {
  const std::string around =
      "(around:" + number_text(radius_m) + "," + number_text(lat) + "," + number_text(lon) + ")";
  return "[out:json][timeout:10];(node[\"name\"]" + around + ";way[\"name\"]" + around +
         ";);out center tags;";
}

std::vector<PoiCandidate> query_overpass_pois(const OverpassQuery& q, OverpassPool& pool) {
  const GeoSettings& settings = pool.options().settings;
  auto send = [&](const std::string& text) {
    if (q.status_callback) q.status_callback(text);
  };
  const std::string query = overpass_poi_query_text(q.lat, q.lon, q.radius_m);

  std::vector<std::string> urls;
  if (q.force_all_endpoints) {
    std::string cc = q.country_code;
    for (auto& c : cc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& url : pool.endpoints().all()) {
      if (const auto* countries = pool.endpoints().countries_of(url);
          countries && !countries->count(cc))
        continue;
      // Wipes a Dead or Cooling mark in the shared pool, so other queries will see these endpoints
      // as usable too.
      pool.set_state(url, {EndpointState::Kind::Alive});
      urls.push_back(url);
    }
    send("Trying all Overpass servers...");
  } else {
    urls = pool.get_available_endpoints(q.country_code);
  }

  if (urls.empty() && q.continue_on_fail) {
    // With an interval of 3, the first two queries without an endpoint return empty at once; the
    // third resets the counter and runs the probe, which blocks this call. An interval of 1 or
    // less probes every time.
    const int count = ++pool.skip_counter();
    if (count < settings.overpass_recheck_interval()) return {};
    pool.skip_counter() = 0;
    send("Re-checking Overpass servers...");
    const int alive = pool.check_overpass_endpoints(q.status_callback);
    if (alive == 0) {
      send("All Overpass servers still down \u2014 continuing without POI");
      return {};
    }
    send("Overpass back online (" + std::to_string(alive) + " server(s))");
    urls = pool.get_available_endpoints();
  } else if (urls.empty()) {
    send("All Overpass servers in cooldown, pausing...");
    log::warning("All Overpass endpoints in cooldown, pausing...");
    // A pause the user had already set stays theirs to lift.
    const bool paused_here = q.pause_flag && !q.pause_flag->exchange(true);
    // The window's Pause button waits for the 0, also when the wait is cut short.
    auto end_wait = [&] {
      // Lowers the flag only if this query raised it: exchange returned the earlier value, and
      // paused_here is true only when that was false.
      if (paused_here) *q.pause_flag = false;
      if (q.cooldown_callback) q.cooldown_callback(0);
    };
    const double c = settings.overpass_cooldown_sec();
    // Whole seconds only, so 2.9 waits 2; NaN, infinity, zero and negatives skip the wait. The cap
    // of 1e9 fits a 32-bit long and the int that the callback takes.
    const long total = std::isfinite(c) && c > 0 ? static_cast<long>(std::min(c, 1e9)) : 0;
    // A total of 3 reports 3, 2, 1 and then 0 from end_wait. The cancel flag is read once a
    // second, before each sleep.
    for (long remaining = total; remaining >= 1; --remaining) {
      if (q.cancel_flag && q.cancel_flag->load()) {
        end_wait();
        return {};
      }
      if (q.cooldown_callback) q.cooldown_callback(static_cast<int>(remaining));
      pool.options().clock.sleep(std::chrono::seconds(1));
    }
    end_wait();
    // This call is what turns expired cooldowns back to Alive. Endpoints marked Dead are not
    // revived by waiting, so the list can still be empty.
    urls = pool.get_available_endpoints();
    if (urls.empty()) {
      send("All Overpass servers unavailable");
      return {};
    }
  }

  const std::string cooldown_text = number_text(settings.overpass_cooldown_sec());
  // One pass without retries. The first Answer ends it, even with no places in it, so the next
  // server is asked only after a failure.
  for (const auto& url : urls) {
    const std::string host = url_host(url);
    Attempt a = ask_endpoint(url, query, pool.options().query_timeout);
    switch (a.outcome) {
      case Outcome::Answer:
        // An empty result within a smaller radius is returned without a log line.
        if (a.pois.empty() && q.radius_m >= settings.overpass_search10x_radius_m())
          log::warning("Overpass 0 POIs at " + fixed5(q.lat) + "," + fixed5(q.lon) +
                       " r=" + number_text(q.radius_m) +
                       "m (elements=" + std::to_string(a.elements) + ", url=" + url + ")");
        // The move is needed because pois is a member of a local, which a plain return would copy.
        return std::move(a.pois);
      case Outcome::RateLimited:
        log::warning("Overpass 429 from " + url + ", trying next");
        send("Rate limited by " + host + ", cooldown " + cooldown_text + "s...");
        pool.cooldown_endpoint(url);
        break;
      case Outcome::GatewayTimeout:
        log::warning("Overpass 504 from " + url + ", trying next");
        pool.cooldown_endpoint(url);
        break;
      case Outcome::TimedOut:
        log::warning("Overpass timeout from " + url);
        send("Timeout from " + host + ", cooldown " + cooldown_text + "s...");
        pool.cooldown_endpoint(url);
        break;
      case Outcome::Failed:
        log::warning("Overpass error from " + url + ": " + a.error);
        send("Error from " + host + ", cooldown " + cooldown_text + "s...");
        pool.cooldown_endpoint(url);
        break;
    }
  }
  // Reached only when each listed endpoint has failed and been put into cooldown.
  send("All Overpass servers failed for this query");
  return {};
}

}  // namespace tess::geotagger
