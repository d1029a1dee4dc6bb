// Download of one extract into a private temporary file and import of its
// named POIs into the geocode store.
#include "geotagger/geocache_tx.h"
#include "geotagger/osm_data.h"
#include "suite/log.h"
#include "suite/net/http.h"
#include "suite/number_text.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"

#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/pbf_input.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/way.hpp>
#include <osmium/visitor.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tess::geotagger {
namespace {

constexpr std::uint64_t PIECE = 262144;
constexpr std::uint64_t REPORT_EVERY = 500000;
constexpr std::uint64_t BYTES_PER_ELEMENT = 15;
constexpr double PARSE_SHARE_CAP = 0.95;

struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

std::string thousands(std::size_t n) { return with_separators(static_cast<long long>(n)); }

const std::string* tag_value(const std::vector<std::pair<std::string, std::string>>& tags,
                             const std::string& key) {
  for (auto& [k, v] : tags)
    if (k == key) return &v;
  return nullptr;
}

std::string first_non_empty(const std::vector<std::pair<std::string, std::string>>& tags,
                            std::initializer_list<const char*> keys) {
  for (auto* key : keys)
    if (auto* v = tag_value(tags, key); v && !v->empty()) return *v;
  return {};
}

std::vector<std::pair<std::string, std::string>> tags_of(const osmium::TagList& tags) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.emplace_back(t.key(), t.value());
  return out;
}

bool has_poi_key(const osmium::TagList& tags) {
  for (const auto& t : tags)
    if (std::find(OSMDataManager::POI_TAGS.begin(), OSMDataManager::POI_TAGS.end(), t.key()) !=
        OSMDataManager::POI_TAGS.end())
      return true;
  return false;
}

class PoiHandler : public osmium::handler::Handler {
 public:
  PoiHandler(const std::string& cc, std::function<void(std::uint64_t, std::size_t)> report,
             const std::atomic<bool>* cancel)
      : cc_(cc), report_(std::move(report)), cancel_(cancel) {}

  void node(const osmium::Node& n) {
    ++nodes_seen_;
    check_cancel();
    if (n.tags().has_key("name")) {
      auto loc = n.location();
      // Out-of-range positions are read as they are; record building drops them.
      if (loc.is_defined())
        add(extract_poi(tags_of(n.tags()), loc.lat_without_check(), loc.lon_without_check(), cc_));
    }
    if (nodes_seen_ % REPORT_EVERY == 0) report_progress();
  }

  void way(const osmium::Way& w) {
    ++ways_seen_;
    check_cancel();
    if (w.tags().has_key("name") && has_poi_key(w.tags())) {
      try {
        double lat = 0.0, lon = 0.0;
        std::size_t n = 0;
        for (const auto& ref : w.nodes()) {
          if (!ref.location().valid()) continue;
          lat += ref.location().lat();
          lon += ref.location().lon();
          ++n;
        }
        if (n > 0) add(extract_poi(tags_of(w.tags()), lat / n, lon / n, cc_));
      } catch (const std::exception&) {
        // A way that cannot be placed is dropped alone; the rest of the extract stays.
      }
    }
    if (ways_seen_ % REPORT_EVERY == 0) report_progress();
  }

  std::vector<PoiRecord> batch;

 private:
  void add(std::optional<PoiRecord> r) {
    if (r) batch.push_back(std::move(*r));
  }
  void check_cancel() const {
    if (cancel_ && ((nodes_seen_ + ways_seen_) & 0x3fff) == 0 && cancel_->load()) throw Cancelled();
  }
  void report_progress() {
    std::uint64_t seen = nodes_seen_ + ways_seen_;
    if (seen - last_report_ < REPORT_EVERY) return;
    last_report_ = seen;
    if (report_) report_(seen, batch.size());
  }

  const std::string& cc_;
  std::function<void(std::uint64_t, std::size_t)> report_;
  const std::atomic<bool>* cancel_;
  std::uint64_t nodes_seen_ = 0, ways_seen_ = 0, last_report_ = 0;
};

