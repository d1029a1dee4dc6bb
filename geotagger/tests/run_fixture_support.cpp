/*
 * Implements the run fixture: local servers stand in for the geocoder and Overpass, a fake clock
 * replaces real sleeping, and a recorder collects what the run reports. The constructor resets the
 * global settings and wires the servers into the pool, seams() hands all of it to
 * process_images(), and run() executes on the calling thread. The fixture's own store on the run's
 * database is opened on demand and closed before a run. The destructor waits for background
 * queries before the members they use are destroyed.
 */
#include "geotagger/tests/run_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdio>
#include <thread>

#include "geotagger/gps.h"
#include "geotagger/location_io.h"
#include "geotagger/settings.h"

namespace tess::geotagger::testing {

ServiceClock SharedFakeClock::clock() {
  ServiceClock c;
  // Both functions hold shared pointers to the mutex and the time, so copies of the clock agree
  // and may outlive the SharedFakeClock.
  c.now = [mu = mu_, t = t_] {
    std::lock_guard lock(*mu);
    return *t;
  };
  // Returns at once after moving the time on, so even a long cooldown costs a test no real time.
  c.sleep = [mu = mu_, t = t_](ServiceClock::Clock::duration d) {
    std::lock_guard lock(*mu);
    *t += d;
  };
  return c;
}

// Each call builds a new set of callbacks that write to this same recorder, which must outlive
// them. A test can replace one callback in its set and keep the others.
std::shared_ptr<RunCallbacks> Recorder::callbacks() {
  auto cb = std::make_shared<RunCallbacks>();
  cb->log = [this](LogLevel level, const std::string& text) {
    std::lock_guard lock(mu);
    logs.emplace_back(level, text);
  };
  cb->progress = [this](int c, int t) {
    std::lock_guard lock(mu);
    progress.emplace_back(c, t);
  };
  cb->done = [this](const RunStats& s) {
    std::lock_guard lock(mu);
    ++done_calls;
    stats = s;
  };
  cb->phase = [this](RunPhase p) {
    std::lock_guard lock(mu);
    phases.emplace_back(phase_name(p));
  };
  cb->cooldown = [this](int n) {
    std::lock_guard lock(mu);
    cooldowns.push_back(n);
  };
  cb->thumbnail = [this](const std::filesystem::path& p, ThumbnailPixels px, bool has_gps) {
    std::lock_guard lock(mu);
    thumbs.push_back({p.filename().string(), px.width, px.height, has_gps});
  };
  cb->poi_chooser = [this](const ChooserRequest& r) {
    {
      // The lock ends before the answer runs, because a scripted answer may wait for other threads
      // that report here, and the mutex is not recursive. The question is recorded first, so it is
      // kept even if the answer throws.
      std::lock_guard lock(mu);
      chooser_requests.push_back(r);
    }
    return answer ? answer(r) : ChooserAnswer::none();
  };
  return cb;
}

void Recorder::reset() {
  std::lock_guard lock(mu);
  logs.clear();
  progress.clear();
  phases.clear();
  cooldowns.clear();
  thumbs.clear();
  chooser_requests.clear();
  done_calls = 0;
  stats = {};
}

std::vector<std::string> Recorder::lines() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [level, text] : logs) out.push_back(std::string(level_name(level)) + "|" + text);
  return out;
}

bool Recorder::has_line(const std::string& s) const { return count_lines(s) > 0; }

// Compares whole lines, not parts of them. lines() takes the lock, so the caller must not hold it.
int Recorder::count_lines(const std::string& s) const {
  int n = 0;
  for (const auto& l : lines()) n += l == s;
  return n;
}

std::string address_json(const std::string& country, const std::string& cc,
                         const std::string& state, const std::string& city,
                         const std::string& suburb, const std::string& amenity) {
  // Empty parts are left out of the object, so the run sees a missing key and not an empty value.
  nlohmann::json a = nlohmann::json::object();
  if (!country.empty()) a["country"] = country;
  if (!cc.empty()) a["country_code"] = cc;
  if (!state.empty()) a["state"] = state;
  if (!city.empty()) a["city"] = city;
  if (!suburb.empty()) a["suburb"] = suburb;
  if (!amenity.empty()) a["amenity"] = amenity;
  return a.dump();
}

RunTest::RunTest() {
  std::filesystem::create_directories(photos());
  // Settings are global to the process, so they are reset here and again in the destructor to keep
  // one test's changes out of the next.
  S().reset();
  _apply_settings();
  log_ = std::make_unique<LogCapture>();
  nominatim_.set_handler([this](const httplib::Request& req, httplib::Response& res) {
    const double lat = std::stod(req.get_param_value("lat"));
    for (const auto& p : places_) {
      // 0.0015 degrees of latitude is about 167 m, so a photo 150 m north of a place (0.00135
      // degrees) still gets its address. Longitude is ignored, and the first match wins.
      if (std::fabs(p.lat - lat) < 0.0015) {
        res.set_content("{\"place_id\": 1, \"address\": " + p.json + "}", "application/json");
        return;
      }
    }
    res.set_content(R"({"error": "Unable to geocode"})", "application/json");
  });
  // By default Overpass answers successfully with nothing found; tests replace this reply as
  // needed.
  overpass_.reply(200, R"({"elements": []})");

  OverpassOptions o;
  // The local server is the only endpoint and the restricted list is empty, so queries from this
  // pool stay on the machine.
  o.endpoints.global = {overpass_.base_url() + "/api/interpreter"};
  o.endpoints.restricted = {};
  o.settings = fixed_geo_settings();
  o.clock = clock_.clock();
  o.probe_timeout = std::chrono::seconds(10);
  o.query_timeout = std::chrono::seconds(10);
  pool_ = std::make_shared<OverpassPool>(o);
}

