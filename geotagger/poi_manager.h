// The custom POI manager's native side: lists, adds, changes and deletes the
// user's custom POIs in geocache.db, counts photos per POI name in the photo
// browser's imagecache.db, and renames a POI inside the photos that carry it
// (one resident ExifTool, photos sent in groups and each judged on its own, on
// a worker that reports to the page photo by photo).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "geotagger/geocache.h"
#include "suite/exiftool.h"

namespace tess::geotagger {

struct PoiManagerOptions {
  std::filesystem::path geocache_db;    // default: the data folder's
  std::filesystem::path imagecache_db;  // default: the data folder's
  std::optional<std::string> exiftool;  // default: the known path, else the search
  ExiftoolLocator* locator = nullptr;   // that search; default: the process's
};

// Evaluates one script statement in the page ("fn(1, 2, 0)"); any thread.
using PageEval = std::function<void(const std::string& script)>;

inline constexpr double POI_RADIUS_MIN = 1;
inline constexpr double POI_RADIUS_MAX = 5000;
// Photos per ExifTool command of a rename.
inline constexpr std::size_t RENAME_GROUP = 16;

class CustomPOIManagerAPI {
 public:
  explicit CustomPOIManagerAPI(PoiManagerOptions opts = {});
  ~CustomPOIManagerAPI();
  CustomPOIManagerAPI(const CustomPOIManagerAPI&) = delete;
  CustomPOIManagerAPI& operator=(const CustomPOIManagerAPI&) = delete;

  // The page window, bound once it exists.
  void set_window(PageEval eval);

  nlohmann::json get_all_pois();
  nlohmann::json add_poi(double lat, double lon, const std::string& name, double radius_m);
  bool update_poi(std::int64_t poi_id, double lat, double lon, const std::string& name,
                  double radius_m);
  bool delete_poi(std::int64_t poi_id);
  nlohmann::json get_image_counts();
  // {"total": n} or {"total": n, "error": text}; returns before any photo is
  // written. Throws when the photos cannot be selected.
  nlohmann::json rename_poi_on_images(const std::string& old_name, const std::string& new_name);
  void close();

  // Waits until no rename is running or queued (tests).
  void wait_for_renames();

  struct Shared;

 private:
  PoiManagerOptions opts_;
  std::unique_ptr<GeoCache> cache_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tess::geotagger
