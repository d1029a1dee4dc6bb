/*
 * Exercises the whole path of an OSM import without the network: a local server hands out an index
 * in JSON and extracts written with libosmium, OSMDataManager downloads and parses them, and the
 * tests read the resulting SQLite store. The first half covers the index, the geometry and the
 * rules for one record; the rest covers complete imports, failures, cancelling and the indexes. A
 * manager keeps a list it has fetched, so tests that change the served index make a new manager.
 * TMPDIR is redirected, so that extracts left behind can be found.
 */
#include "geotagger/osm_data.h"

#include "geotagger/tests/geostore_support.h"
#include "suite/platform/folders.h"
#include "suite/testing/testing.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <osmium/builder/attr.hpp>
#include <osmium/io/pbf_output.hpp>
#include <osmium/io/writer.hpp>

#include <atomic>
#include <fstream>
#include <map>

using namespace tess::geotagger;
using namespace tess::geotagger::testing;
using nlohmann::json;

namespace {

// A closed ring of five points, the first repeated at the end, each as x (longitude) then y
// (latitude), the order GeoJSON uses.
json square(double x0, double y0, double x1, double y1) {
  return json::array({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

json feature(const std::string& id, const std::string& parent, const std::string& name, json codes,
             const std::string& pbf, json geometry) {
  // An empty parent, null codes or an empty pbf leave their key out altogether, so code reading
  // the index meets a missing key and not an empty value; urls itself is always present.
  json props = {{"id", id}, {"name", name}, {"urls", json::object()}};
  if (!parent.empty()) props["parent"] = parent;
  if (!codes.is_null()) props["iso3166-1:alpha2"] = codes;
  if (!pbf.empty()) props["urls"]["pbf"] = pbf;
  return {{"type", "Feature"}, {"properties", props}, {"geometry", geometry}};
}

// Germany (0..10 x 0..10) with direct children: Bayern (a Polygon whose hole
// is 2..3 x 2..3), a child without an extract covering 6..8, Berlin (a
// MultiPolygon 6..9 with a hole 7..8 and an island 7.4..7.6 in it); a
// grandchild of Bayern. Two codes on one feature and a three-letter code.
json full_index(const std::string& base) {
  json f = json::array();
  f.push_back(feature("germany", "", "Germany", {"DE"}, base + "/de.osm.pbf",
                      {{"type", "Polygon"}, {"coordinates", {square(0, 0, 10, 10)}}}));
  // Stands before its parent and contains (1, 1) as well, so a search that ignored the parent
  // field would pick it instead of Bayern.
  f.push_back(feature("muenchen", "bayern", "München", nullptr, base + "/mu.osm.pbf",
                      {{"type", "Polygon"}, {"coordinates", {square(0, 0, 5, 5)}}}));
  f.push_back(
      feature("bayern", "germany", "Bayern", nullptr, base + "/by.osm.pbf",
              {{"type", "Polygon"}, {"coordinates", {square(0, 0, 5, 5), square(2, 2, 3, 3)}}}));
  // Comes before Berlin and covers part of the same area, so the search must go on past a match
  // that has no extract.
  f.push_back(feature("nopbf", "germany", "Hollow", nullptr, "",
                      {{"type", "Polygon"}, {"coordinates", {square(6, 6, 8, 8)}}}));
  f.push_back(feature(
      "berlin", "germany", "Berlin", nullptr, base + "/be.osm.pbf",
      {{"type", "MultiPolygon"},
       {"coordinates", {{square(6, 6, 9, 9), square(7, 7, 8, 8)}, {square(7.4, 7.4, 7.6, 7.6)}}}}));
  f.push_back(
      feature("ilps", "", "Israel and Palestine", {"IL", "PS"}, base + "/ilps.osm.pbf", nullptr));
  f.push_back(feature("gb", "", "Britain", {"GBR"}, base + "/gb.osm.pbf", nullptr));
  // The lower-case name shows the sort order: by code point it comes after the capitals, not
  // first.
  f.push_back(feature("ax", "", "aland", {"AX"}, base + "/ax.osm.pbf", nullptr));
  f.push_back(feature("at", "", "Austria", {"AT"}, "", nullptr));
  return {{"type", "FeatureCollection"}, {"features", f}};
}

// Writes an extract with the osmium writer.
void write_pbf(const std::filesystem::path& path,
               const std::function<void(osmium::memory::Buffer&)>& fill) {
  osmium::memory::Buffer buffer{1 << 20, osmium::memory::Buffer::auto_grow::yes};
  fill(buffer);
  osmium::io::Writer writer{path.string(), osmium::io::overwrite::allow};
  writer(std::move(buffer));
  writer.close();
}

using Tags = std::vector<std::pair<std::string, std::string>>;

void node(osmium::memory::Buffer& b, std::int64_t id, double lat, double lon, const Tags& tags) {
  using namespace osmium::builder::attr;
  // osmium::Location takes longitude first, the reverse of this helper's parameters.
  osmium::builder::add_node(b, _id(id), _version(1), _location(osmium::Location{lon, lat}),
                            _tags(tags));
}

void way(osmium::memory::Buffer& b, std::int64_t id, std::vector<osmium::object_id_type> refs,
         const Tags& tags) {
  using namespace osmium::builder::attr;
  // A way carries node ids only, without positions, so an import has to find each position from
  // the nodes. An id that no node has is allowed here, and some tests use one on purpose.
  std::vector<osmium::NodeRef> nr(refs.begin(), refs.end());
  osmium::builder::add_way(b, _id(id), _version(1), _nodes(nr), _tags(tags));
}

struct Rows {
  std::int64_t pois, downloads;
};

class OsmTest : public StoreTest {
 protected:
  // Points TMPDIR at a folder of this test's own, which works because tmp_ is declared, and so
  // built, before tmp_env_.
  OsmTest() : tmp_env_("TMPDIR", tmp_.path().string()) {
    // The handler holds the lock while a route's function runs; bodies given as content providers
    // are sent after it returns, outside the lock.
    server_.set_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      it->second(req, res);
    });
  }
  // A transfer the client gave up may still be sending: it ends before the routes go.
  ~OsmTest() override { server_.stop(); }
  void route(const std::string& path, FakeServer::Handler h) {
    std::lock_guard g(mu_);
    routes_[path] = std::move(h);
  }
  void serve(const std::string& path, std::string body) {
    route(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  void serve_file(const std::string& path, const std::filesystem::path& file) {
    serve(path, tess::testing::read_file(file));
  }
  std::string url(const std::string& path) const { return server_.base_url() + path; }
  // Leaves nothing in the temporary folder (the private folder itself may stay).
  bool temp_empty() const {
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
      if (e.is_regular_file()) return false;
    return true;
  }
  Rows rows() {
    // A separate connection sees only what has been committed.
    tess::sqlite::Database db(db_path());
    return {query_int(db, "SELECT COUNT(*) FROM geonames_poi"),
            query_int(db, "SELECT COUNT(*) FROM geonames_downloads")};
  }

  // Declared first and so destroyed last, after the routes and the mutex its handler uses; that is
  // why the destructor stops it explicitly.
  FakeServer server_;
  tess::testing::TempDir tmp_;
  tess::testing::ScopedEnv tmp_env_;
  std::mutex mu_;
  std::map<std::string, FakeServer::Handler> routes_;
};

}  // namespace

TEST(OsmGeometry, RingAndMultiPolygonTests) {
  // Three points without a closing one: the edge from the last back to the first is implied.
  // Crossings are counted towards larger x, and an odd number means inside. From (1, 1) the slope
  // is met at x = 3, once; from (5, 1) nothing lies ahead; from (-1, 0) both the left edge and the
  // slope are crossed, so the point is outside.
  json tri = json::array({{0, 0}, {4, 0}, {0, 4}});
  struct Case {
    double x, y;
    bool in;
  };
  for (auto c : std::vector<Case>{{1, 1, true},
                                  {5, 1, false},
                                  {2, 2, false},   // exactly on the sloping edge
                                  {-1, 0, false},  // on a vertex's latitude, west of it
                                  {1, 0, true}})   // the bottom edge: only the slope is crossed
    EXPECT_EQ(OSMDataManager::_point_in_polygon(c.x, c.y, tri), c.in) << c.x << "," << c.y;
  // Too few points for an area contain nothing, while a point with three coordinates is malformed
  // and raises an exception.
  EXPECT_FALSE(OSMDataManager::_point_in_polygon(0, 0, json::array()));
  EXPECT_FALSE(OSMDataManager::_point_in_polygon(0, 0, json::array({{0, 0}})));
  EXPECT_THROW(OSMDataManager::_point_in_polygon(0, 0, json::array({{0, 0, 0}})), std::exception);

  // A point is inside if one polygon holds it in its outer ring and in none of its holes. (5, 5)
  // fails for the first polygon and passes for the second.
  json mp = {{square(0, 0, 10, 10), square(2, 2, 8, 8)}, {square(4, 4, 6, 6)}};
  EXPECT_TRUE(OSMDataManager::_point_in_multipolygon(5, 5, mp));   // island in the hole
  EXPECT_FALSE(OSMDataManager::_point_in_multipolygon(3, 3, mp));  // hole only
  EXPECT_TRUE(OSMDataManager::_point_in_multipolygon(1, 1, mp));
  EXPECT_THROW(OSMDataManager::_point_in_multipolygon(1, 1, json::array({json::array()})),
               std::exception);
}

TEST_F(OsmTest, CountryListSortsByCodePointSplitsCodesAndRetriesOnlyFailures) {
  OSMDataManager m(nullptr, server_.base_url());
  // The failed fetch is not kept, which is why the same manager succeeds once the index is served.
  // It has no store, since the list needs none.
  EXPECT_TRUE(m.get_country_list().empty());  // nothing served yet: 404
  serve("/index-v1-nogeom.json", full_index(url("")).dump());
  std::vector<std::string> statuses;
  auto list = m.get_country_list([&](const std::string& s) { statuses.push_back(s); });
  // Britain is missing for its three-letter code, Austria for having no extract, and the German
  // regions for having no country code.
  std::vector<CountryEntry> want = {{"DE", "Germany", url("/de.osm.pbf")},
                                    {"IL", "Israel and Palestine", url("/ilps.osm.pbf")},
                                    {"PS", "Israel and Palestine", url("/ilps.osm.pbf")},
                                    {"AX", "aland", url("/ax.osm.pbf")}};
  EXPECT_EQ(list, want);
  EXPECT_EQ(statuses, std::vector<std::string>{"Fetching country list from Geofabrik..."});
  auto hits = server_.hits();
  m.get_country_list();
  EXPECT_EQ(server_.hits(), hits);  // kept for the instance's life

  // Text that does not parse gives an empty list, as a failed fetch does; valid JSON of the wrong
  // shape throws. Each needs a new manager, because the first would answer from its kept list.
  for (auto bad : {std::string("{not json"), std::string("[1,2]")}) {
    serve("/index-v1-nogeom.json", bad);
    OSMDataManager fresh(nullptr, server_.base_url());
    if (bad[0] == '[')
      EXPECT_THROW(fresh.get_country_list(), std::exception);  // parsed, but not an index
    else
      EXPECT_TRUE(fresh.get_country_list().empty());
  }
}

TEST_F(OsmTest, RegionChoiceTakesTheFirstContainingDirectChildWithAnExtract) {
  serve("/index-v1.json", full_index(url("")).dump());
  OSMDataManager m(nullptr, server_.base_url());
  struct Case {
    double lat, lon;
    RegionChoice want;
  };
  // Cases give latitude first, while the rings hold longitude first. For a Polygon only the outer
  // ring is tested, for a MultiPolygon the holes too: (2.5, 2.5) still gives Bayern, but (7.2,
  // 7.2) lies in Berlin's hole and falls back to the whole country.
  for (auto& c : std::vector<Case>{
           {1, 1, {"bayern", "Bayern", url("/by.osm.pbf"), true}},
           {2.5, 2.5, {"bayern", "Bayern", url("/by.osm.pbf"), true}},  // a Polygon's hole counts
           {6.5, 6.5, {"berlin", "Berlin", url("/be.osm.pbf"), true}},  // past the child w/o pbf
           {7.5, 7.5, {"berlin", "Berlin", url("/be.osm.pbf"), true}},  // island in the hole
           {7.2, 7.2, {"", "Germany", url("/de.osm.pbf"), false}},      // hole of Berlin
           {9.5, 1, {"", "Germany", url("/de.osm.pbf"), false}}}) {
    EXPECT_EQ(m.find_best_download(c.lat, c.lon, "DE"), c.want) << c.lat << "," << c.lon;
  }
  // Codes are matched with their case. One that is not found gives back the caller's name with an
  // empty URL, and no exception.
  EXPECT_EQ(m.find_best_download(1, 1, "de", "given"), (RegionChoice{"", "given", "", false}));
  EXPECT_EQ(m.find_best_download(1, 1, "XX", "Nowhere"), (RegionChoice{"", "Nowhere", "", false}));
}

TEST_F(OsmTest, RegionChoiceFallsBackToTheCountryListAndFailsOnBadShapes) {
  serve("/index-v1-nogeom.json", full_index(url("")).dump());
  OSMDataManager m(nullptr, server_.base_url());
  // With the geometry index missing there is no choice of region, and the list's own name replaces
  // the caller's x.
  EXPECT_EQ(m.find_best_download(1, 1, "DE", "x"),
            (RegionChoice{"", "Germany", url("/de.osm.pbf"), false}));

  json broken = full_index(url(""));
  // Feature 2 is Bayern, a child of Germany, so its geometry is examined; a missing type throws
  // and does not fall back to the whole country.
  broken["features"][2]["geometry"].erase("type");
  serve("/index-v1.json", broken.dump());
  OSMDataManager m2(nullptr, server_.base_url());
  EXPECT_THROW(m2.find_best_download(1, 1, "DE"), std::exception);
  serve("/index-v1.json", "[]");
  OSMDataManager m3(nullptr, server_.base_url());
  EXPECT_THROW(m3.find_best_download(1, 1, "DE"), std::exception);
}

TEST_F(OsmTest, SizeProbe) {
  serve("/sized", std::string(1234, 'x'));
  route("/moved",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/sized"); });
  route("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       sink.done();
                                       return true;
                                     });
  });
  // Redirects are followed within HTTP, as /moved shows, but one to a local file must not yield a
  // size.
  route("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  route("/abc", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Length", "abc");
  });
  OSMDataManager m(nullptr, server_.base_url());
  EXPECT_EQ(m.get_file_size(url("/sized")), 1234);
  EXPECT_EQ(m.get_file_size(url("/moved")), 1234);
  for (auto p : {"/chunked", "/missing", "/to-file", "/abc"})
    EXPECT_EQ(m.get_file_size(url(p)), std::nullopt) << p;
  EXPECT_EQ(m.get_file_size("not a url"), std::nullopt);
}

