/*
 * Stores photo metadata and thumbnail paths in one SQLite file, keyed by file path. On opening,
 * the browser first takes over a cache file left under the older name, then the connection is made
 * and the tables are created or extended. Queries and writes share that one connection and hold
 * lock_ while they use it. store_batch saves each photo's modification time with its fields;
 * get_cached_meta compares that time, while get_batch and for_each_row return rows without
 * checking it. Keyword and person lists travel as JSON text, written and parsed by the two list
 * functions here.
 */
#include "suite/imagecache/metadata_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>

#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/paths.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

// The paths that begin with `prefix`, as a range of the key, end before this
// text: the prefix with its last byte plus one (empty: no end, or no prefix).
std::string prefix_end(std::string_view prefix) {
  // For "photos/" the end is "photos0", since '0' is the byte after '/': every path below the
  // folder sorts between the two in SQLite's default byte order.
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  // A byte of 0xff cannot be raised, so trailing ones were dropped first: "a" followed by 0xff
  // ends at "b". The unsigned casts keep bytes above 0x7f from being treated as negative.
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

constexpr const char* OLDER_FILE = "glimmerand_cache.db";

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The text columns of image_meta may hold NULL, which reads as an empty string here.
std::string text_or_empty(const sqlite::Statement& st, int c) {
  return st.is_null(c) ? std::string() : st.column_text(c);
}

// NULL and empty text (the default of the persons column) mean no items and never reach the
// parser. Other text that is not a JSON array makes the parser throw, which get_batch catches row
// by row.
std::vector<std::string> list_or_empty(const sqlite::Statement& st, int c) {
  if (st.is_null(c)) return {};
  const std::string t = st.column_text(c);
  if (t.empty()) return {};
  return parse_json_text_list(t);
}

// The columns get_batch reads, in this order.
constexpr const char* META_COLUMNS =
    "filepath, width, height, aspect, country, state, city, sublocation, poi, description, "
    "keywords, rating, "
    "date_taken, gps_lat, gps_lon, personal, persons";

int int_col(const sqlite::Statement& st, int c) {
  return st.is_null(c) ? 0 : static_cast<int>(st.column_int64(c));
}
double real_col(const sqlite::Statement& st, int c) {
  return st.is_null(c) ? 0.0 : st.column_double(c);
}

// The column numbers follow META_COLUMNS, so the two must change together. Column 0, the path, is
// left to the caller. Throws std::runtime_error when a list column does not parse.
CachedMeta load_row(const sqlite::Statement& st) {
  CachedMeta m;
  m.w = int_col(st, 1);
  m.h = int_col(st, 2);
  m.aspect = real_col(st, 3);
  // Zero stands for a NULL or unset ratio; a nonzero default takes its place. for_each_row makes
  // no such replacement, so its visitor sees the stored value.
  if (m.aspect == 0.0) m.aspect = 1.333;
  m.country = text_or_empty(st, 4);
  m.state = text_or_empty(st, 5);
  m.city = text_or_empty(st, 6);
  m.sublocation = text_or_empty(st, 7);
  m.poi = text_or_empty(st, 8);
  m.description = text_or_empty(st, 9);
  m.keywords = list_or_empty(st, 10);
  m.rating = int_col(st, 11);
  m.date = text_or_empty(st, 12);
  m.gps_lat = real_col(st, 13);
  m.gps_lon = real_col(st, 14);
  m.personal = int_col(st, 15);
  m.persons = list_or_empty(st, 16);
  return m;
}

// Column 1 of a table_info row is the column's name. A table that does not exist yields no rows,
// hence an empty list. Schema and table go into the statement unquoted, so pass only fixed names.
std::vector<std::string> table_columns(sqlite::Database& db, const std::string& schema,
                                       const std::string& table) {
  std::vector<std::string> cols;
  auto st = db.prepare("PRAGMA " + schema + ".table_info(" + table + ")");
  while (st.step()) cols.push_back(st.column_text(1));
  return cols;
}

// Inside a quoted SQL identifier a quote is written twice: a"b becomes "a""b".
std::string quote_ident(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Takes over the cache file of older versions: renamed when it is the only
// one, otherwise its rows are merged (current rows win) and it is deleted.
// Columns are matched by name, so files of different column counts merge.
void take_over_older_file(const fs::path& current) {
  const fs::path older = current.parent_path() / OLDER_FILE;
  // With an error code the file checks, the rename and the removals report failure without
  // throwing, so a failure there does not keep the cache from opening.
  std::error_code ec;
  const bool have_older = fs::exists(older, ec);
  const bool have_current = fs::exists(current, ec);
  if (have_older && !have_current) {
    // Rows still in its write-ahead log would not follow the renamed file:
    // the last connection to close folds them in and removes the log.
    try {
      sqlite::Database db(older);
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      // Its newest rows may stay behind; the cache reads those photos again.
      log::warning("cannot fold in the log of " + older.string() + ": " + e.what());
    }
    // If the rename fails, the constructor goes on to open a new current file; the next start then
    // finds both files and takes the merging branch below.
    fs::rename(older, current, ec);
    return;
  }
  if (!have_older || !have_current) return;
  try {
    {
      // The inner block closes this connection before the files are removed.
      sqlite::Database db(older);
      // The path is bound as a value, so quotes or spaces in it need no escaping.
      db.prepare("ATTACH DATABASE ? AS newdb").bind(1, current.string()).run();
      std::set<std::string> target;
      for (auto& c : table_columns(db, "newdb", "image_meta")) target.insert(c);
      std::string cols;
      for (auto& c : table_columns(db, "main", "image_meta")) {
        // Only columns both tables have are copied. If the older table lacks persons, for
        // instance, that column is left out and the copied rows get its default.
        if (!target.count(c)) continue;
        if (!cols.empty()) cols += ", ";
        cols += quote_ident(c);
      }
      // The search includes the quotes, so only a column named exactly filepath counts. Without
      // that key the rows could not be matched; the throw leads to the handler below and the older
      // file stays.
      if (cols.empty() || cols.find("\"filepath\"") == std::string::npos)
        throw std::runtime_error("no columns");
      // A path already present in the current table conflicts on the primary key and is skipped,
      // so running the merge a second time does no harm.
      db.exec("INSERT OR IGNORE INTO newdb.image_meta (" + cols + ")\nSELECT " + cols +
              " FROM image_meta");
      db.exec("DETACH DATABASE newdb");
    }
    // Reached only after the copy went through, because an exception above skips the removals. The
    // log and shared-memory files go too, as they belong to the deleted database.
    fs::remove(older, ec);
    fs::remove(fs::path(older.string() + "-wal"), ec);
    fs::remove(fs::path(older.string() + "-shm"), ec);
  } catch (const std::exception&) {
    // Left in place: the next start tries again.
  }
}

}  // namespace

// Two items a and b give ["a", "b"]; no items give [], which parses back to an empty list.
std::string json_text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // Non-ASCII characters are kept as they are. Bytes that are not valid UTF-8 become the
    // replacement character; the default handler would throw and lose the whole batch over one bad
    // keyword.
    out += nlohmann::json(items[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

// Strings are taken as they are, nulls dropped, and other values kept as their JSON text: ["a",
// null, 5] gives "a" and "5". Anything but an array throws, with at most the first 80 bytes of the
// text in the message.
std::vector<std::string> parse_json_text_list(const std::string& text) {
  const auto j = read_json(text, false);
  if (j.is_discarded() || !j.is_array())
    throw std::runtime_error("not a JSON list: " + text.substr(0, 80));
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_string())
      out.push_back(e.get<std::string>());
    else if (!e.is_null())
      out.push_back(e.dump());
  }
  return out;
}

// Modification time in seconds with its fraction, so 100 s and 500000000 ns give 100.5. Follows
// symbolic links; empty when stat fails, for example because the file is gone.
std::optional<double> file_mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

MetadataCache::MetadataCache() : MetadataCache(tess::paths().imagecache_db) {}

MetadataCache::MetadataCache(const fs::path& db_file, CacheUser user) : user_(user) {
  // Must come before the connection is opened: opening creates the current file, and the older one
  // could then no longer simply be renamed.
  if (user_ == CacheUser::Browser) take_over_older_file(db_file);
  sqlite::OpenOptions open;
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  open.busy_timeout = std::chrono::milliseconds(5000);
  conn_.emplace(db_file, open);
  conn_->exec("PRAGMA journal_mode=WAL");
  // In write-ahead mode this setting may lose the latest commits on a power failure but does not
  // corrupt the file; lost rows can be read from the photos again.
  conn_->exec("PRAGMA synchronous=NORMAL");
  // Opening a large folder reads every row of it: map the file instead of
  // copying its pages, and keep the hot part of it in memory.
  conn_->exec("PRAGMA mmap_size=268435456");
  // A negative size is in KiB, so this is 32 MiB; a positive one would count pages.
  conn_->exec("PRAGMA cache_size=-32768");
  init_table();
}

void MetadataCache::init_table() {
  // The order of the columns matters: store_batch inserts by position. These are columns 1 to 17,
  // and the two added below become 18 and 19, so a new column belongs after them, with a matching
  // value in store_batch.
  conn_->exec(
      "CREATE TABLE IF NOT EXISTS image_meta ("
      "filepath TEXT PRIMARY KEY, mtime REAL, width INTEGER, height INTEGER, aspect REAL, "
      "country TEXT, state TEXT, city TEXT, sublocation TEXT, poi TEXT, description TEXT, "
      "keywords TEXT, rating INTEGER, date_taken TEXT, gps_lat REAL, gps_lon REAL, cached_at "
      "REAL)");
  conn_->exec("CREATE INDEX IF NOT EXISTS idx_meta_mtime ON image_meta(mtime)");
  try {
    conn_->exec("ALTER TABLE image_meta ADD COLUMN personal INTEGER DEFAULT 0");
  } catch (const sqlite::Error&) {
    // The column is there already: the table was made with it.
  }
  try {
    conn_->exec("ALTER TABLE image_meta ADD COLUMN persons TEXT DEFAULT ''");
  } catch (const sqlite::Error&) {
    // The column is there already: the table was made with it.
  }
  // The key is path and width together, so one photo can have a thumbnail row for each width.
  conn_->exec(
      "CREATE TABLE IF NOT EXISTS thumb_meta ("
      "path TEXT NOT NULL, width INTEGER NOT NULL, thumb_path TEXT NOT NULL, cached_at REAL, "
      "PRIMARY KEY (path, width))");
  if (user_ == CacheUser::Browser) {
    conn_->exec(
        "CREATE TABLE IF NOT EXISTS _migrations ("
        "migration_id TEXT PRIMARY KEY, applied_at TEXT DEFAULT (datetime('now')))");
  }
}

bool MetadataCache::has_migration(const std::string& migration_id) {
  std::lock_guard g(lock_);
  auto st = conn_->prepare("SELECT 1 FROM _migrations WHERE migration_id = ?");
  st.bind(1, migration_id);
  return st.step();
}

// Marking the same id again changes nothing, so the first applied_at, filled in by the column's
// default, is kept.
void MetadataCache::mark_migration(const std::string& migration_id) {
  std::lock_guard g(lock_);
  conn_->prepare("INSERT OR IGNORE INTO _migrations (migration_id) VALUES (?)")
      .bind(1, migration_id)
      .run();
}

// Paths without a row, or with a damaged one, are simply missing from the result. The stored
// modification time is not looked at, so a row may be older than its photo.
std::unordered_map<std::string, CachedMeta> MetadataCache::get_batch(
    const std::vector<std::string>& filepaths) {
  std::unordered_map<std::string, CachedMeta> out;
  if (filepaths.empty()) return out;
  out.reserve(filepaths.size());
  std::lock_guard g(lock_);
  // SQLite limits the bound parameters of one statement, so the paths go in chunks. If CHUNK_SIZE
  // were 500, 1200 paths would take statements of 500, 500 and 200.
  for (std::size_t start = 0; start < filepaths.size(); start += CHUNK_SIZE) {
    const std::size_t n = std::min(CHUNK_SIZE, filepaths.size() - start);
    std::string q = std::string("SELECT ") + META_COLUMNS + " FROM image_meta WHERE filepath IN (";
    for (std::size_t i = 0; i < n; ++i) q += i ? ",?" : "?";
    q += ")";
    auto st = conn_->prepare(q);
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), filepaths[start + i]);
    while (st.step()) {
      try {
        CachedMeta m = load_row(st);
        out[st.column_text(0)] = std::move(m);
      } catch (const std::runtime_error&) {
        // A damaged list column: the photo is read again through ExifTool.
      }
    }
  }
  return out;
}

