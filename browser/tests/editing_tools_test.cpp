// The editing tools' back end: place lookups on a real geocache.db, and the
// painters, saves and suggestions against the real ExifTool, read back from
// the files.
#include "browser/editing_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "browser/private_images.h"
#include "suite/imagecache/browser_exiftool.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/paths.h"
#include "suite/sqlite.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using tess::browser::testing::exiftool;
using tess::browser::testing::exiftool_output;
using tess::browser::testing::make_jpeg;
using tess::testing::TempDir;

namespace {

// Creates the database file when it is missing and adds the four tables the place lookups read.
// The tables start empty, so a test inserts just the rows its case needs. A second call on the
// same file would fail, because the CREATE statements have no IF NOT EXISTS.
void make_geocache(const fs::path& p) {
  tess::sqlite::Database db(p);
  db.exec(
      "CREATE TABLE custom_poi (id INTEGER PRIMARY KEY, name TEXT NOT NULL, lat REAL NOT NULL, "
      "  lon REAL NOT NULL, radius_m REAL);"
      "CREATE TABLE geocache (lat REAL NOT NULL, lon REAL NOT NULL, country TEXT, state TEXT, "
      "  city TEXT, sublocation TEXT);"
      "CREATE TABLE geonames_downloads (country_code TEXT NOT NULL, country_name TEXT);"
      "CREATE TABLE geonames_poi (name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, "
      "  country_code TEXT);");
}

struct Places : ::testing::Test {
  TempDir data;
  // Built from data, and members initialise in declaration order, so data has to stay above it.
  fs::path db_path = data / "geocache.db";
  // The lookups receive a function instead of a path. It reads db_path when called, so a test can
  // query before the file exists and again once make_geocache has created it.
  PlaceLookups places{[this] { return db_path; }};

