// Shared set-up of the geotagging-run benchmarks: a folder of generated photos
// with GPS in clusters, fake Nominatim and Overpass on 127.0.0.1 answering at
// once, peak-memory readings and callbacks that do nothing.
#pragma once

#include <httplib.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/photo_folder.h"
#include "geotagger/gps.h"
#include "geotagger/pipeline.h"

namespace tess::bench::geotag {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tess::geotagger::ChooserAnswer;
using tess::geotagger::ChooserRequest;

// Lays photo clusters out on a latitude and longitude grid, writes those positions into JPEG
// copies, and supplies the services and callbacks a run needs to process them without the network
// or a user. Folder makes the input, and FakeServices::seams() points a run at its two local
// servers, so the object must outlive the run. reset_peak() goes before the measured work and
// peak_mib() after it.
inline constexpr int CLUSTERS_PER_ROW = 20;
inline constexpr double SPACING_DEG = 0.005;  // about 550 m between cluster centres
inline constexpr double BASE_LAT = 45.70, BASE_LON = 4.80;

inline double cluster_lat(int c) { return BASE_LAT + SPACING_DEG * (c / CLUSTERS_PER_ROW); }
inline double cluster_lon(int c) { return BASE_LON + SPACING_DEG * (c % CLUSTERS_PER_ROW); }

inline void set_gps(const fs::path& file, double lat, double lon) {
  auto image = Exiv2::ImageFactory::open(file.string());
  image->readMetadata();
  auto& exif = image->exifData();
  auto dms = [](double v) {
    Exiv2::URationalValue r;
    char buf[96];
    // The whole value goes into the degrees as millionths, with minutes and seconds zero: 45.7
    // becomes 45700000/1000000. The sign is dropped and the references are fixed to N and E, so
    // only coordinates at or above zero keep their meaning.
    std::snprintf(buf, sizeof buf, "%ld/1000000 0/1 0/1", std::lround(std::fabs(v) * 1e6));
    r.read(buf);
    return r;
  };
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = dms(lat);
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  exif["Exif.GPSInfo.GPSLongitude"] = dms(lon);
  image->writeMetadata();
}

// `photos` photos over `clusters` clusters, members a metre or two apart.
struct Folder {
  tess::bench::PhotoFolder dir;
  std::vector<fs::path> files;
  std::vector<int> cluster_of;
  Folder(int photos, int clusters) {
    VIPS_INIT("run_bench");
    tess::geotagger::init_exiv2();
    const fs::path first = dir.photo("IMG_%05d.jpg", 0);
    // Band 0 of xyz is the x coordinate, 0 to 639, so the ramp runs from 10 to about 202 and fits
    // a byte without clipping.
    vips::VImage::xyz(640, 480)
        .extract_band(0)
        .linear(0.3, 10)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(first.string().c_str());
    files = dir.copies("IMG_%05d.jpg", photos);
    for (int i = 0; i < photos; ++i) {
      // Photos are dealt out in turn, so neighbours in the file order belong to different
      // clusters. clusters must not be zero.
      const int c = i % clusters;
      cluster_of.push_back(c);
      // Each further round moves north by 0.00001 degrees; with 10,000 photos in 303 clusters the
      // last is 0.00033 degrees from its centre, far less than the grid spacing.
      set_gps(files[i], cluster_lat(c) + (i / clusters) * 0.00001, cluster_lon(c));
    }
  }
};

// Fake services answering at once: a place per request, no Overpass POIs.
struct FakeServices {
  httplib::Server nominatim, overpass;
  std::thread t1, t2;
  int nominatim_port = 0, overpass_port = 0;
  FakeServices() {
    nominatim.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      // The suburb carries the requested latitude, so requests at different latitudes get
      // different places.
      res.set_content(
          "{\"place_id\": 1, \"address\": {\"country\": \"France\", \"country_code\": \"fr\", "
          "\"state\": \"Auvergne-Rhone-Alpes\", \"city\": \"Lyon\", \"suburb\": \"Q" +
              req.get_param_value("lat") + "\"}}",
          "application/json");
    });
    overpass.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"elements": []})", "application/json");
    });
    nominatim_port = nominatim.bind_to_any_port("127.0.0.1");
    overpass_port = overpass.bind_to_any_port("127.0.0.1");
    // Both ports are bound before the threads start, so seams() can use them as soon as the
    // constructor returns.
    t1 = std::thread([this] { nominatim.listen_after_bind(); });
    t2 = std::thread([this] { overpass.listen_after_bind(); });
  }
  ~FakeServices() {
    // stop() makes the listening calls return; without it the joins below would wait forever.
    nominatim.stop();
    overpass.stop();
    t1.join();
    t2.join();
  }
  tess::geotagger::RunSeams seams() const {
    tess::geotagger::RunSeams s;
    s.nominatim.endpoint = "http://127.0.0.1:" + std::to_string(nominatim_port) + "/reverse";
    s.nominatim.timeout = std::chrono::seconds(10);
    s.nominatim.clock.now = [] { return Clock::now(); };
    s.nominatim.clock.sleep = [](Clock::duration) {};  // the 1.1 s spacing injected to zero
    tess::geotagger::OverpassOptions o;
    o.endpoints.global = {"http://127.0.0.1:" + std::to_string(overpass_port) + "/api/interpreter"};
    o.endpoints.restricted = {};
    s.overpass = std::make_shared<tess::geotagger::OverpassPool>(o);
    s.exiftool.executable = "/usr/bin/exiftool";
    s.flag_corrupt = [](const fs::path&) {};
    return s;
  }
};

// Peak resident memory since the last reset, in MiB.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline std::shared_ptr<tess::geotagger::RunCallbacks> quiet_callbacks(std::atomic<int>& updated) {
  auto cb = std::make_shared<tess::geotagger::RunCallbacks>();
  cb->log = [](tess::geotagger::LogLevel, const std::string&) {};
  cb->progress = [](int, int) {};
  cb->thumbnail = [](const fs::path&, tess::geotagger::ThumbnailPixels, bool) {};
  // The count arrives only when the run reports its end, and updated is held by reference, so it
  // must outlive the callbacks.
  cb->done = [&updated](const tess::geotagger::RunStats& s) { updated = s.updated; };
  cb->poi_chooser = [](const ChooserRequest& r) {
    // Naming the POI after the position in ten-thousandths of a degree keeps clusters apart:
    // 45.70, 4.805 gives "POI 457000/48050".
    return ChooserAnswer::named("POI " + std::to_string(std::lround(r.lat * 1e4)) + "/" +
                                std::to_string(std::lround(r.lon * 1e4)));
  };
  return cb;
}

}  // namespace tess::bench::geotag
