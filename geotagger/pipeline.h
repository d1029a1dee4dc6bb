// One geotagging run over a folder, on the calling (worker) thread: scan, GPS
// positions, clusters, a place and a POI per cluster, the missing location
// fields written, statistics, then the hand-off to AI analysis. It reaches
// the window only through RunCallbacks and RunFlags (geotagger/run_context.h).
//
//   auto flags = std::make_shared<RunFlags>();
//   std::thread([=] { process_images(options, callbacks, flags); }).detach();
//
// A run's ExifTool calls go to resident ExifTool sessions, started at their
// first call and closed at the end: one for the writes and the AI pre-check,
// one on a reader thread that reads the clusters' existing fields ahead of the
// clusters being written.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geotagger/location_io.h"
#include "geotagger/nominatim.h"
#include "geotagger/overpass.h"
#include "geotagger/run_context.h"
#include "suite/ai_skip.h"
#include "suite/exiftool_session.h"

namespace tess::geotagger {

inline constexpr int GPS_PROGRESS_EVERY = 100;
inline constexpr int THUMBNAIL_EVERY = 20;
inline constexpr int THUMBNAIL_MAX_PX = 300;
inline constexpr std::size_t THUMBNAIL_DECODERS = 4;  // thumbnails decoded at once
inline constexpr double NEAR_ZERO_DEG = 0.001;        // both |lat| and |lon| below: no position
inline constexpr std::size_t BATCH_MESSAGE_MAX = 200;
inline constexpr std::size_t AI_CHECK_BATCH = 50;
// Photos whose existing fields one read fetches (whole clusters, at least one), and how
// many such reads a run's reader may be ahead of the cluster it writes.
inline constexpr std::size_t READ_AHEAD_PHOTOS = 500;
inline constexpr std::size_t READS_AHEAD = 4;

// The replaceable parts of a run (tests, benchmarks). Defaults are the real ones.
struct RunSeams {
  NominatimOptions nominatim;
  std::shared_ptr<OverpassPool> overpass;                          // null: the process-wide pool
  EtSessionOptions exiftool;                                       // the run's resident ExifTool
  std::function<void(const std::filesystem::path&)> flag_corrupt;  // null: the suite's register
  std::chrono::milliseconds pause_poll{200};
  std::chrono::milliseconds ai_wait_slice{2000};
  std::size_t read_ahead_photos = READ_AHEAD_PHOTOS;
};

// The whole run. Returns after callbacks->done was called, exactly once, on
// every way out (an unexpected failure included, logged as "Run ended by an
// unexpected error: ..."). `flags` must be fresh for this run.
void process_images(const RunOptions& options, std::shared_ptr<const RunCallbacks> callbacks,
                    std::shared_ptr<RunFlags> flags, const RunSeams& seams = {});

// "{'total': 1, 'updated': 0, ...}": the seven counters in order, as the end line prints them.
std::string stats_text(const RunStats& stats);

// The photo decoded and reduced to fit THUMBNAIL_MAX_PX square (shrunk while it loads).
std::optional<ThumbnailPixels> make_thumbnail(const std::filesystem::path& photo,
                                              std::string* error = nullptr);

// The AI work list after the pre-check: without overwrite only photos with no
// AI state, with it every photo that is not marked to be skipped.
std::vector<AiTask> filter_ai_tasks(const std::vector<AiTask>& tasks,
                                    const std::map<std::string, AiState>& ai_status,
                                    bool overwrite);

}  // namespace tess::geotagger
