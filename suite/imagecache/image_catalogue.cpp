#include "suite/imagecache/image_catalogue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"
#include "suite/image_scan.h"
#include "suite/imagecache/browser_exiftool.h"
#include "suite/imagecache/catalogue_data.h"
#include "suite/imagecache/exif_answer.h"
#include "suite/imagecache/text_utils.h"
#include "suite/log.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

// The folder text in its normal form: no doubled separators, no "."
// components, no trailing separator.
std::string normal_folder(const std::string& folder) {
  const bool absolute = !folder.empty() && folder.front() == '/';
  std::string out;
  std::size_t i = 0;
  while (i <= folder.size()) {
    const std::size_t j = std::min(folder.find('/', i), folder.size());
    const std::string part = folder.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

bool is_heif_name(const std::string& path) {
  const std::string s = lower_suffix(path);
  return s == ".heic" || s == ".heif";
}

// One field of a record, as far as a user edit and a metadata read meet.
struct MetaField {
  bool (*differs)(const CachedMeta& a, const CachedMeta& b);
  void (*keep)(CachedMeta& to, const CachedMeta& from);
};

template <auto M>
constexpr MetaField meta_field() {
  return {[](const CachedMeta& a, const CachedMeta& b) { return a.*M != b.*M; },
          [](CachedMeta& to, const CachedMeta& from) { to.*M = from.*M; }};
}

constexpr MetaField META_FIELDS[] = {
    meta_field<&CachedMeta::w>(),           meta_field<&CachedMeta::h>(),
    meta_field<&CachedMeta::aspect>(),      meta_field<&CachedMeta::country>(),
    meta_field<&CachedMeta::state>(),       meta_field<&CachedMeta::city>(),
    meta_field<&CachedMeta::sublocation>(), meta_field<&CachedMeta::poi>(),
    meta_field<&CachedMeta::description>(), meta_field<&CachedMeta::keywords>(),
    meta_field<&CachedMeta::rating>(),      meta_field<&CachedMeta::date>(),
    meta_field<&CachedMeta::gps_lat>(),     meta_field<&CachedMeta::gps_lon>(),
    meta_field<&CachedMeta::personal>(),    meta_field<&CachedMeta::persons>()};
constexpr std::size_t META_FIELD_COUNT = std::size(META_FIELDS);

}  // namespace

std::vector<std::string> scan_images(const std::string& folder, bool include_subfolders) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string base = normal_folder(folder);
  if (!fs::is_directory(base, ec)) return out;
  const auto found = tess::scan_images(base, include_subfolders, ProgramId::Glimmerand, &ec);
  if (ec) throw fs::filesystem_error("cannot list the folder", fs::path(base), ec);
  out.reserve(found.size());
  for (const auto& p : found) {
    std::string s = p.string();
    if (base == "." && s.starts_with("./")) s.erase(0, 2);
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Cache rows read on a thread of their own and handed over in batches, so
// that SQLite's reading overlaps the filling of records from earlier rows.
// A row's texts are copied end to end into its batch.
class RowReader {
 public:
  // Starts reading at once, while the folder may still be listed: the
  // folder's rows, counted first, stand for the photos it will list.
  RowReader(MetadataCache& cache, std::string prefix)
      : thread_([this, &cache, prefix = std::move(prefix)] { read(cache, prefix); }) {}
  ~RowReader() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  // Every row in order; rethrows what ended the reading early.
  template <class Visit>
  void each(Visit&& visit) {
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !ready_.empty() || done_; });
      if (ready_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return;
      }
      Batch b = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      cv_.notify_all();
      CachedRowView v;
      for (const Row& r : b.rows) {
        auto text = [&](int k) { return std::string_view(b.text).substr(r.at[k], r.len[k]); };
        v.path = text(0), v.country = text(1), v.state = text(2), v.city = text(3);
        v.sublocation = text(4), v.poi = text(5), v.description = text(6), v.keywords = text(7);
        v.date = text(8), v.persons = text(9);
        v.w = r.w, v.h = r.h, v.rating = r.rating, v.personal = r.personal;
        v.aspect = r.aspect, v.gps_lat = r.gps_lat, v.gps_lon = r.gps_lon;
        visit(v);
      }
    }
  }

 private:
  static constexpr std::size_t BATCH_ROWS = 2048;
  // Up to 32k rows (about 8 MB) wait while the folder is listed.
  static constexpr std::size_t BATCHES_AHEAD = 16;
  struct Row {
    std::uint32_t at[10], len[10];
    int w, h, rating, personal;
    double aspect, gps_lat, gps_lon;
  };
  struct Batch {
    std::string text;
    std::vector<Row> rows;
  };

  bool hand_over(Batch& b) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || ready_.size() < BATCHES_AHEAD; });
    if (stopping_) return false;
    ready_.push_back(std::move(b));
    b = Batch{};
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  void read(MetadataCache& cache, const std::string& prefix) {
    struct Stopped {};
    Batch b;
    try {
      cache.for_each_row(prefix, cache.count_rows(prefix), [&](const CachedRowView& v) {
        Row& r = b.rows.emplace_back();
        const std::string_view texts[10] = {v.path,        v.country, v.state,       v.city,
                                            v.sublocation, v.poi,     v.description, v.keywords,
                                            v.date,        v.persons};
        for (int k = 0; k < 10; ++k) {
          r.at[k] = static_cast<std::uint32_t>(b.text.size());
          r.len[k] = static_cast<std::uint32_t>(texts[k].size());
          b.text.append(texts[k]);
        }
        r.w = v.w, r.h = v.h, r.rating = v.rating, r.personal = v.personal;
        r.aspect = v.aspect, r.gps_lat = v.gps_lat, r.gps_lon = v.gps_lon;
        if (b.rows.size() == BATCH_ROWS && !hand_over(b)) throw Stopped{};
      });
      if (!b.rows.empty()) hand_over(b);
    } catch (const Stopped&) {
      // The scan no longer wants rows: nothing is waiting for them.
    } catch (...) {
      std::lock_guard g(mutex_);
      error_ = std::current_exception();
    }
    std::lock_guard g(mutex_);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Batch> ready_;
  bool done_ = false, stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace

ImageStore::ImageStore(MetadataCache* meta_cache, EtRunFn run_exiftool, CorruptFn flag_corrupt)
    : meta_cache_(meta_cache),
      run_exiftool_(std::move(run_exiftool)),
      flag_corrupt_(std::move(flag_corrupt)),
      data_(std::make_unique<catalogue::Data>()) {
  if (!run_exiftool_) run_exiftool_ = browser_et_run;
  if (!flag_corrupt_) flag_corrupt_ = browser_flag_corrupt;
}

ImageStore::~ImageStore() = default;

int ImageStore::scan(const std::string& folder, bool subfolders, const ScanProgressFn& progress) {
  // The new catalogue is built aside and put in place at once.
  auto data = std::make_unique<catalogue::Data>();
  const std::string base = normal_folder(folder);
  const std::string prefix = base == "." ? std::string() : base == "/" ? base : base + "/";
  std::error_code ec;
  const bool listable = fs::is_directory(base, ec);
  // The cache's rows are read while the folder is listed.
  std::optional<RowReader> reader;
  if (meta_cache_ && listable) reader.emplace(*meta_cache_, prefix);
  if (listable) {
    auto listed = [&](std::string_view prefix, std::string_view name) {
      if (base == "." && prefix.starts_with("./")) prefix.remove_prefix(2);
      data->add_listed(prefix, name);
      if (progress && data->size() % SCAN_PROGRESS_STEP == 0)
        progress(static_cast<int>(data->size()), 0);
    };
    const auto failed = tess::each_image(base, subfolders, ProgramId::Glimmerand, listed);
    if (failed) throw fs::filesystem_error("cannot list the folder", fs::path(base), failed);
  }
  data->finish_listing();
  const int total = static_cast<int>(data->size());

  // One statement over the rows below the folder, each matched to its record
  // by path: no lookup per photo.
  std::exception_ptr cache_error;
  if (reader && total > 0) {
    int rows = 0;
    auto row_read = [&](const CachedRowView& row) {
      data->fill_from_row(row);
      if (progress && ++rows % SCAN_PROGRESS_STEP == 0) progress(total, rows);
    };
    try {
      reader->each(row_read);
    } catch (...) {
      cache_error = std::current_exception();
      data->forget_meta();  // every record stale, none half-filled
    }
  }
  reader.reset();
  std::vector<int> stale;
  int loaded = 0;
  for (int i = 0; i < total; ++i) {
    if (data->loaded(i))
      ++loaded;  // indexed as its row was read
    else
      stale.push_back(i);
  }

  // The previous catalogue is freed after the lock is released.
  std::unique_ptr<catalogue::Data> old = std::move(data);
  std::unique_lock lock(mutex_);
  data_.swap(old);
  ++generation_;
  user_edits_.clear();
  scan_done_ = true;
  stale_indices_.swap(stale);
  metadata_loaded_ = loaded;
  lock.unlock();
  if (cache_error) std::rethrow_exception(cache_error);
  return total;
}

void ImageStore::build_indexes_for(int idx) {
  std::unique_lock lock(mutex_);
  if (idx < 0 || idx >= static_cast<int>(data_->size())) return;
  data_->index(idx);
}

int ImageStore::read_metadata_batch(int start, int batch_size,
                                    const std::function<void(int, int)>& progress_callback) {
  // ExifTool's "-fast2" skips the item data of HEIF files, where their size,
  // EXIF and XMP live; those photos go in a second run without it.
  struct Request {
    bool fast2 = true;
    std::vector<std::string> files;  // file arguments
    std::vector<int> pos;            // their catalogue positions
  };
  Request requests[2];
  requests[1].fast2 = false;
  std::vector<int> unsendable;  // paths no argument file can carry
  std::uint64_t gen = 0, read_began = 0;
  int end = 0, total = 0;
  {
    std::shared_lock lock(mutex_);
    total = static_cast<int>(data_->size());
    end = std::min<long long>(static_cast<long long>(start) + batch_size, total);
    if (start < 0 || start >= end) return 0;
    gen = generation_;
    read_began = edit_clock_;
    for (int i = start; i < end; ++i) {
      // A path no argument file can carry fails alone; the rest go ahead.
      const std::string path = data_->path(i);
      auto arg = et_sendable_file_arg(path);
      if (!arg) {
        if (!data_->loaded(i)) unsendable.push_back(i);
        continue;
      }
      Request& r = requests[is_heif_name(path) ? 1 : 0];
      r.files.push_back(std::move(*arg));
      r.pos.push_back(i);
    }
  }
  const auto timeout = std::chrono::seconds(std::max(30LL, 2LL * batch_size));

  std::vector<std::pair<const Request*, std::vector<ExifObject>>> answers;
  for (const Request& r : requests) {
    if (r.files.empty()) continue;
    std::vector<std::string> args = {"-json"};
    if (r.fast2) args.push_back("-fast2");
    for (const auto& t : metadata_tag_args()) args.push_back(t);
    args.push_back("-Warning");
    args.push_back("-Error");
    args.insert(args.end(), r.files.begin(), r.files.end());
    const EtAnswer answer = run_exiftool_(args, timeout);
    if (!answer.ran) continue;
    if (answer.out.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    auto objects = parse_exif_answer(answer.out);
    if (!objects) continue;
    answers.emplace_back(&r, std::move(*objects));
  }
  if (answers.empty() && unsendable.empty()) return 0;

  std::unordered_map<std::string, int> by_request;
  SourceFileMatcher matcher;
  for (const Request& r : requests)
    for (std::size_t j = 0; j < r.files.size(); ++j) {
      by_request.emplace(r.files[j], r.pos[j]);
      matcher.add(r.files[j], r.files[j]);
    }

  std::vector<std::string> corrupt;
  std::vector<std::pair<std::string, CachedMeta>> to_store;
  {
    std::unique_lock lock(mutex_);
    // A scan replaced the catalogue meanwhile: these answers belong to none
    // of its records.
    if (generation_ != gen) return 0;
    const int now_total = static_cast<int>(data_->size());
    std::set<int> applied;
    std::vector<int> applied_order;
    for (const auto& [request, objects] : answers) {
      for (std::size_t j = 0; j < objects.size(); ++j) {
        const ExifObject& o = objects[j];
        int pos = -1;
        const ExifValue* sf = find_value(o, "SourceFile");
        const std::string source = sf ? sf->as_text() : std::string();
        if (!source.empty()) {
          if (auto arg = matcher.find(source))
            pos = by_request.at(*arg);
          else if (auto found = data_->find(source))
            pos = static_cast<int>(*found);
          else
            continue;  // an answer for a file we cannot name must not land on a neighbour
        } else {
          if (j >= request->pos.size()) break;
          pos = request->pos[j];
        }
        if (pos >= now_total) break;
        CachedMeta m = meta_from_exiftool(o, ReadRules::Browser);
        const ExifValue* err = find_value(o, "Error");
        if ((m.w == 0 && m.h == 0) || (err && !err->empty())) corrupt.push_back(data_->path(pos));
        if (keep_user_edits(pos, read_began, m)) continue;
        data_->set_meta(pos, m);
        data_->set_flag(pos, catalogue::META_LOADED, true);
        data_->index(pos);
        if (applied.insert(pos).second) applied_order.push_back(pos);
      }
    }
    if (meta_cache_) {
      for (int pos : applied_order) to_store.emplace_back(data_->path(pos), data_->entry(pos));
    }
    // Shown without metadata (never cached), so the card still gets its picture.
    for (int pos : unsendable) {
      if (pos >= now_total || data_->loaded(pos)) continue;
      data_->set_flag(pos, catalogue::META_LOADED, true);
      data_->index(pos);
    }
  }
  for (const auto& p : corrupt) flag_corrupt_(p);
  if (meta_cache_ && !to_store.empty()) {
    try {
      meta_cache_->store_batch(to_store);
    } catch (const std::exception&) {
      // The records keep their new values; the next maintenance stores again.
    }
  }
  if (progress_callback) progress_callback(end, total);
  return end - start;
}

namespace {

// What ExifTool said about `file_arg` (its first error line without the
// file's name), or that the file was left as it was.
std::string exiftool_complaint(const std::string& err, const std::string& file_arg) {
  std::istringstream in(err);
  const std::string tail = " - " + file_arg;
  std::string first;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      line.resize(line.size() - tail.size());
    if (line.rfind("Error", 0) == 0) return line;
    if (first.empty()) first = line;
  }
  return first.empty() ? std::string("the file was not changed") : first;
}

}  // namespace

bool ImageStore::write_rating(int idx, int rating, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  std::string path;
  {
    std::shared_lock lock(mutex_);
    if (idx < 0 || idx >= static_cast<int>(data_->size())) return fail("no such photo");
    path = data_->path(idx);
  }
  std::string unsendable;
  const auto arg = et_sendable_file_arg(path, &unsendable);
  if (!arg) return fail(unsendable);
  // A record opened from the cache may be older than the file; stored with
  // the file's time it would pass for current. Only a current row is kept
  // in step; an outdated one stays outdated, so it is read again.
  bool row_current = false;
  if (meta_cache_) {
    try {
      if (const auto mt = file_mtime(path))
        row_current = meta_cache_->get_cached_meta(path, *mt).has_value();
    } catch (const std::exception&) {
      // An unreadable cache row counts as outdated: the photo is read again.
    }
  }
  const EtAnswer answer =
      run_exiftool_({"-overwrite_original", "-XMP-xmp:Rating=" + std::to_string(rating), *arg},
                    std::chrono::seconds(30));
  if (!answer.ran) return fail(answer.err.empty() ? "ExifTool did not run" : answer.err);
  // ExifTool prints "    1 image files updated" when it rewrote the file.
  static const std::regex updated(R"((^|\n)\s*([1-9]\d*) image files? updated)");
  if (!std::regex_search(answer.out, updated)) return fail(exiftool_complaint(answer.err, *arg));

  std::optional<std::pair<std::string, CachedMeta>> store;
  {
    std::unique_lock lock(mutex_);
    // Found by path: a scan may have replaced the catalogue meanwhile.
    const auto found = data_->find(path);
    if (!found) return true;
    const std::size_t pos = *found;
    const ImageEntry before = data_->entry(pos);
    data_->set_rating(pos, rating);
    note_user_edit(pos, before, data_->entry(pos));
    // An unread record would put empty metadata into the cache as if read.
    if (meta_cache_ && data_->loaded(pos) && row_current) store.emplace(path, data_->entry(pos));
  }
  if (store) {
    try {
      meta_cache_->store_batch({*store});
    } catch (const std::exception& e) {
      // The photo keeps its time (-P), so the old row still passes for current.
      log::warning("metadata cache keeps the old rating of " + path + ": " + e.what());
    }
  }
  return true;
}

int ImageStore::total() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(data_->size());
}

