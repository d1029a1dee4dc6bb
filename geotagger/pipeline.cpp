/*
 * Carries a folder's photos from a plain path list to written location fields, splitting them by
 * whether they have a usable position, grouping the positioned ones and taking one place and POI
 * per group. process_images builds one Run, whose members hold what passes between the steps, so
 * run_steps depends on its order: the store and geocoder first, then scan, GPS, clusters and the
 * AI hand-off. A FieldReader thread supplies existing fields in cluster order and hands them over
 * under its own mutex. An exception inside a cluster costs that cluster alone, while others reach
 * end_by_error. Cancel and pause are flags polled between steps.
 */
#include "geotagger/pipeline.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "geotagger/cluster.h"
#include "geotagger/et_text.h"
#include "geotagger/gps.h"
#include "geotagger/poi_resolution.h"
#include "geotagger/settings.h"
#include "suite/ai_skip.h"
#include "suite/corrupt_register.h"
#include "suite/exiftool_run.h"
#include "suite/image_scan.h"
#include "suite/log.h"
#include "suite/number_text.h"
#include "suite/pixels.h"

namespace tess::geotagger {

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Run-log and log-file texts are UTF-8 whatever bytes a file name holds.
std::string text_of(const std::filesystem::path& p) { return utf8_text(p.string(), false); }
std::string name_of(const std::filesystem::path& p) { return text_of(p.filename()); }

// typeid on a reference to a polymorphic object gives the dynamic type, so the log names the
// derived exception and not std::exception. The spelling of that name depends on the compiler.
std::string describe(const std::exception& e) {
  return std::string(typeid(e).name()) + ": " + e.what();
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

std::string fields_text(const FieldList& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += ", ";
    out += k + "=" + v;
  }
  return out;
}

// A missing key gives an empty string, the same as a key with an empty value. location_fields
// relies on this to turn a partial list into a full record whose absent fields are empty.
std::string field_of(const FieldList& fields, const std::string& key) {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

LocationFields location_fields(const FieldList& fields) {
  return {field_of(fields, "country"), field_of(fields, "state"), field_of(fields, "city"),
          field_of(fields, "sublocation"), field_of(fields, "poi")};
}

// Any key other than the first four returns the POI, so callers must pass keys from FIELD_KEYS.
std::string value_of(const LocationFields& f, const std::string& key) {
  if (key == "country") return f.country;
  if (key == "state") return f.state;
  if (key == "city") return f.city;
  if (key == "sublocation") return f.sublocation;
  return f.poi;
}

const char* const FIELD_KEYS[] = {"country", "state", "city", "sublocation", "poi"};

// The run's one ExifTool, started at its first command. A start that fails
// fails that command like a missing program fails a one-shot run, and the
// next command tries again.
class RunExiftool {
 public:
  explicit RunExiftool(EtSessionOptions options) : options_(std::move(options)) {}
  EtRunResult execute(const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> timeout) {
    // The session is created lazily, and options_ is kept so that another attempt is possible.
    // When the constructor throws, session_ stays null, the caller gets an ordinary failed result
    // instead of an exception, and the next call comes through here again.
    if (!session_) {
      try {
        session_ = std::make_unique<ExiftoolSession>(options_);
      } catch (const std::exception& e) {
        EtRunResult r;
        r.failure = EtFailure::Error;
        r.error = e.what();
        return r;
      }
    }
    return session_->execute(args, timeout);
  }
  // The returned callable captures this, so it must not outlive the object. Both owners keep it as
  // a member and pass the callable straight into a call.
  EtCommand command() {
    return
        [this](const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> timeout) { return execute(args, timeout); };
  }
  void close() {
    if (session_) session_->close();
  }

 private:
  EtSessionOptions options_;
  std::unique_ptr<ExiftoolSession> session_;
};

// Reads the clusters' existing fields on a thread and a session of its own, in
// groups of whole clusters (up to `group_photos` photos, at least one cluster),
// at most READS_AHEAD groups ahead of the group last taken, so ExifTool reads
// the next clusters while the run writes the current one. A group is read
// before any of its photos is written: the run takes a group before it writes
// any of its clusters.
class FieldReader {
 public:
  FieldReader(const std::vector<Cluster>& clusters, std::size_t group_photos,
              EtSessionOptions options)
      : et_(std::move(options)) {
    // A cluster is never split between groups. With group_photos at 500, clusters of 300, 150 and
    // 100 give groups of 450 and 100, because 450 + 100 exceeds the limit; a cluster of 700 gets a
    // group to itself. The loop also fills group_of_, which maps a cluster index to its group.
    for (std::size_t ci = 0; ci < clusters.size(); ++ci) {
      const auto& members = clusters[ci].images;
      if (groups_.empty() ||
          (!groups_.back().empty() && groups_.back().size() + members.size() > group_photos))
        groups_.emplace_back();
      for (const auto* p : members) groups_.back().push_back(p->path);
      group_of_.push_back(groups_.size() - 1);
    }
    // The thread starts last, once groups_ is complete and the other members are initialised. From
    // then on groups_ is not modified, which is why read_all can use it without the lock.
    thread_ = std::thread([this] { read_all(); });
  }
  ~FieldReader() { stop(); }
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  // The existing fields of cluster `ci`'s photos (an empty record for a photo
  // the read did not give); waits for its group.
  std::map<std::string, LocationFields> fields_of(std::size_t ci,
                                                  const std::vector<const PhotoPosition*>& photos) {
    // Clusters must be asked for in ascending order, though some may be left out, as happens when
    // geocoding fails. Groups below g are erased further down, so a call for an earlier group
    // would find nothing. The at() throws on an index outside the cluster list.
    const std::size_t g = group_of_.at(ci);
    std::unique_lock lock(mu_);
    // Raising taken_ moves the reader's window forward, so the reader has to be woken. For group 0
    // nothing changes, since taken_ starts at 0 and the window is already open.
    if (g != taken_) {
      taken_ = g;
      cv_.notify_all();
    }
    // Waiting for ended_ as well keeps the run from blocking forever on a group that will not come
    // because the reader threw or was stopped.
    cv_.wait(lock, [&] { return read_.count(g) || ended_; });
    for (auto it = read_.begin(); it != read_.end() && it->first < g;) it = read_.erase(it);
    std::map<std::string, LocationFields> mine;
    // Records are moved out of the group, not copied, so a second request for the same cluster
    // would return empty records. Each requested photo still gets an entry in the result, whether
    // or not the group holds it.
    auto group = read_.find(g);
    for (const auto* p : photos) {
      LocationFields f;
      if (group != read_.end())
        if (auto node = group->second.extract(p->path.string())) f = std::move(node.mapped());
      mine[p->path.string()] = std::move(f);
    }
    return mine;
  }

  // Ends the reading after the read under way, if any.
  void stop() {
    {
      // The flag is set under the mutex so that the reader cannot test it, find it false and then
      // miss the notification before it sleeps. Calling stop again is harmless: joinable() is
      // false after the first join, which lets the destructor follow an explicit stop.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void read_all() {
    try {
      for (std::size_t g = 0; g < groups_.size(); ++g) {
        {
          std::unique_lock lock(mu_);
          // With READS_AHEAD at 4 and taken_ at 0, groups 0 to 4 pass and group 5 waits until
          // taken_ reaches 1. This bounds the results kept in memory when writing is slower than
          // reading.
          cv_.wait(lock, [&] { return stopping_ || g < taken_ + 1 + READS_AHEAD; });
          if (stopping_) break;
        }
        // The read runs without the lock, so fields_of can hand out finished groups meanwhile. The
        // lock is taken only to store the result, and it is released at the end of the iteration.
        auto fields = et_read_iptc_batch(groups_[g], et_.command());
        std::lock_guard lock(mu_);
        read_[g] = std::move(fields);
        cv_.notify_all();
      }
    } catch (const std::exception& e) {
      // The groups not read give empty records, as a failed read does.
      log::error(std::string("et_read_iptc_batch failed: ") + e.what());
    }
    // Reached on each way out of the loop: finished, stopped or failed. The session is closed by
    // the thread that used it, and ended_ is set afterwards to release a caller still waiting in
    // fields_of.
    et_.close();
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  RunExiftool et_;
  std::vector<std::vector<std::filesystem::path>> groups_;
  std::vector<std::size_t> group_of_;  // by cluster
  // Guards read_, taken_, stopping_ and ended_, which both threads touch.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::size_t, std::map<std::string, LocationFields>> read_;
  std::size_t taken_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Leave ends the cluster loop and is returned on cancellation. Next goes on to the following
// cluster, also when this one could not be geocoded.
enum class ClusterEnd { Next, Leave };

class Run {
 public:
  Run(const RunOptions& o, std::shared_ptr<const RunCallbacks> cb, std::shared_ptr<RunFlags> f,
      const RunSeams& s)
      : o_(o), cb_(std::move(cb)), flags_(std::move(f)), seams_(s), et_(s.exiftool) {
    // The process-wide pool is wrapped in a shared_ptr with an empty deleter, so both cases have
    // one type and releasing the pointer does not delete a pool the run does not own.
    pool_ = seams_.overpass ? seams_.overpass
                            : std::shared_ptr<OverpassPool>(&overpass_pool(), [](auto*) {});
  }

  void run();

 private:
  bool cancelled() const { return flags_->cancel.load(); }
  // Sends a line to the run log through the callback. Inside this class log(...) means this
  // method, while log::info and its siblings still reach the namespace, because name lookup before
  // :: ignores functions.
  void log(LogLevel level, const std::string& text) const {
    if (cb_->log) cb_->log(level, utf8_text(text, false));
  }
  void progress(int current, int total) const {
    if (cb_->progress) cb_->progress(current, total);
  }
  void phase(RunPhase p) const {
    if (cb_->phase) cb_->phase(p);
  }
  // Polls instead of waiting on a condition, so resuming can take up to one pause_poll to be
  // noticed. Cancel also ends a pause, and callers have to test cancelled() themselves to tell the
  // two apart.
  void pause_wait() const {
    while (flags_->pause.load() && !flags_->cancel.load())
      std::this_thread::sleep_for(seams_.pause_poll);
  }
  bool ai_runs() const { return o_.ai_analyze && !S().text("ai_api_key").empty(); }

  void call_done();
  void close_store();
  void end_by_error(const std::string& what);
  void run_steps();
  bool scan();
  void gps_phase();
  void read_one(std::size_t i);
  void deliver_thumbnail();
  void flag_corrupt(const std::filesystem::path& photo) const;
  void cluster_phase();
  std::map<std::string, LocationFields> existing_fields(std::size_t ci);
  ClusterEnd process_cluster(std::size_t ci, std::size_t n, const Cluster& cluster, int& counted);
  void write_cluster(const std::vector<std::pair<std::filesystem::path, FieldList>>& batch);
  void record(const FieldList& fields, int times = 1);
  void cluster_failed(std::size_t ci, std::size_t size, int counted, const std::string& what);
  void ai_handoff();

  const RunOptions& o_;
  std::shared_ptr<const RunCallbacks> cb_;
  std::shared_ptr<RunFlags> flags_;
  const RunSeams& seams_;
  std::shared_ptr<OverpassPool> pool_;
  RunExiftool et_;

  RunStats stats_;
  PoiMemory memory_;
  std::vector<AiTask> ai_tasks_;
  // Paths already queued for AI from clusters, so that a path occurring twice gives one task.
  std::set<std::string> ai_seen_;
  std::shared_ptr<GeoCache> cache_;
  std::unique_ptr<ReverseGeocoder> geocoder_;
  std::vector<std::filesystem::path> images_;
  std::vector<std::filesystem::path> images_no_gps_;
  std::vector<PhotoPosition> images_with_gps_;
  struct PendingThumb {
    std::filesystem::path photo;
    bool has_gps = false;
    std::future<std::pair<std::optional<ThumbnailPixels>, std::string>> pixels;
  };
  std::deque<PendingThumb> thumbs_;  // being decoded, oldest first
  std::vector<Cluster> clusters_;
  std::unique_ptr<FieldReader> reader_;  // existing fields, read ahead
  // Position shown by the progress callback during the cluster phase, counted in photos. It also
  // advances for photos that are skipped or fail, so that it can reach total_with_gps_.
  int img_idx_ = 0;
  int total_with_gps_ = 0;
  bool done_called_ = false;
};

void Run::call_done() {
  // The flag is set before the callback runs. If the callback throws, end_by_error comes back here
  // and returns at once, so done is not called a second time.
  if (done_called_) return;
  done_called_ = true;
  if (cb_->done) cb_->done(stats_);
}

// May run twice, for instance when a callback throws after the store was closed. Resetting cache_
// makes the second pass skip it. The geocoder was built on this cache, so no geocoding may follow.
void Run::close_store() {
  et_.close();
  if (cache_) cache_->close();
  cache_.reset();
}

void Run::run() {
  try {
    run_steps();
  } catch (const std::exception& e) {
    log::error(describe(e));
    end_by_error(utf8_text(e.what(), false));
  } catch (...) {
    end_by_error("unknown error");
  }
}

// Each step has its own try block, because the original failure may come from the very callback or
// store used here. A throwing log callback must not keep the store open or the done callback from
// being called.
void Run::end_by_error(const std::string& what) {
  log::error("Run ended by an unexpected error: " + what);
  try {
    log(LogLevel::Error, "Run ended by an unexpected error: " + what);
  } catch (const std::exception& again) {
    log::error(std::string("Run log unavailable: ") + again.what());
  }
  try {
    close_store();
  } catch (const std::exception& again) {
    log::error(std::string("Closing the geocode store failed: ") + again.what());
  }
  try {
    call_done();
  } catch (const std::exception& again) {
    log::error(std::string("Done callback failed: ") + again.what());
  }
}

void Run::run_steps() {
  log::info("START folder=" + utf8_text(o_.folder, false) +
            ", images subfolders=" + py_bool(o_.include_subfolders));
  cache_ = std::make_shared<GeoCache>(o_.cache_db_path);
  geocoder_ = std::make_unique<ReverseGeocoder>(*cache_, seams_.nominatim);

  if (!scan()) return;
  gps_phase();

  stats_.skipped_no_gps = static_cast<int>(images_no_gps_.size());
  if (stats_.skipped_no_gps != 0)
    log(LogLevel::Skip, std::to_string(stats_.skipped_no_gps) + " image(s) without GPS data");
  // Without positioned photos the run still goes on if AI is enabled, as photos without GPS can be
  // analysed too. The cluster loop then simply has nothing to do.
  if (cancelled() || (images_with_gps_.empty() && !ai_runs())) {
    call_done();
    close_store();
    return;
  }
  if (images_with_gps_.empty())
    log(LogLevel::Info, "No GPS images to geocode. Proceeding to AI analysis...");
  if (o_.poi_sweep)
    log(LogLevel::Info, "Overpass: " + std::to_string(pool_->alive_count()) + "/" +
                            std::to_string(pool_->endpoints().all().size()) +
                            " server(s) available");
  cluster_phase();
  ai_handoff();

  log::info("process_images DONE: " + stats_text(stats_));
  close_store();
  call_done();
}

bool Run::scan() {
  log(LogLevel::Info, "Scanning for images...");
  std::error_code error;
  // The error code separates a folder that cannot be listed from one without images. The first
  // throws and ends the run through end_by_error; the second is a normal end, in which scan itself
  // calls done and returns false so that run_steps stops.
  images_ = scan_images(o_.folder, o_.include_subfolders, ProgramId::Marrowick, &error);
  if (error) throw std::system_error(error, "cannot list " + utf8_text(o_.folder, false));
  stats_.total = static_cast<int>(images_.size());
  log(LogLevel::Info, "Found " + std::to_string(stats_.total) + " image(s).");
  if (stats_.total != 0) return true;
  call_done();
  close_store();
  return false;
}

void Run::gps_phase() {
  log(LogLevel::Info, "Reading GPS data...");
  phase(RunPhase::GpsRead);
  for (std::size_t i = 0; i < images_.size(); ++i) {
    if (cancelled()) break;
    // With 250 images and a step of 100, progress is reported at 100, 200 and 250. The second
    // condition makes sure the last image is reported whatever the count.
    if ((i + 1) % GPS_PROGRESS_EVERY == 0 || i + 1 == images_.size())
      progress(static_cast<int>(i + 1), stats_.total);
    read_one(i);
  }
  while (!thumbs_.empty()) deliver_thumbnail();
}

void Run::flag_corrupt(const std::filesystem::path& photo) const {
  if (seams_.flag_corrupt)
    seams_.flag_corrupt(photo);
  else
    tess::flag_corrupt(photo);
}

void Run::read_one(std::size_t i) {
  const auto& photo = images_[i];
  const std::optional<Position> pos =
      extract_gps(photo, [this](const std::filesystem::path& p) { flag_corrupt(p); });
  // Both coordinates must be close to zero for a position to be dropped. A photo at latitude
  // 0.0005 and longitude 30 lies on the equator and keeps its position. Each photo lands in
  // exactly one of the two lists, which ai_handoff relies on when it adds the second list without
  // a duplicate check.
  if (!pos || (std::fabs(pos->lat) < NEAR_ZERO_DEG && std::fabs(pos->lon) < NEAR_ZERO_DEG))
    images_no_gps_.push_back(photo);
  else
    images_with_gps_.push_back({photo, pos->lat, pos->lon});

  if (!cb_->thumbnail || i % THUMBNAIL_EVERY != 0) return;
  // Decoding overlaps with the next GPS reads; callbacks still come from this
  // thread, in scan order.
  if (thumbs_.size() >= THUMBNAIL_DECODERS) deliver_thumbnail();
  // The lambda copies the path, so the decoder thread does not depend on images_. When the queue
  // is full the oldest entry is delivered first, which blocks until it is decoded and keeps the
  // number of pending decodes at THUMBNAIL_DECODERS.
  thumbs_.push_back({photo, pos.has_value(), std::async(std::launch::async, [photo] {
                       std::string error;
                       auto px = make_thumbnail(photo, &error);
                       return std::make_pair(std::move(px), std::move(error));
                     })});
}

void Run::deliver_thumbnail() {
  // The entry leaves the queue before get(), which rethrows anything the decoder threw. A failed
  // entry is therefore not met again.
  PendingThumb t = std::move(thumbs_.front());
  thumbs_.pop_front();
  auto [thumb, error] = t.pixels.get();
  if (!thumb) {
    log::warning("Thumbnail failed for " + text_of(t.photo) + ": " + utf8_text(error, false));
    flag_corrupt(t.photo);
    return;
  }
  try {
    cb_->thumbnail(t.photo, std::move(*thumb), t.has_gps);
  } catch (const std::exception& e) {
    // The photo is fine; only the filmstrip misses it.
    log::warning("Thumbnail callback failed for " + text_of(t.photo) + ": " + e.what());
  }
}

void Run::cluster_phase() {
  std::vector<Cluster>& clusters = clusters_;
  const double radius = CLUSTER_RADIUS_M();
  if (!images_with_gps_.empty()) {
    log(LogLevel::Info, "Clustering " + std::to_string(images_with_gps_.size()) +
                            " images by location (" + number_text(radius) + "m)...");
    clusters = cluster_images(images_with_gps_, radius);
  }
  log::info(std::to_string(images_with_gps_.size()) + " images -> " +
            std::to_string(clusters.size()) + " clusters");
  log(LogLevel::Info, "Found " + std::to_string(clusters.size()) + " location cluster(s).");
  phase(RunPhase::Processing);
  img_idx_ = 0;
  total_with_gps_ = static_cast<int>(images_with_gps_.size());

  // With overwrite the existing fields do not matter, so no reader is started and reader_ stays
  // null. process_cluster tests the same option before it calls existing_fields, which
  // dereferences the pointer.
  if (!o_.overwrite && !clusters.empty())
    reader_ = std::make_unique<FieldReader>(clusters, seams_.read_ahead_photos, seams_.exiftool);
  for (std::size_t ci = 0; ci < clusters.size(); ++ci) {
    int counted = 0;  // photos of this cluster already in img_idx_
    try {
      if (process_cluster(ci, clusters.size(), clusters[ci], counted) == ClusterEnd::Leave) break;
    } catch (const std::exception& e) {
      log::error("UNHANDLED EXCEPTION in cluster " + std::to_string(ci + 1) + ": " + e.what());
      log::error(describe(e));
      cluster_failed(ci, clusters[ci].images.size(), counted, utf8_text(e.what(), false));
    } catch (...) {
      log::error("UNHANDLED EXCEPTION in cluster " + std::to_string(ci + 1) + ": unknown error");
      cluster_failed(ci, clusters[ci].images.size(), counted, "unknown error");
    }
  }
  // Joins the reader before the AI phase. If an exception leaves the loop instead, the destructor
  // of reader_ does the same.
  if (reader_) reader_->stop();
}

std::map<std::string, LocationFields> Run::existing_fields(std::size_t ci) {
  return reader_->fields_of(ci, clusters_[ci].images);
}

void Run::cluster_failed(std::size_t ci, std::size_t size, int counted, const std::string& what) {
  const int n = static_cast<int>(size);
  stats_.errors += n;
  // Only the photos not yet counted are added. If a cluster of 10 fails after 4 were counted,
  // img_idx_ grows by 6, and the next cluster starts at the right position.
  img_idx_ += n - counted;
  log(LogLevel::Error, "  Cluster " + std::to_string(ci + 1) + " failed: " + what);
  progress(img_idx_, total_with_gps_);
}

ClusterEnd Run::process_cluster(std::size_t ci, std::size_t n, const Cluster& cluster,
                                int& counted) {
  if (cancelled()) {
    log(LogLevel::Warn, "Processing stopped by user.");
    return ClusterEnd::Leave;
  }
  pause_wait();
  const double clat = cluster.center.lat;
  const double clon = cluster.center.lon;
  const int cluster_size = static_cast<int>(cluster.images.size());
  log(LogLevel::Info, "Cluster " + std::to_string(ci + 1) + "/" + std::to_string(n) + ": " +
                          std::to_string(cluster_size) + " image(s) at " + fixed_text(clat, 5) +
                          ", " + fixed_text(clon, 5));
  // The status callback holds its own reference to the callbacks and does not capture this, so it
  // does not depend on the lifetime of the Run.
  auto cb = cb_;
  const StatusCallback status = [cb](const std::string& text) {
    if (cb->log) cb->log(LogLevel::Info, "  " + utf8_text(text, false));
  };
  const auto [geo_result, was_cached] = geocoder_->geocode(clat, clon, status);
  if (!geo_result) {
    stats_.errors += cluster_size;
    log::warning("Geocoding None for cluster " + std::to_string(ci + 1) + " at " +
                 fixed_text(clat, 5) + "," + fixed_text(clon, 5));
    log(LogLevel::Error, "  Geocoding failed for cluster " + std::to_string(ci + 1));
    img_idx_ += cluster_size;
    // Marks the whole cluster as counted, so that cluster_failed adds no further positions if the
    // progress callback throws.
    counted = cluster_size;
    progress(img_idx_, total_with_gps_);
    return ClusterEnd::Next;
  }
  (was_cached ? stats_.cached : stats_.api_calls) += 1;

  std::vector<std::filesystem::path> filepaths;
  for (const auto* p : cluster.images) filepaths.push_back(p->path);
  std::map<std::string, LocationFields> existing_map;
  if (!o_.overwrite) existing_map = existing_fields(ci);

  // One photo without a POI is enough to need one for the cluster. Text of nothing but whitespace
  // counts as missing, the same test as for the fields below.
  bool needs_poi = o_.overwrite || existing_map.empty();
  for (std::size_t i = 0; !needs_poi && i < filepaths.size(); ++i) {
    auto it = existing_map.find(filepaths[i].string());
    needs_poi = it == existing_map.end() || trim_unicode(it->second.poi).empty();
  }

  // The cluster record points into geo_result, so it is valid only while that local lives.
  PoiCluster pc{clat, clon, &*geo_result, needs_poi, filepaths};
  const std::string cluster_poi =
      resolve_cluster_poi(pc, memory_, {&o_, cb_, flags_, cache_, pool_});
  if (cancelled()) return ClusterEnd::Leave;
  pause_wait();

  // Empty parts are left out, so a blank never replaces a value. The fixed key order carries over
  // to each photo's list, which lets write_cluster compare lists with a plain ==.
  FieldList common_write;
  for (const auto& [key, v] : FieldList{{"country", geo_result->country},
                                        {"state", geo_result->state},
                                        {"city", geo_result->city},
                                        {"sublocation", geo_result->sublocation}})
    if (!v.empty()) common_write.emplace_back(key, v);
  if (!cluster_poi.empty()) common_write.emplace_back("poi", cluster_poi);

  std::vector<std::pair<std::filesystem::path, FieldList>> batch;
  for (const auto* photo : cluster.images) {
    if (cancelled()) break;
    ++img_idx_;
    ++counted;
    progress(img_idx_, total_with_gps_);
    std::set<std::string> empty_fields;
    if (o_.overwrite) {
      for (const auto& kv : common_write) empty_fields.insert(kv.first);
    } else {
      auto it = existing_map.find(photo->path.string());
      const LocationFields rec = it == existing_map.end() ? LocationFields{} : it->second;
      for (const char* key : FIELD_KEYS)
        if (trim_unicode(value_of(rec, key)).empty()) empty_fields.insert(key);
      if (empty_fields.empty()) {
        ++stats_.skipped_complete;
        log(LogLevel::Skip, "  " + name_of(photo->path) + " - All fields present");
        continue;
      }
    }
    // Keeps the new values whose field is empty in this photo. If a photo lacks only its
    // sublocation and the geocoder found none, the list stays empty: the photo is logged as having
    // no new data and enters no counter.
    FieldList to_write;
    for (const auto& kv : common_write)
      if (empty_fields.count(kv.first)) to_write.push_back(kv);
    if (to_write.empty()) {
      log(LogLevel::Skip, "  " + name_of(photo->path) + " - No new data");
      continue;
    }
    batch.emplace_back(photo->path, std::move(to_write));
  }

  // Photos skipped above as complete are queued too, since their AI state is independent of their
  // location fields. The pre-check in ai_handoff sorts them out later.
  if (ai_runs()) {
    for (const auto* photo : cluster.images)
      if (ai_seen_.insert(photo->path.string()).second)
        ai_tasks_.push_back({photo->path, *geo_result});
  }
  if (batch.empty() || cancelled()) return ClusterEnd::Next;
  write_cluster(batch);
  return ClusterEnd::Next;
}

// Only the fields just written are tallied, not those the photo already had. A photo that received
// just a city is counted with an empty country and state.
void Run::record(const FieldList& fields, int times) {
  cache_->record_written(field_of(fields, "country"), field_of(fields, "state"),
                         field_of(fields, "city"), field_of(fields, "poi"), times);
}

void Run::write_cluster(const std::vector<std::pair<std::filesystem::path, FieldList>>& batch) {
  // The batch must not be empty, since front() is taken here; process_cluster returns earlier in
  // that case.
  const FieldList& first_fields = batch.front().second;
  bool all_same = true;
  for (const auto& entry : batch) all_same = all_same && entry.second == first_fields;

  // Equal lists go to ExifTool in one command. If one photo of three already has its city, the
  // lists differ and each photo is written separately, with cancel and pause checked in between. A
  // single photo also takes that path, which logs its name.
  if (all_same && batch.size() >= 2) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : batch) paths.push_back(entry.first);
    const BatchWriteResult r =
        et_write_iptc_batch(paths, location_fields(first_fields), et_.command());
    stats_.updated += r.num_ok;
    stats_.errors += r.num_fail;
    if (r.num_ok != 0) {
      log(LogLevel::Success,
          "  Batch updated " + std::to_string(r.num_ok) + " file(s): " + fields_text(first_fields));
      record(first_fields, r.num_ok);  // one commit for the whole batch
    }
    if (r.num_fail != 0)
      log(LogLevel::Error, "  Batch failed for " + std::to_string(r.num_fail) + " file(s): " +
                               utf8_prefix(utf8_text(r.message, false), BATCH_MESSAGE_MAX));
    return;
  }

  for (const auto& [photo, to_write] : batch) {
    if (cancelled()) break;
    pause_wait();
    const WriteResult r = et_write_iptc(photo, location_fields(to_write), et_.command());
    if (r.ok) {
      ++stats_.updated;
      log(LogLevel::Success, "  " + name_of(photo) + " - Updated: " + fields_text(to_write));
      record(to_write);
    } else {
      ++stats_.errors;
      log(LogLevel::Error, "  " + name_of(photo) + " - exiftool failed: " + r.message);
    }
  }
}

void Run::ai_handoff() {
  const bool ai_on = ai_runs();
  if (ai_on && !images_no_gps_.empty() && !cancelled()) {
    log(LogLevel::Info,
        "Adding " + std::to_string(images_no_gps_.size()) + " GPS-less images to AI queue...");
    for (const auto& p : images_no_gps_) ai_tasks_.push_back({p, Location{}});
  }
  if (!ai_on || ai_tasks_.empty() || cancelled()) return;

  const std::size_t original_count = ai_tasks_.size();
  log::info("AI phase: pre-checking " + std::to_string(original_count) + " images...");
  log(LogLevel::Info,
      "Checking which images need AI analysis (" + std::to_string(original_count) + " total)...");
  // The pre-check uses the same session as the writes, which are finished by now, so the states
  // read include what this run wrote.
  std::vector<std::filesystem::path> all_fps;
  for (const auto& t : ai_tasks_) all_fps.push_back(t.path);
  const auto ai_status = batch_check_ai_processed(
      all_fps, AI_CHECK_BATCH,
      [this](std::size_t checked, std::size_t total) {
        progress(static_cast<int>(checked), static_cast<int>(total));
        log(LogLevel::Info,
            "Pre-checking AI status... " + std::to_string(checked) + " / " + std::to_string(total));
      },
      et_.command());
  ai_tasks_ = filter_ai_tasks(ai_tasks_, ai_status, o_.overwrite);
  const std::size_t remaining = ai_tasks_.size();
  const std::size_t filtered = original_count - remaining;
  if (filtered > 0) {
    log::info("AI phase: " + std::to_string(filtered) + " images already have AI data, " +
              std::to_string(remaining) + " remaining");
    log(LogLevel::Info, "Skipped " + std::to_string(filtered) + " images (already have AI data), " +
                            std::to_string(remaining) + " to analyze");
  }
  if (ai_tasks_.empty()) {
    log::info("AI phase: all images already processed, skipping AI window");
    log(LogLevel::Success, "All " + std::to_string(original_count) +
                               " images already have AI data \u2014 nothing to analyze!");
    return;
  }
  log::info("AI phase: " + std::to_string(remaining) + " images to analyze");
  log(LogLevel::Info, "Starting AI analysis for " + std::to_string(remaining) + " images...");
  phase(RunPhase::Ai);

  // The hand-off is shared and holds its own copy of the tasks and the flags. A cancelled run
  // stops waiting and returns, and the window can still use its hand-off.
  auto handoff = std::make_shared<AiHandoff>();
  handoff->tasks = ai_tasks_;
  handoff->flags = flags_;
  handoff->overwrite = o_.overwrite;
  handoff->log = cb_->log;
  if (cb_->open_ai_window) {
    cb_->open_ai_window(handoff);
  } else {
    log::error("AI window: no root");
    // With no window to signal completion, the event is set here, or the loop below would wait
    // until the run is cancelled.
    handoff->done->set();
  }
  // Waits in slices so that a cancel is noticed within one ai_wait_slice, even if the window does
  // not signal.
  while (!handoff->done->wait_for(seams_.ai_wait_slice) && !cancelled()) {
  }
  log(LogLevel::Info, "AI analysis complete.");
}

}  // namespace

std::string stats_text(const RunStats& s) {
  return "{'total': " + std::to_string(s.total) + ", 'updated': " + std::to_string(s.updated) +
         ", 'skipped_no_gps': " + std::to_string(s.skipped_no_gps) +
         ", 'skipped_complete': " + std::to_string(s.skipped_complete) +
         ", 'cached': " + std::to_string(s.cached) +
         ", 'api_calls': " + std::to_string(s.api_calls) +
         ", 'errors': " + std::to_string(s.errors) + "}";
}

std::optional<ThumbnailPixels> make_thumbnail(const std::filesystem::path& photo,
                                              std::string* error) {
  return load_pixels(photo, THUMBNAIL_MAX_PX, THUMBNAIL_MAX_PX, error);
}

std::vector<AiTask> filter_ai_tasks(const std::vector<AiTask>& tasks,
                                    const std::map<std::string, AiState>& ai_status,
                                    bool overwrite) {
  std::vector<AiTask> kept;
  for (const auto& t : tasks) {
    // The status map is keyed by normalised path text, so the lookup must normalise as well. A
    // photo without an entry counts as AiState::None and is kept in both modes.
    auto it = ai_status.find(normalize_path_text(t.path.string()));
    const AiState s = it == ai_status.end() ? AiState::None : it->second;
    if (overwrite ? s != AiState::Skipped : s == AiState::None) kept.push_back(t);
  }
  return kept;
}

void process_images(const RunOptions& options, std::shared_ptr<const RunCallbacks> callbacks,
                    std::shared_ptr<RunFlags> flags, const RunSeams& seams) {
  // Null arguments become empty objects, so Run can dereference both pointers freely and test only
  // the individual callbacks.
  if (!callbacks) callbacks = std::make_shared<RunCallbacks>();
  if (!flags) flags = std::make_shared<RunFlags>();
  Run(options, std::move(callbacks), std::move(flags), seams).run();
}

}  // namespace tess::geotagger
