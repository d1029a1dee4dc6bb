/*
 * Drives an endpoint pool and its POI queries against four local HTTP servers, checking which
 * endpoint is asked, what its answer does to its state, and which texts reach the user and the
 * log. A test scripts the servers, builds a pool on their URLs, then sets states directly or lets
 * probes and queries change them. Endpoint states are compared with a fake clock, so cooldowns
 * pass without real waiting. The server handlers share the fixture's members with the test body,
 * so the destructor has to release and stop them before those members go.
 */
#include "geotagger/overpass.h"
#include "geotagger/tests/geostore_support.h"
#include "suite/log.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <condition_variable>

namespace tess::geotagger {
namespace {

using testing::FakeClock;
using testing::FakeServer;
using Kind = EndpointState::Kind;
using Texts = std::vector<std::string>;

// Must equal the text the pool sends as its probe. The handlers tell probes from POI queries by
// this comparison alone, so a mismatch would record probes in order_ and give them the query's
// status.
const std::string PROBE_QUERY = "[out:json][timeout:3];out;";
// Well below the 30 s a slow handler may hold its answer, so the client gives up first. The quick
// servers in the same pool must also answer within it.
constexpr std::chrono::milliseconds SLOW_TIMEOUT{3000};

// Four fake endpoints in the roles of the real ones: two global, one for CH,
// one for GB and IE.
class Overpass : public ::testing::Test {
 protected:
  std::array<FakeServer, 4> servers_;
  FakeClock clock_;
  tess::testing::TempDir dir_;
  // Read through a callback, so a test can change it after the pool is built and the next cooldown
  // uses the new value.
  double cooldown_sec_ = 60;
  Texts texts_;
  // Guards order_, which the handlers append to from the servers' threads.
  std::mutex order_mu_;
  std::vector<int> order_;  // which server answered each POI query, in order

  // Slow endpoints hold their answer until the test ends.
  std::mutex slow_mu_;
  std::condition_variable slow_cv_;
  // Guarded by slow_mu_. It is the condition the slow handlers wait for, and only the destructor
  // sets it.
  bool released_ = false;

  Overpass() {
    tess::log::configure(
        {"Marrowick", tess::log::Style::File, tess::log::Level::Info, dir_ / "log.txt"});
  }
  ~Overpass() override {
    {
      // Setting the flag under the lock means a handler cannot test it, miss the notification and
      // then sleep on. A missed one would hold up stop() until the 30 s ran out.
      std::lock_guard lock(slow_mu_);
      released_ = true;
    }
    slow_cv_.notify_all();
    // The handlers use the members below the servers: they end before those are destroyed.
    for (auto& s : servers_) s.stop();
    // Replaces the file logging while dir_ still exists, since members are destroyed only after
    // this body.
    tess::log::configure({});
  }

  std::string url(int i) const { return servers_[i].base_url() + "/api/interpreter"; }
  std::string host(int i) const { return servers_[i].host(); }
  std::string log_text() const { return tess::testing::read_file(dir_ / "log.txt"); }

