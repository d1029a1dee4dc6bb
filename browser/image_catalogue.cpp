/*
 * Keeps the photos of one open folder as a list addressed by position, with indexes leading from
 * keywords, places, ratings, years and folders back to those positions. A scan replaces the whole
 * list, fills in what the metadata cache holds and notes the other positions as stale; batch reads
 * then ask ExifTool about a range of positions and carry the answers into records, indexes and
 * cache. Each scan raises a generation number, and work done without the lock compares it, or
 * finds the photo again by path, before touching a record. One shared mutex guards this state,
 * while directory, ExifTool and cache work runs outside it.
 */
#include "browser/image_catalogue.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>

#include "browser/browser_exiftool.h"
#include "browser/exif_answer.h"
#include "browser/text_utils.h"
#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"
#include "suite/image_scan.h"
#include "suite/log.h"

namespace fs = std::filesystem;

namespace tess::browser {
namespace {

// The folder text in its normal form: no doubled separators, no "."
// components, no trailing separator.
std::string normal_folder(const std::string& folder) {
  const bool absolute = !folder.empty() && folder.front() == '/';
  std::string out;
  std::size_t i = 0;
  // The bound includes size() because the last component ends at the end of the text, not at a
  // slash. "/photos//./2024/" becomes "/photos/2024"; a ".." component is kept as it stands.
  while (i <= folder.size()) {
    const std::size_t j = std::min(folder.find('/', i), folder.size());
    const std::string part = folder.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  // "/" has no components and comes back as "/", while an empty text becomes ".", the current
  // directory.
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

// Works on the text alone: "x/y/a.jpg" gives "x/y", "/a.jpg" gives "/", and a bare "a.jpg" gives
// ".".
std::string parent_of(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

template <class K>
void add_key(std::map<K, std::set<int>>& index, const K& key, int idx) {
  index[key].insert(idx);
}

// A key or position that is not there is ignored. With erase_empty false the key stays with an
// empty set, which is how ratings are kept; otherwise a key disappears with its last photo.
template <class K>
void drop_key(std::map<K, std::set<int>>& index, const K& key, int idx, bool erase_empty) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(idx);
  if (erase_empty && it->second.empty()) index.erase(it);
}

// Judged by the name alone, without opening the file; the answer decides which of the two ExifTool
// runs a photo joins.
bool is_heif_name(const std::string& path) {
  const std::string s = lower_suffix(path);
  return s == ".heic" || s == ".heif";
}

}  // namespace

// A folder that is missing or is not a directory gives an empty list, but a failure while listing
// throws, so a broken listing does not pass for an empty folder.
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
    // Names found under "." lose their "./", so the catalogue holds "a.jpg" and not a second
    // spelling of the same path.
    if (base == "." && s.starts_with("./")) s.erase(0, 2);
    out.push_back(std::move(s));
  }
  return out;
}

// The cache may be null, which turns caching off. Empty function arguments are replaced by the
// browser's own, so later calls need no test.
ImageStore::ImageStore(MetadataCache* meta_cache, EtRunFn run_exiftool, CorruptFn flag_corrupt)
    : meta_cache_(meta_cache),
      run_exiftool_(std::move(run_exiftool)),
      flag_corrupt_(std::move(flag_corrupt)) {
  if (!run_exiftool_) run_exiftool_ = browser_et_run;
  if (!flag_corrupt_) flag_corrupt_ = browser_flag_corrupt;
}

// The new list and the cache rows are prepared before the lock is taken, so readers keep the old
// catalogue meanwhile. Returns the number of photos found.
int ImageStore::scan(const std::string& folder, bool subfolders) {
  const std::vector<std::string> files = scan_images(folder, subfolders);

  std::vector<ImageEntry> images;
  images.reserve(files.size());
  std::unordered_map<std::string, int> path_to_idx;
  path_to_idx.reserve(files.size());
  for (const auto& f : files) {
    ImageEntry e;
    e.path = f;
    const auto slash = f.rfind('/');
    e.name = slash == std::string::npos ? f : f.substr(slash + 1);
    e.folder = parent_of(f);
    // Taken before push_back, so size() is the position the entry is about to get.
    path_to_idx.emplace(e.path, static_cast<int>(images.size()));
    images.push_back(std::move(e));
  }

  std::unordered_map<std::string, CachedMeta> cached;
  std::exception_ptr cache_error;
  if (meta_cache_ && !files.empty()) {
    try {
      cached = meta_cache_->get_batch(files);
    } catch (...) {
      // A failing cache does not stop the scan: with no rows every photo becomes stale, the new
      // catalogue is installed, and the error is rethrown to the caller at the end.
      cache_error = std::current_exception();
    }
  }

  // The previous catalogue is freed after the lock is released.
  std::vector<ImageEntry> old_images;
  std::unordered_map<std::string, int> old_paths;
  // Sized for the new list, not the old one: the swap below makes it indexed_, with one empty slot
  // per photo, and the allocation happens before locking.
  std::vector<std::optional<IndexedKeys>> old_indexed(images.size());
  Indexes old_idx;
  std::unique_lock lock(mutex_);
  old_images.swap(images_);
  images_ = std::move(images);
  old_paths.swap(path_to_idx_);
  path_to_idx_ = std::move(path_to_idx);
  old_indexed.swap(indexed_);
  std::swap(old_idx, idx_);
  // Raised under the same lock as the swap, so whoever reads a number and a record together gets a
  // matching pair.
  ++generation_;
  scan_done_ = true;
  stale_indices_.clear();
  metadata_loaded_ = 0;
  const int total = static_cast<int>(images_.size());
  for (int i = 0; i < total; ++i) {
    auto it = cached.find(images_[i].path);
    if (it == cached.end()) {
      stale_indices_.push_back(i);
      continue;
    }
    // Assigns the metadata base part only; path, name and folder set above remain.
    static_cast<CachedMeta&>(images_[i]) = std::move(it->second);
    images_[i].meta_loaded = true;
    ++metadata_loaded_;
    index_locked(i);
  }
  lock.unlock();
  if (cache_error) std::rethrow_exception(cache_error);
  return total;
}

// Uses the keys saved when the record was indexed, not its present values, which an edit may
// already have changed. After a city goes from "Rome" to "Oslo", the saved key still finds the set
// of "Rome". The caller holds the lock exclusively.
void ImageStore::unindex_locked(int idx) {
  auto& keys = indexed_[idx];
  if (!keys) return;
  for (const auto& k : keys->keywords) drop_key(idx_.keyword, k, idx, true);
  if (!keys->country.empty()) drop_key(idx_.country, keys->country, idx, true);
  if (!keys->city.empty()) drop_key(idx_.city, keys->city, idx, true);
  if (!keys->poi.empty()) drop_key(idx_.poi, keys->poi, idx, true);
  drop_key(idx_.rating, keys->rating, idx, false);
  if (keys->year) drop_key(idx_.year, *keys->year, idx, true);
  drop_key(idx_.folder, keys->folder, idx, true);
  keys.reset();
}

void ImageStore::index_locked(int idx) {
  // A record indexed again leaves its earlier keys, so filters follow edits.
  unindex_locked(idx);
  const ImageEntry& e = images_[idx];
  IndexedKeys keys;
  for (const auto& k : e.keywords) {
    // Lowercased, so "Beach" and "beach" share one set. If a photo carries both, the key is saved
    // twice and the second removal finds nothing to do.
    keys.keywords.push_back(utf8_lower(k));
    add_key(idx_.keyword, keys.keywords.back(), idx);
  }
  // The assignment yields the saved copy, so the key put into the index and the key later used for
  // removal are the same.
  if (!e.country.empty()) add_key(idx_.country, keys.country = e.country, idx);
  if (!e.city.empty()) add_key(idx_.city, keys.city = e.city, idx);
  if (!e.poi.empty()) add_key(idx_.poi, keys.poi = e.poi, idx);
  add_key(idx_.rating, keys.rating = e.rating, idx);
  if (!e.date.empty()) {
    keys.year = date_year(e.date);
    if (keys.year) add_key(idx_.year, *keys.year, idx);
  }
  add_key(idx_.folder, keys.folder = last_component(e.folder), idx);
  indexed_[idx] = std::move(keys);
}

// Takes the lock itself, so it must not be called from code that already holds it, such as the
// callback of update().
void ImageStore::build_indexes_for(int idx) {
  std::unique_lock lock(mutex_);
  if (idx < 0 || idx >= static_cast<int>(images_.size())) return;
  index_locked(idx);
}

// Works in three phases: choose files under a shared lock, run ExifTool without a lock, apply the
// answers under an exclusive one. The result counts positions covered, not photos read
// successfully: start 90, size 50 and 100 photos give 10. It is 0 for an empty range, when nothing
// can be applied, or after a new scan.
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
  std::uint64_t gen = 0;
  int end = 0, total = 0;
  {
    std::shared_lock lock(mutex_);
    total = static_cast<int>(images_.size());
    // Added as long long, since start + batch_size could overflow an int before being cut to
    // total.
    end = std::min<long long>(static_cast<long long>(start) + batch_size, total);
    if (start < 0 || start >= end) return 0;
    gen = generation_;
    for (int i = start; i < end; ++i) {
      // A path no argument file can carry fails alone; the rest go ahead.
      auto arg = et_sendable_file_arg(images_[i].path);
      if (!arg) {
        // A photo that already has metadata keeps it; the others are marked as loaded further
        // down.
        if (!images_[i].meta_loaded) unsendable.push_back(i);
        continue;
      }
      Request& r = requests[is_heif_name(images_[i].path) ? 1 : 0];
      r.files.push_back(std::move(*arg));
      r.pos.push_back(i);
    }
  }
  // Allows two seconds per photo and at least 30: a batch of 10 gets 30 seconds, one of 50 gets
  // 100. The limit applies to each run separately.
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
    // A failed or unreadable run leaves its photos as they were, and the other run's answers still
    // count.
    if (!answer.ran) continue;
    if (answer.out.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    auto objects = parse_exif_answer(answer.out);
    if (!objects) continue;
    answers.emplace_back(&r, std::move(*objects));
  }
  if (answers.empty() && unsendable.empty()) return 0;