// A file in the user's private temporary folder, removed on every way out.
// Its name holds the process's number: what a killed import left (a whole
// country's extract) goes at the next import.
class TempExtract {
 public:
  TempExtract() {
    std::string err;
    auto dir = platform::private_temp_dir("tessavane-osm", &err);
    if (!dir) throw std::runtime_error("no private temporary folder: " + err);
    clear_left_extracts(*dir);
    std::string tmpl =
        (*dir / ("extract-" + std::to_string(::getpid()) + "-XXXXXX.osm.pbf")).string();
    int fd = ::mkstemps(tmpl.data(), 8);  // mode 0600
    if (fd < 0) throw std::runtime_error("cannot create a temporary file in " + dir->string());
    ::close(fd);
    path_ = tmpl;
  }
  ~TempExtract() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);  // a file left behind is only disk space
  }
  TempExtract(const TempExtract&) = delete;
  TempExtract& operator=(const TempExtract&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static void clear_left_extracts(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("extract-", 0) != 0 || !name.ends_with(".osm.pbf")) continue;
      const long long pid = std::atoll(name.c_str() + 8);
      struct stat st {};
      if (pid > 0 && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          !platform::process_may_own(static_cast<pid_t>(pid), st.st_ctim.tv_sec))
        ::unlink(it->path().c_str());
    }
  }
  std::filesystem::path path_;
};

struct Reporter {
  const DownloadRequest& req;
  std::string name;
  void progress(int v) const {
    if (req.progress) req.progress(v, OSMDataManager::TOTAL_STEPS);
  }
  void status(const std::string& s) const {
    if (req.status) req.status(s);
  }
};

std::int64_t parse_length(const std::string& value) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0 ? 0 : n;
}

// A connection setting of integer value changed for the import and put back
// after it (the connection is the store's).
class PragmaScope {
 public:
  PragmaScope(sqlite::Database& db, std::string name, const std::string& value)
      : db_(db), name_(std::move(name)) {
    auto q = db_.prepare("PRAGMA " + name_);
    if (q.step()) before_ = q.column_int64(0);
    db_.exec("PRAGMA " + name_ + " = " + value);
  }
  ~PragmaScope() {
    if (!before_) return;
    try {
      db_.exec("PRAGMA " + name_ + " = " + std::to_string(*before_));
    } catch (const std::exception& e) {
      log::warning("OSM: setting " + name_ + " not restored: " + e.what());
    }
  }
  PragmaScope(const PragmaScope&) = delete;
  PragmaScope& operator=(const PragmaScope&) = delete;

 private:
  sqlite::Database& db_;
  std::string name_;
  std::optional<std::int64_t> before_;
};

