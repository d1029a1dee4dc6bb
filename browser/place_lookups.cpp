/*
 * Answers place questions as JSON from a SQLite store, in one case merged with the places of the
 * image catalogue. Each query asks for the store's path, opens it read-only and lets it go on
 * return, so no connection is held between calls. A missing store and one that throws look alike
 * to the caller: the store's share of the answer is simply empty.
 */
#include "browser/place_lookups.h"

#include <map>
#include <set>
#include <vector>

#include "suite/paths.h"
#include "suite/sqlite.h"
#include "suite/text.h"

namespace tess::browser {

namespace {

using Json = nlohmann::json;

// Gives nullopt for an empty path or one that is not a regular file; the error_code overload turns
// a failed file check into false instead of an exception. Opening can still throw, so callers keep
// this inside their try.
std::optional<sqlite::Database> open_store(const std::filesystem::path& p) {
  std::error_code ec;
  if (p.empty() || !std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return sqlite::Database(p, {.create = false, .read_only = true});
}

// Sets of texts whose keys keep the order they were first met in.
struct OrderedSets {
  std::vector<std::string> order;
  std::map<std::string, std::set<std::string>> sets;
  // A key enters order only when try_emplace creates its set, so both members hold the same keys
  // and the at() in to_json always finds one. Repeated values vanish in the set, which also sorts
  // them.
  void add(const std::string& key, const std::string& value) {
    auto [it, fresh] = sets.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.insert(value);
  }
  Json to_json() const {
    Json out = Json::object();
    for (const auto& k : order)
      out[k] = Json(std::vector<std::string>(sets.at(k).begin(), sets.at(k).end()));
    return out;
  }
};

// Empty fields are skipped one by one: ("France", "", "Paris", "Montmartre") adds the country, the
// city under it and the sublocation under Paris, but no state. Sublocations hang on the city name
// alone, so they are kept even without a country.
struct Collected {
  std::set<std::string> countries;
  OrderedSets cities, states, sublocations;
  void add(const std::string& country, const std::string& state, const std::string& city,
           const std::string& sub) {
    if (!country.empty()) {
      countries.insert(country);
      if (!city.empty()) cities.add(country, city);
      if (!state.empty()) states.add(country, state);
    }
    if (!city.empty() && !sub.empty()) sublocations.add(city, sub);
  }
};

}  // namespace

PlaceLookups::PlaceLookups(std::function<std::filesystem::path()> store_path)
    : store_path_(std::move(store_path)) {}

// Asks the callback anew on each call, so a changed location counts from the next query; without a
// callback the suite's own geocache path is used.
std::filesystem::path PlaceLookups::path() const {
  return store_path_ ? store_path_() : paths().geocache_db;
}

Json PlaceLookups::get_custom_pois() const {
  try {
    auto db = open_store(path());
    if (!db) return Json::array();
    Json out = Json::array();
    auto pois = db->prepare("SELECT name, lat, lon FROM custom_poi WHERE name != '' ORDER BY name");
    // Finds the nearest cached place, by the sum of both differences, within 0.002 degrees on each
    // axis: a row 0.001 away in both counts, one 0.003 away in latitude does not. The numbered
    // parameters let two bound values fill all the places.
    auto near = db->prepare(
        "SELECT country, state, city, sublocation FROM geocache "
        "WHERE ABS(lat - ?1) < 0.002 AND ABS(lon - ?2) < 0.002 "
        "ORDER BY ABS(lat - ?1) + ABS(lon - ?2) LIMIT 1");
    while (pois.step()) {
      const double lat = pois.column_double(1), lon = pois.column_double(2);
      Json p = {{"name", pois.column_text(0)},
                {"lat", lat},
                {"lon", lon},
                {"country", ""},
                {"state", ""},
                {"city", ""},
                {"sublocation", ""}};
      // The statement is reused for each point, and SQLite refuses new bindings on one that has
      // been stepped until it is reset. Without a match the four place fields stay empty strings.
      near.reset();
      near.bind_all(lat, lon);
      if (near.step()) {
        p["country"] = near.column_text(0);
        p["state"] = near.column_text(1);
        p["city"] = near.column_text(2);
        p["sublocation"] = near.column_text(3);
      }
      out.push_back(std::move(p));
    }
    return out;
  } catch (const std::exception&) {
    // An unreadable or locked store answers as no store: no partial list.
    return Json::array();
  }
}

Json PlaceLookups::get_location_autocomplete(const ImageStore& images) const {
  Collected c;
  // The catalogue goes in before the store is touched, so a throwing query cannot cost its places,
  // and store rows added before the failure stay too.
  for (const auto& e : images.images()) c.add(e.country, e.state, e.city, e.sublocation);
  try {
    if (auto db = open_store(path())) {
      auto q = db->prepare(
          "SELECT country, state, city, sublocation FROM geocache "
          "WHERE country IS NOT NULL AND country != ''");
      while (q.step())
        c.add(q.column_text(0), q.column_text(1), q.column_text(2), q.column_text(3));
    }
  } catch (const std::exception&) {
    // The store's places are an extra; the catalogue's stand on their own.
  }
  // get_custom_pois opens the store on its own and turns its failures into an empty array, so it
  // can stand outside the try above.
  return {{"pois", get_custom_pois()},
          {"countries", std::vector<std::string>(c.countries.begin(), c.countries.end())},
          {"cities_by_country", c.cities.to_json()},
          {"states_by_country", c.states.to_json()},
          {"sublocations_by_city", c.sublocations.to_json()}};
}

Json PlaceLookups::search_downloaded_pois(const std::string& query, const std::string& country,
                                          const std::string& city) const {
  // Too short a query returns before the store is opened.
  if (utf8_length(query) < 2) return Json::array();
  try {
    auto db = open_store(path());
    if (!db) return Json::array();
    // Stays empty when no country is given or the table does not know it; the search then covers
    // all countries instead of finding nothing.
    std::optional<std::string> code;
    if (!country.empty()) {
      auto q =
          db->prepare("SELECT country_code FROM geonames_downloads WHERE country_name = ? LIMIT 1");
      q.bind(1, country);
      if (q.step()) code = q.column_text(0);
    }
    std::optional<std::pair<double, double>> centre;
    if (!city.empty()) {
      auto q = db->prepare("SELECT lat, lon FROM geocache WHERE city = ? LIMIT 1");
      q.bind(1, city);
      if (q.step()) centre = std::make_pair(q.column_double(0), q.column_double(1));
    }
    const std::string pattern = query + "%";
    // About 0.27 degrees to each side of the centre, 30 km at roughly 111 km per degree of
    // latitude: a centre at 48.85 spans 48.58 to 49.12. Longitude takes the same degrees, which
    // are fewer kilometres away from the equator.
    constexpr double BOX_DEGREES = 30.0 / 111.0;
    // Picks the narrowest search the known facts allow and returns it already bound. The centre
    // counts only together with a country code. Every variant selects name, lat and lon in that
    // order, which the loop below relies on.
    sqlite::Statement q = [&] {
      if (code && centre) {
        auto s = db->prepare(
            "SELECT name, lat, lon FROM geonames_poi WHERE country_code = ? AND name LIKE ? "
            "AND lat BETWEEN ? AND ? AND lon BETWEEN ? AND ? ORDER BY name LIMIT 8");
        s.bind_all(*code, pattern, centre->first - BOX_DEGREES, centre->first + BOX_DEGREES,
                   centre->second - BOX_DEGREES, centre->second + BOX_DEGREES);
        return s;
      }
      if (code) {
        auto s = db->prepare(
            "SELECT name, lat, lon FROM geonames_poi WHERE country_code = ? AND name LIKE ? "
            "ORDER BY name LIMIT 8");
        s.bind_all(*code, pattern);
        return s;
      }
      auto s = db->prepare(
          "SELECT name, lat, lon FROM geonames_poi WHERE name LIKE ? ORDER BY name LIMIT 8");
      s.bind(1, pattern);
      return s;
    }();
    Json out = Json::array();
    std::set<std::string> seen;
    while (q.step()) {
      std::string name = q.column_text(0);
      // Keeps the first row of each name. This runs after the SQL limit of 8, so repeats shorten
      // the answer: 8 rows with one name twice give 7 entries. insert copies the name, so the move
      // below leaves seen intact.
      if (!seen.insert(name).second) continue;
      out.push_back(
          {{"name", std::move(name)}, {"lat", q.column_double(1)}, {"lon", q.column_double(2)}});
    }
    return out;
  } catch (const std::exception&) {
    // A store the geotagger keeps locked, or without the offline tables.
    return Json::array();
  }
}

}  // namespace tess::browser