  // Opens a connection for this one call. The temporary closes at the end of the statement, so no
  // handle of the test's is left open while the lookups read the file.
  void sql(const std::string& s) { tess::sqlite::Database(db_path).exec(s); }
};

TEST_F(Places, CustomPoisTakeTheNearestCachedPlaceWithinTheStrictBox) {
  EXPECT_EQ(places.get_custom_pois(), json::array());  // no store: nothing, and none created
  EXPECT_FALSE(fs::exists(db_path));
  make_geocache(db_path);
  // Five points of interest go in and four come out, because the one with the empty name is left
  // out. The two rows named Tower lie at different coordinates and both remain.
  sql("INSERT INTO custom_poi (name, lat, lon) VALUES ('Tower', 10, 20), ('', 1, 1), "
      "  ('Edge', 0, 40), ('Tower', 50, 60), ('<img src=x onerror=alert(1)>', 70, 70);"
      // 0.0019 in both directions completes; of two, the smaller sum wins.
      "INSERT INTO geocache VALUES (10.0019, 20.0019, 'Far', 'S1', 'FarCity', 'Sub1');"
      "INSERT INTO geocache VALUES (10.0001, 19.9985, 'Near', NULL, 'NearCity', '');"
      // Exactly 0.002 away does not.
      "INSERT INTO geocache VALUES (0.002, 40, 'Out', 'X', 'Y', 'Z');");
  // The answer is ordered by name in byte order: '<' comes before 'E', which comes before 'T'.
  json pois = places.get_custom_pois();
  ASSERT_EQ(pois.size(), 4u) << pois.dump();
  EXPECT_EQ(pois[0]["name"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(pois[1]["name"], "Edge");
  EXPECT_EQ(pois[1]["country"], "");
  EXPECT_EQ(pois[2]["name"], "Tower");
  // Both cached rows lie inside the box around (10, 20). Far sums to 0.0019 + 0.0019 = 0.0038 and
  // Near to 0.0001 + 0.0015 = 0.0016, so Near wins. The winner is taken as a whole row: its NULL
  // state becomes an empty string and is not filled with S1 from Far.
  EXPECT_EQ(pois[2]["country"], "Near");
  EXPECT_EQ(pois[2]["state"], "");
  EXPECT_EQ(pois[2]["city"], "NearCity");
  // The Tower at (50, 60) has no cached row near it. It is still listed, with empty place fields,
  // and does not borrow those of its namesake.
  EXPECT_EQ(pois[3]["name"], "Tower");
  EXPECT_EQ(pois[3]["city"], "");
}

TEST_F(Places, OfflinePoiSearchNarrowsByCountryAndCityAndKeepsOneRowPerName) {
  // Without a database file the search answers an empty array instead of failing.
  EXPECT_EQ(places.search_downloaded_pois("Ca"), json::array());
  make_geocache(db_path);
  sql("INSERT INTO geonames_downloads VALUES ('PT', 'Portugal'), ('ES', 'Spain');"
      "INSERT INTO geocache VALUES (38.7, -9.1, 'Portugal', '', 'Lisboa', '');"
      // Eight rows, three alike: six answers.
      "INSERT INTO geonames_poi VALUES ('Cafe A', 38.7, -9.1, 'PT'), ('Cafe A', 38.7, -9.1, 'PT'),"
      " ('Cafe A', 38.7, -9.1, 'PT'), ('Cafe B', 38.7, -9.1 + 0.27, 'PT'),"
      " ('Cafe C', 38.7, -9.1 + 0.28, 'PT'), ('cafe d', 38.7, -9.1, 'PT'),"
      " ('Cafe E', 40, -3, 'ES'), ('Ca_f%', 40, -3, 'ES'), ('Bar', 38.7, -9.1, 'PT');");
  // Reduces an answer to its names but keeps their order, so the comparisons below check sorting
  // as well as content.
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  // One letter is too short to search and finds nothing, although eight of the rows begin with it
  // in one case or the other. Two letters are enough.
  EXPECT_EQ(names(places.search_downloaded_pois("C")), V{});
  // Matching ignores letter case but sorting goes by bytes: '_' comes before 'f', so Ca_f% leads,
  // and the lower-case "cafe d" follows every capital C. The three equal Cafe A rows give one
  // entry.
  EXPECT_EQ(names(places.search_downloaded_pois("ca")),
            (V{"Ca_f%", "Cafe A", "Cafe B", "Cafe C", "Cafe E", "cafe d"}));
  // The country arrives as a name and is turned into a code through geonames_downloads: Portugal
  // gives PT, which drops the two ES rows, Cafe E and Ca_f%.
  EXPECT_EQ(names(places.search_downloaded_pois("Ca", "Portugal")),
            (V{"Cafe A", "Cafe B", "Cafe C", "cafe d"}));
  // 0.27 degrees east of the centre is inside the window, 0.28 outside.
  EXPECT_EQ(names(places.search_downloaded_pois("Ca", "Portugal", "Lisboa")),
            (V{"Cafe A", "Cafe B", "cafe d"}));
  // Letter case of the country must match; the city then counts for nothing.
  EXPECT_EQ(places.search_downloaded_pois("Ca", "portugal", "Lisboa").size(), 6u);
  // A quote or a SQL fragment is only a pattern.
  EXPECT_EQ(places.search_downloaded_pois("Ca' OR 1=1 --").size(), 0u);
  // An entry carries the name and the coordinates only; the row's country code is not passed on.
  json first = places.search_downloaded_pois("Bar")[0];
  EXPECT_EQ(first, json({{"name", "Bar"}, {"lat", 38.7}, {"lon", -9.1}}));
}

// Runs the editing tools on real photos in a temporary folder. A test first makes its photos, then
// calls open(), which builds cache, store, api and tools in that order because each is given the
// one before it. After that it paints or saves, and compares the file, the store's record and the
// cache row.
struct Editing : ::testing::Test {
  TempDir data;
  fs::path photos = data / "photos";
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  std::unique_ptr<GalleryApi> api;
  std::unique_ptr<EditingTools> tools;
  // The arguments of each run made through the tools' et_run, in call order. The store gets
  // store_run instead, so its reads are not counted here.
  std::vector<std::vector<std::string>> runs;
  int fail_run = -1;  // the run (0-based) that fails as if timed out
  EtRunFn store_run;  // the catalogue's reads; default: the browser's runner

  void SetUp() override {
    // The paths have to be set before open() builds the cache and the store, and the photo folder
    // must exist before a test writes pictures into it.
    tess::init_paths(data.path());
    fs::create_directories(photos);
  }
  void TearDown() override {
    // The tools' runner writes into runs, which is declared after tools and so would be destroyed
    // before it. Dropping tools first, and then the api it refers to, keeps that order right. The
    // store and the cache follow through member destruction, the store first.
    tools.reset();
    api.reset();
  }

  // Scans the folder without reading it (records stay unread).
  void open() {
    cache = std::make_unique<MetadataCache>(data / "imagecache.db");
    // store_run is handed over at this point, so a test that wants its own reader has to assign it
    // before open().
    store = std::make_unique<ImageStore>(cache.get(), store_run, [](const std::string&) {});
    store->scan(photos.string(), false);
    GalleryOptions o;
    o.thumbcache_dir = data / "thumbs";
    api = std::make_unique<GalleryApi>(*store, nullptr, o);
    EditingOptions eo;
    eo.geocache_db = [this] { return data / "geocache.db"; };
    eo.et_run = [this](const std::vector<std::string>& a, std::chrono::seconds t) {
      // Recorded before the failure check, so a run made to fail is counted too. The size minus
      // one is then this run's 0-based number, and the default fail_run of -1 matches none. A run
      // chosen to fail returns at once and ExifTool is not started.
      runs.push_back(a);
      if (static_cast<int>(runs.size()) - 1 == fail_run) {
        tess::EtRunResult r;
        r.failure = tess::EtFailure::Timeout;
        r.error = "exiftool timed out after 60s";
        return r;
      }
      tess::EtRunOptions o;
      o.timeout = t;
      return tess::et_run(a, o);
    };
    tools = std::make_unique<EditingTools>(*api, eo);
  }
  // Needs open() first and a photo that was in the folder at the scan: the optional is
  // dereferenced without a check.
  int idx(const std::string& name) { return *store->index_of((photos / name).string()); }
  // ExifTool's JSON is an array with one object per file, hence the [0]. -n gives plain numbers,
  // and -G1 puts the group in each key, which keeps the unsigned GPS:GPSLatitude apart from the
  // signed XMP-exif:GPSLatitude. A list tag with a single value comes back as a plain string, not
  // an array.
  json read_back(const std::string& name) {
    return json::parse(exiftool_output({"-j", "-n", "-G1", (photos / name).string()}))[0];
  }
};

TEST_F(Editing, LocationPaintWritesGpsOnlyWherePhotosHaveNoneAndNamesTheFailedFile) {
  make_jpeg(photos / "has_gps.jpg", 40, 30);
  // This position, 10 N 20 E, differs from the painted one in both values, so an overwrite would
  // show.
  exiftool({"-GPSLatitude=10", "-GPSLatitudeRef=N", "-GPSLongitude=20", "-GPSLongitudeRef=E",
            (photos / "has_gps.jpg").string()});
  make_jpeg(photos / "no_gps.jpg", 40, 30);
  // The name holds an ExifTool option, a shell substitution and both kinds of quote. It has to
  // reach ExifTool unchanged, or the photo would not be found.
  make_jpeg(photos / "-if $(id) 'q\".jpg", 40, 30);
  make_jpeg(photos / "caf\xe9.jpg", 40, 30);  // a name that is not UTF-8
  { std::ofstream(photos / "broken.jpg") << "not a photo"; }
  open();
  const std::string hostile = "<img src=x onerror=alert(1)>";
  // Six indexes are asked for. Four photos can be written, broken.jpg yields an error entry, and
  // 99 is no photo and is skipped without one. That gives 4 updated and 1 error.
  json r = tools->paint_location({idx("has_gps.jpg"), idx("no_gps.jpg"), idx("-if $(id) 'q\".jpg"),
                                  idx("broken.jpg"), idx("caf\xe9.jpg"), 99},
                                 {{"name", "$(id)"},
                                  {"lat", -33.5},
                                  {"lon", -70.25},
                                  {"country", "Chile"},
                                  {"state", ""},
                                  {"city", hostile},
                                  {"sublocation", "-if"}});
  EXPECT_EQ(r["updated"], 4) << r.dump();
  ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
  EXPECT_EQ(r["errors"][0]["idx"], idx("broken.jpg"));
  EXPECT_NE(r["errors"][0]["error"].get<std::string>().find("Error"), std::string::npos);
  // The photo with a position is a run of its own, without GPS tags.
  auto paint_runs = 0;
  // Counts the runs that carry the painted country as a whole argument, so a run made for another
  // purpose would not disturb the number.
  for (const auto& a : runs)
    if (std::find(a.begin(), a.end(), "-IPTC:Country-PrimaryLocationName=Chile") != a.end())
      ++paint_runs;
  EXPECT_EQ(paint_runs, 2);

  // The photo with a position keeps its latitude of 10 but takes the other painted fields. The
  // empty state writes no tag.
  json kept = read_back("has_gps.jpg");
  EXPECT_DOUBLE_EQ(kept["GPS:GPSLatitude"].get<double>(), 10);
  EXPECT_EQ(kept["IPTC:City"], hostile);
  EXPECT_EQ(kept["XMP-iptcExt:LocationShownLocationName"], "$(id)");
  EXPECT_FALSE(kept.contains("IPTC:Province-State"));
  for (const char* name : {"no_gps.jpg", "-if $(id) 'q\".jpg", "caf\xe9.jpg"}) {
    json got = read_back(name);
    // EXIF stores the size of the angle and names the hemisphere separately: -33.5 becomes 33.5
    // with S, and -70.25 gets W. The paint leaves the XMP position out, unlike a viewer save,
    // which writes it too.
    EXPECT_DOUBLE_EQ(got["GPS:GPSLatitude"].get<double>(), 33.5) << name;
    EXPECT_EQ(got["GPS:GPSLatitudeRef"], "S");
    EXPECT_EQ(got["GPS:GPSLongitudeRef"], "W");
    EXPECT_EQ(got["XMP-iptcCore:Location"], "-if");
    EXPECT_FALSE(got.contains("XMP-exif:GPSLatitude"));
  }
  // The store's record follows the write, with signed degrees: -33.5 where the file has 33.5 and
  // S. The photo that had a position keeps 10 in its record, and the broken one gains nothing.
  auto rec = store->get(idx("no_gps.jpg"));
  EXPECT_EQ(rec->city, hostile);
  EXPECT_DOUBLE_EQ(rec->gps_lat, -33.5);
  EXPECT_DOUBLE_EQ(store->get(idx("has_gps.jpg"))->gps_lat, 10);
  EXPECT_EQ(store->get(idx("broken.jpg"))->country, "");
  // The cache row has to be updated along with the record, or a later start would show the old
  // values.
  auto row = cache->get_batch({(photos / "no_gps.jpg").string()});
  EXPECT_EQ(row.begin()->second.poi, "$(id)");
}

TEST_F(Editing, AFailedLocationRunStopsThePaintAndChangesNothing) {
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) make_jpeg(photos / n, 40, 30);
  exiftool({"-GPSLatitude=1", "-GPSLongitude=2", (photos / "a.jpg").string()});
  exiftool({"-GPSLatitude=1", "-GPSLongitude=2", (photos / "b.jpg").string()});
  open();
  // The count starts with the paint, since open() makes no run through the tools. The paint needs
  // two runs, one for a.jpg and b.jpg with GPS and one for c.jpg without, and the first of them
  // fails.
  fail_run = 0;
  json r = tools->paint_location({0, 1, 2}, {{"city", "Nowhere"}, {"lat", 5}, {"lon", 6}});
  // A timeout concerns the run as a whole, so its error entry has a message but no idx. The nested
  // braces build an array holding one object.
  EXPECT_EQ(r, json({{"updated", 0}, {"errors", {{{"error", "exiftool timed out after 60s"}}}}}));
  EXPECT_EQ(runs.size(), 1u);  // the photo without GPS gets no run of its own
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store->get(i)->city, "");
  // Neither index belongs to a photo, so nothing is left to paint: no run starts and the answer
  // has no errors.
  EXPECT_EQ(tools->paint_location({-1, 3}, {{"city", "X"}}),
            json({{"updated", 0}, {"errors", json::array()}}));
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Editing, KeywordReplaceIsOneRunAndAppendMergesPerPhoto) {
  make_jpeg(photos / "a.jpg", 40, 30);
  make_jpeg(photos / "b.jpg", 40, 30);
  exiftool({"-IPTC:Keywords=Private", "-XMP-dc:Subject=Private", (photos / "b.jpg").string()});
  { std::ofstream(photos / "broken.jpg") << "not a photo"; }
  open();
  // Replace trims the keywords and drops blank ones but does not remove doubles: "dup" and " dup "
  // give two entries. The keyword with line breaks stays one value. Both photos go into a single
  // run, which still writes a.jpg when broken.jpg fails.
  json r = tools->paint_keywords({idx("a.jpg"), idx("broken.jpg")},
                                 {"dup", " dup ", "a\n-if\n1", "  ", "<b>'q'</b>"}, "replace");
  EXPECT_EQ(r["updated"], 1) << r.dump();
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0]["idx"], idx("broken.jpg"));
  EXPECT_EQ(runs.size(), 1u);
  const json want = {"dup", "dup", "a\n-if\n1", "<b>'q'</b>"};
  EXPECT_EQ(read_back("a.jpg")["IPTC:Keywords"], want);
  EXPECT_EQ(read_back("a.jpg")["XMP-dc:Subject"], want);
  EXPECT_EQ(json(store->get(idx("a.jpg"))->keywords), want);

  // Append (the resident session): the unread photo keeps "Private".
  r = tools->paint_keywords({idx("b.jpg")}, {"private", "dup", "dup"});
  // No mode is given, so this appends. Private is read from the file first; "private" differs in
  // case and counts as new, and the doubled "dup" is added once.
  EXPECT_EQ(r, json({{"updated", 1}, {"errors", json::array()}}));
  EXPECT_EQ(read_back("b.jpg")["IPTC:Keywords"], json({"Private", "private", "dup"}));
  // With only blank keywords nothing remains to write. The replace then does nothing, instead of
  // emptying the photo's list.
  EXPECT_EQ(tools->paint_keywords({0}, {" ", ""}, "replace"),
            json({{"updated", 0}, {"errors", json::array()}}));

  // Most used first; equal counts in the order first met (by image index).
  json from_a = {"a\n-if\n1", "<b>'q'</b>"}, from_b = {"Private", "private"};
  json want_order = {"dup"};
  for (const auto& k : idx("a.jpg") < idx("b.jpg") ? from_a : from_b) want_order.push_back(k);
  for (const auto& k : idx("a.jpg") < idx("b.jpg") ? from_b : from_a) want_order.push_back(k);
  EXPECT_EQ(tools->get_keyword_autocomplete()["keywords"], want_order);

  // Photos shared out among the sessions: each once, errors in request order.
  r = tools->paint_keywords({idx("b.jpg"), idx("broken.jpg"), idx("a.jpg"), idx("b.jpg")},
                            {"more"});
  EXPECT_EQ(r["updated"], 2) << r.dump();
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0]["idx"], idx("broken.jpg"));
  // b.jpg was requested twice, yet it is counted once and gets "more" once.
  EXPECT_EQ(read_back("b.jpg")["IPTC:Keywords"], json({"Private", "private", "dup", "more"}));
  // The append's merge keeps a doubled keyword once.
  const json a_now = {"dup", "a\n-if\n1", "<b>'q'</b>", "more"};
  EXPECT_EQ(read_back("a.jpg")["XMP-dc:Subject"], a_now);
  EXPECT_EQ(json(store->get(idx("a.jpg"))->keywords), a_now);
}