  // Answers that should arrive get room for a loaded machine; tests of a slow
  // endpoint pass a shorter time-out, which the slow endpoint always exceeds.
  OverpassPool make_pool(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    OverpassOptions o;
    o.endpoints.global = {url(0), url(1)};
    o.endpoints.restricted = {{url(2), {"CH"}}, {url(3), {"GB", "IE"}}};
    o.settings = fixed_geo_settings();
    // Captures the fixture, so a pool must not outlive it. The tests keep their pools as locals of
    // the test body.
    o.settings.overpass_cooldown_sec = [this] { return cooldown_sec_; };
    o.clock = clock_.clock();
    o.probe_timeout = timeout;
    o.query_timeout = timeout;
    return OverpassPool(o);
  }
  StatusCallback status() {
    return [this](const std::string& t) { texts_.push_back(t); };
  }
  // Probes answer `probe`; POI queries answer `status` with `body`.
  void serve(int i, int probe, int status, std::string body = R"({"elements": []})") {
    // The arguments are captured by copy because the handler runs long after serve() has returned.
    // Here `status` is the int parameter, which hides the member function of that name.
    servers_[i].set_handler([=, this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("data") == PROBE_QUERY) {
        res.status = probe;
        return;
      }
      {
        // Recorded before the answer is sent, so once a query has returned, its entry is already
        // in order_.
        std::lock_guard lock(order_mu_);
        order_.push_back(i);
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  void serve_slowly(int i) {
    // Holds back probes and POI queries alike and records neither in order_.
    servers_[i].set_handler([this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(slow_mu_);
      // The wait gives up the lock, so several requests can be held at once. The limit keeps a
      // handler from blocking for good if it is never released.
      slow_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("{}", "application/json");
    });
  }
  std::size_t poi_queries() {
    std::lock_guard lock(order_mu_);
    return order_.size();
  }
};

TEST_F(Overpass, AvailableEndpointsFollowCountryAndState) {
  OverpassPool pool = make_pool();
  const std::vector<std::string> global{url(0), url(1)};
  // An unknown country and one without a restricted endpoint give the same list. Where a code
  // matches, in either case, its endpoint comes after the global ones.
  EXPECT_EQ(pool.get_available_endpoints(""), global);
  EXPECT_EQ(pool.get_available_endpoints("DE"), global);
  for (auto cc : {"ch", "CH"})
    EXPECT_EQ(pool.get_available_endpoints(cc), (Texts{url(0), url(1), url(2)}));
  for (auto cc : {"gb", "IE"})
    EXPECT_EQ(pool.get_available_endpoints(cc), (Texts{url(0), url(1), url(3)}));
  // An endpoint with no recorded state counts as usable, so a new pool is not down.
  EXPECT_FALSE(pool.all_overpass_down());
  EXPECT_FALSE(pool.overpass_unavailable());

  pool.set_state(url(0), {Kind::Dead});
  EXPECT_FALSE(pool.all_overpass_down());  // the other one is still absent
  EXPECT_FALSE(pool.overpass_unavailable());

  pool.cooldown_endpoint(url(0));  // a dead endpoint can cool down too
  pool.cooldown_endpoint(url(1));
  // Needed for the empty CH list below, not for the two flags: url(3) never gets a state here, and
  // the pool still reports that all are down.
  pool.cooldown_endpoint(url(2));
  EXPECT_EQ(pool.state(url(1)),
            (EndpointState{Kind::Cooling, clock_.t + std::chrono::seconds(60)}));
  EXPECT_TRUE(pool.all_overpass_down());
  EXPECT_TRUE(pool.overpass_unavailable());
  EXPECT_TRUE(pool.get_available_endpoints("CH").empty());

  // Cooldowns began at t and end at t+60, and the clock now stands exactly there, so the end
  // itself counts as expired.
  clock_.t += std::chrono::seconds(60);  // a cooldown that ends now has passed
  EXPECT_FALSE(pool.all_overpass_down());
  // The two flags differ here: one already takes the passed time into account, while the other
  // stays true until get_available_endpoints() has turned the expired states into Alive.
  EXPECT_TRUE(pool.overpass_unavailable());
  EXPECT_EQ(pool.get_available_endpoints("DE"), global);
  // This endpoint was Dead before it was cooled. The cooldown replaced that state, so its expiry
  // makes the endpoint usable without a probe.
  EXPECT_EQ(pool.state(url(0)), EndpointState{Kind::Alive});
  EXPECT_EQ(pool.state(url(2))->kind, Kind::Cooling);  // not visited without CH
  EXPECT_FALSE(pool.overpass_unavailable());
  EXPECT_EQ(pool.get_available_endpoints("ch").back(), url(2));
  EXPECT_EQ(pool.state(url(2)), EndpointState{Kind::Alive});
  EXPECT_NE(log_text().find("Overpass cooldown 60s: " + host(1)), std::string::npos);
}

TEST_F(Overpass, ProbeMarksEachEndpointByItsAnswer) {
  serve(0, 200, 200);
  serve(1, 400, 200);
  serve(2, 503, 200);
  serve_slowly(3);
  OverpassPool pool = make_pool(SLOW_TIMEOUT);
  // The clock does not move, so the Alive state checked below comes from the probe, which
  // overrides a cooldown still running.
  pool.cooldown_endpoint(url(0));
  // The 200 and the 400 count as alive, the 503 and the timeout as dead.
  EXPECT_EQ(pool.check_overpass_endpoints(status()), 2);
  EXPECT_EQ(pool.state(url(0)), EndpointState{Kind::Alive});
  EXPECT_EQ(pool.state(url(1)), EndpointState{Kind::Alive});
  EXPECT_EQ(pool.state(url(2)), EndpointState{Kind::Dead});
  EXPECT_EQ(pool.state(url(3)), EndpointState{Kind::Dead});
  EXPECT_EQ(texts_,
            (Texts{"Testing " + host(0) + "...", "  " + host(0) + ": OK",
                   "Testing " + host(1) + "...", "  " + host(1) + ": OK",
                   "Testing " + host(2) + "...", "  " + host(2) + ": unavailable (HTTP 503)",
                   "Testing " + host(3) + "...", "  " + host(3) + ": unavailable (timeout)"}));
  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] Overpass OK: " + host(1) + " (HTTP 400)"), std::string::npos);
  EXPECT_NE(log.find("[WARNING] Overpass DEAD at startup: " + host(2) + " (HTTP 503)"),
            std::string::npos);
  EXPECT_NE(log.find("[WARNING] Overpass DEAD at startup: " + host(3) + " (timeout)"),
            std::string::npos);
  EXPECT_NE(log.find("Overpass endpoints: 2/4 alive"), std::string::npos);

  // A status callback failing on the OK text fails that probe only.
  texts_.clear();
  int calls = 0;
  // Throwing on the OK text turns a good answer into a dead endpoint, which leaves url(1) as the
  // only one counted.
  EXPECT_EQ(pool.check_overpass_endpoints([&](const std::string& t) {
    ++calls;
    if (t == "  " + host(0) + ": OK") throw std::runtime_error("window gone");
  }),
            1);
  EXPECT_EQ(pool.state(url(0)), EndpointState{Kind::Dead});
  // Three texts for host 0 (testing, the OK that threw, then its failure) and two for each of the
  // other three: 3 + 3 * 2 = 9.
  EXPECT_EQ(calls, 9);
}

TEST_F(Overpass, ProbeWithNothingListening) {
  OverpassOptions o;
  // The paths differ so that the pool holds three separate endpoints, although their status texts
  // show the same host and port.
  o.endpoints.global = {"http://127.0.0.1:1/api/interpreter",
                        "http://127.0.0.1:1/b/api/interpreter"};
  o.endpoints.restricted = {{"http://127.0.0.1:1/c/api/interpreter", {"CH"}}};
  o.settings = fixed_geo_settings();
  o.clock = clock_.clock();
  OverpassPool pool(o);
  EXPECT_EQ(pool.check_overpass_endpoints(status()), 0);
  EXPECT_EQ(texts_[1], "  127.0.0.1:1: unavailable (ConnectionError)");
  EXPECT_TRUE(pool.all_overpass_down());
  EXPECT_NE(log_text().find("Overpass endpoints: 0/3 alive"), std::string::npos);
}

TEST_F(Overpass, QueryTextAndAnswerReading) {
  EXPECT_EQ(overpass_poi_query_text(47.3769, 8.5417, 25),
            "[out:json][timeout:10];(node[\"name\"](around:25,47.3769,8.5417);"
            "way[\"name\"](around:25,47.3769,8.5417););out center tags;");
  // Seven elements give four candidates. The second "Cafe Rose" is dropped although its category
  // differs, while "cafe rose" stays because names are compared with case. Its shop value wins
  // over building=yes, yet building=civic serves as a category when nothing else does. Elements
  // with an empty name or no tags are dropped.
  serve(0, 200, 200, R"({"elements": [
      {"type": "node", "tags": {"name": "Cafe Rose", "amenity": "cafe"}},
      {"type": "node", "tags": {"name": "Cafe Rose", "shop": "bakery"}},
      {"type": "way", "tags": {"name": "cafe rose", "building": "yes", "shop": "florist"}},
      {"type": "node", "tags": {"name": "Plain"}},
      {"type": "node", "tags": {"name": "", "amenity": "bench"}},
      {"type": "node"},
      {"type": "way", "tags": {"name": "Hall", "building": "civic"}}]})");
  OverpassPool pool = make_pool();
  // No radius is given, so the request checked below shows the default of 25.
  auto pois = query_overpass_pois({.lat = 47.3769, .lon = 8.5417}, pool);
  EXPECT_EQ(
      pois,
      (std::vector<PoiCandidate>{
          {"Cafe Rose", "cafe"}, {"cafe rose", "florist"}, {"Plain", ""}, {"Hall", "civic"}}));
  ASSERT_EQ(servers_[0].hits(), 1u);
  EXPECT_EQ(servers_[0].seen()[0].param("data"), overpass_poi_query_text(47.3769, 8.5417, 25));
  EXPECT_EQ(servers_[1].hits(), 0u);
}

TEST_F(Overpass, FailingEndpointIsCooledAndTheNextAsked) {
  struct Case {
    int status;
    std::string body;
    bool slow;
    std::string text;  // status text with HOST for the failing server's host; empty for none
  };
  // All of these cool the endpoint for 60 s and pass the query on. The 504 does so without telling
  // the user, and a 200 counts as a failure when its body is not JSON or has the wrong shape.
  const std::vector<Case> cases{
      {429, "{}", false, "Rate limited by HOST, cooldown 60s..."},
      {504, "{}", false, ""},
      {500, "{}", false, "Error from HOST, cooldown 60s..."},
      {200, "<html>overloaded</html>", false, "Error from HOST, cooldown 60s..."},
      {200, R"({"elements": {"a": 1}})", false, "Error from HOST, cooldown 60s..."},
      {200, R"({"elements": [{"tags": ["x"]}]})", false, "Error from HOST, cooldown 60s..."},
      // Valid, but nested deeper than any answer is.
      {200,
       R"({"elements":[{"tags":{"name":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}}]}",
       false, "Error from HOST, cooldown 60s..."},
      {0, "", true, "Timeout from HOST, cooldown 60s..."},
  };
  for (const auto& c : cases) {
    texts_.clear();
    if (c.slow)
      serve_slowly(0);
    else
      serve(0, 200, c.status, c.body);
    serve(1, 200, 200, R"({"elements": [{"tags": {"name": "Museum", "tourism": "museum"}}]})");
    // A new pool for each case: the clock stands still, so in a shared one url(0) would still be
    // cooling from the case before and would not be asked.
    OverpassPool pool = make_pool(c.slow ? SLOW_TIMEOUT : std::chrono::seconds(10));
    auto pois = query_overpass_pois({.lat = 1, .lon = 2, .status_callback = status()}, pool);
    EXPECT_EQ(pois, (std::vector<PoiCandidate>{{"Museum", "museum"}})) << c.status << c.body;
    EXPECT_EQ(pool.state(url(0)),
              (EndpointState{Kind::Cooling, clock_.t + std::chrono::seconds(60)}));
    EXPECT_EQ(pool.state(url(1)), std::nullopt);  // a good answer writes nothing
    Texts want;
    // Puts the real host in place of the four letters. In "Error from HOST, cooldown 60s..." the
    // mark is at index 11, so the text resumes at 15.
    if (!c.text.empty())
      want.push_back(c.text.substr(0, c.text.find("HOST")) + host(0) +
                     c.text.substr(c.text.find("HOST") + 4));
    EXPECT_EQ(texts_, want) << c.status << c.body;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("Overpass 429 from " + url(0) + ", trying next"), std::string::npos);
  EXPECT_NE(log.find("Overpass 504 from " + url(0) + ", trying next"), std::string::npos);
  EXPECT_NE(log.find("Overpass timeout from " + url(0)), std::string::npos);
  EXPECT_NE(log.find("Overpass error from " + url(0) + ": HTTP 500"), std::string::npos);
}

TEST_F(Overpass, EmptyAnswerEndsTheQueryAndIsLoggedOnlyForWideSearches) {
  // A valid answer whose only element has no name. It counts as an answer and not as a failure, so
  // the second server must not be asked.
  serve(0, 200, 200, R"({"elements": [{"tags": {"amenity": "bench"}}]})");
  serve(1, 200, 200, R"({"elements": [{"tags": {"name": "Never"}}]})");
  OverpassPool pool = make_pool();
  EXPECT_TRUE(query_overpass_pois({.lat = 47.3769, .lon = 8.5417, .radius_m = 249}, pool).empty());
  EXPECT_EQ(log_text().find("0 POIs"), std::string::npos);
  // One metre more than the search above, and the line appears: 250 is the first radius that is
  // logged. The line counts raw elements, so it shows 1 beside 0 POIs.
  EXPECT_TRUE(query_overpass_pois({.lat = 47.3769, .lon = 8.5417, .radius_m = 250}, pool).empty());
  EXPECT_NE(log_text().find(
                "Overpass 0 POIs at 47.37690,8.54170 r=250m (elements=1, url=" + url(0) + ")"),
            std::string::npos);
  EXPECT_EQ(servers_[1].hits(), 0u);
}

TEST_F(Overpass, EveryEndpointFailing) {
  serve(0, 200, 500);
  serve(1, 200, 502);
  OverpassPool pool = make_pool();
  EXPECT_TRUE(query_overpass_pois({.lat = 1, .lon = 2, .status_callback = status()}, pool).empty());
  EXPECT_EQ(texts_, (Texts{"Error from " + host(0) + ", cooldown 60s...",
                           "Error from " + host(1) + ", cooldown 60s...",
                           "All Overpass servers failed for this query"}));
  // Without a country code the restricted endpoints were not asked and have no state, so the
  // global ones alone decide this.
  EXPECT_TRUE(pool.all_overpass_down());
}

TEST_F(Overpass, ForcedQueryRevivesEveryEndpointOfTheCountry) {
  serve(0, 200, 500);
  serve(1, 200, 500);
  serve(2, 200, 200, R"({"elements": [{"tags": {"name": "Never"}}]})");
  serve(3, 200, 200, R"({"elements": [{"tags": {"name": "Pub", "amenity": "pub"}}]})");
  OverpassPool pool = make_pool();
  // One dead and one cooling global endpoint plus a dead restricted one: without the force flag
  // this query would have nobody to ask.
  pool.set_state(url(0), {Kind::Dead});
  pool.cooldown_endpoint(url(1));
  pool.set_state(url(3), {Kind::Dead});
  auto pois = query_overpass_pois({.lat = 51.5,
                                   .lon = -0.1,
                                   .status_callback = status(),
                                   .force_all_endpoints = true,
                                   .country_code = "gb"},
                                  pool);
  EXPECT_EQ(pois, (std::vector<PoiCandidate>{{"Pub", "pub"}}));
  EXPECT_EQ(texts_.front(), "Trying all Overpass servers...");
  // Both global endpoints were really asked again and failed with 500 before the restricted one
  // was reached.
  EXPECT_EQ(order_, (std::vector<int>{0, 1, 3}));
  // A good answer writes no state, so Alive comes from the revival before the query. url(2) is not
  // in the list for gb and stays without a state.
  EXPECT_EQ(pool.state(url(3)), EndpointState{Kind::Alive});
  EXPECT_EQ(pool.state(url(2)), std::nullopt);
}

TEST_F(Overpass, SkippedQueriesTriggerARecheckEveryTwentieth) {
  serve(0, 200, 200, R"({"elements": [{"tags": {"name": "Back"}}]})");
  serve(1, 503, 200);
  serve(2, 200, 200, R"({"elements": [{"tags": {"name": "Swiss"}}]})");
  serve(3, 503, 200);
  OverpassPool pool = make_pool();
  pool.set_state(url(0), {Kind::Dead});
  pool.set_state(url(1), {Kind::Dead});
  // The CH list includes this endpoint, so it must be dead too, or the queries would go to it and
  // not be skipped.
  pool.set_state(url(2), {Kind::Dead});
  for (int i = 1; i <= 19; ++i)
    EXPECT_TRUE(
        query_overpass_pois(
            {.lat = 46.9, .lon = 7.4, .status_callback = status(), .country_code = "CH"}, pool)
            .empty());
  EXPECT_TRUE(texts_.empty());
  EXPECT_EQ(pool.skip_counter().load(), 19);
  EXPECT_EQ(poi_queries(), 0u);

  // The twentieth skipped query runs the probes first and then, as endpoints came back, goes on to
  // fetch its POIs.
  auto pois = query_overpass_pois(
      {.lat = 46.9, .lon = 7.4, .status_callback = status(), .country_code = "CH"}, pool);
  // After the re-check only the global endpoints are asked, even for CH.
  EXPECT_EQ(pois, (std::vector<PoiCandidate>{{"Back", ""}}));
  EXPECT_EQ(order_, std::vector<int>{0});
  EXPECT_EQ(pool.skip_counter().load(), 0);
  // One re-check text, two for each of the four probes and one for the result: 1 + 4 * 2 + 1 = 10.
  ASSERT_EQ(texts_.size(), 10u);
  EXPECT_EQ(texts_.front(), "Re-checking Overpass servers...");
  EXPECT_EQ(texts_[1], "Testing " + host(0) + "...");
  EXPECT_EQ(texts_.back(), "Overpass back online (2 server(s))");

  // Nothing comes back: the twentieth call says so and the count starts again.
  for (int i = 0; i < 4; ++i) serve(i, 503, 200);
  // The re-check left url(0) and url(2) alive. Unless they are dead again, the queries below would
  // be sent and the skip count would not grow.
  for (int i = 0; i < 4; ++i) pool.set_state(url(i), {Kind::Dead});
  texts_.clear();
  for (int i = 1; i <= 20; ++i)
    query_overpass_pois({.lat = 1, .lon = 1, .status_callback = status()}, pool);
  EXPECT_EQ(texts_.back(), "All Overpass servers still down \u2014 continuing without POI");
  EXPECT_EQ(pool.skip_counter().load(), 0);
}

TEST_F(Overpass, WaitingOutTheCooldownInsteadOfGivingUp) {
  serve(0, 200, 200, R"({"elements": [{"tags": {"name": "After"}}]})");
  OverpassPool pool = make_pool();
  cooldown_sec_ = 3;
  pool.cooldown_endpoint(url(0));
  pool.cooldown_endpoint(url(1));
  std::atomic<bool> pause{false};
  std::vector<int> counts;
  std::vector<bool> paused_during;
  OverpassQuery q{.lat = 1, .lon = 1, .status_callback = status(), .pause_flag = &pause};
  q.cooldown_callback = [&](int n) {
    counts.push_back(n);
    paused_during.push_back(pause.load());
  };
  // Chooses waiting over skipping. The tests that leave the default get an empty result at once
  // when no endpoint is usable.
  q.continue_on_fail = false;
  EXPECT_EQ(query_overpass_pois(q, pool), (std::vector<PoiCandidate>{{"After", ""}}));
  // One call per second left and a closing 0. The pause flag is already cleared when that 0
  // arrives, so a listener can restore its controls then.
  EXPECT_EQ(counts, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(paused_during, (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(pause.load());
  EXPECT_EQ(texts_.front(), "All Overpass servers in cooldown, pausing...");
  EXPECT_NE(log_text().find("All Overpass endpoints in cooldown, pausing..."), std::string::npos);
  // One sleep for each count above 0, all on the fake clock.
  EXPECT_EQ(clock_.sleeps.size(), 3u);

  // Still cooling after the wait: give up.
  cooldown_sec_ = 2;
  pool.cooldown_endpoint(url(0));
  pool.cooldown_endpoint(url(1));
  // The wait takes its length from the setting as it is now, not from the cooldowns under way. It
  // lasts 1 s while the endpoints cool for 2 s, so both still have 1 s to go.
  cooldown_sec_ = 1;
  texts_.clear();
  EXPECT_TRUE(query_overpass_pois(q, pool).empty());
  EXPECT_EQ(texts_.back(), "All Overpass servers unavailable");

  // A cancel during the wait ends it with the final 0, so the window's Pause comes back.
  std::atomic<bool> cancel{false};
  counts.clear();
  cooldown_sec_ = 5;
  pool.cooldown_endpoint(url(0));
  pool.cooldown_endpoint(url(1));
  q.cancel_flag = &cancel;
  q.cooldown_callback = [&](int n) {
    counts.push_back(n);
    // Cancelling at 4 drops the counts 3, 2 and 1, but the closing 0 still comes.
    if (n == 4) cancel = true;
  };
  EXPECT_TRUE(query_overpass_pois(q, pool).empty());
  EXPECT_EQ(counts, (std::vector<int>{5, 4, 0}));
  EXPECT_FALSE(pause.load());

  // A pause the user set before the wait is still set after it.
  cancel = false;
  counts.clear();
  cooldown_sec_ = 2;
  pool.cooldown_endpoint(url(0));
  pool.cooldown_endpoint(url(1));
  pause = true;
  q.cooldown_callback = [&](int n) { counts.push_back(n); };
  query_overpass_pois(q, pool);
  EXPECT_EQ(counts, (std::vector<int>{2, 1, 0}));
  EXPECT_TRUE(pause.load());
  pause = false;

  // A zero cooldown: no wait at all, only the 0.
  cancel = false;
  counts.clear();
  cooldown_sec_ = 0;
  // Dead rather than cooled, because a cooldown of zero would have expired at once and left the
  // endpoints usable. This also shows that dead endpoints take the waiting path.
  pool.set_state(url(0), {Kind::Dead});
  pool.set_state(url(1), {Kind::Dead});
  EXPECT_TRUE(query_overpass_pois(q, pool).empty());
  EXPECT_EQ(counts, std::vector<int>{0});
}

}  // namespace
}  // namespace tess::geotagger