// An empty prefix counts the whole table. RowReader passes the result to for_each_row as its
// expected number of rows.
std::size_t MetadataCache::count_rows(std::string_view prefix) {
  std::lock_guard g(lock_);
  const std::string end = prefix_end(prefix);
  auto st = conn_->prepare(
      prefix.empty() ? "SELECT COUNT(*) FROM image_meta"
      : end.empty()  ? "SELECT COUNT(*) FROM image_meta WHERE filepath >= ?1"
                     : "SELECT COUNT(*) FROM image_meta WHERE filepath >= ?1 AND filepath < ?2");
  // A value is bound only if the chosen statement has its parameter; binding one that is not there
  // is an error in SQLite.
  if (!prefix.empty()) st.bind(1, prefix);
  if (!end.empty()) st.bind(2, end);
  return st.step() ? static_cast<std::size_t>(st.column_int64(0)) : 0;
}

// `visit` runs with lock_ held, so other users of the cache wait for as long as it takes. The
// texts it gets are views into the current row and end with the next step; copy what must last.
// Rows come in no promised order, and an exception from `visit` ends the reading and reaches the
// caller. `expected` only steers the choice of plan, not which rows are visited.
void MetadataCache::for_each_row(std::string_view prefix, std::size_t expected,
                                 const std::function<void(const CachedRowView&)>& visit) {
  std::lock_guard g(lock_);
  // Through the key's index each row costs a lookup in the table besides,
  // in key order, not the table's: reading the whole table in its own order
  // and passing over the rows of other folders is cheaper while those are
  // not several times as many. The largest row number bounds the rows.
  bool whole_table = false;
  if (!prefix.empty()) {
    auto st = conn_->prepare("SELECT max(rowid) FROM image_meta");
    // With 1000 rows expected, a largest row number up to 4000 means reading the whole table, and
    // 4001 means going through the index.
    whole_table = st.step() && static_cast<double>(st.column_int64(0)) <= 4.0 * expected;
  }
  std::string q = std::string("SELECT ") + META_COLUMNS + " FROM image_meta";
  std::string end;
  if (!prefix.empty()) {
    end = prefix_end(prefix);
    if (!end.empty()) {
      // The unary plus makes the column an expression, which keeps SQLite from using the key's
      // index for the range; the rows selected are the same.
      q += whole_table ? " WHERE +filepath >= ?1 AND +filepath < ?2"
                       : " WHERE filepath >= ?1 AND filepath < ?2";
    } else {
      // An empty end here means the prefix consists of 0xff bytes only, so the range has no upper
      // limit.
      q += whole_table ? " WHERE +filepath >= ?1" : " WHERE filepath >= ?1";
    }
  }
  auto st = conn_->prepare(q);
  if (!prefix.empty()) {
    st.bind(1, prefix);
    if (!end.empty()) st.bind(2, end);
  }
  CachedRowView r;
  while (st.step()) {
    r.path = st.column_view(0);
    r.w = static_cast<int>(st.column_int64(1));
    r.h = static_cast<int>(st.column_int64(2));
    r.aspect = st.column_double(3);
    r.country = st.column_view(4);
    r.state = st.column_view(5);
    r.city = st.column_view(6);
    r.sublocation = st.column_view(7);
    r.poi = st.column_view(8);
    r.description = st.column_view(9);
    // Handed on as the raw JSON text, like persons below: unlike in get_batch, a damaged list is
    // not noticed here.
    r.keywords = st.column_view(10);
    r.rating = static_cast<int>(st.column_int64(11));
    r.date = st.column_view(12);
    r.gps_lat = st.column_double(13);
    r.gps_lon = st.column_double(14);
    r.personal = static_cast<int>(st.column_int64(15));
    r.persons = st.column_view(16);
    visit(r);
  }
}