RunTest::~RunTest() {
  // Background queries still running hold the recorder's callbacks: let them end first.
  for (const auto& r : rec_.chooser_requests)
    for (int i = 0; i < 1000 && r.overpass_bg && !r.overpass_bg->done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Closed explicitly before the settings are reset.
  if (store_) store_->close();
  S().reset();
  _apply_settings();
}

std::filesystem::path RunTest::plain_photo(const std::string& name) {
  const auto path = photos() / name;
  make_photo(path);
  return path;
}

std::filesystem::path RunTest::gps_photo(const std::string& name, double lat, double lon) {
  const auto path = plain_photo(name);
  init_exiv2();
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  auto degrees = [](double v) {
    Exiv2::URationalValue r;
    char buf[96];
    // The whole angle goes into the degrees part as millionths, with minutes and seconds zero:
    // 45.764 becomes "45764000/1000000 0/1 0/1". Rounding to six decimals moves a position by less
    // than 0.1 m, small enough for distances checked in whole metres.
    std::snprintf(buf, sizeof buf, "%ld/1000000 0/1 0/1", std::lround(std::fabs(v) * 1e6));
    r.read(buf);
    return r;
  };
  // EXIF stores the angle without a sign, so the hemisphere letter carries it; zero counts as N or
  // E.
  exif["Exif.GPSInfo.GPSLatitudeRef"] = lat < 0 ? "S" : "N";
  exif["Exif.GPSInfo.GPSLatitude"] = degrees(lat);
  exif["Exif.GPSInfo.GPSLongitudeRef"] = lon < 0 ? "W" : "E";
  exif["Exif.GPSInfo.GPSLongitude"] = degrees(lon);
  // The tags exist only in memory until this call writes them to the file.
  image->writeMetadata();
  return path;
}

RunOptions RunTest::options() const {
  RunOptions o;
  o.folder = photos().string();
  o.cache_db_path = db_path();
  return o;
}

RunSeams RunTest::seams() {
  RunSeams s;
  s.nominatim.endpoint = nominatim_.base_url() + "/reverse";
  s.nominatim.timeout = std::chrono::seconds(10);
  s.nominatim.clock = clock_.clock();
  s.overpass = pool_;
  s.exiftool.executable = "/usr/bin/exiftool";
  s.exiftool.program = ProgramId::Marrowick;
  // May be called from several threads, so the list has its own lock. Only the file name is kept,
  // which leaves out the temporary folder.
  s.flag_corrupt = [this](const std::filesystem::path& p) {
    std::lock_guard lock(flagged_mu_);
    flagged_.push_back(p.filename().string());
  };
  s.pause_poll = std::chrono::milliseconds(5);
  s.ai_wait_slice = std::chrono::milliseconds(20);
  return s;
}

void RunTest::run(const RunOptions& o) {
  // The run opens the database itself, so the fixture's connection is closed first. References
  // obtained from store() are invalid afterwards; call it again to check rows.
  if (store_) {
    store_->close();
    store_.reset();
  }
  process_images(o, rec_.callbacks(), flags_, seams());
}

std::string RunTest::log_text() const { return log_->text(); }

GeoCache& RunTest::store() {
  // Opened on first use, and again after a run has closed it.
  if (!store_) store_ = std::make_unique<GeoCache>(db_path());
  return *store_;
}

void RunTest::add_offline_poi(const std::string& name, double lat, double lon,
                              const std::string& cc) {
  // Only name, position and country vary; class and code are fixed, since these tests tell POIs
  // apart by name and distance.
  auto st = store().conn().prepare(
      "INSERT INTO geonames_poi (name, lat, lon, feature_class, feature_code, country_code) "
      "VALUES (?, ?, ?, 'S', 'MUS', ?)");
  st.bind(1, name);
  st.bind(2, lat);
  st.bind(3, lon);
  st.bind(4, cc);
  st.step();
}

void RunTest::mark_downloaded(const std::string& cc) {
  // Adds only the record that a country was downloaded, not any POIs. Tests add those separately.
  auto st = store().conn().prepare(
      "INSERT INTO geonames_downloads (country_code, country_name, downloaded_at) "
      "VALUES (?, 'X', '2026-01-01T00:00:00')");
  st.bind(1, cc);
  st.step();
}

LocationFields read_fields(const std::filesystem::path& photo) {
  auto map = et_read_iptc_batch({photo}, exiftool_at());
  // A photo missing from the result gives empty fields, so a failed read looks the same as a photo
  // without tags.
  return map[photo.string()];
}

}  // namespace tess::geotagger::testing
