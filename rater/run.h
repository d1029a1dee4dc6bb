// One Judderby run: scan, optional skip of rated photos, analysis, then the
// one-star rating, the move to the trash, or the review of each poor photo.
// The run talks to the window only through RunSink and the review callback,
// so it runs the same without a display.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rater/analysis.h"
#include "rater/text.h"
#include "suite/exiftool_run.h"

namespace tess::rater {

// Fixed figures of a run.
inline constexpr int RATING_BATCH = 50;
inline constexpr std::chrono::seconds RATING_READ_TIMEOUT{60};
inline constexpr std::chrono::seconds RATING_WRITE_TIMEOUT{30};
inline constexpr std::chrono::milliseconds PAUSE_POLL{100};
inline constexpr std::chrono::milliseconds QUEUE_POLL{200};
inline constexpr std::chrono::seconds ANALYSER_STOP_WAIT{5};
inline constexpr int OK_LINES_MAX = 50;

// Stop and pause of one run. Each run has its own, so a stopped run that is
// still finishing a photo can never be revived by the next start.
struct RunFlags {
  std::atomic<bool> cancel{false};
  std::atomic<bool> pause{false};
};

struct Stats {
  std::atomic<int> total{0}, analysed{0}, poor{0}, rated{0}, deleted{0}, skipped{0}, errors{0};
  StatsSnapshot snapshot() const;
};

struct PoorImage {
  std::string path;
  std::vector<std::string> reasons;
  std::map<std::string, double> scores;
};

// What a run reports. Every method may be called from the run's threads and
// must return at once (the window posts the work to its GUI thread). Calls
// from one thread arrive in the order made.
class RunSink {
 public:
  virtual ~RunSink() = default;
  virtual void log(Level level, const std::string& message) = 0;
  // `status` empty: the status line keeps its text.
  virtual void progress(double pct, const std::string& status) = 0;
  virtual void image_result(const std::string& path, bool is_poor,
                            const std::vector<std::string>& reasons, int analysed, int total) = 0;
  // Exactly once per run, after its last line.
  virtual void done(const StatsSnapshot& stats) = 0;
};

// Asks the user about one poor photo and blocks until answered. `total` is
// unknown in choose mode.
using ReviewFn =
    std::function<ReviewAnswer(const PoorImage& image, int current, std::optional<int> total)>;

// Runs ExifTool once with the given arguments and waits at most `timeout`.
using ExifToolRunner = std::function<EtRunResult(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout)>;

// The suite's argument-file runner with Judderby's profile, starting
// `executable` (default: the path found by the discovery, else "exiftool").
ExifToolRunner suite_exiftool_runner(std::optional<std::string> executable = std::nullopt);

// Judderby's photos of a folder (directly in it, or at any depth), in listing
// order; `error` receives why the walk stopped early.
std::vector<std::string> scan_folder(const std::string& folder, bool recursive, std::string* error);
long long count_images(const std::string& folder, bool recursive);

// Moves one file to the trash; false with `error` filled when it could not.
using TrashFn = std::function<bool(const std::filesystem::path& path, std::string* error)>;

using AnalyzeFn = std::function<AnalysisResult(const std::filesystem::path&, const Json&)>;

struct RunOptions {
  std::string folder;
  bool recursive = true;
  Json settings = Json::object();  // analysis settings map
  PoorAction action = PoorAction::Choose;
  bool skip_rated = true;
};

struct RunServices {
  std::shared_ptr<RunSink> sink;
  std::shared_ptr<RunFlags> flags;
  ExifToolRunner exiftool;
  TrashFn trash;    // empty when no trash is available
  ReviewFn review;  // choose mode only
  AnalyzeFn analyze = analyze_image;
};

// The whole run, on the calling thread (the window's worker thread). Returns
// after sink->done has been called, whatever happened.
void process_worker(const RunOptions& options, const RunServices& services);

// Pieces of a run, exposed for tests.
std::vector<std::string> filter_unrated(const std::vector<std::string>& images,
                                        const RunServices& services);
bool write_rating(const std::string& path, int rating, const RunServices& services);

// Trash with the path made absolute first and its folder resolved on disk
// (so ".." after a linked folder means what it means to the file system).
bool send_to_trash(const TrashFn& trash, const std::string& path, std::string* error);

}  // namespace tess::rater
