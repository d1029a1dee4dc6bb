// Shared set-up of the geotagging-run tests: a data folder with a real
// geocache.db, generated photos with GPS, fake Nominatim and Overpass servers
// on 127.0.0.1, and callbacks that record what the run reports.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geotagger/pipeline.h"
#include "geotagger/run_context.h"
#include "geotagger/tests/geostore_support.h"
#include "geotagger/tests/photo_fixtures.h"

namespace tess::geotagger::testing {

// A clock for services on several threads: sleeping only moves it on.
class SharedFakeClock {
 public:
  ServiceClock clock();

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<ServiceClock::Clock::time_point> t_ =
      std::make_shared<ServiceClock::Clock::time_point>(ServiceClock::Clock::time_point{} +
                                                        std::chrono::hours(1000));
};

// What a run reported, in order. Safe to fill from several threads.
struct Recorder {
  mutable std::mutex mu;
  std::vector<std::pair<LogLevel, std::string>> logs;
  std::vector<std::pair<int, int>> progress;
  std::vector<std::string> phases;
  std::vector<int> cooldowns;
  struct Thumb {
    std::string name;
    int width = 0, height = 0;
    bool has_gps = false;
  };
  std::vector<Thumb> thumbs;
  std::vector<ChooserRequest> chooser_requests;
  int done_calls = 0;
  RunStats stats;

  // Scripted answers of the chooser, one per question (default: no answer).
  std::function<ChooserAnswer(const ChooserRequest&)> answer;

  std::shared_ptr<RunCallbacks> callbacks();
  // Forgets what was recorded (the scripted answer stays).
  void reset();
  // The run log lines, each as "level|text".
  std::vector<std::string> lines() const;
  bool has_line(const std::string& level_and_text) const;
  int count_lines(const std::string& level_and_text) const;
};

// Place answers by latitude band: the fake geocoder answers the first entry whose
// latitude lies within 0.0015 degrees of the request; no entry: an error answer.
struct FakePlace {
  double lat = 0;
  std::string json;  // the "address" object
};

class RunTest : public StoreTest {
 protected:
  RunTest();
  ~RunTest() override;

  std::filesystem::path photos() const { return dir_ / "photos"; }
  // An 8 x 8 JPEG in the photo folder with this position.
  std::filesystem::path gps_photo(const std::string& name, double lat, double lon);
  std::filesystem::path plain_photo(const std::string& name);

  RunOptions options() const;
  RunSeams seams();
  // The whole run on this thread.
  void run(const RunOptions& o);
  void run() { run(options()); }

  // The program log text so far.
  std::string log_text() const;

 public:  // also for case tables
  // A store on the run's file, for setting up and checking rows.
  GeoCache& store();
  void add_offline_poi(const std::string& name, double lat, double lon,
                       const std::string& cc = "FR");
  void mark_downloaded(const std::string& cc);

 protected:
  std::vector<FakePlace> places_;
  FakeServer nominatim_;
  FakeServer overpass_;
  SharedFakeClock clock_;
  std::shared_ptr<OverpassPool> pool_;
  Recorder rec_;
  std::vector<std::string> flagged_;
  std::mutex flagged_mu_;
  std::shared_ptr<RunFlags> flags_ = std::make_shared<RunFlags>();
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<GeoCache> store_;
};

// An address object with these parts (empty parts left out).
std::string address_json(const std::string& country, const std::string& cc,
                         const std::string& state, const std::string& city,
                         const std::string& suburb = "", const std::string& amenity = "");

// The fields ExifTool reads back from a photo: country, state, city, sublocation, POI.
LocationFields read_fields(const std::filesystem::path& photo);

}  // namespace tess::geotagger::testing