TEST(OsmRecords, RecordBuildingRules) {
  // Empty values count as absent: amenity gives way to tourism, and addr:state to addr:province.
  // Latitude 90 is still accepted, 90.0001 below is not.
  auto r = extract_poi({{"name", "M"},
                        {"amenity", ""},
                        {"tourism", "museum"},
                        {"addr:state", ""},
                        {"addr:province", "P"},
                        {"is_in:city", "C"}},
                       90, -180, "DE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->feature_class, "tourism");
  EXPECT_EQ(r->feature_code, "museum");
  EXPECT_EQ(r->state, "P");
  EXPECT_EQ(r->city, "C");
  EXPECT_FALSE(extract_poi({{"name", "M"}, {"shop", "x"}}, 90.0001, 0, "DE"));
  EXPECT_FALSE(extract_poi({{"name", "M"}, {"shop", "x"}}, 0, 0, "DE"));
  EXPECT_FALSE(extract_poi({{"name", ""}, {"shop", "x"}}, 1, 1, "DE"));
  EXPECT_FALSE(extract_poi({{"name", "M"}, {"building", "yes"}}, 1, 1, "DE"));
  // Brackets, dollar signs and angle brackets in a name are kept as plain text. With no address
  // tags both state and city are empty; joining them checks the two at once.
  auto plain = extract_poi({{"name", "[exec touch x] $(id) {<script>"}, {"shop", "x"}}, 1, 1, "DE");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->state + plain->city, "");
  EXPECT_EQ(plain->name, "[exec touch x] $(id) {<script>");
}