std::int64_t count_rows(sqlite::Database& db, const std::string& sql,
                        const std::vector<std::string>& args) {
  auto q = db.prepare(sql);
  for (std::size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
  return q.step() ? q.column_int64(0) : 0;
}

// Building an index from the whole table costs about as much per row as
// keeping it up to date costs per row written or removed, so the indexes are
// rebuilt when the rows the import keeps are no more than those it touches.
// Counted before the write transaction: a stale count only changes the choice.
bool rebuild_pays(sqlite::Database& db, const DownloadRequest& req, std::size_t added) {
  const std::int64_t total = count_rows(db, "SELECT count(*) FROM geonames_poi", {});
  const std::int64_t removed =
      req.region_id.empty()
          ? count_rows(db, "SELECT count(*) FROM geonames_poi WHERE country_code = ?",
                       {req.country_code})
          : count_rows(db,
                       "SELECT count(*) FROM geonames_poi WHERE country_code = ? AND region_id = ?",
                       {req.country_code, req.region_id});
  return total - removed <= static_cast<std::int64_t>(added) + removed;
}

void delete_replaced(sqlite::Database& db, const DownloadRequest& req) {
  if (!req.region_id.empty()) {
    db.prepare("DELETE FROM geonames_poi WHERE country_code = ? AND region_id = ?")
        .bind_all(req.country_code, req.region_id)
        .run();
  } else {
    db.prepare("DELETE FROM geonames_poi WHERE country_code = ?").bind_all(req.country_code).run();
    db.prepare("DELETE FROM geonames_downloads WHERE country_code = ?")
        .bind_all(req.country_code)
        .run();
  }
}

void insert_rows(sqlite::Database& db, const DownloadRequest& req,
                 const std::vector<PoiRecord>& batch, const Reporter& rep) {
  auto insert = db.prepare(
      "INSERT INTO geonames_poi (name, lat, lon, feature_class, feature_code, country_code, "
      "region_id, state, city) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const std::size_t total = batch.size();
  for (std::size_t start = 0; start < total; start += OSMDataManager::BATCH_SZ) {
    if (req.cancel && req.cancel->load()) throw Cancelled();
    const std::size_t done = std::min(start + OSMDataManager::BATCH_SZ, total);
    for (std::size_t i = start; i < done; ++i) {
      const auto& r = batch[i];
      // The batch outlives the statement: its texts are read in place.
      insert.bind_unowned(1, r.name).bind(2, r.lat).bind(3, r.lon);
      insert.bind_unowned(4, r.feature_class).bind_unowned(5, r.feature_code);
      insert.bind_unowned(6, r.country_code).bind_unowned(7, req.region_id);
      insert.bind_unowned(8, r.state).bind_unowned(9, r.city);
      insert.run();
      insert.reset();
    }
    rep.progress(OSMDataManager::PARSE_END +
                 static_cast<int>(100 * done / std::max<std::size_t>(total, 1)));
    rep.status("Importing... " + thousands(done) + " / " + thousands(total) + " POIs");
  }
}

// All in one transaction: a cancel or a failure at any point, the index
// rebuild included, leaves the table, its indexes and the download list as
// they were.
void write_rows(sqlite::Database& db, const DownloadRequest& req, const std::string& country_name,
                const std::vector<PoiRecord>& batch, std::int64_t file_size, const Reporter& rep) {
  const bool rebuild = rebuild_pays(db, req, batch.size());
  WriteScope scope(db);
  // Dropped before the delete too: removing rows then touches only the table.
  if (rebuild)
    for (const auto& index : GEONAMES_POI_INDEXES)
      db.exec("DROP INDEX IF EXISTS " + std::string(index.name));
  delete_replaced(db, req);
  insert_rows(db, req, batch, rep);
  if (rebuild) {
    for (const auto& index : GEONAMES_POI_INDEXES) {
      if (req.cancel && req.cancel->load()) throw Cancelled();
      db.exec(index.create);
    }
  }
  db.prepare(
        "INSERT OR REPLACE INTO geonames_downloads (country_code, country_name, region_id, "
        "region_name, downloaded_at, file_size, poi_count) VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind_all(req.country_code, country_name, req.region_id, req.region_name,
                local_iso_timestamp(), static_cast<long long>(file_size),
                static_cast<long long>(batch.size()))
      .run();
  scope.commit();
}

}  // namespace

std::optional<PoiRecord> extract_poi(const std::vector<std::pair<std::string, std::string>>& tags,
                                     double lat, double lon, const std::string& country_code) {
  auto* name = tag_value(tags, "name");
  if (!name || name->empty()) return std::nullopt;
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return std::nullopt;
  if (lat == 0 && lon == 0) return std::nullopt;
  PoiRecord r;
  for (auto& key : OSMDataManager::POI_TAGS) {
    if (auto* v = tag_value(tags, key); v && !v->empty()) {
      r.feature_class = key;
      r.feature_code = *v;
      break;
    }
  }
  if (r.feature_class.empty()) return std::nullopt;
  r.name = *name;
  r.lat = lat;
  r.lon = lon;
  r.country_code = country_code;
  r.state = first_non_empty(tags, {"addr:state", "addr:province", "is_in:state"});
  r.city = first_non_empty(tags, {"addr:city", "addr:town", "addr:village", "is_in:city"});
  return r;
}

namespace {

// Closes every descriptor of this process open on `file`.
void close_descriptors_of(const std::filesystem::path& file) {
  const std::string want = file.string(), deleted = want + " (deleted)";
  std::vector<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && (target == want || target == deleted))
      fds.push_back(std::atoi(it->path().filename().c_str()));
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace

std::vector<PoiRecord> read_pois(const std::string& path, const std::string& country_code,
                                 const std::function<void(std::uint64_t, std::size_t)>& on_report,
                                 const std::atomic<bool>* cancel) {
  using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
  Index index;
  osmium::handler::NodeLocationsForWays<Index> locations{index};
  locations.ignore_errors();  // a node outside the file is an invalid location
  PoiHandler handler(country_code, on_report, cancel);
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  try {
    // Versions, times and users are not needed: skipping them decodes less.
    osmium::io::Reader reader{path, osmium::osm_entity_bits::node | osmium::osm_entity_bits::way,
                              osmium::io::read_meta::no};
    osmium::apply(reader, locations, handler);
    reader.close();
  } catch (...) {
    // The library's PBF parser closes the file only after a whole read; once
    // the reader and its threads are gone, its descriptor is ours to close
    // (else each failed import holds one, and a deleted extract's space).
    if (!ec) close_descriptors_of(real);
    throw;
  }
  return std::move(handler.batch);
}

std::string local_iso_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros.count() != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros.count()));
    out += frac;
  }
  return out;
}

