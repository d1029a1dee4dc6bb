/*
 * Runs ReverseGeocoder against a local fake server and a hand-driven clock, so requests, cache
 * rows, waits and status texts can be checked without the real service. A position goes to the
 * cache first; on a miss the geocoder keeps its distance from its previous request, asks the
 * server, and stores the answer if it is a place. Each test builds the GeoCache before the
 * geocoder that is given it. nominatim_state() takes no geocoder, so its value is shared and
 * carries over from one request to the next.
 */
#include "geotagger/nominatim.h"
#include "geotagger/tests/geostore_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace tess::geotagger {
namespace {

using testing::FakeClock;
using testing::FakeServer;
using testing::query_int;
using Clock = ServiceClock::Clock;

class Nominatim : public testing::StoreTest {
 protected:
  FakeServer server_;
  FakeClock clock_;
  std::vector<std::string> texts_;
  StatusCallback status() {
    return [this](const std::string& t) { texts_.push_back(t); };
  }
  NominatimOptions options() {
    NominatimOptions o;
    o.endpoint = server_.base_url() + "/reverse";
    o.clock = clock_.clock();
    o.timeout =
        std::chrono::seconds(5);  // room for a loaded machine; the slow test uses the real 1 s
    return o;
  }
};

TEST_F(Nominatim, BuildsTheRecordFromTheAddressAndCachesIt) {
  server_.reply(
      200,
      R"({"place_id": 1, "address": {"country": "Germany", "country_code": "de", "state": "Bavaria",
      "city": "", "town": "Dachau", "village": "V", "quarter": "Q", "tourism": "Museum", "shop": "S"}})");
  GeoCache cache(db_path());
  ReverseGeocoder geo(cache, options());
  auto [loc, cached] = geo.geocode(48.2601234567, 11.4342);
  ASSERT_TRUE(loc);
  EXPECT_FALSE(cached);
  // The empty city falls through to town, which wins over village; de is upper-cased, and tourism
  // supplies the place of interest ahead of shop.
  EXPECT_EQ(*loc, (Location{"Germany", "DE", "Bavaria", "Dachau", "Q", "Museum"}));
  EXPECT_EQ(nominatim_state(), ServiceState::Up);

  ASSERT_EQ(server_.hits(), 1u);
  const auto req = server_.seen()[0];
  EXPECT_EQ(req.path, "/reverse");
  EXPECT_EQ(req.param("lat"), "48.2601234567");
  EXPECT_EQ(req.param("lon"), "11.4342");
  EXPECT_EQ(req.param("format"), "json");
  EXPECT_EQ(req.param("accept-language"), "en");
  EXPECT_EQ(req.param("addressdetails"), "1");
  EXPECT_EQ(req.params.size(), 5u);
  EXPECT_EQ(req.user_agent, "Tessavane/1.0");

  // Nearby positions come from the cache at once, without the code.
  auto [again, hit] = geo.geocode(48.2601234567, 11.4343);
  // The second longitude is 0.0001 degrees further on, about 7 m at this latitude, close enough
  // for the stored row to answer.
  ASSERT_TRUE(again);
  EXPECT_TRUE(hit);
  EXPECT_EQ(again->city, "Dachau");
  EXPECT_EQ(again->country_code, "");
  EXPECT_EQ(server_.hits(), 1u);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(query_int(cache.conn(),
                      "SELECT COUNT(*) FROM geocache WHERE city = 'Dachau' AND poi = 'Museum'"),
            1);
}