TEST_F(OsmTest, ImportsNodesAndWaysReplacingTheCountryInOneTransaction) {
  auto pbf = dir_ / "de.osm.pbf";
  write_pbf(pbf, [](osmium::memory::Buffer& b) {
    // Of the nodes only Pole and Museum become places: Beyond is past the latitude limit, Null
    // lies at 0, 0, and nodes 10 to 13 have no tags and serve only as corners of the ways.
    node(b, 1, 90, -180, {{"name", "Pole"}, {"amenity", "bench"}});
    node(b, 2, 90.0001, 10, {{"name", "Beyond"}, {"amenity", "bench"}});
    node(b, 3, 0, 0, {{"name", "Null"}, {"amenity", "bench"}});
    node(b, 4, 1, 1, {{"name", "Museum"}, {"amenity", ""}, {"tourism", "museum"}});
    node(b, 10, 1, 1, {});
    node(b, 11, 1, 3, {});
    node(b, 12, 3, 3, {});
    node(b, 13, 3, 1, {});
    // The position is the mean over the listed nodes, so the closing node counts twice: latitudes
    // 1, 1, 3, 3, 1 give 9 / 5 = 1.8, not 2.
    way(b, 100, {10, 11, 12, 13, 10}, {{"name", "Square"}, {"leisure", "park"}});
    // Node 999 does not exist and is skipped, leaving (1, 1) and (3, 3) with the mean (2, 2). The
    // next way has no known node and yields nothing.
    way(b, 101, {10, 999, 12}, {{"name", "Half"}, {"shop", "mall"}});
    way(b, 102, {998, 999}, {{"name", "Gone"}, {"shop", "mall"}});
    way(b, 103, {10, 11}, {{"name", "Shed"}, {"building", "yes"}});
  });
  serve_file("/de.osm.pbf", pbf);
  {
    GeoCache cache(db_path());
    // Rows of an earlier import that a whole-country import replaces.
    cache.conn().exec(
        "INSERT INTO geonames_poi (name, lat, lon, country_code, region_id) VALUES "
        "('old', 5, 5, 'DE', 'bayern'), ('other', 5, 5, 'AT', '')");
    cache.conn().exec(
        "INSERT INTO geonames_downloads (country_code, region_id, poi_count) VALUES "
        "('DE', 'bayern', 1), ('AT', '', 1)");
    OSMDataManager m(&cache, server_.base_url());
    std::vector<int> progress;
    std::vector<std::string> statuses;
    auto r =
        m.download_and_import({.country_code = "DE",
                               .country_name = "Germany",
                               .pbf_url = url("/de.osm.pbf"),
                               .progress = [&](int v, int) { progress.push_back(v); },
                               .status = [&](const std::string& s) { statuses.push_back(s); }});
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(r.message, "Imported 4 POIs for Germany");
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 1000);
    EXPECT_EQ(statuses.front(), "Downloading Germany...");
    EXPECT_EQ(statuses.back(), "Importing... 4 / 4 POIs");
  }
  tess::sqlite::Database db(db_path());
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(name || ':' || feature_class || ':' || lat || ':' || "
                       "lon, ' ') FROM (SELECT * FROM geonames_poi WHERE country_code = 'DE' "
                       "ORDER BY id)"),
            "Pole:amenity:90.0:-180.0 Museum:tourism:1.0:1.0 Square:leisure:1.8:1.8 "
            "Half:shop:2.0:2.0");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM geonames_poi WHERE country_code = 'AT'"), 1);
  // The earlier bayern entry is replaced by one with an empty region, holding the count and the
  // extract's size in bytes.
  EXPECT_EQ(query_text(db,
                       "SELECT region_id || '/' || poi_count || '/' || file_size FROM "
                       "geonames_downloads WHERE country_code = 'DE'"),
            "/4/" + std::to_string(std::filesystem::file_size(pbf)));
  EXPECT_TRUE(temp_empty());
}