bool ImageStore::scan_done() const {
  std::shared_lock lock(mutex_);
  return scan_done_;
}

int ImageStore::metadata_loaded() const {
  std::shared_lock lock(mutex_);
  return metadata_loaded_;
}

std::vector<int> ImageStore::stale_indices() const {
  std::shared_lock lock(mutex_);
  return stale_indices_;
}

std::uint64_t ImageStore::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

std::optional<ImageEntry> ImageStore::get(int idx) const {
  std::shared_lock lock(mutex_);
  if (idx < 0 || idx >= static_cast<int>(data_->size())) return std::nullopt;
  return data_->entry(idx);
}

std::optional<ImageEntry> ImageStore::get_in_generation(int idx, std::uint64_t generation) const {
  std::shared_lock lock(mutex_);
  if (generation != generation_ || idx < 0 || idx >= static_cast<int>(data_->size()))
    return std::nullopt;
  return data_->entry(idx);
}

std::vector<ImageEntry> ImageStore::images() const {
  std::shared_lock lock(mutex_);
  std::vector<ImageEntry> out;
  out.reserve(data_->size());
  for (std::size_t i = 0; i < data_->size(); ++i) out.push_back(data_->entry(i));
  return out;
}

std::optional<int> ImageStore::index_of(const std::string& path) const {
  std::shared_lock lock(mutex_);
  if (auto i = data_->find(path)) return static_cast<int>(*i);
  return std::nullopt;
}

