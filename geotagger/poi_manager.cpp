#include "geotagger/poi_manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "suite/exiftool.h"
#include "suite/exiftool_run.h"
#include "suite/exiftool_session.h"
#include "suite/log.h"
#include "suite/paths.h"
#include "suite/sqlite.h"

namespace tess::geotagger {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds RENAME_TIMEOUT_PER_PHOTO{30};

struct CustomPOIManagerAPI::Shared {
  std::mutex mu;
  std::condition_variable cv;
  PageEval eval;
  int running = 0;       // renames started and not finished
  std::mutex rename_mu;  // renames run one at a time

  void call(const std::string& script) {
    PageEval e;
    {
      std::lock_guard lock(mu);
      e = eval;
    }
    if (!e) return;
    try {
      e(script);
    } catch (const std::exception& ex) {
      // The window is gone: the report is dropped, the rename goes on.
      log::warning(std::string("POI manager: page call dropped: ") + ex.what());
    }
  }
};

namespace {

double clamp_radius(double r) {
  if (!(r == r)) return POI_RADIUS_MIN;  // NaN
  return std::clamp(r, POI_RADIUS_MIN, POI_RADIUS_MAX);
}

sqlite::Database open_imagecache(const fs::path& file) {
  sqlite::OpenOptions o;
  o.create = false;  // the photo browser owns the file; never made here
  o.busy_timeout = std::chrono::seconds(5);
  return sqlite::Database(file, o);
}

std::string progress_call(const char* fn, std::initializer_list<int> values) {
  std::string s = std::string(fn) + "(";
  bool first = true;
  for (int v : values) {
    s += (first ? "" : ", ") + std::to_string(v);
    first = false;
  }
  return s + ")";
}

// The rename's ExifTool write of `files` as one command: which of them ExifTool
// updated, judged photo by photo from its list of files not updated; none
// when the command did not run or its count of updated files disagrees.
std::optional<std::vector<bool>> write_group(ExiftoolSession& et, const std::string& new_name,
                                             const std::vector<std::string>& files) {
  std::vector<std::string> args;
  for (const auto& f : files) args.push_back(et_file_arg(f));
  EtMultiFileRun run;
  {
    std::lock_guard lock(et_write_lock());
    run = et_run_multi(
        [&](const std::vector<std::string>& a) {
          return et.execute(a, RENAME_TIMEOUT_PER_PHOTO * static_cast<int>(files.size()));
        },
        {"-overwrite_original", "-XMP-iptcExt:LocationShownLocationName=" + new_name}, args);
  }
  if (!run.ran) {
    log::warning("POI rename: group of " + std::to_string(files.size()) + " failed: " + run.error);
    return std::nullopt;
  }
  // Every file counted once, as updated or by its own name among the failed.
  std::vector<bool> ok;
  std::size_t named = 0;
  for (const auto& a : args) {
    ok.push_back(!run.failed.count(a));
    named += !ok.back();
  }
  if (named != run.failed.size() || static_cast<std::size_t>(run.updated) + named != files.size())
    return std::nullopt;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!ok[i]) log::warning("POI rename failed for " + files[i] + ": " + run.failed[args[i]]);
  return ok;
}

// One photo alone, as a group whose outcome is unclear is retried.
bool write_one(ExiftoolSession& et, const std::string& new_name, const std::string& file) {
  EtRunResult r;
  {
    std::lock_guard lock(et_write_lock());
    r = et.execute({"-overwrite_original", "-XMP-iptcExt:LocationShownLocationName=" + new_name,
                    et_file_arg(file)},
                   RENAME_TIMEOUT_PER_PHOTO);
  }
  const bool ok = r.ok() && r.out.find("1 image files updated") != std::string::npos;
  if (!ok) log::warning("POI rename failed for " + file + ": " + r.error + r.err);
  return ok;
}

void rename_worker(const std::shared_ptr<CustomPOIManagerAPI::Shared>& shared,
                   std::vector<std::string> files, std::string exe, std::string new_name,
                   fs::path cache_file) {
  std::lock_guard one_at_a_time(shared->rename_mu);
  const int total = static_cast<int>(files.size());
  int done = 0, errors = 0;
  std::optional<sqlite::Database> db;
  try {
    db.emplace(open_imagecache(cache_file));
    // As the photo browser's own connection: in WAL mode a commit per photo
    // then needs no flush to disk each time.
    auto mode = db->prepare("PRAGMA journal_mode");
    if (mode.step() && mode.column_text(0) == "wal") db->exec("PRAGMA synchronous=NORMAL");
  } catch (const std::exception& e) {
    log::warning(std::string("POI rename: imagecache.db: ") + e.what());
  }
  std::unique_ptr<ExiftoolSession> et;
  try {
    EtSessionOptions so;
    so.executable = exe;
    et = std::make_unique<ExiftoolSession>(so);
  } catch (const std::exception& e) {
    log::warning(std::string("POI rename: exiftool: ") + e.what());
  }
  // Photos go to ExifTool a group per command, which spares a command's round
  // trip per photo; each photo is still judged, stored and reported on its own.
  for (std::size_t first = 0; first < files.size(); first += RENAME_GROUP) {
    const std::vector<std::string> group(
        files.begin() + first, files.begin() + std::min(files.size(), first + RENAME_GROUP));
    std::vector<bool> written(group.size(), false);
    if (et) {
      auto judged = group.size() > 1 ? write_group(*et, new_name, group) : std::nullopt;
      if (judged)
        written = std::move(*judged);
      else
        for (std::size_t i = 0; i < group.size(); ++i)
          written[i] = write_one(*et, new_name, group[i]);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      bool ok = written[i] && db.has_value();
      try {
        if (ok)
          db->prepare("UPDATE image_meta SET poi = ? WHERE filepath = ?")
              .bind_all(new_name, group[i])
              .run();
      } catch (const std::exception& e) {
        ok = false;
        log::warning("POI rename failed for " + group[i] + ": " + e.what());
      }
      if (!ok) ++errors;
      ++done;
      shared->call(progress_call("updateRenameProgress", {done, total, errors}));
    }
  }
  if (et) et->close();
  db.reset();
  shared->call(progress_call("renameComplete", {done, errors}));
}

}  // namespace