TEST_F(OsmTest, BatchesOfFiveThousandReportTheirShare) {
  auto pbf = dir_ / "many.osm.pbf";
  write_pbf(pbf, [](osmium::memory::Buffer& b) {
    for (int i = 1; i <= 12345; ++i)
      node(b, i, 1 + i * 1e-5, 1, {{"name", "P" + std::to_string(i)}, {"shop", "x"}});
  });
  serve_file("/many.osm.pbf", pbf);
  GeoCache cache(db_path());
  OSMDataManager m(&cache, server_.base_url());
  std::vector<int> progress;
  std::vector<std::string> statuses;
  auto r = m.download_and_import({.country_code = "DE",
                                  .pbf_url = url("/many.osm.pbf"),
                                  .region_id = "bayern",
                                  .region_name = "Bayern",
                                  .progress = [&](int v, int) { progress.push_back(v); },
                                  .status = [&](const std::string& s) { statuses.push_back(s); }});
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Imported 12,345 POIs for DE");
  std::vector<int> tail(progress.end() - 4, progress.end());
  // The import itself takes the last hundred thousandths: 900 + 100 * 5000 / 12345 is 940.5, cut
  // to 940, and 10000 gives 981.0; the final batch ends at 1000.
  EXPECT_EQ(tail, (std::vector<int>{900, 940, 981, 1000}));
  std::vector<std::string> last(statuses.end() - 3, statuses.end());
  EXPECT_EQ(last, (std::vector<std::string>{"Importing... 5,000 / 12,345 POIs",
                                            "Importing... 10,000 / 12,345 POIs",
                                            "Importing... 12,345 / 12,345 POIs"}));
}