  // Leads from the file argument sent back to the position; the matcher finds that argument from
  // the name ExifTool reports.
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
    const int now_total = static_cast<int>(images_.size());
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
          else if (auto it2 = path_to_idx_.find(source); it2 != path_to_idx_.end())
            pos = it2->second;
          else
            continue;  // an answer for a file we cannot name must not land on a neighbour
        } else {
          // An object without a name is placed by order, the j-th answer belonging to the j-th
          // file of this run; surplus objects are dropped.
          if (j >= request->pos.size()) break;
          pos = request->pos[j];
        }
        if (pos >= now_total) break;
        ImageEntry& e = images_[pos];
        static_cast<CachedMeta&>(e) = meta_from_exiftool(o, ReadRules::Browser);
        const ExifValue* err = find_value(o, "Error");
        // Reported when both dimensions are zero or ExifTool gave an error text. The paths are
        // collected here and flagged after the lock is released.
        if ((e.w == 0 && e.h == 0) || (err && !err->empty())) corrupt.push_back(e.path);
        e.meta_loaded = true;
        index_locked(pos);
        // The set keeps a photo answered twice from being stored twice; the copy made below has
        // the values applied last.
        if (applied.insert(pos).second) applied_order.push_back(pos);
      }
    }
    if (meta_cache_) {
      for (int pos : applied_order) to_store.emplace_back(images_[pos].path, images_[pos]);
    }
    // Shown without metadata (never cached), so the card still gets its picture.
    for (int pos : unsendable) {
      if (pos >= now_total || images_[pos].meta_loaded) continue;
      images_[pos].meta_loaded = true;
      index_locked(pos);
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

// Changes the file first, then memory, then the cache. True means the file was rewritten, even if
// the photo has left the catalogue or the cache could not be updated.
bool ImageStore::write_rating(int idx, int rating) {
  std::string path;
  {
    std::shared_lock lock(mutex_);
    if (idx < 0 || idx >= static_cast<int>(images_.size())) return false;
    path = images_[idx].path;
  }
  const auto arg = et_sendable_file_arg(path);
  if (!arg) return false;
  // A record opened from the cache may be older than the file; stored with
  // the file's time it would pass for current. Only a current row is kept
  // in step; an outdated one stays outdated, so it is read again.
  bool row_current = false;
  // Asked before ExifTool runs, because the question is whether the row matched the file as it was
  // before this write.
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
  if (!answer.ran) return false;
  // ExifTool prints "    1 image files updated" when it rewrote the file.
  static const std::regex updated(R"((^|\n)\s*([1-9]\d*) image files? updated)");
  // The count must start with 1 to 9, so "0 image files updated" and "1 image files unchanged"
  // both count as failure.
  if (!std::regex_search(answer.out, updated)) return false;

  std::optional<std::pair<std::string, CachedMeta>> store;
  {
    std::unique_lock lock(mutex_);
    // Found by path: a scan may have replaced the catalogue meanwhile.
    auto it = path_to_idx_.find(path);
    if (it == path_to_idx_.end()) return true;
    const int pos = it->second;
    ImageEntry& e = images_[pos];
    const int old = e.rating;
    e.rating = rating;
    if (auto r = idx_.rating.find(old); r != idx_.rating.end()) r->second.erase(pos);
    idx_.rating[rating].insert(pos);
    // The saved key has to follow, or a later unindex_locked would search the old rating and leave
    // this position in the new one's set.
    if (indexed_[pos]) indexed_[pos]->rating = rating;
    // An unread record would put empty metadata into the cache as if read.
    if (meta_cache_ && e.meta_loaded && row_current) store.emplace(e.path, e);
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
  return static_cast<int>(images_.size());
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
  if (idx < 0 || idx >= static_cast<int>(images_.size())) return std::nullopt;
  return images_[idx];
}

// Compares number and position under one lock; calling generation() and then get() would let a
// scan slip in between.
std::optional<ImageEntry> ImageStore::get_in_generation(int idx, std::uint64_t generation) const {
  std::shared_lock lock(mutex_);
  if (generation != generation_ || idx < 0 || idx >= static_cast<int>(images_.size()))
    return std::nullopt;
  return images_[idx];
}

std::vector<ImageEntry> ImageStore::images() const {
  std::shared_lock lock(mutex_);
  return images_;
}

std::optional<int> ImageStore::index_of(const std::string& path) const {
  std::shared_lock lock(mutex_);
  auto it = path_to_idx_.find(path);
  if (it == path_to_idx_.end()) return std::nullopt;
  return it->second;
}

// The edit runs under the exclusive lock, so it must not call back into the store. Indexes keep
// the old keys until build_indexes_for is called for the same position.
bool ImageStore::update(int idx, const std::function<void(ImageEntry&)>& edit) {
  std::unique_lock lock(mutex_);
  if (idx < 0 || idx >= static_cast<int>(images_.size())) return false;
  edit(images_[idx]);
  return true;
}

ImageStore::Indexes ImageStore::indexes() const {
  std::shared_lock lock(mutex_);
  return idx_;
}

// The caller must hold the lock, shared or exclusive; positions come in ascending order.
std::vector<int> ImageStore::all_indices_locked() const {
  std::vector<int> all(images_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  return all;
}

}  // namespace tess::browser