TEST_F(Nominatim, NoPlaceAndFailures) {
  GeoCache cache(db_path());
  ReverseGeocoder geo(cache, options());
  int lat = 0;
  // Each call moves one degree north so the cache cannot answer, and two seconds on so the spacing
  // of requests causes no wait.
  auto ask = [&] {
    clock_.t += std::chrono::seconds(2);
    return geo.geocode(++lat, 0, status());
  };

  server_.reply(500, "oops", "text/plain");
  EXPECT_EQ(ask(), std::make_pair(std::optional<Location>{}, false));
  EXPECT_EQ(nominatim_state(), ServiceState::Down);
  ASSERT_EQ(texts_.size(), 1u);
  EXPECT_EQ(texts_[0], "Nominatim error: HTTP 500");

  // "Unable to geocode" is no place: state unchanged, nothing stored.
  server_.reply(200, R"({"error": "Unable to geocode"})");
  EXPECT_FALSE(ask().first);
  // Down is left over from the HTTP 500 above, so it shows that the no-place answer did not touch
  // the state.
  EXPECT_EQ(nominatim_state(), ServiceState::Down);

  // Each answer must produce exactly one error text. The third is valid JSON whose city is 100,000
  // arrays deep, so handling it must end in a reported failure and not in an exhausted stack.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {200, "<html>busy</html>"},
           {200, R"({"error": "Something else"})"},
           {200, R"({"address": {"city": )" + std::string(100000, '[') + std::string(100000, ']') +
                     "}}"},
           {429, "{}"},
           {400, "{}"}}) {
    texts_.clear();
    server_.reply(status, body);
    EXPECT_FALSE(ask().first) << body;
    ASSERT_EQ(texts_.size(), 1u) << body;
    EXPECT_EQ(texts_[0].rfind("Nominatim error: ", 0), 0u) << texts_[0];
  }
  EXPECT_EQ(query_int(cache.conn(), "SELECT COUNT(*) FROM geocache"), 0);

  server_.reply(200, "{}");
  EXPECT_FALSE(ask().first);
  EXPECT_EQ(nominatim_state(), ServiceState::Down);

  // An answer without an address is a place with empty fields: stored, state up.
  server_.reply(200, R"({"place_id": 5})");
  auto [empty, cached] = ask();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(cached);
  EXPECT_EQ(*empty, Location{});
  EXPECT_EQ(nominatim_state(), ServiceState::Up);
  EXPECT_EQ(query_int(cache.conn(), "SELECT COUNT(*) FROM geocache"), 1);
  // Asking for the same position again hits the cache although the stored fields are empty, so
  // empty fields are not mistaken for a miss.
  EXPECT_TRUE(geo.geocode(lat, 0).second);

  server_.reply(200, R"({"error": "Unable to geocode"})");
  EXPECT_FALSE(ask().first);
  EXPECT_EQ(nominatim_state(), ServiceState::Up);
}

TEST_F(Nominatim, SlowAnswerIsAFailureAndStillCountsForTheSpacing) {
  server_.set_handler([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  GeoCache cache(db_path());
  NominatimOptions o = options();
  // Puts back the default timeout, which the 1.5 s answer outlasts; the fixture's 5 s would let it
  // through.
  o.timeout = NominatimOptions{}.timeout;
  ReverseGeocoder geo(cache, o);
  auto [loc, cached] = geo.geocode(1, 1, status());
  EXPECT_FALSE(loc);
  EXPECT_EQ(nominatim_state(), ServiceState::Down);
  ASSERT_EQ(texts_.size(), 1u);
  EXPECT_EQ(texts_[0].rfind("Nominatim error: ", 0), 0u);
  server_.reply(200, R"({"address": {"country": "X"}})");
  // The server's real sleep does not move the fake clock, so only these 300 ms count: 1100 - 300
  // leaves the 800 ms wait.
  clock_.t += std::chrono::milliseconds(300);
  geo.geocode(2, 2);
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(clock_.sleeps[0], std::chrono::milliseconds(800));
}

TEST_F(Nominatim, SpacingOfRequestsAndItsStatusText) {
  server_.reply(200, R"({"address": {"country": "X"}})");
  GeoCache cache(db_path());
  ReverseGeocoder geo(cache, options());
  geo.geocode(10, 10, status());  // the first request never waits
  EXPECT_TRUE(clock_.sleeps.empty());

  clock_.t += std::chrono::milliseconds(100);
  // Requests are kept 1100 ms apart: 100 ms have passed, so 1000 remain, and a wait this long is
  // announced.
  geo.geocode(20, 20, status());
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(clock_.sleeps[0], std::chrono::milliseconds(1000));
  EXPECT_EQ(texts_, std::vector<std::string>{"Nominatim rate limit, waiting 1s..."});

  clock_.t += std::chrono::milliseconds(600);  // 0.5 s left: silent wait
  geo.geocode(30, 30, status());
  ASSERT_EQ(clock_.sleeps.size(), 2u);
  // Counted from the previous request after its own wait: 1100 - 600 = 500 ms.
  EXPECT_EQ(clock_.sleeps[1], std::chrono::milliseconds(500));
  EXPECT_EQ(texts_.size(), 1u);

  clock_.t += std::chrono::seconds(2);
  geo.geocode(40, 40, status());
  EXPECT_EQ(clock_.sleeps.size(), 2u);

  // A cache hit never waits, however recent the last request.
  geo.geocode(40, 40, status());
  EXPECT_EQ(clock_.sleeps.size(), 2u);

  // A new geocoder starts without waiting.
  ReverseGeocoder fresh(cache, options());
  // The clock has not moved since the request at 40, so a spacing shared between geocoders would
  // force a wait here.
  fresh.geocode(50, 50);
  EXPECT_EQ(clock_.sleeps.size(), 2u);
  EXPECT_EQ(server_.hits(), 5u);
}

TEST_F(Nominatim, RealClockKeepsRequestsApart) {
  server_.reply(200, R"({"address": {"country": "X"}})");
  GeoCache cache(db_path());
  NominatimOptions o = options();
  o.clock = ServiceClock::real();
  ReverseGeocoder geo(cache, o);
  const auto start = Clock::now();
  geo.geocode(1, 1);
  geo.geocode(2, 2);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1100));
}

}  // namespace
}  // namespace tess::geotagger