// File times and list texts are prepared before the lock is taken, so slow disk access does not
// hold up other callers. The rows point into `entries` instead of copying it.
void MetadataCache::store_batch(const std::vector<std::pair<std::string, CachedMeta>>& entries) {
  struct Row {
    const std::string* path;
    double mtime;
    const CachedMeta* meta;
    std::string keywords, persons;
  };
  const double now = now_seconds();
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const auto& [path, meta] : entries) {
    auto mt = file_mtime(path);
    if (!mt) {
      // The browser stores nothing for a file it cannot stat. Other users keep the row with time
      // 0, which get_cached_meta will not accept as current for a photo with an ordinary
      // modification time.
      if (user_ == CacheUser::Browser) continue;
      mt = 0.0;
    }
    rows.push_back(
        Row{&path, *mt, &meta, json_text_list(meta.keywords), json_text_list(meta.persons)});
  }
  if (rows.empty()) return;
  std::lock_guard g(lock_);
  // One transaction for the batch spares a separate commit for each row.
  sqlite::Transaction tx(*conn_);
  // Nineteen values in table order, without column names. Replacing deletes the old row and
  // inserts a new one, so row numbers can run ahead of the row count; for_each_row therefore
  // treats the largest only as a bound.
  auto st = conn_->prepare(
      "INSERT OR REPLACE INTO image_meta VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  for (const auto& r : rows) {
    const CachedMeta& m = *r.meta;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    st.bind(1, *r.path).bind(2, r.mtime).bind(3, m.w).bind(4, m.h).bind(5, m.aspect);
    st.bind(6, m.country).bind(7, m.state).bind(8, m.city).bind(9, m.sublocation).bind(10, m.poi);
    st.bind(11, m.description).bind(12, r.keywords).bind(13, m.rating).bind(14, m.date);
    st.bind(15, m.gps_lat)
        .bind(16, m.gps_lon)
        .bind(17, now)
        .bind(18, m.personal)
        .bind(19, r.persons);
    st.run();
  }
  tx.commit();
}

