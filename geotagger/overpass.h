// Overpass API access: the fixed list of endpoints with their process-wide
// alive / dead / cooling state, the start-up probe, and the POI query that
// rotates over the usable endpoints.
#pragma once

#include "geotagger/geo_settings.h"
#include "geotagger/service_clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tess::geotagger {

struct OverpassEndpoints {
  std::vector<std::string> global;  // serve every country, asked first
  // Endpoints that serve only some countries (upper-case two-letter codes), in order.
  std::vector<std::pair<std::string, std::set<std::string>>> restricted;

  // The global endpoints followed by the restricted ones: the order of every loop.
  std::vector<std::string> all() const;
  const std::set<std::string>* countries_of(
      const std::string& url) const;  // null for a global endpoint
};

// The endpoints the program ships with.
OverpassEndpoints default_overpass_endpoints();

// The part of a URL between the first "//" and the next "/".
std::string url_host(const std::string& url);

struct EndpointState {
  enum class Kind { Alive, Dead, Cooling };
  Kind kind = Kind::Alive;
  ServiceClock::Clock::time_point until{};  // for Cooling
  bool operator==(const EndpointState&) const = default;
};

struct OverpassOptions {
  OverpassEndpoints endpoints = default_overpass_endpoints();
  GeoSettings settings = live_geo_settings();
  ServiceClock clock = ServiceClock::real();
  std::chrono::milliseconds probe_timeout{6000};
  std::chrono::milliseconds query_timeout{8000};
};

class OverpassPool {
 public:
  explicit OverpassPool(OverpassOptions options = {});

  // Probes every endpoint in order (clearing all states first); returns how many answered.
  int check_overpass_endpoints(const StatusCallback& status_callback = {});
  // Endpoints usable now for a country (any case; empty: global ones only), in order.
  // An expired cooldown of a visited endpoint turns back to alive.
  std::vector<std::string> get_available_endpoints(const std::string& country_code = "");
  // No global endpoint alive or past its cooldown.
  bool all_overpass_down();
  // No global endpoint marked alive (a passed cooldown still counts as unavailable).
  bool overpass_unavailable();
  void cooldown_endpoint(const std::string& url);

  // State of one endpoint; nullopt when not probed since the last clear (counts as alive).
  std::optional<EndpointState> state(const std::string& url) const;
  void set_state(const std::string& url, EndpointState s);
  // Number of endpoints whose state is exactly alive.
  int alive_count() const;

  const OverpassEndpoints& endpoints() const { return options_.endpoints; }
  const OverpassOptions& options() const { return options_; }
  ServiceClock::Clock::time_point now() const { return options_.clock.now(); }
  // Queries that found no usable endpoint since the last re-check.
  std::atomic<int>& skip_counter() { return skip_counter_; }

 private:
  OverpassOptions options_;
  mutable std::mutex mu_;  // makes each read or write of the map atomic
  std::map<std::string, EndpointState> state_;
  std::atomic<int> skip_counter_{0};
};

// The process-wide pool that the main window, the pipeline and the POI chooser share.
OverpassPool& overpass_pool();

struct PoiCandidate {
  std::string name;
  std::string type;  // first of amenity, tourism, shop, leisure, building; may be empty
  bool operator==(const PoiCandidate&) const = default;
};

struct OverpassQuery {
  double lat = 0;
  double lon = 0;
  double radius_m = 25;
  StatusCallback status_callback;
  std::atomic<bool>* pause_flag = nullptr;         // set during the all-cooldown wait
  const std::atomic<bool>* cancel_flag = nullptr;  // ends the wait when set
  std::function<void(int)> cooldown_callback;      // seconds left, then 0
  bool continue_on_fail = true;
  bool force_all_endpoints = false;
  std::string country_code;
};

// Named nodes and ways around a position, one record per distinct name, in
// answer order. Empty when no endpoint gave an answer.
std::vector<PoiCandidate> query_overpass_pois(const OverpassQuery& query,
                                              OverpassPool& pool = overpass_pool());

// The Overpass QL text of a POI query.
std::string overpass_poi_query_text(double lat, double lon, double radius_m);

}  // namespace tess::geotagger
