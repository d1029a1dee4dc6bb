/*
 * Checks how a run settles the POI of a photo cluster: from stored custom POIs, offline data, the
 * geocoder, the Overpass query or the user's answer. A typical test places a fake address and
 * photos at a cluster index, scripts the chooser in rec_.answer, runs, then inspects the recorded
 * questions, the log lines and the tags read back. Choices can carry over through the store to
 * later runs, or through the run's memory to later clusters. Offline rows must be added before the
 * run, which closes the fixture's store as it starts.
 */
#include "geotagger/poi_resolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "geotagger/distance.h"
#include "geotagger/settings.h"
#include "geotagger/tests/run_fixture.h"

namespace tess::geotagger {
namespace {

namespace fs = std::filesystem;
using testing::address_json;
using testing::read_fields;
using Candidates = std::vector<PoiCandidate>;

constexpr double LAT = 45.7640;
constexpr double LON = 4.8357;
// The fake geocoder accepts a request within 0.0015 degrees of a place, so steps of 0.01 give each
// index its own address.
double lat_of(int i) { return LAT + 0.01 * i; }  // about 1.1 km apart

class PoiResolution : public testing::RunTest {
 protected:
  // The index becomes part of the city, such as "Lyon0", so a tag read back shows which place
  // answered.
  void place(int i, const std::string& amenity = "") {
    places_.push_back({lat_of(i), address_json("France", "fr", "Rhone", "Lyon" + std::to_string(i),
                                               "", amenity)});
  }
  // One photo at cluster `i`, `north_m` metres north of its centre.
  fs::path photo_at(int i, const std::string& name, double north_m = 0) {
    return gps_photo(name, testing::north(lat_of(i), north_m), LON);
  }
  RunOptions sweep() const {
    auto o = options();
    o.poi_sweep = true;
    return o;
  }
  // Waits until every background query of the run has ended.
  void wait_queries() {
    // Gives up after 1000 waits of 10 ms per question, about 10 seconds, without failing the test
    // itself.
    for (const auto& r : rec_.chooser_requests)
      for (int i = 0; i < 1000 && !r.overpass_bg->done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With every endpoint marked dead, no background query can be sent.
  void all_overpass_dead() {
    for (const auto& url : pool_->endpoints().all())
      pool_->set_state(url, {EndpointState::Kind::Dead});
  }
};

TEST_F(PoiResolution, QuickModeTakesOnlyACustomPoiOrASingleOfflineMatch) {
  struct Case {
    std::string name;
    std::function<void(PoiResolution&, double lat)> setup;
    std::string line;
    std::string poi;
  } cases[] = {
      {"ambiguous",
       [](PoiResolution& t, double lat) {
         // Three matches at 5, 10 and 15 m leave no single candidate, so quick mode writes nothing
         // instead of taking the nearest.
         for (int m : {5, 10, 15})
           t.add_offline_poi("Museum" + std::to_string(m), testing::north(lat, m), LON);
       },
       "skip|  Quick POI: 3 candidates, skipping (ambiguous)", ""},
      {"single", [](PoiResolution& t, double lat) { t.add_offline_poi("Basilica", lat, LON); },
       "info|  Quick POI (local DB): Basilica", "Basilica"},
      {"custom over the geocoder's poi",
       [](PoiResolution& t, double lat) { t.store().add_custom_poi(lat, LON, "Mine"); },
       "info|  Quick POI (custom): Mine", "Mine"},
      {"marked as none",
       [](PoiResolution& t, double lat) { t.store().add_custom_poi(lat, LON, ""); },
       "skip|  Quick POI: location marked as no POI", ""},
      {"nothing", [](PoiResolution&, double) {}, "skip|  Quick POI: no match in local DB", ""},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a geocoder POI on offer, so an empty expected POI also proves that quick mode
    // does not fall back on it.
    place(i, "Geocoder POI");
    fs::create_directories(photos() / c.name);
    const fs::path p = photo_at(i, c.name + "/p.jpg");
    // The cases share one store. Since the clusters lie about 1.1 km apart, rows added for one
    // case do not affect the next.
    c.setup(*this, lat_of(i));
    rec_.reset();
    auto o = options();
    // The run is limited to this case's subfolder, which keeps the earlier cases' photos out of
    // it.
    o.folder = (photos() / c.name).string();
    o.quick_poi = true;
    run(o);
    EXPECT_TRUE(rec_.has_line(c.line));
    EXPECT_TRUE(rec_.chooser_requests.empty());
    EXPECT_EQ(read_fields(p).poi, c.poi);
    ++i;
  }
}

TEST_F(PoiResolution, WithoutTheNeedOrWithoutPoiTaggingTheGeocodersPoiIsWritten) {
  place(0, "Opera");
  const fs::path p = photo_at(0, "p.jpg");
  run();  // POI tagging off
  EXPECT_EQ(read_fields(p).poi, "Opera");

  // Every photo already has a POI: nobody is asked even with POI tagging on.
  testing::exiftool_commands({{"-overwrite_original", "-IPTC:City=", p.string()}});
  rec_.reset();
  run(sweep());
  EXPECT_TRUE(rec_.chooser_requests.empty());
  // The cleared city is filled in again, so the photo did go through the run and was not just
  // passed over.
  EXPECT_EQ(read_fields(p).city, "Lyon0");
}

TEST_F(PoiResolution, AChosenNameSettlesLaterClustersNearbyInThisAndLaterRuns) {
  place(0);
  const fs::path a = photo_at(0, "a.jpg");
  const fs::path b = photo_at(0, "b.jpg", 100);  // its own cluster, inside the stored POI's reach
  // Only the first cluster should ask; the second finds the stored name.
  rec_.answer = [](const ChooserRequest&) { return ChooserAnswer::named("Place Bellecour"); };
  run(sweep());

  ASSERT_EQ(rec_.chooser_requests.size(), 1u);
  EXPECT_TRUE(rec_.has_line("info|  Custom POI: Place Bellecour"));
  EXPECT_EQ(read_fields(a).poi, "Place Bellecour");
  EXPECT_EQ(read_fields(b).poi, "Place Bellecour");
  const auto stored = store().list_custom_pois();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].radius_m, 25);
  // A name chosen during a run is stored as not user-added, unlike one entered through the POI
  // manager.
  EXPECT_FALSE(stored[0].user_added);
  // The session list of the question holds nothing yet; the run's list got the choice.
  EXPECT_TRUE(rec_.chooser_requests[0].session_names.empty());
  // session_pois points to the run's live list, so reading it after the run shows the choice.
  // session_names was filled when the question was put and stays empty.
  EXPECT_EQ(*rec_.chooser_requests[0].session_pois,
            (SessionPois{
                {rec_.chooser_requests[0].lat, rec_.chooser_requests[0].lon, "Place Bellecour"}}));
}

TEST_F(PoiResolution, APermanentSkipIsReportedAsSavedInLaterRuns) {
  place(0);
  const fs::path a = photo_at(0, "a.jpg");
  rec_.answer = [](const ChooserRequest& r) {
    // An empty name is what marks a location as having no POI. The chooser must store it itself,
    // as the answer only tells the run that it was skipped.
    r.cache->add_custom_poi(r.lat, r.lon, "", 25, true);  // as the dialog stores it
    return ChooserAnswer::skip_permanent();
  };
  run(sweep());
  ASSERT_EQ(rec_.chooser_requests.size(), 1u);
  EXPECT_EQ(read_fields(a).poi, "");

  photo_at(0, "b.jpg", 150);
  rec_.reset();
  run(sweep());
  EXPECT_TRUE(rec_.chooser_requests.empty());
  // a.jpg still has no POI and comes up again beside b.jpg, hence two lines.
  EXPECT_EQ(rec_.count_lines("skip|  Location marked as no POI (saved)"), 2);
}

TEST_F(PoiResolution, ASkipCoversItsRadiusInclusivelyForTheRestOfTheRun) {
  const double lat_b = testing::north(LAT, 40);
  // The exact computed distance serves as the radius, so the test can sit right on the edge.
  const double d = haversine(LAT, LON, lat_b, LON);
  const Location geo{"France", "FR", "Rhone", "Lyon", "", ""};
  auto callbacks = rec_.callbacks();
  RunOptions o = sweep();
  // The store belongs to the fixture, so the shared pointer gets a deleter that does nothing; a
  // normal one would delete it twice.
  PoiRunContext ctx{&o, callbacks, flags_, std::shared_ptr<GeoCache>(&store(), [](auto*) {}),
                    pool_};
  all_overpass_dead();  // no background query
  struct Case {
    double radius;
    // A radius of exactly d covers the cluster and nobody is asked. The next smaller double leaves
    // it just outside, so the question comes.
    bool asked;
  } cases[] = {{d, false}, {std::nextafter(d, 0.0), true}};
  for (const auto& c : cases) {
    S().set("custom_poi_radius_m", c.radius);
    _apply_settings();
    rec_.reset();
    // Each case starts with fresh memory holding one skipped location, so nothing remembered in
    // the first case can silence the second.
    PoiMemory memory;
    memory.skipped_poi_locations.push_back({LAT, LON});
    PoiCluster cluster{lat_b, LON, &geo, true, {"/x/p.jpg"}};
    EXPECT_EQ(resolve_cluster_poi(cluster, memory, ctx), "");
    EXPECT_EQ(rec_.chooser_requests.size(), c.asked ? 1u : 0u) << c.radius;
  }
}

TEST_F(PoiResolution, CandidatesComeFromOfflineDataAndTheGeocoderInOrder) {
  place(0, "Tower");
  photo_at(0, "a.jpg");
  add_offline_poi("Fountain", testing::north(lat_of(0), 10), LON);
  add_offline_poi("Fountain", testing::north(lat_of(0), 20), LON);
  add_offline_poi("Far", testing::north(lat_of(0), 70), LON);  // only for a wider search
  run(sweep());
  ASSERT_EQ(rec_.chooser_requests.size(), 1u);
  const ChooserRequest& r = rec_.chooser_requests[0];
  // The geocoder's POI comes first, then offline matches by distance. Two rows named "Fountain"
  // both stay because they lie at different distances, while the one at 70 m is left out.
  EXPECT_EQ(
      r.poi_list,
      (Candidates{{"Tower", "nominatim"}, {"Fountain", "OSM (10m)"}, {"Fountain", "OSM (20m)"}}));
  EXPECT_TRUE(r.overpass_bg->done());  // offline data found: no online query
  EXPECT_EQ(r.country_code, "FR");
  EXPECT_EQ(r.cluster_size, 1);
  EXPECT_EQ(overpass_.hits(), 0u);

  // Nothing near, the country downloaded: the wider search finds the far one.
  place(1, "Far");
  photo_at(1, "b.jpg");
  add_offline_poi("Far away", testing::north(lat_of(1), 70), LON);
  add_offline_poi("Far", testing::north(lat_of(1), 80), LON);
  mark_downloaded("FR");
  // a.jpg got no answer and would ask again, so it is removed to leave b.jpg as the only question.
  fs::remove(photos() / "a.jpg");
  rec_.reset();
  run(sweep());
  ASSERT_EQ(rec_.chooser_requests.size(), 1u);
  // The geocoder's POI is not added twice.
  EXPECT_EQ(rec_.chooser_requests[0].poi_list,
            (Candidates{{"Far away", "OSM (70m)"}, {"Far", "OSM (80m)"}}));
}

TEST_F(PoiResolution, OverpassResultsReachTheChooserInTheBackground) {
  place(0);
  const fs::path a = photo_at(0, "a.jpg");
  overpass_.reply(200, R"({"elements": [{"tags": {"name": "Cafe", "amenity": "cafe"}}]})");
  Candidates seen;
  // Acts like an open dialog: it holds the question until the background query ends, for at most
  // about 10 seconds, then picks the first result.
  rec_.answer = [&](const ChooserRequest& r) {
    for (int i = 0; i < 1000 && !r.overpass_bg->done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = r.overpass_bg->results();
    // The query must stay alive while the chooser is open. It is cancelled once the chooser has
    // returned, as checked after the run.
    EXPECT_FALSE(r.overpass_bg->cancelled());
    return ChooserAnswer::named(seen.empty() ? "" : seen[0].name);
  };
  run(sweep());
  EXPECT_EQ(seen, (Candidates{{"Cafe", "cafe"}}));
  EXPECT_TRUE(rec_.chooser_requests[0].overpass_bg->cancelled());
  EXPECT_EQ(read_fields(a).poi, "Cafe");
  // The query is centred on the position shown in the question, with a 100 m radius.
  EXPECT_EQ(
      overpass_.seen().at(0).param("data"),
      overpass_poi_query_text(rec_.chooser_requests[0].lat, rec_.chooser_requests[0].lon, 100));
}

TEST_F(PoiResolution, TheBackgroundQueryIsStoppedOnEveryWayOut) {
  place(0);
  photo_at(0, "a.jpg");
  overpass_.reply(429, "{}");
  // An exception from the chooser fails only its cluster, with a log line, and must still cancel
  // the query on the way out.
  rec_.answer = [](const ChooserRequest&) -> ChooserAnswer { throw std::runtime_error("dialog"); };
  run(sweep());
  ASSERT_EQ(rec_.chooser_requests.size(), 1u);
  EXPECT_TRUE(rec_.chooser_requests[0].overpass_bg->cancelled());
  EXPECT_TRUE(rec_.has_line("error|  Cluster 1 failed: dialog"));
  // Cancelling does not end the query at once, so the test waits before checking that no results
  // came through.
  wait_queries();
  EXPECT_TRUE(rec_.chooser_requests[0].overpass_bg->results().empty());
}

TEST_F(PoiResolution, WithOverpassDownTheCountrysDataIsOffered) {
  place(0);
  const fs::path a = photo_at(0, "a.jpg");
  all_overpass_dead();
  std::vector<std::string> offers;
  auto cb = rec_.callbacks();
  cb->auto_download = [&](const std::string& cc, const std::string& name, double lat, double) {
    offers.push_back(cc + " " + name);
    add_offline_poi("Downloaded", testing::north(lat, 60), LON);
    store().close();  // the download works on a store of its own
    store_.reset();
    return true;
  };
  // at(0) throws on an empty list, so a missing download would show up as a failed cluster and no
  // POI.
  rec_.answer = [](const ChooserRequest& r) { return ChooserAnswer::named(r.poi_list.at(0).name); };
  // Called directly because run() would build new callbacks without the auto_download set above.
  process_images(sweep(), cb, flags_, seams());
  EXPECT_EQ(offers, std::vector<std::string>{"FR France"});
  EXPECT_TRUE(rec_.has_line(
      "warn|  Overpass APIs unavailable \u2014 downloading France local POI data..."));
  ASSERT_EQ(rec_.chooser_requests.size(), 1u);
  EXPECT_EQ(rec_.chooser_requests[0].poi_list, (Candidates{{"Downloaded", "OSM (60m)"}}));
  EXPECT_TRUE(rec_.chooser_requests[0].overpass_bg->done());
  EXPECT_EQ(read_fields(a).poi, "Downloaded");
}

TEST(NearbySessionNames, LatestChoiceFirstThenNearbyNamesOnce) {
  const double far = testing::north(LAT, 5000);
  const double near = testing::north(LAT, 80);
  const SessionPois pois{{near, LON, "Near"},
                         {far, LON, "Far"},
                         {near, LON, "Near"},
                         {testing::north(LAT, 150), LON, "Beyond"},
                         {far, LON, "Latest"}};
  // "Latest" leads as the last entry although it is 5 km away. Of the rest, "Near" at 80 m is
  // listed once, while "Beyond" at 150 m and "Far" lie outside the 100 m radius.
  EXPECT_EQ(nearby_session_names(pois, LAT, LON, 100),
            (std::vector<std::string>{"Latest", "Near"}));
  EXPECT_TRUE(nearby_session_names({}, LAT, LON, 100).empty());
}

}  // namespace
}  // namespace tess::geotagger
