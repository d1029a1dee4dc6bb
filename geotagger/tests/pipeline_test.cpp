/*
 * Runs process_images end to end on photo files made by the tests and compares four results: the
 * reported lines and progress, the run counters, the fields read back from the photos, and the
 * stored statistics. A test first registers geocoder answers and creates photos, then starts the
 * run, either through run() or by calling process_images with callbacks it has altered. The
 * recorder rec_, the flags and the photo folder are shared by the runs inside one test, so later
 * runs reset the recorder before their results are compared exactly. Clusters follow the file
 * system's scan order, which is why some expectations accept either cluster number.
 */
#include "geotagger/pipeline.h"

#include <gtest/gtest.h>

#include <thread>

#include "geotagger/settings.h"
#include "geotagger/tests/run_fixture.h"
#include "suite/exiftool_run.h"

namespace tess::geotagger {
namespace {

namespace fs = std::filesystem;
using testing::address_json;
using testing::read_fields;
using Lines = std::vector<std::string>;

// Decimal degrees of cluster 0. Cluster i lies 0.003 * i degrees further north, so cluster 1 is at
// 48.8614, the latitude that the geocoding failure test looks for in the log.
constexpr double LAT = 48.8584;
constexpr double LON = 2.2945;
// Cluster centres far enough apart (about 330 m) that the geocode cache answers none of them
// for another.
double lat_of(int cluster) { return LAT + 0.003 * cluster; }

const LocationFields PARIS{"France", "Ile-de-France", "Paris", "Gros-Caillou", ""};

class Pipeline : public testing::RunTest {
 protected:
  // A place for cluster `i` named after it: "City<i>".
  void place(int i, const std::string& amenity = "") {
    // The answer is tied to the cluster centre. The fifth argument of address_json stays empty, so
    // these places offer no sub-location, and without an amenity they offer no POI either; both
    // affect which photos can count as complete.
    places_.push_back({lat_of(i), address_json("France", "fr", "Ile-de-France",
                                               "City" + std::to_string(i), "", amenity)});
  }
  fs::path in_cluster(int i, const std::string& name, double metres_east = 0) {
    // One degree of longitude spans about 73 km at this latitude, so 3 metres become roughly
    // 0.00004 degrees. Offsets in these tests stay at 6 metres or less, well inside the 30 m
    // cluster distance, so photos with the same `i` end up in one cluster.
    return gps_photo(name, lat_of(i), LON + metres_east / 73000.0);
  }
  Lines lines() const { return rec_.lines(); }
};

TEST_F(Pipeline, EmptyFolderEndsAfterTheScan) {
  run();
  EXPECT_EQ(lines(), (Lines{"info|Scanning for images...", "info|Found 0 image(s)."}));
  EXPECT_EQ(rec_.done_calls, 1);
  EXPECT_EQ(rec_.stats, RunStats{});
  EXPECT_TRUE(rec_.phases.empty());
  // The DONE entry is written only by runs that get as far as the cluster phase. A run that ends
  // after the scan still calls done once, but leaves just the START entry in the log.
  EXPECT_EQ(log_text().find("process_images DONE"), std::string::npos);
  EXPECT_NE(log_text().find("START folder=" + photos().string() + ", images subfolders=False"),
            std::string::npos);
}

TEST_F(Pipeline, NearZeroPositionsCountAsNoGpsYetThumbnailsKeepTheFlag) {
  // A position counts as missing when both coordinates are closer to zero than 0.001 degrees. So
  // (0.0005, -0.0009) is skipped, while (0.0005, 10.0) is kept because one coordinate is large
  // enough, and (0.001, 0.0) is kept because the limit itself is outside the range. The thumbnail
  // flag follows the presence of a position, whatever its value.
  struct Case {
    std::optional<std::pair<double, double>> pos;
    bool no_gps;   // counted in skipped_no_gps
    bool has_gps;  // flag of its thumbnail
  } cases[] = {
      {std::pair{0.0005, -0.0009}, true, true},
      {std::pair{0.0005, 0.0005}, true, true},
      {std::pair{0.0005, 10.0}, false, true},
      {std::pair{0.001, 0.0}, false, true},
      {std::nullopt, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // A folder per case keeps the scan to one photo; otherwise photos of earlier cases would add
    // to the counters and thumbnails.
    fs::create_directories(photos() / std::to_string(i));
    const std::string name = std::to_string(i) + "/p.jpg";
    if (c.pos)
      gps_photo(name, c.pos->first, c.pos->second);
    else
      plain_photo(name);
    rec_.reset();
    auto o = options();
    // `i` advances here, after the trace and the photo name have used it, so the scanned folder is
    // the one the photo was just put into.
    o.folder = (photos() / std::to_string(i++)).string();
    run(o);
    EXPECT_EQ(rec_.stats.skipped_no_gps, c.no_gps ? 1 : 0);
    ASSERT_EQ(rec_.thumbs.size(), 1u);
    EXPECT_EQ(rec_.thumbs[0].has_gps, c.has_gps);
    EXPECT_EQ(rec_.done_calls, 1);
  }
}

TEST_F(Pipeline, GpsPhaseReportsEveryHundredthPhotoAndThumbnailsEveryTwentieth) {
  // Progress comes at multiples of 100 and at the last photo, and a total of exactly 100 is
  // reported once, not twice. Thumbnails are made for scan positions 0, 20, 40 and so on: 250
  // photos give positions 0 to 240, which is 13, and 45 photos give 3.
  struct Case {
    int photos;
    std::vector<std::pair<int, int>> progress;
    std::size_t thumbs;
  } cases[] = {
      {250, {{100, 250}, {200, 250}, {250, 250}}, 13},
      {100, {{100, 100}}, 5},
      {45, {{45, 45}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photos);
    const fs::path folder = photos() / std::to_string(c.photos);
    fs::create_directories(folder);
    for (int i = 0; i < c.photos; ++i)
      plain_photo(std::to_string(c.photos) + "/" + std::to_string(i) + ".jpg");
    rec_.reset();
    auto o = options();
    o.folder = folder.string();
    run(o);
    EXPECT_EQ(rec_.progress, c.progress);
    ASSERT_EQ(rec_.thumbs.size(), c.thumbs);
    for (const auto& t : rec_.thumbs)
      EXPECT_EQ(std::make_pair(t.width, t.height), std::make_pair(8, 8));
    EXPECT_EQ(rec_.stats.skipped_no_gps, c.photos);
    EXPECT_TRUE(rec_.has_line("skip|" + std::to_string(c.photos) + " image(s) without GPS data"));
    // No photo has a position and AI analysis is not requested, so the run ends before the
    // processing phase is announced.
    EXPECT_EQ(rec_.phases, Lines{"gps_read"});
  }
  // Thumbnails are made for scan positions 0, 20 and 40: three distinct photos.
  EXPECT_NE(rec_.thumbs[0].name, rec_.thumbs[1].name);
}

TEST_F(Pipeline, OnlyAFailedDecodeFlagsAPhotoCorrupt) {
  // The content starts like a JPEG and then turns into plain text, so the file is picked up by the
  // scan and fails only when it is read or decoded.
  tess::testing::write_file(photos() / "broken.jpg", "\xff\xd8\xff\xe0 not a jpeg");
  run();
  // Flagged by the GPS read and by the thumbnail's decode; the register keeps one row.
  ASSERT_FALSE(flagged_.empty());
  for (const auto& f : flagged_) EXPECT_EQ(f, "broken.jpg");

  // Both the register and the broken file have to go before the second half: a rescan of
  // broken.jpg would flag it again and hide whether fine.jpg was flagged.
  flagged_.clear();
  fs::remove(photos() / "broken.jpg");
  plain_photo("fine.jpg");
  auto cb = rec_.callbacks();
  // The decode has succeeded by the time this callback throws. The error must end up in the log as
  // a callback failure and must not mark the photo as corrupt.
  cb->thumbnail = [](const fs::path&, ThumbnailPixels, bool) {
    throw std::runtime_error("no room");
  };
  process_images(options(), cb, flags_, seams());
  EXPECT_TRUE(flagged_.empty());
  EXPECT_NE(log_text().find("Thumbnail callback failed for " + (photos() / "fine.jpg").string() +
                            ": no room"),
            std::string::npos);
}

TEST_F(Pipeline, ClustersAreWrittenOnceEachWithOnlyTheMissingFields) {
  place(0, "Tour Eiffel");
  place(1);
  place(2);
  std::vector<fs::path> batch;
  // All five photos are bare and lack the same fields, which lets them share one write and one
  // "Batch updated" line. Photos whose missing fields differ are written singly, as c1 and c2
  // show.
  for (int i = 0; i < 5; ++i) batch.push_back(in_cluster(0, "a" + std::to_string(i) + ".jpg", i));
  const fs::path single = in_cluster(1, "b.jpg");
  const fs::path lacks_city = in_cluster(2, "c1.jpg");
  const fs::path lacks_country = in_cluster(2, "c2.jpg", 3);
  const fs::path complete = in_cluster(2, "c3.jpg", 6);
  // c1 holds everything except the city, c2 everything except the country, and c3 all five fields.
  // The values differ from the geocoder's answer, so a field that was wrongly replaced would show.
  testing::exiftool_commands(
      {{"-overwrite_original", "-IPTC:Country-PrimaryLocationName=Old", "-IPTC:Province-State=S",
        "-IPTC:Sub-location=Sub", "-XMP-iptcExt:LocationShownLocationName=P", lacks_city.string()},
       {"-overwrite_original", "-IPTC:City=Old", "-IPTC:Province-State=S", "-IPTC:Sub-location=Sub",
        "-XMP-iptcExt:LocationShownLocationName=P", lacks_country.string()},
       {"-overwrite_original", "-IPTC:Country-PrimaryLocationName=A", "-IPTC:Province-State=B",
        "-IPTC:City=C", "-IPTC:Sub-location=D", "-XMP-iptcExt:LocationShownLocationName=E",
        complete.string()}});
  run();

  const Lines l = lines();
  EXPECT_TRUE(rec_.has_line("info|Found 9 image(s)."));
  EXPECT_TRUE(rec_.has_line("info|Clustering 9 images by location (30m)..."));
  EXPECT_TRUE(rec_.has_line("info|Found 3 location cluster(s)."));
  EXPECT_TRUE(rec_.has_line(
      "success|  Batch updated 5 file(s): country=France, state=Ile-de-France, city=City0, "
      "poi=Tour Eiffel"));
  EXPECT_TRUE(
      rec_.has_line("success|  b.jpg - Updated: country=France, state=Ile-de-France, city=City1"));
  EXPECT_TRUE(rec_.has_line("success|  c1.jpg - Updated: city=City2"));
  EXPECT_TRUE(rec_.has_line("success|  c2.jpg - Updated: country=France"));
  EXPECT_TRUE(rec_.has_line("skip|  c3.jpg - All fields present"));
  EXPECT_EQ(rec_.phases, (Lines{"gps_read", "processing"}));
  EXPECT_EQ(rec_.done_calls, 1);
  // Updated is 5 from the batch, 1 for b.jpg and 2 for c1 and c2. Nine photos cost three geocoder
  // calls because one answer serves a whole cluster.
  EXPECT_EQ(rec_.stats,
            (RunStats{.total = 9, .updated = 8, .skipped_complete = 1, .api_calls = 3}));
  // Cluster phase: one step per photo with a position.
  const std::vector<std::pair<int, int>> tail(rec_.progress.end() - 9, rec_.progress.end());
  // The GPS read has already reported (9, 9) once, so only the last nine entries belong to the
  // clusters. The skipped c3.jpg takes a step too; otherwise the count would stop at 8.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(tail[i], std::make_pair(i + 1, 9));

  for (const auto& p : batch)
    EXPECT_EQ(read_fields(p),
              (LocationFields{"France", "Ile-de-France", "City0", "", "Tour Eiffel"}));
  EXPECT_EQ(read_fields(lacks_city).city, "City2");
  // Without overwrite a value already in the photo wins over the geocoder's: c1 gains its city but
  // keeps "Old" as country.
  EXPECT_EQ(read_fields(lacks_city).country, "Old");
  EXPECT_EQ(read_fields(complete).city, "C");
  EXPECT_NE(log_text().find("process_images DONE: {'total': 9, 'updated': 8, 'skipped_no_gps': 0, "
                            "'skipped_complete': 1, 'cached': 0, 'api_calls': 3, 'errors': 0}"),
            std::string::npos);
  // The place statistics count the written values: five photos of City0, and c1's city
  // alone (a place without country), c2's country alone.
  auto& db = store().conn();
  EXPECT_EQ(testing::query_int(db, "SELECT count FROM stats_location WHERE city = 'City0'"), 5);
  EXPECT_EQ(testing::query_int(db, "SELECT count FROM stats_poi WHERE name = 'Tour Eiffel'"), 5);
  // c1 holds the country "Old", yet its row has an empty country, because the statistics receive
  // the fields written by this run and not what the photo held before.
  EXPECT_EQ(testing::query_int(db,
                               "SELECT count FROM stats_location WHERE country = '' AND "
                               "city = 'City2'"),
            1);
}

// A HEIC holds no IPTC: its XMP copies are what it holds.
TEST_F(Pipeline, APhotoHoldingThePlaceIsCompleteWhateverItsFormat) {
  // All five fields are filled on purpose. A photo without a POI is not treated as complete, so a
  // place lacking one could not produce the "All fields present" lines expected below.
  places_.push_back({lat_of(0), address_json("France", "fr", "Ile-de-France", "City0",
                                             "Gros-Caillou", "Tour Eiffel")});
  const fs::path jpg = in_cluster(0, "a.jpg");
  const fs::path heic = plain_photo("h.heic");
  // EXIF stores latitude and longitude without a sign, and the hemisphere goes into separate Ref
  // tags, so N and E have to be written along with the numbers.
  testing::exiftool_commands(
      {{"-overwrite_original", "-GPSLatitude=" + std::to_string(lat_of(0)), "-GPSLatitudeRef=N",
        "-GPSLongitude=" + std::to_string(LON), "-GPSLongitudeRef=E", heic.string()}});
  run();
  ASSERT_EQ(rec_.stats.updated, 2) << ::testing::PrintToString(lines());
  // Taken after the first run has written the file. An unchanged time at the end shows that rounds
  // 2 and 3 did not rewrite the photo, which the counters alone would not prove.
  const auto before = fs::last_write_time(heic);
  // If the fields written to a HEIC could not be read back as present, the photo would be updated
  // again in each round. Checking two rounds shows that the result is stable.
  for (int round = 2; round <= 3; ++round) {
    rec_.reset();
    run();
    EXPECT_EQ(rec_.stats.updated, 0) << round;
    EXPECT_EQ(rec_.stats.skipped_complete, 2) << round << ::testing::PrintToString(lines());
    EXPECT_TRUE(rec_.has_line("skip|  h.heic - All fields present")) << round;
  }
  EXPECT_EQ(fs::last_write_time(heic), before);
  EXPECT_EQ(testing::read_tag(heic, "XMP-photoshop:City"), "City0");
}

TEST_F(Pipeline, NothingNewToWriteIsReportedPerPhoto) {
  // An answer without address parts: a place with every field empty.
  places_.push_back({lat_of(0), "{}"});
  place(1);
  const fs::path empty_place = in_cluster(0, "e.jpg");
  const fs::path no_poi = in_cluster(1, "n.jpg");
  testing::exiftool_commands(
      {{"-overwrite_original", "-IPTC:Country-PrimaryLocationName=A", "-IPTC:Province-State=B",
        "-IPTC:City=C", "-IPTC:Sub-location=D", no_poi.string()}});
  struct Case {
    bool overwrite;
    std::vector<std::string> lines;
  } cases[] = {
      // Overwrite: nothing is read, so the photo with four fields is written again.
      {true, {"skip|  e.jpg - No new data"}},
      // Four place fields but no POI: not complete, yet nothing to add without a POI.
      {false, {"skip|  e.jpg - No new data", "skip|  n.jpg - No new data"}},
  };
  // The order matters: the overwrite run turns n.jpg's city "C" into "City1". The second run then
  // finds the photo's place fields filled and only the POI missing, which this place cannot
  // supply, so it reports "No new data" and not "All fields present".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overwrite);
    rec_.reset();
    auto o = options();
    o.overwrite = c.overwrite;
    run(o);
    for (const auto& l : c.lines) EXPECT_TRUE(rec_.has_line(l)) << l;
    EXPECT_EQ(rec_.stats.skipped_complete, 0);
    for (const auto& l : lines()) EXPECT_EQ(l.find("All fields present"), std::string::npos);
  }
  EXPECT_EQ(read_fields(no_poi).city, "City1");  // the overwrite run replaced "C"
}

TEST_F(Pipeline, ABatchReportsItsFailuresAndRecordsOnlyItsSuccesses) {
  place(0);
  // The long name pushes ExifTool's message past the length limit, so the check for exactly 200
  // characters below really exercises the cut.
  const std::string long_name(150, 'x');
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) files.push_back(in_cluster(0, std::to_string(i) + ".jpg", i));
  files.push_back(in_cluster(0, long_name + ".jpg", 4));
  auto cb = rec_.callbacks();
  // The recorder's callback is copied before it is replaced, and the wrapper calls it first, so
  // the recorded progress stays complete.
  auto record_progress = cb->progress;
  // The photo goes away after it was chosen for the write, before the write.
  cb->progress = [&](int c, int t) {
    record_progress(c, t);
    if (c == 5 && t == 5) fs::remove(files.back());
  };
  process_images(options(), cb, flags_, seams());

  EXPECT_TRUE(rec_.has_line(
      "success|  Batch updated 4 file(s): country=France, state=Ile-de-France, city=City0"));
  std::string failed;
  // The message is ExifTool's own text and is not fixed in full, so the line is found by its
  // prefix and the rest is checked for length and beginning.
  for (const auto& l : lines())
    if (l.rfind("error|  Batch failed for 1 file(s): ", 0) == 0) failed = l;
  ASSERT_FALSE(failed.empty());
  const std::string message =
      failed.substr(std::string("error|  Batch failed for 1 file(s): ").size());
  EXPECT_EQ(message.size(), 200u);
  // ExifTool's summary comes first in the message and the cut removes its end, so the number of
  // files that did succeed stays visible.
  EXPECT_EQ(message.rfind("4 image files updated", 0), 0u) << message;
  // One write command can succeed for some files and fail for others. Four updates and one error
  // add up to the five photos, and the statistics below count 4, not 5.
  EXPECT_EQ(rec_.stats.updated, 4);
  EXPECT_EQ(rec_.stats.errors, 1);
  EXPECT_EQ(testing::query_int(store().conn(), "SELECT count FROM stats_location"), 4);
}

TEST_F(Pipeline, AClusterWithoutAPlaceCountsItsPhotosAsErrors) {
  place(0);
  in_cluster(0, "a.jpg");
  for (int i = 0; i < 7; ++i) in_cluster(1, "b" + std::to_string(i) + ".jpg", i);
  // The AI phase needs both a key and the ai_analyze option; with an empty key the run behaves as
  // if the option were off.
  S().set("ai_api_key", "key");
  auto o = options();
  o.ai_analyze = true;
  std::shared_ptr<AiHandoff> handed;
  auto cb = rec_.callbacks();
  cb->open_ai_window = [&](std::shared_ptr<AiHandoff> h) {
    handed = h;
    // process_images waits for this signal, so it is set at once. Keeping the shared pointer in
    // `handed` lets the tasks be examined after the run.
    h->done->set();
  };
  process_images(o, cb, flags_, seams());

  // Clusters come in scan order, which the file system decides.
  const int failed = rec_.has_line("error|  Geocoding failed for cluster 1") ? 1 : 2;
  EXPECT_TRUE(rec_.has_line("error|  Geocoding failed for cluster " + std::to_string(failed)));
  // The latitude is that of cluster 1 whichever number it was given. The longitude is matched only
  // as far as 2.29, because the seven photos spread over 6 metres to the east.
  EXPECT_NE(
      log_text().find("Geocoding None for cluster " + std::to_string(failed) + " at 48.86140,2.29"),
      std::string::npos);
  EXPECT_EQ(rec_.stats.errors, 7);
  // The cluster phase ends at (8, 8); the AI pre-check then reports its own count.
  EXPECT_EQ(rec_.progress.back(), std::make_pair(1, 1));
  // Photos of the failed cluster still advance the progress: 1 photo with a place and 7 without
  // reach (8, 8).
  EXPECT_EQ(rec_.progress[rec_.progress.size() - 2], std::make_pair(8, 8));
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->tasks.size(), 1u);  // no AI task for the photos without a place
  EXPECT_EQ(handed->tasks[0].path.filename(), "a.jpg");
}

TEST_F(Pipeline, AFailedClusterIsCountedOnceAndTheNextOneGoesOn) {
  place(0);
  place(1);
  for (int i = 0; i < 3; ++i) in_cluster(0, "a" + std::to_string(i) + ".jpg", i);
  const fs::path b = in_cluster(1, "b.jpg");
  auto cb = rec_.callbacks();
  auto record_progress = cb->progress;
  auto record_log = cb->log;
  // Stays at -1 outside the cluster, so progress from the GPS read or the one-photo cluster is
  // ignored. The log line that opens the three-photo cluster sets it to 0, and from then on each
  // progress call adds one.
  int in_big_cluster = -1;  // progress calls seen inside the three-photo cluster
  cb->log = [&](LogLevel lv, const std::string& m) {
    record_log(lv, m);
    if (m.find(": 3 image(s) at") != std::string::npos) in_big_cluster = 0;
    if (m.find(": 1 image(s) at") != std::string::npos) in_big_cluster = -1;
  };
  cb->progress = [&](int c, int t) {
    record_progress(c, t);
    // Fails in the middle of the three-photo cluster, after two of its photos were counted.
    if (in_big_cluster >= 0 && ++in_big_cluster == 2) throw std::runtime_error("window gone");
  };
  process_images(options(), cb, flags_, seams());

  const int failed = rec_.has_line("error|  Cluster 1 failed: window gone") ? 1 : 2;
  EXPECT_TRUE(rec_.has_line("error|  Cluster " + std::to_string(failed) + " failed: window gone"));
  EXPECT_NE(
      log_text().find("UNHANDLED EXCEPTION in cluster " + std::to_string(failed) + ": window gone"),
      std::string::npos);
  // The cluster counts as its three photos, although two of them had already advanced the progress
  // when it broke off.
  EXPECT_EQ(rec_.stats.errors, 3);
  // The failed cluster advances the progress to its own end, never past the total.
  EXPECT_EQ(rec_.progress.back(), std::make_pair(4, 4));
  for (const auto& [c, t] : rec_.progress) EXPECT_LE(c, t);
  // The other cluster is written whether it came before or after the failing one, so an exception
  // stays confined to its cluster.
  EXPECT_EQ(read_fields(b).city, "City1");
  EXPECT_EQ(rec_.done_calls, 1);
}

TEST_F(Pipeline, FailuresOutsideTheClustersEndTheRunWithOneDone) {
  gps_photo("a.jpg", LAT, LON);
  // `setup` spoils one option or callback, and `error` is the beginning of the message expected
  // after the fixed text. It is empty for the store, where a folder stands in place of the
  // database file, so the wording of that failure is left open.
  struct Case {
    std::string name;
    std::function<void(RunOptions&, RunCallbacks&)> setup;
    std::string error;
  } cases[] = {
      {"store", [&](RunOptions& o, RunCallbacks&) { o.cache_db_path = photos(); }, ""},
      {"scan", [&](RunOptions& o, RunCallbacks&) { o.folder = (photos() / "nowhere").string(); },
       "cannot list"},
      {"phase",
       [](RunOptions&, RunCallbacks& cb) {
         cb.phase = [](RunPhase p) {
           if (p == RunPhase::Processing) throw std::runtime_error("phase broke");
         };
       },
       "phase broke"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.reset();
    auto o = options();
    auto cb = rec_.callbacks();
    c.setup(o, *cb);
    process_images(o, cb, flags_, seams());
    EXPECT_EQ(rec_.done_calls, 1);
    const Lines l = lines();
    ASSERT_FALSE(l.empty());
    // The error has to be the last line: nothing may be reported after it, and done must still
    // have been called once.
    EXPECT_EQ(l.back().rfind("error|Run ended by an unexpected error: " + c.error, 0), 0u)
        << l.back();
  }
  // The store was closed: a new run opens it again and works.
  rec_.reset();
  place(0);
  run();
  EXPECT_EQ(rec_.stats.updated, 1);
}

TEST_F(Pipeline, ACancelIsHonouredAtEachCheckPoint) {
  place(0);
  place(1);
  // Two clusters alike: two photos each, the second already with a country, so each
  // cluster takes two single writes whichever comes first.
  auto make_photos = [&] {
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i);
      in_cluster(i, "p" + n + "a.jpg");
      const fs::path second = in_cluster(i, "p" + n + "b.jpg", 3);
      testing::exiftool_commands(
          {{"-overwrite_original", "-IPTC:Country-PrimaryLocationName=Old", second.string()}});
    }
  };
  // Each hook sets the cancel flag at a different moment, and the numbers tell how far the run
  // got: photos written, stop messages shown, and whether the DONE entry was logged. A cancel in
  // the GPS phase skips that entry; a later one still reaches it.
  struct Case {
    std::string where;
    std::function<void(RunCallbacks&, RunFlags&)> hook;
    int updated;
    int stopped_lines;  // "Processing stopped by user."
    bool end_line;
  } cases[] = {
      {"gps phase",
       [](RunCallbacks& cb, RunFlags& f) {
         cb.thumbnail = [&f](const fs::path&, ThumbnailPixels, bool) { f.cancel = true; };
       },
       0, 0, false},
      {"cluster start",
       [](RunCallbacks& cb, RunFlags& f) {
         // The flag becomes true only on entering the processing phase, so the check before the
         // first cluster stops the run with nothing written.
         cb.phase = [&f](RunPhase p) { f.cancel = p == RunPhase::Processing; };
       },
       0, 1, true},
      {"after the poi",
       [](RunCallbacks& cb, RunFlags& f) {
         auto log = cb.log;
         cb.log = [&f, log](LogLevel lv, const std::string& m) {
           log(lv, m);
           // This line opens the second cluster, so the first one is already finished with its two
           // photos and the second writes none. The run stops here without a message of its own.
           if (m.rfind("Cluster 2/2", 0) == 0) f.cancel = true;
         };
       },
       2, 0, true},
      {"selection",
       [](RunCallbacks& cb, RunFlags& f) {
         // With four photos the GPS read reports only (4, 4), so a count of 1 first appears while
         // a cluster's photos are being selected. Combining with the old value keeps the flag set;
         // a plain comparison would clear it again at count 2.
         cb.progress = [&f](int c, int) { f.cancel = f.cancel || c == 1; };
       },
       0, 1, true},
      {"single writes",
       [](RunCallbacks& cb, RunFlags& f) {
         auto log = cb.log;
         cb.log = [&f, log](LogLevel lv, const std::string& m) {
           log(lv, m);
           // Set once the first single write is reported, so that photo counts as updated and the
           // other photo of the same cluster is left alone.
           if (m.find(" - Updated: ") != std::string::npos) f.cancel = true;
         };
       },
       1, 1, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.where);
    // The photos are made anew for each case, since "after the poi" writes two of them and the
    // later cases need their missing fields back.
    make_photos();
    rec_.reset();
    // A cancel flag stays set after its run, so each case gets its own flags object; reusing the
    // old one would stop the next run at once.
    flags_ = std::make_shared<RunFlags>();
    auto cb = rec_.callbacks();
    c.hook(*cb, *flags_);
    // Collects the log of this case alone; a DONE entry from an earlier case would otherwise
    // satisfy the check.
    testing::LogCapture capture;
    process_images(options(), cb, flags_, seams());
    EXPECT_EQ(rec_.done_calls, 1);
    EXPECT_EQ(rec_.stats.updated, c.updated);
    EXPECT_EQ(rec_.count_lines("warn|Processing stopped by user."), c.stopped_lines);
    EXPECT_EQ(capture.text().find("process_images DONE") != std::string::npos, c.end_line);
  }
}