// Descriptors this process holds on extract files, deleted or not.
int open_extracts() {
  // On Linux the link of an open but deleted file still contains its old name, so a reader that
  // was never closed is counted even after its file has gone.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find(".pbf") != std::string::npos) ++n;
  }
  return n;
}

TEST_F(OsmTest, FailuresLeaveTheTablesAndNoTemporaryFile) {
  auto pbf = dir_ / "one.osm.pbf";
  write_pbf(pbf, [](osmium::memory::Buffer& b) {
    node(b, 1, 1, 1, {{"name", "A"}, {"shop", "x"}});
  });
  serve_file("/one.osm.pbf", pbf);
  serve("/junk.osm.pbf", "this is not an extract");
  // Announces 1 MiB, sends 4096 bytes and hangs up. The expected text shows that such a stump
  // fails in the parser and not as a download.
  route("/cut.osm.pbf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // hang up mid-body
                               std::string piece(4096, 'x');
                               sink.write(piece.data(), piece.size());
                               return true;
                             });
  });
  // The 3 MiB error page checks that the body of a failed answer is not taken as progress: only
  // the initial 0 may be reported.
  route("/gone.osm.pbf", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;  // with an error page larger than a progress step
    res.set_content(std::string(3 << 20, 'e'), "text/html");
  });
  route("/to-file.osm.pbf", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  {
    // This row has to survive each failure below; the count at the end of the test relies on it.
    GeoCache cache(db_path());
    cache.conn().exec(
        "INSERT INTO geonames_poi (name, lat, lon, country_code, region_id) VALUES "
        "('old', 5, 5, 'DE', '')");
  }
  struct Case {
    std::string path, prefix;
  };
  for (auto& c : std::vector<Case>{{"/missing.osm.pbf", "Download failed: HTTP 404"},
                                   {"/gone.osm.pbf", "Download failed: HTTP 404"},
                                   {"/to-file.osm.pbf", "Download failed: "},
                                   {"/junk.osm.pbf", "Parse/import error: "},
                                   {"/cut.osm.pbf", "Parse/import error: "}}) {
    GeoCache cache(db_path());
    OSMDataManager m(&cache, server_.base_url());
    std::vector<int> progress;
    auto r = m.download_and_import({.country_code = "DE",
                                    .pbf_url = url(c.path),
                                    .progress = [&](int v, int) { progress.push_back(v); }});
    EXPECT_FALSE(r.success) << c.path;
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.message.rfind(c.prefix, 0), 0u) << c.path << ": " << r.message;
    if (c.prefix.starts_with("Download")) {
      EXPECT_EQ(progress, std::vector<int>{0}) << c.path;
    }
    EXPECT_TRUE(temp_empty()) << c.path;
    EXPECT_EQ(open_extracts(), 0) << c.path;  // the reader's descriptor too
  }
  {
    GeoCache cache(db_path());
    OSMDataManager m(&cache, server_.base_url());
    auto r = m.download_and_import({.country_code = "DE"});  // no index reachable
    EXPECT_EQ(r.message, "No PBF URL found for DE");
  }
  // Another connection holds the write lock past the store's busy wait.
  {
    tess::sqlite::Database other(db_path());
    // BEGIN IMMEDIATE takes SQLite's write lock at once. The extract itself is good, so the
    // failure comes from writing to the store.
    other.exec("BEGIN IMMEDIATE");
    GeoCache cache(db_path());
    OSMDataManager m(&cache, server_.base_url());
    auto r = m.download_and_import({.country_code = "DE", .pbf_url = url("/one.osm.pbf")});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message.rfind("Parse/import error: ", 0), 0u) << r.message;
    EXPECT_FALSE(cache.conn().in_transaction());  // its own transaction was rolled back
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(rows().pois, 1);
  EXPECT_EQ(rows().downloads, 0);
  EXPECT_TRUE(temp_empty());
}