// Returns the row only if it is current for `mtime`. The column order differs from META_COLUMNS,
// so load_row does not fit, and aspect, personal and persons are not read: they keep the defaults
// of CachedMeta.
std::optional<CachedMeta> MetadataCache::get_cached_meta(const std::string& filepath,
                                                         double mtime) {
  std::optional<double> stored;
  CachedMeta m;
  std::string keywords;
  {
    std::lock_guard g(lock_);
    auto st = conn_->prepare(
        "SELECT mtime, width, height, country, state, city, sublocation, poi, keywords, "
        "description, "
        "rating, date_taken, gps_lat, gps_lon FROM image_meta WHERE filepath = ?");
    st.bind(1, filepath);
    if (!st.step()) return std::nullopt;
    if (!st.is_null(0)) stored = st.column_double(0);
    m.w = int_col(st, 1);
    m.h = int_col(st, 2);
    m.country = text_or_empty(st, 3);
    m.state = text_or_empty(st, 4);
    m.city = text_or_empty(st, 5);
    m.sublocation = text_or_empty(st, 6);
    m.poi = text_or_empty(st, 7);
    keywords = text_or_empty(st, 8);
    m.description = text_or_empty(st, 9);
    m.rating = int_col(st, 10);
    m.date = text_or_empty(st, 11);
    m.gps_lat = real_col(st, 12);
    m.gps_lon = real_col(st, 13);
  }
  // A stored 100.0 matches 100.9 but not 101.0. Written as a negated "less than", the test also
  // rejects a NaN, and a row without a time counts as outdated.
  if (!stored || !(std::fabs(*stored - mtime) < 1.0)) return std::nullopt;
  // Parsed only once the row is known to be current, so a damaged list in an outdated row does no
  // harm; in a current one the exception goes to the caller.
  if (!keywords.empty()) m.keywords = parse_json_text_list(keywords);
  return m;
}