TEST_F(Pipeline, AiHandOffKeepsOnlyPhotosThatNeedAnalysis) {
  place(0);
  const fs::path with_gps = in_cluster(0, "g.jpg");
  const fs::path has_data = in_cluster(0, "h.jpg", 2);
  const fs::path no_gps = plain_photo("n.jpg");
  const fs::path marked = plain_photo("m.jpg");
  // h.jpg counts as analysed because it has a caption, while m.jpg carries the marker that
  // excludes it. Both are skipped now, but only the caption can be overridden later.
  testing::exiftool_commands(
      {{"-overwrite_original", "-IPTC:Caption-Abstract=seen", has_data.string()},
       {"-overwrite_original", "-XMP-photoshop:Instructions=Tessavane:AI-Skip", marked.string()}});
  S().set("ai_api_key", "key");
  auto o = options();
  o.ai_analyze = true;
  std::shared_ptr<AiHandoff> handed;
  auto cb = rec_.callbacks();
  cb->open_ai_window = [&](std::shared_ptr<AiHandoff> h) {
    handed = h;
    // The signal comes from another thread after a short delay, so the run really has to wait. The
    // thread holds its own copy of the shared pointer, which keeps the handoff alive while it
    // sleeps.
    std::thread([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      h->done->set();
    }).detach();
  };
  process_images(o, cb, flags_, seams());

  EXPECT_TRUE(rec_.has_line("info|Adding 2 GPS-less images to AI queue..."));
  EXPECT_TRUE(rec_.has_line("info|Checking which images need AI analysis (4 total)..."));
  EXPECT_TRUE(rec_.has_line("info|Pre-checking AI status... 4 / 4"));
  EXPECT_TRUE(rec_.has_line("info|Skipped 2 images (already have AI data), 2 to analyze"));
  EXPECT_TRUE(rec_.has_line("info|Starting AI analysis for 2 images..."));
  EXPECT_EQ(lines().back(), "info|AI analysis complete.");
  EXPECT_EQ(rec_.phases, (Lines{"gps_read", "processing", "ai"}));
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->tasks.size(), 2u);
  // Geocoded photos come first and carry their place; photos without a position follow with an
  // empty Location.
  EXPECT_EQ(handed->tasks[0].path, with_gps);
  EXPECT_EQ(handed->tasks[0].location.city, "City0");
  EXPECT_EQ(handed->tasks[1].path, no_gps);
  EXPECT_EQ(handed->tasks[1].location, Location{});
  // The window receives the same flags object as the run, so a cancel set on one side is seen on
  // the other.
  EXPECT_EQ(handed->flags, flags_);
  EXPECT_EQ(rec_.done_calls, 1);

  // Overwrite keeps photos with AI data, never a marked one.
  rec_.reset();
  o.overwrite = true;
  process_images(o, cb, flags_, seams());
  // The queue now holds g, h and n. The marked m.jpg is the one left out, although the message
  // speaks of existing AI data.
  ASSERT_EQ(handed->tasks.size(), 3u);
  EXPECT_TRUE(rec_.has_line("info|Skipped 1 images (already have AI data), 3 to analyze"));
}