// An import killed part-way leaves its extract; the next import removes it,
// and leaves an extract of an import still running in another process.
TEST_F(OsmTest, TheNextImportRemovesAKilledImportsExtract) {
  auto pbf = dir_ / "one.osm.pbf";
  write_pbf(pbf, [](osmium::memory::Buffer& b) {
    node(b, 1, 1, 1, {{"name", "A"}, {"shop", "x"}});
  });
  serve_file("/one.osm.pbf", pbf);
  const auto dir = tess::platform::private_temp_dir("tessavane-osm");
  ASSERT_TRUE(dir);
  // Gives the id of a process that has surely ended. _exit leaves the child without running the
  // test program's exit handlers, and the wait removes the zombie, which would otherwise still
  // count as an existing process.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The file name carries the id of the importing process, which is how an abandoned extract is
  // told from one in use; this process's own id stands for the running import.
  const auto left = *dir / ("extract-" + std::to_string(ended) + "-a1b2c3.osm.pbf");
  const auto running = *dir / ("extract-" + std::to_string(::getpid()) + "-d4e5f6.osm.pbf");
  tess::testing::write_file(left, std::string(1 << 16, 'p'));
  tess::testing::write_file(running, "still arriving");

  GeoCache cache(db_path());
  OSMDataManager m(&cache, server_.base_url());
  auto r = m.download_and_import({.country_code = "DE", .pbf_url = url("/one.osm.pbf")});
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(running));
  std::filesystem::remove(running);
}

TEST_F(OsmTest, CancelStopsTheTransferAndRemovesTheFile) {
  // Shared with the server's thread, which may still be sending when the download returns.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  route("/slow.osm.pbf", [cancel](const httplib::Request&, httplib::Response& res) {
    // 64 MiB in pieces of 64 KiB, 20 ms apart, would take about 20 s. The flag goes up after the
    // first piece, so the download is under way when it is cancelled.
    res.set_content_provider(64 << 20, "application/octet-stream",
                             [cancel](size_t, size_t, httplib::DataSink& sink) {
                               std::string piece(65536, 'x');
                               sink.write(piece.data(), piece.size());
                               *cancel = true;
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               return true;
                             });
  });
  GeoCache cache(db_path());
  OSMDataManager m(&cache, server_.base_url());
  auto r = m.download_and_import(
      {.country_code = "DE", .pbf_url = url("/slow.osm.pbf"), .cancel = cancel.get()});
  EXPECT_EQ(r.message, "Download failed: cancelled");
  EXPECT_TRUE(temp_empty());
  EXPECT_EQ(rows().downloads, 0);
}

