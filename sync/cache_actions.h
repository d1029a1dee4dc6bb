// The cache page's three actions without a window: build, refresh and
// cleanup of the photo browser's metadata cache (imagecache.db) and its
// thumbnail files, behind a CacheSink and the window-wide RunControl.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "suite/imagecache/cached_meta.h"
#include "suite/imagecache/thumbnails.h"
#include "sync/run_control.h"

namespace tess::sync {

inline constexpr int CACHE_BATCH = 50;
inline constexpr const auto& THUMB_WIDTHS = tess::PREBUILT_THUMB_WIDTHS;
inline constexpr long THUMB_PROGRESS_STEP = 20;
inline constexpr long CLEANUP_PROGRESS_STEP = 100;

enum class CacheBar { Meta, Thumb };

// What an action reports. Every method may be called from the action's
// threads (its thumbnail workers included) and must return at once.
class CacheSink {
 public:
  virtual ~CacheSink() = default;
  virtual void log(const std::string& text, LineTag tag = LineTag::Plain) = 0;
  virtual void status(const std::string& text) = 0;
  virtual void bar_maximum(CacheBar bar, long maximum) = 0;
  // The bar's value and, when given, the count label beside it.
  virtual void progress(CacheBar bar, long value, std::optional<std::string> label) = 0;
  // Start back, Pause and Quit hidden. Exactly once, after every other call.
  virtual void end() = 0;
};

struct CacheEnv {
  std::string folder;
  bool include_subfolders = true;
  std::filesystem::path db_file;                   // default: the data folder's imagecache.db
  std::optional<std::filesystem::path> thumb_dir;  // default: the browser's thumbnail folder
  int workers = 0;                                 // default: the browser's thumb_workers()
  std::optional<std::string> exiftool;             // default: find_exiftool()
};

struct CacheRunResult {
  long total = 0, meta_new = 0, meta_skipped = 0, refreshed = 0, stale = 0;
  long thumb_total = 0;
  long thumb_done = 0;        // written and recorded
  long thumb_failed = 0;      // not written or not recorded: the run failed
  long thumb_unreadable = 0;  // photos no thumbnail could be made of
  long removed_thumbs = 0, removed_meta = 0;
  long long freed_bytes = 0;
  bool cancelled = false;  // this run stopped on Quit
  bool failed = false;     // an "Error: " line, or a thumbnail not written
};

// One ExifTool run over `filepaths` (HEIF and HEIC photos in a second run
// without "-fast2"), the answer turned into records by the cache builder's
// rules and paired with the caller's own path text. Empty on any failure of
// the run or its answer; a value of an unexpected type throws.
std::vector<std::pair<std::string, tess::CachedMeta>> read_cache_metadata(
    const std::vector<std::string>& filepaths, const std::string& et_path);

// "1 bytes", "2 KB", "5.2 MB".
std::string freed_str(long long bytes);

// "Reading metadata... 1,234 / 1,234  (0 new, 1,234 cached)".
std::string reading_metadata_text(long done, long total, long fresh, long cached);

// Whether a thumbnail path read from the shared database may be deleted: a
// file named by 32 hex digits and ".jpg" directly inside `thumb_dir`, with
// no symbolic link on the way.
bool deletable_thumb_path(const std::filesystem::path& thumb_path,
                          const std::filesystem::path& thumb_dir);

// The actions, each on the calling thread (the page's action thread).
// They return after sink.end(), whatever happened, and never throw.
CacheRunResult cache_build(const CacheEnv& env, const RunControl& control, CacheSink& sink);
CacheRunResult cache_refresh(const CacheEnv& env, const RunControl& control, CacheSink& sink);
CacheRunResult cache_cleanup(const CacheEnv& env, const RunControl& control, CacheSink& sink);

}  // namespace tess::sync
