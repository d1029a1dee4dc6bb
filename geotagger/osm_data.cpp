// The extract index: fetches, country list, region choice, size probe.
#include "geotagger/osm_data.h"

#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/net/http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

namespace tess::geotagger {

using nlohmann::json;

// Reads the extract server's index to list countries and to pick the extract for a point, probes
// an extract's size, and keeps count of running downloads. The index with borders and the one
// without are each fetched at first need and kept in the manager; a failed fetch is not kept, so
// the next call tries again. Failed requests give an empty or reduced answer, while an index of
// unexpected shape throws. The order of POI_TAGS matters: extract_poi takes its class from the
// first of them that has a value.
const std::vector<std::string> OSMDataManager::POI_TAGS = {
    "amenity", "tourism", "historic", "leisure", "shop",     "natural", "aeroway",   "railway",
    "place",   "office",  "craft",    "club",    "man_made", "sport",   "healthcare"};

OSMDataManager::OSMDataManager(GeoCache* cache_in, std::string server)
    : cache(cache_in), server_(std::move(server)) {
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

// Tests the flag and counts the download under the mutex that close() holds while setting the
// flag, so a download is either counted before the close or refused.
DownloadScope::Ticket DownloadScope::enter(const std::shared_ptr<DownloadScope>& scope) {
  std::lock_guard<std::mutex> lock(scope->mu_);
  if (scope->cancel_.load()) return {};
  ++scope->running_;
  return Ticket(scope);
}

// Gives back the place held so far before taking over the other's. The move leaves o empty, so its
// destructor does not count the same download down again.
DownloadScope::Ticket& DownloadScope::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    if (scope_) scope_->leave();
    scope_ = std::move(o.scope_);
  }
  return *this;
}

// scope_ is released only after this body, so the scope and its mutex outlive leave() even when
// this ticket is the last owner.
DownloadScope::Ticket::~Ticket() {
  if (scope_) scope_->leave();
}

void DownloadScope::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  cv_.notify_all();
}

// The wait gives up mu_ while it sleeps, which lets leave() count down. Nothing here clears the
// flag again, so a closed scope stays closed.
bool DownloadScope::close(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cancel_ = true;
  return cv_.wait_for(lock, limit, [this] { return running_ == 0; });
}

int DownloadScope::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

namespace {

// A position of a ring: exactly two numbers, longitude first.
std::pair<double, double> position(const json& p) {
  if (!p.is_array() || p.size() != 2) throw std::runtime_error("position is not a pair");
  return {p.at(0).get<double>(), p.at(1).get<double>()};
}

// Fetches and parses one index document; the error text on failure.
std::optional<json> fetch_json(const std::string& url, std::chrono::milliseconds wait,
                               std::string& error) {
  net::Request r;
  r.url = url;
  // Zero sets no limit on the whole transfer: a slow index may take its time, while the two limits
  // below end a dead connection or a stall.
  r.timeout = std::chrono::milliseconds{0};
  r.connect_timeout = wait;
  r.stall_timeout = wait;
  auto res = net::fetch(r);
  if (!res.transport_ok) {
    error = res.error;
    return std::nullopt;
  }
  if (res.status >= 400 && res.status <= 599) {
    error = "HTTP " + std::to_string(res.status);
    return std::nullopt;
  }
  try {
    return read_json<json>(res.body);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

const json& features_of(const json& doc) {
  static const json EMPTY = json::array();
  if (!doc.is_object()) throw std::runtime_error("index is not an object");
  auto it = doc.find("features");
  return it == doc.end() ? EMPTY : *it;
}

std::string text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
}

std::string pbf_of(const json& props) {
  auto it = props.find("urls");
  if (it == props.end() || !it->is_object()) return {};
  return text_field(*it, "pbf");
}

std::vector<std::string> codes_of(const json& props) {
  auto it = props.find("iso3166-1:alpha2");
  if (it == props.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

}  // namespace

// Counts the edges that a ray from the point towards greater x crosses; an odd count means inside.
// For the square (0,0), (4,0), (4,4), (0,4) and the point (2,2), the left edge is met at x 0,
// which is not beyond 2, and the right edge at 4, which flips inside to true. Starting j at the
// last point includes the closing edge.
bool OSMDataManager::_point_in_polygon(double px, double py, const json& ring) {
  if (!ring.is_array()) throw std::runtime_error("ring is not a list");
  const std::size_t n = ring.size();
  bool inside = false;
  std::size_t j = n == 0 ? 0 : n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    auto [xi, yi] = position(ring[i]);
    auto [xj, yj] = position(ring[j]);
    // The first test passes only when the edge's ends lie on different sides of py, so yj - yi is
    // not zero in the division.
    if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) inside = !inside;
    j = i;
  }
  return inside;
}

// The first ring of each polygon is its border, the others are holes. A point in a hole may still
// lie in a later polygon, so the search goes on.
bool OSMDataManager::_point_in_multipolygon(double lon, double lat, const json& mp_coords) {
  for (const auto& polygon : mp_coords) {
    if (!polygon.is_array() || polygon.empty()) throw std::runtime_error("polygon without rings");
    if (!_point_in_polygon(lon, lat, polygon[0])) continue;
    bool in_hole = false;
    for (std::size_t r = 1; r < polygon.size() && !in_hole; ++r)
      in_hole = _point_in_polygon(lon, lat, polygon[r]);
    if (!in_hole) return true;
  }
  return false;
}

bool OSMDataManager::_ensure_geo_index() {
  if (_index_cache) return true;
  std::string error;
  auto doc = fetch_json(INDEX_URL(), std::chrono::seconds(30), error);
  if (!doc) {
    log::warning("Geofabrik geo-index fetch failed: " + error);
    return false;
  }
  _index_cache = std::move(*doc);
  return true;
}

std::vector<CountryEntry> OSMDataManager::get_country_list(
    const std::function<void(const std::string&)>& status) {
  if (status) status("Fetching country list from Geofabrik...");
  if (!_index_nogeom) {
    std::string error;
    auto doc = fetch_json(INDEX_URL_NOGEOM(), std::chrono::seconds(20), error);
    if (!doc) {
      log::warning("Geofabrik index fetch failed: " + error);
      return {};
    }
    _index_nogeom = std::move(*doc);
  }
  std::vector<CountryEntry> out;
  for (const auto& feature : features_of(*_index_nogeom)) {
    static const json NO_PROPS = json::object();
    auto it = feature.find("properties");
    const json& props = it == feature.end() || it->is_null() ? NO_PROPS : *it;
    auto codes = codes_of(props);
    auto name = text_field(props, "name");
    auto pbf = pbf_of(props);
    if (codes.empty() || name.empty() || pbf.empty()) continue;
    // An extract shared by several countries gives one entry per two-letter code, all with the
    // same name and URL.
    for (auto& code : codes)
      if (code.size() == 2) out.push_back({code, name, pbf});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CountryEntry& a, const CountryEntry& b) { return a.name < b.name; });
  return out;
}