namespace {

// Everything an import may touch: the POI rows, the download list and the
// schema with its indexes, then SQLite's own check that each index holds
// exactly the table's rows.
std::string store_state(const std::filesystem::path& path) {
  tess::sqlite::Database db(path);
  // Joining with NULL gives NULL in SQLite and group_concat skips it, so ifnull keeps rows with
  // missing values in the text. The sorted subqueries are there to give a stable order, since two
  // of these texts are compared as strings.
  return query_text(db,
                    "SELECT group_concat(id || '|' || name || '|' || lat || '|' || lon || '|' || "
                    "ifnull(feature_class, '') || '|' || ifnull(feature_code, '') || '|' || "
                    "country_code || '|' || region_id || '|' || state || '|' || city, char(10)) "
                    "FROM (SELECT * FROM geonames_poi ORDER BY id)") +
         "\n--\n" +
         query_text(db,
                    "SELECT group_concat(country_code || '|' || region_id || '|' || "
                    "ifnull(poi_count, ''), char(10)) FROM (SELECT * FROM geonames_downloads "
                    "ORDER BY country_code, region_id)") +
         "\n--\n" +
         query_text(db,
                    "SELECT group_concat(type || '|' || name || '|' || ifnull(sql, ''), char(10)) "
                    "FROM (SELECT * FROM sqlite_master ORDER BY type, name)") +
         "\n--\n" + query_text(db, "PRAGMA integrity_check");
}

// POIs spread over a country, with state and city tags; `kept` rows of
// another country are in the store first, and a small older import of DE.
class OsmIndexTest : public OsmTest {
 protected:
  // Two full batches of 5,000 and a rest of 2,345, so reports come at 5,000, 10,000 and 12,345.
  static constexpr int POIS = 12345;
  void SetUp() override {
    auto pbf = dir_ / "spread.osm.pbf";
    write_pbf(pbf, [](osmium::memory::Buffer& b) {
      for (int i = 1; i <= POIS; ++i) {
        // 7919 and 104729 share no factor with 12345, so each remainder occurs once and the places
        // are scattered over 47 to 55 north and 6 to 15 east in no sorted order. For i = 1 the
        // latitude is 47 + 7919 * 8 / 12345, about 52.13. The largest product, 12345 * 104729, is
        // about 1.29 billion and still fits a 32-bit int.
        const double lat = 47 + (i * 7919 % POIS) * 8.0 / POIS;
        const double lon = 6 + (i * 104729 % POIS) * 9.0 / POIS;
        node(b, i, lat, lon,
             {{"name", "P" + std::to_string(i)},
              {"shop", "x"},
              {"addr:state", "S" + std::to_string(i % 16)},
              {"addr:city", "C" + std::to_string(i * 31 % 997)}});
      }
    });
    serve_file("/spread.osm.pbf", pbf);
  }
  void fill(const std::filesystem::path& path, int kept) {
    GeoCache cache(path);
    cache.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kept) +
        ") INSERT INTO geonames_poi (name, lat, lon, country_code, state, city) "
        "SELECT 'at' || i, 46 + i % 97 * 0.01, 9 + i % 89 * 0.01, 'AT', 'T', 'W' FROM n");
    // Both the whole-country row and the regional one must go in an import of Germany and be there
    // again when it is undone.
    cache.conn().exec(
        "INSERT INTO geonames_poi (name, lat, lon, country_code, region_id) VALUES "
        "('old', 5, 5, 'DE', ''), ('older', 6, 6, 'DE', 'bayern')");
    cache.conn().exec(
        "INSERT INTO geonames_downloads (country_code, region_id, poi_count) VALUES "
        "('DE', '', 1), ('AT', '', 1)");
  }
  ImportResult import(const std::filesystem::path& path,
                      std::function<void(const std::string&)> status = {},
                      const std::atomic<bool>* cancel = nullptr) {
    GeoCache cache(path);
    OSMDataManager m(&cache, server_.base_url());
    return m.download_and_import({.country_code = "DE",
                                  .pbf_url = url("/spread.osm.pbf"),
                                  .status = std::move(status),
                                  .cancel = cancel});
  }
  std::string de_rows(const std::filesystem::path& path) {
    // Ids decide the order but are left out of the text: the stores hold different numbers of
    // other rows, so equal places get different ids.
    tess::sqlite::Database db(path);
    return query_text(db,
                      "SELECT group_concat(name || '|' || lat || '|' || lon || '|' || "
                      "feature_class || '|' || state || '|' || city, ' ') FROM (SELECT * FROM "
                      "geonames_poi WHERE country_code = 'DE' ORDER BY id)");
  }
};

}  // namespace

