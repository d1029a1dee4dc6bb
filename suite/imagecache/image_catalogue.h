// The browser's in-memory catalogue of the opened folder: one record per
// photo, in listing order (a record's position is its image index), filled
// from imagecache.db at scan time and from ExifTool later, with inverted
// indexes for the gallery's filters. Safe to use from several threads; a
// scan replaces the whole catalogue and starts a new generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "suite/imagecache/cached_meta.h"
#include "suite/imagecache/metadata_cache.h"

namespace tess {

namespace catalogue {
class Data;
}

struct ImageEntry : CachedMeta {
  std::string path;    // identity for the caches and every ExifTool call
  std::string name;    // file name with extension
  std::string folder;  // folder that directly holds the file
  bool meta_loaded = false;
  bool deleted = false;  // set by the recycle-bin tool; the catalogue ignores it
};

// How the gallery orders and groups its photos. The page names them ("date",
// "location", "folder", "name", "rating"; "none", "year", "country", "poi",
// "folder", "keyword"); a name it does not know keeps the order, or puts
// every photo under "Unknown".
enum class SortKey { Date, Location, Folder, Name, Rating, Unknown };
enum class GroupKey { None, Year, Country, Poi, Folder, Keyword, Unknown };
SortKey parse_sort_key(std::string_view name);
GroupKey parse_group_key(std::string_view name);  // "" is None too

// Photo files of a folder (all levels below it with `include_subfolders`),
// in listing order, by the browser's suffixes. The folder text is taken in
// its normal form. A missing folder gives an empty list; a folder that
// cannot be listed throws std::filesystem::filesystem_error.
std::vector<std::string> scan_images(const std::string& folder, bool include_subfolders = false);

// One ExifTool run as the catalogue needs it.
struct EtAnswer {
  bool ran = false;  // started and ended within the time-out
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error, or why it did not run
};
using EtRunFn =
    std::function<EtAnswer(const std::vector<std::string>& args, std::chrono::seconds timeout)>;
using CorruptFn = std::function<void(const std::string& path)>;

struct Group {
  std::string label;
  std::vector<int> indices;
  bool operator==(const Group&) const = default;
};

class ImageStore {
 public:
  // Without `run_exiftool` the browser's runner is used (one run at a time,
  // process-wide); without `flag_corrupt` the browser's corrupt-image queue.
  explicit ImageStore(MetadataCache* meta_cache = nullptr, EtRunFn run_exiftool = {},
                      CorruptFn flag_corrupt = {});
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // How far a scan has come: photos listed, then cache rows read.
  using ScanProgressFn = std::function<void(int listed, int rows_read)>;

  // Replaces the catalogue by the photo files of `folder`, filled from the
  // cache in one lookup; returns the number of records. Listing errors and
  // cache errors propagate (after a cache error every record is stale).
  // `progress`, when given, hears of every SCAN_PROGRESS_STEP photos or rows.
  int scan(const std::string& folder, bool subfolders, const ScanProgressFn& progress = {});
  static constexpr int SCAN_PROGRESS_STEP = 25000;

  // Reads records start .. start+batch_size-1 through one ExifTool run,
  // indexes them and stores them in the cache. Returns the number of
  // positions covered, or 0 when nothing was read (nothing changes then).
  int read_metadata_batch(int start, int batch_size = 50,
                          const std::function<void(int end, int total)>& progress_callback = {});

  // Writes the XMP rating into the photo; true only when ExifTool reports the
  // file updated. On failure the record and the cache keep the old rating,
  // and `why` (when given) says what ExifTool or the file said.
  bool write_rating(int idx, int rating, std::string* why = nullptr);

  // Queries.
  std::vector<std::string> get_all_keywords() const;
  std::vector<std::string> get_all_locations() const;
  std::vector<int> apply_filters(
      const std::string& location = "", int min_rating = 0,
      const std::optional<std::vector<std::string>>& keywords = std::nullopt) const;
  std::vector<int> apply_sort(const std::vector<int>& indices, SortKey sort_key = SortKey::Date,
                              bool ascending = true) const;
  std::vector<Group> apply_grouping(const std::vector<int>& indices,
                                    GroupKey group_key = GroupKey::None) const;

  // Records.
  int total() const;
  bool scan_done() const;
  int metadata_loaded() const;             // records filled from the cache by the last scan
  std::vector<int> stale_indices() const;  // records the last scan did not find in the cache
  std::uint64_t generation() const;        // changes with every scan
  std::optional<ImageEntry> get(int idx) const;
  // The record at idx only while the catalogue is still at `generation`.
  std::optional<ImageEntry> get_in_generation(int idx, std::uint64_t generation) const;
  std::vector<ImageEntry> images() const;
  std::optional<int> index_of(const std::string& path) const;
  // Runs `edit` on the record under the catalogue's lock (keep it short; no
  // ExifTool or database work inside). False for an index out of range. The
  // fields it changes are the user's: a metadata read that began before the
  // edit does not replace them.
  bool update(int idx, const std::function<void(ImageEntry&)>& edit);
  // Re-indexes one record from its current fields.
  void build_indexes_for(int idx);
  MetadataCache* meta_cache() const { return meta_cache_; }

  // The filter indexes as maps, built on asking (they are kept in compact
  // form): a record's keys as of its last indexing.
  struct Indexes {
    std::map<std::string, std::set<int>> keyword, country, city, poi, folder;
    std::map<int, std::set<int>> rating, year;
  };
  Indexes indexes() const;

 private:
  MetadataCache* meta_cache_;
  EtRunFn run_exiftool_;
  CorruptFn flag_corrupt_;

  mutable std::shared_mutex mutex_;
  std::unique_ptr<catalogue::Data> data_;  // never null
  int metadata_loaded_ = 0;
  bool scan_done_ = false;
  std::vector<int> stale_indices_;
  std::uint64_t generation_ = 0;
  // The edit clock at each user change of a record's fields, by position:
  // a metadata read that began earlier does not replace them. Emptied by
  // every scan.
  std::uint64_t edit_clock_ = 0;
  std::unordered_map<std::size_t, std::vector<std::uint64_t>> user_edits_;
  void note_user_edit(std::size_t pos, const CachedMeta& before, const CachedMeta& after);
  // A read's answer for a record edited since the read began: the edited
  // fields are put back into `fresh`; true when the answer is to be dropped
  // (the record was already read, so the answer is older in every field).
  bool keep_user_edits(std::size_t pos, std::uint64_t read_began, CachedMeta& fresh) const;
};

}  // namespace tess