TEST_F(Pipeline, AiHandOffEndsWithoutAWindowWhenNothingIsLeft) {
  for (int i = 0; i < 7; ++i) {
    const fs::path p = plain_photo(std::to_string(i) + ".jpg");
    // A keyword alone is enough for a photo to count as having AI data.
    testing::exiftool_commands({{"-overwrite_original", "-IPTC:Keywords=k", p.string()}});
  }
  S().set("ai_api_key", "key");
  auto o = options();
  o.ai_analyze = true;
  auto cb = rec_.callbacks();
  bool opened = false;
  cb->open_ai_window = [&](std::shared_ptr<AiHandoff>) { opened = true; };
  process_images(o, cb, flags_, seams());
  // With AI analysis active, a run without positions does not end early: it passes through the
  // processing phase with zero clusters to reach the AI check. The "ai" phase itself is announced
  // only if photos remain.
  EXPECT_TRUE(rec_.has_line("info|No GPS images to geocode. Proceeding to AI analysis..."));
  EXPECT_TRUE(rec_.has_line("info|Found 0 location cluster(s)."));
  EXPECT_TRUE(
      rec_.has_line("success|All 7 images already have AI data \u2014 nothing to analyze!"));
  EXPECT_FALSE(opened);
  EXPECT_EQ(rec_.phases, (Lines{"gps_read", "processing"}));

  // Without a key there is no AI phase at all, and a run without positions ends early.
  rec_.reset();
  S().set("ai_api_key", "");
  process_images(o, cb, flags_, seams());
  EXPECT_FALSE(rec_.has_line("info|No GPS images to geocode. Proceeding to AI analysis..."));
  EXPECT_EQ(rec_.phases, Lines{"gps_read"});
  EXPECT_EQ(rec_.done_calls, 1);
}