CustomPOIManagerAPI::CustomPOIManagerAPI(PoiManagerOptions opts)
    : opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {
  if (opts_.geocache_db.empty()) opts_.geocache_db = paths().geocache_db;
  if (opts_.imagecache_db.empty()) opts_.imagecache_db = paths().imagecache_db;
  cache_ = std::make_unique<GeoCache>(opts_.geocache_db);
}

CustomPOIManagerAPI::~CustomPOIManagerAPI() { close(); }

void CustomPOIManagerAPI::set_window(PageEval eval) {
  std::lock_guard lock(shared_->mu);
  shared_->eval = std::move(eval);
}

json CustomPOIManagerAPI::get_all_pois() {
  json list = json::array();
  for (const CustomPoi& p : cache_->list_custom_pois(false)) {
    const auto place = cache_->lookup(p.lat, p.lon);
    list.push_back({{"id", p.id},
                    {"name", p.name},
                    {"lat", p.lat},
                    {"lon", p.lon},
                    {"radius_m", p.radius_m},
                    {"user_added", p.user_added},
                    {"country", place ? place->country : ""},
                    {"state", place ? place->state : ""},
                    {"city", place ? place->city : ""}});
  }
  return list;
}

json CustomPOIManagerAPI::add_poi(double lat, double lon, const std::string& name,
                                  double radius_m) {
  cache_->add_custom_poi(lat, lon, name, clamp_radius(radius_m), true);
  return get_all_pois();
}

bool CustomPOIManagerAPI::update_poi(std::int64_t poi_id, double lat, double lon,
                                     const std::string& name, double radius_m) {
  cache_->update_custom_poi(poi_id, lat, lon, name, clamp_radius(radius_m));
  return true;
}

bool CustomPOIManagerAPI::delete_poi(std::int64_t poi_id) {
  cache_->delete_custom_poi(poi_id);
  return true;
}

json CustomPOIManagerAPI::get_image_counts() {
  json counts = json::object();
  std::error_code ec;
  if (!fs::exists(opts_.imagecache_db, ec)) return counts;
  try {
    auto db = open_imagecache(opts_.imagecache_db);
    auto st = db.prepare(
        "SELECT poi, COUNT(*) FROM image_meta WHERE poi IS NOT NULL AND poi != '' GROUP BY poi");
    while (st.step()) counts[st.column_text(0)] = st.column_int64(1);
  } catch (const std::exception& e) {
    log::warning(std::string("POI manager: photo counts: ") + e.what());
    return json::object();
  }
  return counts;
}

json CustomPOIManagerAPI::rename_poi_on_images(const std::string& old_name,
                                               const std::string& new_name) {
  std::error_code ec;
  if (!fs::exists(opts_.imagecache_db, ec))
    return {{"total", 0}, {"error", "imagecache.db not found"}};
  std::vector<std::string> files;
  {
    auto db = open_imagecache(opts_.imagecache_db);
    auto st = db.prepare("SELECT filepath FROM image_meta WHERE poi = ?");
    st.bind(1, old_name);
    while (st.step()) {
      std::string f = st.column_text(0);
      if (fs::is_regular_file(fs::path(f), ec)) files.push_back(std::move(f));
    }
  }
  const int total = static_cast<int>(files.size());
  if (total == 0) return {{"total", 0}};
  std::string exe = opts_.exiftool.value_or("");
  ExiftoolLocator& locator = opts_.locator ? *opts_.locator : exiftool_locator();
  if (exe.empty()) exe = locator.path();
  if (exe.empty()) exe = locator.auto_find().value_or("");
  if (exe.empty()) return {{"total", total}, {"error", "exiftool not found"}};
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->running;
  }
  auto shared = shared_;
  std::thread([shared, files = std::move(files), exe, new_name,
               cache_file = opts_.imagecache_db]() mutable {
    rename_worker(shared, std::move(files), exe, new_name, cache_file);
    std::lock_guard lock(shared->mu);
    --shared->running;
    shared->cv.notify_all();
  }).detach();
  return {{"total", total}};
}

void CustomPOIManagerAPI::wait_for_renames() {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->running == 0; });
}

void CustomPOIManagerAPI::close() {
  if (cache_) cache_->close();
}

}  // namespace tess::geotagger