// Phone apps store UTF-8 in IPTC without the character-set marker. A paint over photos
// with such blocks and Latin ones writes each kind in its own encoding, one run per kind,
// and so does the private mark, which writes the keywords back as read.
TEST_F(Editing, PaintsWriteEachIptcBlockInItsOwnEncoding) {
  struct Photo {
    const char* name;
    const char* city;
    bool phone;  // UTF-8 without the marker; else Latin
  };
  // The first and the last photo have the same city text in different bytes: ø is C3 B8 in UTF-8
  // and F8 in Latin. One shared encoding would spoil one of them.
  const std::vector<Photo> table = {
      {"tonder.jpg", "Tønder", true}, {"tokyo.jpg", "東京", true}, {"latin.jpg", "Tønder", false}};
  std::vector<int> all;
  for (const auto& p : table) {
    make_jpeg(photos / p.name, 40, 30);
    std::vector<std::string> args{"-IPTC:City=" + std::string(p.city), (photos / p.name).string()};
    // Makes ExifTool store the IPTC text as UTF-8 without adding the marker, which is the state a
    // phone app leaves. Without this option the text is stored as Latin.
    if (p.phone) args.insert(args.begin(), {"-charset", "iptc=UTF8"});
    exiftool(args);
  }
  open();
  for (const auto& p : table) all.push_back(idx(p.name));
  // Prints bare values, one tag per line, with list entries joined by "|". A tag the file lacks
  // prints no line, so an added CodedCharacterSet would appear as an extra line in the comparison
  // below.
  const auto iptc = [&](const Photo& p) {
    std::vector<std::string> args{"-s3",
                                  "-sep",
                                  "|",
                                  "-IPTC:City",
                                  "-IPTC:Sub-location",
                                  "-IPTC:Keywords",
                                  "-IPTC:CodedCharacterSet",
                                  (photos / p.name).string()};
    if (p.phone) args.insert(args.begin(), {"-charset", "iptc=UTF8"});
    return exiftool_output(args);
  };

  EXPECT_EQ(tools->paint_location(all, {{"sublocation", "Søndergade"}})["updated"], 3);
  EXPECT_EQ(tools->paint_keywords(all, {"Ærø"}, "replace")["updated"], 3);
  // Counts runs, not arguments: a run adds 1 however often the keyword occurs in it.
  int paints = 0;
  for (const auto& a : runs)
    paints += std::count(a.begin(), a.end(), "-IPTC:Keywords=Ærø") > 0 ? 1 : 0;
  EXPECT_EQ(paints, 2);  // the phone photos' run and the Latin photo's
  tess::ExiftoolSession session;
  EXPECT_EQ(toggle_personal(*api, session, all, true)["updated"], 3);
  // The city was not part of either paint and must still read the same. The private mark adds its
  // keyword after Ærø, and the missing fourth line shows that no photo gained the marker.
  for (const auto& p : table)
    EXPECT_EQ(iptc(p), std::string(p.city) + "\nSøndergade\nÆrø|private\n") << p.name;
}