TEST_F(Pipeline, AStoppedRunStopsWaitingForTheAiWindow) {
  plain_photo("n.jpg");
  S().set("ai_api_key", "key");
  auto o = options();
  o.ai_analyze = true;
  auto cb = rec_.callbacks();
  auto flags = flags_;
  // The done signal is never set here, so the wait has to watch the cancel flag as well; otherwise
  // process_images would not return. The flags are captured by value because the detached thread
  // may outlive this scope.
  cb->open_ai_window = [flags](std::shared_ptr<AiHandoff>) {
    std::thread([flags] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      flags->cancel = true;
    }).detach();
  };
  process_images(o, cb, flags_, seams());
  EXPECT_EQ(lines().back(), "info|AI analysis complete.");
  EXPECT_EQ(rec_.done_calls, 1);
}

TEST_F(Pipeline, HostileNamesEachGetExactlyTheirFields) {
  // Quotes, brackets, shell syntax, a leading option, a line break and bytes that are not UTF-8.
  // The test needs a file system that accepts such names, as Linux ones do.
  const std::vector<std::string> names = {"quote\"'.jpg",    "[bracket]{x}.jpg",
                                          "$(touch x).jpg",  "-if.jpg",
                                          "line\nbreak.jpg", std::string("latin1-\xE9\xFF.jpg")};
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    place(static_cast<int>(i));
    // The photo is created under a plain name and then renamed, so only the pipeline has to cope
    // with the odd one. Each file has its own cluster, and its city number shows whether it got
    // its own fields or those of another file.
    const fs::path safe = in_cluster(static_cast<int>(i), "safe" + std::to_string(i) + ".jpg");
    files.push_back(photos() / names[i]);
    fs::rename(safe, files.back());
  }
  auto o = options();
  o.poi_sweep = true;
  rec_.answer = [](const ChooserRequest& r) {
    // The first cluster's answer is a POI name that looks like ExifTool options.
    return ChooserAnswer::named(r.lat < LAT + 0.001 ? "A\n-if\n0" : "Plain");
  };
  run(o);

  EXPECT_EQ(rec_.stats.updated, static_cast<int>(names.size()));
  // Had the name "$(touch x).jpg" passed through a shell, a file called x would have appeared in
  // one of these two folders.
  EXPECT_FALSE(fs::exists(photos() / "x"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const LocationFields f = read_fields(files[i]);
    EXPECT_EQ(f.city, "City" + std::to_string(i));
  }
  // The map key is the path text; find the cluster-0 photo's POI through it.
  EXPECT_EQ(read_fields(files[0]).poi, "A -if 0");
  for (const auto& l : lines()) EXPECT_TRUE(tess::is_valid_utf8(l)) << l;
  bool replaced = false;
  for (const auto& l : lines())
    replaced = replaced || (l.rfind("success|  latin1-\xEF\xBF\xBD", 0) == 0 &&
                            l.find("city=City5, poi=Plain") != std::string::npos);
  EXPECT_TRUE(replaced);
}

}  // namespace
}  // namespace tess::geotagger