ImportResult OSMDataManager::download_and_import(const DownloadRequest& in) {
  DownloadRequest req = in;
  try {
    if (req.pbf_url.empty()) {
      for (auto& e : get_country_list()) {
        if (e.code != req.country_code) continue;
        req.pbf_url = e.pbf_url;
        if (req.country_name.empty()) req.country_name = e.name;
        break;
      }
      if (req.pbf_url.empty()) return {false, 0, "No PBF URL found for " + req.country_code};
    }
  } catch (const std::exception& e) {
    return {false, 0, "No PBF URL found for " + req.country_code + " (" + e.what() + ")"};
  }
  Reporter rep{req, req.country_name};
  const std::string& name = req.country_name;
  auto fail = [](const std::string& message, const std::string& detail) {
    log::warning("OSM: " + message);
    if (!detail.empty()) log::warning("OSM: " + detail);
    return ImportResult{false, 0, message};
  };
  try {
    rep.status("Downloading " + name + "...");
    log::info("OSM: downloading " + req.pbf_url);
    rep.progress(0);
    TempExtract file;

    std::uint64_t received = 0, last_piece = 0;
    net::Request r;
    r.url = req.pbf_url;
    r.timeout = std::chrono::milliseconds{0};  // large extracts take long; stalls are bounded
    r.connect_timeout = std::chrono::seconds(600);
    r.stall_timeout = std::chrono::seconds(600);
    r.output_file = file.path();
    r.read_error_body = false;  // an error page is neither progress nor the extract
    r.cancel = req.cancel;
    r.progress = [&](std::uint64_t got, std::uint64_t total) {
      received = got;
      if (total == 0 || got == last_piece) return true;
      if (got - last_piece < PIECE && got < total) return true;
      last_piece = got;
      rep.progress(static_cast<int>(DL_END * static_cast<double>(got) / total));
      rep.status("Downloading " + name + "... " + fixed_text(got / 1048576.0, 0) + " / " +
                 fixed_text(total / 1048576.0, 0) + " MB");
      return true;
    };
    auto res = net::fetch(r);
    if (res.cancelled) return fail("Download failed: cancelled", "");
    if (res.status >= 400 && res.status <= 599)
      return fail("Download failed: HTTP " + std::to_string(res.status), "");
    if (!res.transport_ok && received == 0) return fail("Download failed: " + res.error, "");
    if (!res.transport_ok)
      return fail("Parse/import error: " + res.error,
                  "transfer ended after " + std::to_string(received) + " bytes");
    const std::int64_t file_size = parse_length(res.header("content-length"));

    rep.progress(DL_END);
    rep.status("Parsing " + name + " POI data...");
    const std::uint64_t est =
        std::max<std::uint64_t>(1, std::filesystem::file_size(file.path()) / BYTES_PER_ELEMENT);
    std::vector<PoiRecord> batch;
    try {
      batch = read_pois(
          file.path().string(), req.country_code,
          [&](std::uint64_t seen, std::size_t count) {
            double share = std::min(static_cast<double>(seen) / est, PARSE_SHARE_CAP);
            rep.progress(DL_END + static_cast<int>(share * (PARSE_END - DL_END)));
            rep.status("Parsing " + name + "... " + fixed_text(seen / 1e6, 1) + "M elements, " +
                       thousands(count) + " POIs found");
          },
          req.cancel);
    } catch (const Cancelled&) {
      return fail("Download failed: cancelled", "");
    } catch (const std::exception& e) {
      return fail(std::string("Parse/import error: ") + e.what(), "while reading " + req.pbf_url);
    }
    // Dropping a large file's cached pages takes a while: done alongside the
    // SQLite phase, and over before the call returns.
    std::jthread remove_file([&file] {
      std::error_code ec;
      std::filesystem::remove(file.path(), ec);  // else the file's own destructor tries again
    });
    rep.progress(PARSE_END);
    rep.status("Importing " + thousands(batch.size()) + " POIs into database...");
    if (!cache) throw std::runtime_error("no geocode store");
    {
      auto& conn = cache->conn();
      // Rows and index keys of a large import stay in memory until the commit
      // instead of spilling pages; the store's default would.
      PragmaScope cache_size(conn, "cache_size", "-262144");
      // The finished import is on disk when the call reports it, not only
      // after the next checkpoint. Inside a caller's transaction its commit
      // decides (and SQLite refuses the change there).
      std::optional<PragmaScope> synchronous;
      if (!conn.in_transaction()) synchronous.emplace(conn, "synchronous", "FULL");
      write_rows(conn, req, name, batch, file_size, rep);
    }
    log::info("OSM: imported " + thousands(batch.size()) + " POIs for " + req.country_code);
    return {true, static_cast<std::int64_t>(batch.size()),
            "Imported " + thousands(batch.size()) + " POIs for " +
                (name.empty() ? req.country_code : name)};
  } catch (const Cancelled&) {
    return fail("Download failed: cancelled", "");
  } catch (const std::exception& e) {
    return fail(std::string("Parse/import error: ") + e.what(), "import of " + req.country_code);
  }
}

}  // namespace tess::geotagger