// A store holding few other rows has its indexes rebuilt after the import,
// one holding many keeps them up to date row by row: both end the same.
TEST_F(OsmIndexTest, RebuiltAndKeptIndexesEndTheSame) {
  const auto few = dir_ / "few.db", many = dir_ / "many.db", fresh = dir_ / "fresh.db";
  fill(few, 100);
  fill(many, 3 * POIS);
  // Opening a new store creates the schema; its index definitions are the pattern the imported
  // stores must match. Indexes SQLite makes itself have no SQL and are left out.
  GeoCache{fresh}.close();
  tess::sqlite::Database fresh_db(fresh);
  const std::string schema =
      query_text(fresh_db,
                 "SELECT group_concat(name || ':' || sql, ' ') FROM (SELECT * FROM sqlite_master "
                 "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name)");
  for (const auto& path : {few, many}) {
    auto r = import(path);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.count, POIS);
    tess::sqlite::Database db(path);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(db,
                         "SELECT group_concat(name || ':' || sql, ' ') FROM (SELECT * FROM "
                         "sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY "
                         "name)"),
              schema);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM geonames_poi WHERE country_code = 'DE'"), POIS);
    // The lookups go through the indexes and find the new rows.
    EXPECT_EQ(query_int(db,
                        "SELECT COUNT(*) FROM geonames_poi INDEXED BY idx_gn_lat "
                        "WHERE lat BETWEEN 50 AND 51"),
              query_int(db,
                        "SELECT COUNT(*) FROM geonames_poi NOT INDEXED "
                        "WHERE lat BETWEEN 50 AND 51"));
  }
  EXPECT_EQ(de_rows(few), de_rows(many));
}

// Stopped anywhere in the SQLite phase (rows being written with the indexes
// dropped, or all written and the indexes not yet rebuilt), by a cancel or a
// failure, the store is exactly as it was.
TEST_F(OsmIndexTest, AStoppedImportLeavesTheStoreAsItWas) {
  struct Case {
    int kept;
    std::string at;
    bool cancel;  // else the status report throws
    std::string prefix;
  };
  const std::string last = "Importing... 12,345 / 12,345 POIs";
  // With 100 kept rows the indexes are dropped and rebuilt, with 37,035 they stay in place; both
  // ways of working must be undone. At the last report the rows are written and the rebuild is
  // still to come.
  for (const auto& c : std::vector<Case>{
           {100, "Importing... 5,000 / 12,345 POIs", true, "Download failed: cancelled"},
           {100, last, true, "Download failed: cancelled"},
           {100, "Importing... 10,000 / 12,345 POIs", false, "Parse/import error: disk gone"},
           {100, last, false, "Parse/import error: disk gone"},
           {3 * POIS, "Importing... 5,000 / 12,345 POIs", true, "Download failed: cancelled"},
       }) {
    const auto path = dir_ / ("stopped-" + std::to_string(c.kept) + ".db");
    // Cases with the same number of kept rows share a file name, so the previous store is removed
    // first.
    std::filesystem::remove(path);
    fill(path, c.kept);
    const std::string before = store_state(path);
    // Makes sure the snapshot holds the index definitions; without them a lost index would go
    // unnoticed.
    ASSERT_NE(before.find("idx_gn_city"), std::string::npos);
    std::atomic<bool> cancel{false};
    auto r = import(
        path,
        [&](const std::string& s) {
          // The callback runs inside the import, so this stops it at an exact point. A raised flag
          // is noticed even after the last batch, and an exception becomes the result's message
          // and does not reach the caller.
          if (s != c.at) return;
          if (c.cancel)
            cancel = true;
          else
            throw std::runtime_error("disk gone");
        },
        &cancel);
    EXPECT_FALSE(r.success) << c.at;
    EXPECT_EQ(r.message, c.prefix) << c.at;
    EXPECT_EQ(store_state(path), before) << c.kept << " " << c.at;
    EXPECT_TRUE(temp_empty());
  }
}

// Inside a transaction the caller opened on the store's connection the
// import becomes part of it: the caller's rollback takes it back whole.
TEST_F(OsmIndexTest, AnImportInsideTheCallersTransactionIsUndoneWithIt) {
  const auto path = dir_ / "outer.db";
  fill(path, 100);
  const std::string before = store_state(path);
  {
    GeoCache cache(path);
    // SQLite refuses a BEGIN inside an open transaction, so the import has to join this one and
    // may not commit it.
    cache.conn().exec("BEGIN");
    OSMDataManager m(&cache, server_.base_url());
    auto r = m.download_and_import({.country_code = "DE", .pbf_url = url("/spread.osm.pbf")});
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(
        query_int(cache.conn(), "SELECT COUNT(*) FROM geonames_poi WHERE country_code = 'DE'"),
        POIS);
    cache.conn().exec("ROLLBACK");
  }
  EXPECT_EQ(store_state(path), before);
}