// An earlier entry for the same path and width is replaced; other widths of the photo stay.
void MetadataCache::store_thumb_path(const std::string& filepath, int width,
                                     const std::string& thumb_path) {
  std::lock_guard g(lock_);
  conn_
      ->prepare(
          "INSERT OR REPLACE INTO thumb_meta (path, width, thumb_path, cached_at) VALUES (?, ?, ?, "
          "?)")
      .bind(1, filepath)
      .bind(2, width)
      .bind(3, thumb_path)
      .bind(4, now_seconds())
      .run();
}

std::int64_t MetadataCache::count_cached() {
  std::lock_guard g(lock_);
  auto st = conn_->prepare("SELECT COUNT(*) FROM image_meta");
  return st.step() ? st.column_int64(0) : 0;
}

// Counts rows, not photos: a photo with thumbnails in two widths counts twice.
std::int64_t MetadataCache::count_thumbs() {
  std::lock_guard g(lock_);
  auto st = conn_->prepare("SELECT COUNT(*) FROM thumb_meta");
  return st.step() ? st.column_int64(0) : 0;
}

std::vector<std::string> MetadataCache::all_meta_paths() {
  std::lock_guard g(lock_);
  std::vector<std::string> out;
  auto st = conn_->prepare("SELECT filepath FROM image_meta");
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

std::vector<std::tuple<std::string, int, std::string>> MetadataCache::all_thumb_entries() {
  std::lock_guard g(lock_);
  std::vector<std::tuple<std::string, int, std::string>> out;
  auto st = conn_->prepare("SELECT path, width, thumb_path FROM thumb_meta");
  while (st.step())
    out.emplace_back(st.column_text(0), static_cast<int>(st.column_int64(1)), st.column_text(2));
  return out;
}

// A path without a row is passed over silently. Thumbnail rows are untouched; delete_thumbs
// removes those.
void MetadataCache::delete_meta(const std::vector<std::string>& filepaths) {
  if (filepaths.empty()) return;
  std::lock_guard g(lock_);
  sqlite::Transaction tx(*conn_);
  auto st = conn_->prepare("DELETE FROM image_meta WHERE filepath = ?");
  for (const auto& p : filepaths) {
    st.reset();
    st.bind(1, p).run();
  }
  tx.commit();
}

// Removes only the rows for the given path and width pairs; the thumbnail files they name stay on
// disk.
void MetadataCache::delete_thumbs(const std::vector<std::pair<std::string, int>>& keys) {
  if (keys.empty()) return;
  std::lock_guard g(lock_);
  sqlite::Transaction tx(*conn_);
  auto st = conn_->prepare("DELETE FROM thumb_meta WHERE path = ? AND width = ?");
  for (const auto& [p, w] : keys) {
    st.reset();
    st.bind(1, p).bind(2, w).run();
  }
  tx.commit();
}

// The other methods need the open connection, so this belongs after the last of them.
void MetadataCache::close() { conn_->close(); }

}  // namespace tess