RegionChoice OSMDataManager::find_best_download(
    double lat, double lon, const std::string& country_code, const std::string& country_name_in,
    const std::function<void(const std::string&)>& status) {
  if (status) status("Finding best download region for " + country_name_in + "...");
  if (!_ensure_geo_index()) {
    // Without borders no region can be chosen, so the whole country's extract is taken from the
    // country list. If that has no match either, the URL stays empty and download_and_import looks
    // it up again.
    for (auto& e : get_country_list())
      if (e.code == country_code) return {"", e.name, e.pbf_url, false};
    return {"", country_name_in, "", false};
  }
  std::string country_name = country_name_in;
  std::string country_id, country_pbf;
  const json& features = features_of(*_index_cache);
  // The first feature that lists the code stands for the country; its id is what the regions name
  // as their parent.
  for (const auto& feature : features) {
    const json& props = feature.at("properties");
    auto codes = codes_of(props);
    if (std::find(codes.begin(), codes.end(), country_code) == codes.end()) continue;
    country_id = text_field(props, "id");
    country_pbf = pbf_of(props);
    if (country_name.empty()) country_name = text_field(props, "name");
    break;
  }
  if (country_id.empty()) return {"", country_name, country_pbf, false};

  // Only direct children of the country are tried, and the first that contains the point and has
  // an extract wins. A region without a URL is passed over.
  for (const auto& feature : features) {
    const json& props = feature.at("properties");
    auto parent = props.find("parent");
    if (parent == props.end() || !parent->is_string() || *parent != country_id) continue;
    auto geom = feature.find("geometry");
    if (geom == feature.end() || geom->is_null() || geom->empty()) continue;
    const std::string type = geom->at("type").get<std::string>();
    static const json NO_COORDS = json::array();
    auto c = geom->find("coordinates");
    const json& coords = c == geom->end() ? NO_COORDS : *c;
    bool contains = false;
    if (type == "MultiPolygon") {
      contains = _point_in_multipolygon(lon, lat, coords);
    } else if (type == "Polygon") {
      if (coords.empty()) throw std::runtime_error("polygon without rings");
      contains = _point_in_polygon(lon, lat, coords.at(0));
    }
    if (!contains) continue;
    auto pbf = pbf_of(props);
    if (pbf.empty()) continue;
    auto name = text_field(props, "name");
    auto id = text_field(props, "id");
    log::info("Sub-region found: " + name + " (" + id + ") for " + country_name);
    return {id, name, pbf, true};
  }
  log::info("No sub-region, using full country: " + country_name);
  return {"", country_name, country_pbf, false};
}

// Asks for the headers only. The whole length value must be a non-negative number: 1048576 is
// accepted, while 12a, -5 or an empty value gives nullopt, which keeps an unknown size apart from
// 0.
std::optional<std::int64_t> OSMDataManager::get_file_size(const std::string& pbf_url) const {
  net::Request r;
  r.method = "HEAD";
  r.url = pbf_url;
  r.timeout = std::chrono::milliseconds{0};
  r.connect_timeout = std::chrono::seconds(10);
  r.stall_timeout = std::chrono::seconds(10);
  auto res = net::fetch(r);
  if (!res.transport_ok || res.status != 200) return std::nullopt;
  auto value = res.header("content-length");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0)
    return std::nullopt;
  return n;
}

}  // namespace tess::geotagger
