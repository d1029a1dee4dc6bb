// imagecache.db: the photo metadata and thumbnail records shared by the
// browser and the sync program's cache builder. One connection per object,
// guarded by the object's own (non-reentrant) lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "suite/imagecache/cached_meta.h"
#include "suite/sqlite.h"  // tess::sqlite

namespace tess {

// Who opens the file: the browser also takes over the older cache file and
// keeps the _migrations table; the cache builder does neither.
enum class CacheUser { Browser, CacheBuilder };

// "[\"a\", \"b\"]": comma and blank between elements, non-ASCII kept as is.
std::string json_text_list(const std::vector<std::string>& items);
// Any JSON array reads back; non-text elements as their JSON text. Throws
// std::runtime_error on text that is not a JSON array.
std::vector<std::string> parse_json_text_list(const std::string& text);

// Modification time in seconds since the epoch with fraction; nullopt when
// the file cannot be examined.
std::optional<double> file_mtime(const std::filesystem::path& p);

// One image_meta row as read, without copies: valid only while the visitor
// that receives it runs. NULL reads as 0 or "".
struct CachedRowView {
  std::string_view path;
  int w = 0, h = 0, rating = 0, personal = 0;
  double aspect = 0, gps_lat = 0, gps_lon = 0;
  std::string_view country, state, city, sublocation, poi, description, keywords, date, persons;
};

class MetadataCache {
 public:
  static constexpr std::size_t CHUNK_SIZE = 900;

  // Opens (creating when missing) the file with a 5 s busy time-out, WAL and
  // synchronous NORMAL, and creates what is missing of the schema. Database
  // errors throw tess::sqlite::Error.
  explicit MetadataCache(const std::filesystem::path& db_file, CacheUser user = CacheUser::Browser);
  // The file of the data folder (tess::paths().imagecache_db).
  MetadataCache();

  // Every statement on conn() runs while holding lock().
  std::mutex& lock() { return lock_; }
  sqlite::Database& conn() { return *conn_; }

  bool has_migration(const std::string& migration_id);
  void mark_migration(const std::string& migration_id);

  // The cached records of the given paths (exact text); unknown paths are
  // absent. A row whose list columns are not valid JSON counts as unknown.
  std::unordered_map<std::string, CachedMeta> get_batch(const std::vector<std::string>& filepaths);

  // Every row whose path begins with `prefix` (every row for ""), in one
  // statement, handed to `visit` one at a time under the lock; `expected`
  // (the number of photos asked about) chooses how the rows are found.
  // Database errors throw.
  void for_each_row(std::string_view prefix, std::size_t expected,
                    const std::function<void(const CachedRowView&)>& visit);
  // The rows whose path begins with `prefix`, counted through the key.
  std::size_t count_rows(std::string_view prefix);

  // Writes or replaces one row per entry with the file's current
  // modification time, in one transaction. The browser skips entries whose
  // file time cannot be read; the cache builder stores them with time 0.
  void store_batch(const std::vector<std::pair<std::string, CachedMeta>>& entries);

  // The record when the stored file time is within 1 s of `mtime`. It carries
  // w, h, the place fields, keywords, description, rating, date and GPS;
  // aspect, personal and persons keep their defaults.
  std::optional<CachedMeta> get_cached_meta(const std::string& filepath, double mtime);

  void store_thumb_path(const std::string& filepath, int width, const std::string& thumb_path);
  std::int64_t count_cached();
  std::int64_t count_thumbs();
  std::vector<std::string> all_meta_paths();
  std::vector<std::tuple<std::string, int, std::string>> all_thumb_entries();
  void delete_meta(const std::vector<std::string>& filepaths);
  void delete_thumbs(const std::vector<std::pair<std::string, int>>& keys);

  void close();

 private:
  void init_table();

  CacheUser user_;
  std::optional<sqlite::Database> conn_;
  std::mutex lock_;
};

}  // namespace tess
