// Offline POI data: the map extract server's index (country list, region
// choice, size probe) and the download and import of one extract into the
// geocode store. No toolkit; every call blocks its caller's thread.
#pragma once

#include "geotagger/geocache.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tess::geotagger {

// The extract server's public address; tests pass their own.
inline constexpr const char* DEFAULT_EXTRACT_SERVER = "https://download.geofabrik.de";

struct CountryEntry {
  std::string code;
  std::string name;
  std::string pbf_url;
  bool operator==(const CountryEntry&) const = default;
};

struct RegionChoice {
  std::string region_id;  // empty: the whole country
  std::string region_name;
  std::string pbf_url;
  bool is_subregion = false;
  bool operator==(const RegionChoice&) const = default;
};

struct ImportResult {
  bool success = false;
  std::int64_t count = 0;
  std::string message;
};

struct DownloadRequest {
  std::string country_code;
  std::string country_name;
  std::string pbf_url;  // empty: the whole country's extract from the country list
  std::string region_id;
  std::string region_name;
  std::function<void(int current, int total)> progress;
  std::function<void(const std::string&)> status;
  // Set from another thread (the program closing): the call stops within one
  // piece or element batch, leaves no file and no half import behind.
  const std::atomic<bool>* cancel = nullptr;
};

// The downloads a window has under way. Closing the window cancels them all
// and waits until each has ended and removed its file, since a download cut
// off by the process ending would leave its temporary file behind.
class DownloadScope {
 public:
  // Held while one download (or a wait that leads to one) runs; an empty
  // ticket means the scope was already closed and nothing may start.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<DownloadScope> scope) : scope_(std::move(scope)) {}
    Ticket(Ticket&& o) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    explicit operator bool() const { return scope_ != nullptr; }

   private:
    std::shared_ptr<DownloadScope> scope_;
  };

  static Ticket enter(const std::shared_ptr<DownloadScope>& scope);
  // The flag every download of the scope takes as its cancel flag.
  const std::atomic<bool>* cancel_flag() const { return &cancel_; }
  bool closed() const { return cancel_.load(); }
  // Cancels every download and waits up to `limit` for all tickets to be
  // returned; false when some download still runs after that.
  bool close(std::chrono::milliseconds limit);
  int running() const;

 private:
  void leave();
  std::atomic<bool> cancel_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// One named point of interest read out of an extract.
struct PoiRecord {
  std::string name;
  double lat = 0;
  double lon = 0;
  std::string feature_class;
  std::string feature_code;
  std::string country_code;
  std::string state;
  std::string city;
};

class OSMDataManager {
 public:
  static constexpr int TOTAL_STEPS = 1000;
  static constexpr int DL_END = 300;
  static constexpr int PARSE_END = 900;
  static constexpr int IMPORT_END = 1000;
  static constexpr std::size_t BATCH_SZ = 5000;
  static const std::vector<std::string> POI_TAGS;

  // `cache` may be null for callers that only read the index.
  explicit OSMDataManager(GeoCache* cache, std::string server = DEFAULT_EXTRACT_SERVER);

  std::string INDEX_URL() const { return server_ + "/index-v1.json"; }
  std::string INDEX_URL_NOGEOM() const { return server_ + "/index-v1-nogeom.json"; }

  static bool _point_in_polygon(double px, double py, const nlohmann::json& ring);
  static bool _point_in_multipolygon(double lon, double lat, const nlohmann::json& mp_coords);

  // Throw std::exception on index content of an unexpected shape.
  bool _ensure_geo_index();
  RegionChoice find_best_download(double lat, double lon, const std::string& country_code,
                                  const std::string& country_name = "",
                                  const std::function<void(const std::string&)>& status = {});
  std::vector<CountryEntry> get_country_list(
      const std::function<void(const std::string&)>& status = {});
  std::optional<std::int64_t> get_file_size(const std::string& pbf_url) const;

  // Never throws: every failure is the (false, 0, message) triple.
  ImportResult download_and_import(const DownloadRequest& req);

  GeoCache* cache = nullptr;
  std::optional<nlohmann::json> _index_cache;
  std::optional<nlohmann::json> _index_nogeom;

 private:
  std::string server_;
};

// The named POIs of an extract file, with the parse progress reported as the
// importer does (`est_total_elements` from the file size). Throws on an
// unreadable file. Exposed for the benchmark and the tests.
std::vector<PoiRecord> read_pois(
    const std::string& path, const std::string& country_code,
    const std::function<void(std::uint64_t seen, std::size_t count)>& on_report = {},
    const std::atomic<bool>* cancel = nullptr);

// The record of one element's tags at a position; nullopt when it is dropped.
std::optional<PoiRecord> extract_poi(const std::vector<std::pair<std::string, std::string>>& tags,
                                     double lat, double lon, const std::string& country_code);

// The local time as YYYY-MM-DDTHH:MM:SS[.ffffff] (no fraction when it is zero).
std::string local_iso_timestamp();

}  // namespace tess::geotagger