TEST_F(Editing, ViewerSaveCompletesFromACustomPoiAndPoiSaveLeavesWhatThePoiLacks) {
  make_jpeg(photos / "a.jpg", 40, 30);
  exiftool(
      {"-IPTC:Country-PrimaryLocationName=Kept", "-IPTC:City=Old", (photos / "a.jpg").string()});
  make_geocache(data / "geocache.db");
  tess::sqlite::Database(data / "geocache.db")
      .exec(
          "INSERT INTO custom_poi (name, lat, lon) VALUES ('Home', -33.5, 151.25);"
          "INSERT INTO geocache VALUES (-33.5, 151.25, 'Australia', 'NSW', 'Sydney', 'Glebe');");
  open();
  // " Home " is trimmed for the lookup but stored as typed. The match fills only what was sent
  // empty: state NSW, city Sydney, sublocation Glebe and the position, while the typed country
  // stays.
  json saved = tools->save_viewer_fields(0, {{"idx", 0},
                                             {"poi", " Home "},
                                             {"country", "Typed"},
                                             {"state", ""},
                                             {"city", ""},
                                             {"sublocation", ""},
                                             {"description", "d"},
                                             {"keywords", {"k"}}});
  // The answer holds the completed values, so the caller can show them without reading the photo
  // again.
  EXPECT_EQ(saved["city"], "Sydney") << saved.dump();
  EXPECT_EQ(saved["country"], "Typed");
  json got = read_back("a.jpg");
  EXPECT_DOUBLE_EQ(got["XMP-exif:GPSLatitude"].get<double>(), -33.5);
  EXPECT_EQ(got["IPTC:Sub-location"], "Glebe");
  EXPECT_EQ(got["XMP-iptcExt:LocationShownLocationName"], " Home ");

  // Letter case differs: no POI, no GPS; the fields as sent.
  exiftool({"-GPS*=", "-XMP-exif:GPS*=", (photos / "a.jpg").string()});
  // The position from the first save has just been deleted, so one found now could come only from
  // this save.
  tools->save_viewer_fields(0, {{"poi", "home"}, {"city", "C"}});
  EXPECT_FALSE(read_back("a.jpg").contains("XMP-exif:GPSLatitude"));

  // Bad input comes back as an error object, not as an exception. The folder has one photo, so 1
  // is already out of range. An index out of range gives the viewer save its general write failure
  // message instead.
  EXPECT_EQ(tools->save_poi_for_image(1, "Home"), json({{"error", "Invalid image index"}}));
  EXPECT_EQ(tools->save_poi_for_image(0, ""), json({{"error", "No POI name"}}));
  EXPECT_EQ(tools->save_viewer_fields(5, json::object()),
            json({{"error", "Failed to write EXIF data"}}));
  EXPECT_EQ(tools->save_viewer_fields(0, {{"gps_lat", "north"}, {"gps_lon", 1}})["error"],
            "Save failed: gps_lat is not a number");
  // No custom point of interest has this name, so the name alone is written. The missing city is
  // left as "C", not cleared.
  saved = tools->save_poi_for_image(0, "Unknown spot");
  EXPECT_EQ(saved["poi"], "Unknown spot");
  got = read_back("a.jpg");
  EXPECT_EQ(got["IPTC:City"], "C");  // not cleared
  EXPECT_FALSE(got.contains("GPS:GPSLatitude"));
}

}  // namespace