bool ImageStore::update(int idx, const std::function<void(ImageEntry&)>& edit) {
  std::unique_lock lock(mutex_);
  if (idx < 0 || idx >= static_cast<int>(data_->size())) return false;
  ImageEntry e = data_->entry(idx);
  const ImageEntry before = e;
  edit(e);
  data_->set_entry(idx, e);
  note_user_edit(idx, before, e);
  return true;
}

void ImageStore::note_user_edit(std::size_t pos, const CachedMeta& before,
                                const CachedMeta& after) {
  if (before == after) return;
  auto& stamps = user_edits_[pos];
  stamps.resize(META_FIELD_COUNT, 0);
  const std::uint64_t now = ++edit_clock_;
  for (std::size_t f = 0; f < META_FIELD_COUNT; ++f)
    if (META_FIELDS[f].differs(before, after)) stamps[f] = now;
}

bool ImageStore::keep_user_edits(std::size_t pos, std::uint64_t read_began,
                                 CachedMeta& fresh) const {
  const auto it = user_edits_.find(pos);
  if (it == user_edits_.end()) return false;
  const auto& stamps = it->second;
  if (std::none_of(stamps.begin(), stamps.end(), [&](auto t) { return t > read_began; }))
    return false;
  // The photo was written after this read: a record already read is newer
  // than the answer in every field, the written ones and those a write left
  // as the record already showed them.
  if (data_->loaded(pos)) return true;
  const ImageEntry current = data_->entry(pos);
  for (std::size_t f = 0; f < META_FIELD_COUNT; ++f)
    if (stamps[f] > read_began) META_FIELDS[f].keep(fresh, current);
  return false;
}

ImageStore::Indexes ImageStore::indexes() const {
  std::shared_lock lock(mutex_);
  Indexes ix;
  const catalogue::Data& d = *data_;
  for (int rating : d.rating_keys()) ix.rating[rating];
  for (std::size_t n = 0; n < d.size(); ++n) {
    const int i = static_cast<int>(n);
    const catalogue::Record& r = d.record(n);
    if (r.flags & catalogue::RATING_KEYED) ix.rating[r.ix_rating].insert(i);
    if (!(r.flags & catalogue::INDEXED)) continue;
    for (auto k : d.indexed_lower_keys(r.ix_keywords)) ix.keyword[std::string(d.text(k))].insert(i);
    const catalogue::Place& p = d.place(r.ix_place);
    if (p.country) ix.country[std::string(d.text(p.country))].insert(i);
    if (p.city) ix.city[std::string(d.text(p.city))].insert(i);
    if (p.poi) ix.poi[std::string(d.text(p.poi))].insert(i);
    if (r.flags & catalogue::HAS_YEAR) ix.year[r.ix_year].insert(i);
    ix.folder[d.folder(n).last].insert(i);
  }
  return ix;
}

}  // namespace tess