// The folder's background read of a photo ran just before a paint of it and
// is answered after: its answer is older than the file. Taken as current (the
// write keeps the file's time), it showed the photo without the painted City
// and the viewer's next Save wrote that empty City into the file.
TEST_F(Editing, APaintMadeWhileTheFolderIsReadIsNotUndoneByThatRead) {
  const fs::path photo = photos / "a.jpg";
  make_jpeg(photo, 40, 30);
  // The photo has a country but no city, so the answer to the early read carries real data and
  // differs from the painted state in the city.
  exiftool({"-IPTC:Country-PrimaryLocationName=Danmark", photo.string()});
  std::function<void()> after_read;
  // The answer is fetched before the hook runs and therefore describes the file as it was before
  // the paint. std::exchange empties the hook first, so it fires once and a read made during the
  // paint cannot start a second paint. This must be assigned before open().
  store_run = [&](const std::vector<std::string>& a, std::chrono::seconds t) {
    EtAnswer r = browser_et_run(a, t);
    if (auto then = std::exchange(after_read, nullptr)) then();
    return r;
  };
  open();
  const int i = idx("a.jpg");
  after_read = [&] {
    json r = tools->paint_location({i}, {{"country", "Danmark"}, {"city", "Tønder"}});
    EXPECT_EQ(r["updated"], 1) << r.dump();
  };
  // The batch still counts the photo as read, but the older answer must not replace the painted
  // city in the record or in the cache.
  ASSERT_EQ(store->read_metadata_batch(i, 1), 1);
  EXPECT_EQ(store->get(i)->city, "Tønder");
  EXPECT_EQ(cache->get_batch({photo.string()}).begin()->second.city, "Tønder");

  // The viewer shows the record and saves a change of State only.
  json shown = api->get_image_info(i);
  // Only the state is new; the other text fields go back exactly as shown. An outdated empty city
  // would therefore be written into the file here.
  json edits = {{"state", "Syddanmark"}};
  for (const char* k : {"poi", "country", "city", "sublocation", "description"})
    edits[k] = shown.value(k, "");
  edits["keywords"] = json::array();
  EXPECT_FALSE(tools->save_viewer_fields(i, edits).contains("error"));
  json got = read_back("a.jpg");
  EXPECT_EQ(got["IPTC:City"], "Tønder");
  EXPECT_EQ(got["XMP-photoshop:City"], "Tønder");
  EXPECT_EQ(got["IPTC:Province-State"], "Syddanmark");
}
