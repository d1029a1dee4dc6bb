/*
 * Fills, refreshes and prunes a store of photo metadata and the thumbnail files that go with it.
 * Build and refresh scan the folder, pick the photos without a fresh row, read them through
 * ExifTool in batches, store the records and then hand thumbnail work to a pool of threads.
 * Cleanup starts from the store's own rows and drops those whose photo is gone. Each action keeps
 * its counters, store and first failure in one Run. An exception inside an action goes to
 * Run::error, after which the store is closed, the summary logged and the sink ended.
 */
#include "sync/cache_actions.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"
#include "suite/image_scan.h"
#include "suite/imagecache/exif_answer.h"
#include "suite/imagecache/metadata_cache.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/number_text.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "sync/exiftool_setup.h"
#include "sync/run_text.h"

namespace fs = std::filesystem;

namespace tess::sync {
namespace {

using tess::CachedMeta;
using Pairs = std::vector<std::pair<std::string, int>>;

std::string n(long long v) { return with_separators(v); }

// The suffix is lowercased first, so "IMG_1.HEIC" matches too. The answer decides which of the two
// ExifTool passes reads the photo.
bool is_heif(const std::string& path) {
  const std::string s =
      ascii_lower(file_suffix(fs::path(path).filename().string(), ProgramId::Concordell));
  return s == ".heic" || s == ".heif";
}

// One run of an action: its settings, counters and store.
struct Run {
  // Held by reference, so the caller's environment, control and sink must outlive the run, its
  // thumbnail threads included.
  const CacheEnv& env;
  const RunControl& control;
  CacheSink& sink;
  CacheRunResult r;
  std::unique_ptr<tess::MetadataCache> db;
  fs::path thumb_dir;
  std::string failure;  // the first cause of a failed run, for its status

  int workers() const { return env.workers > 0 ? env.workers : tess::thumb_workers(); }
  // Empty when no ExifTool is found. read_cache_metadata then returns no records, so a build
  // without ExifTool still goes on to its thumbnails.
  std::string exiftool() const {
    if (env.exiftool) return *env.exiftool;
    return find_exiftool().value_or(std::string());
  }
  // Stops on Quit: remembered, so the closing step tells this run's own story.
  bool stop() {
    // Sets r.cancelled without a lock, so it is for the action's own thread; thumbnail workers ask
    // the control directly instead.
    if (control.wait_then_quit()) r.cancelled = true;
    return r.cancelled;
  }
  void open_store() {
    db = std::make_unique<tess::MetadataCache>(
        env.db_file.empty() ? tess::paths().imagecache_db : env.db_file,
        tess::CacheUser::CacheBuilder);
  }
  void open_thumb_dir() { thumb_dir = env.thumb_dir ? *env.thumb_dir : tess::thumb_cache_dir(); }
  void close_store() {
    // Null when the action failed before or while opening the store, and the closing steps still
    // run then.
    if (!db) return;
    try {
      db->close();
    } catch (const std::exception& e) {
      sink.log(std::string("Error: ") + e.what(), LineTag::Err);
    }
  }
  void error(const std::exception& e) {
    r.failed = true;
    // Later errors are logged but leave the first cause in place, because the closing status has
    // room for one.
    if (failure.empty()) failure = e.what();
    sink.log(std::string("Error: ") + e.what(), LineTag::Err);
  }
};

// The photos of the folder, keyed as the browser's scan of the same folder
// names them: a relative folder is made absolute first.
std::vector<std::string> scan(const CacheEnv& env) {
  fs::path base = fs::absolute(env.folder).lexically_normal();
  // "/pics/" has no file name and becomes "/pics", so both spellings give the same photo paths and
  // find the same rows. The root "/" has no relative part and stays as it is.
  if (base.has_relative_path() && !base.has_filename()) base = base.parent_path();
  std::error_code ec;
  auto found = tess::scan_images(base, env.include_subfolders, ProgramId::Concordell, &ec);
  // Thrown so that a folder that cannot be listed fails the run instead of passing for one without
  // photos.
  if (ec) throw fs::filesystem_error("cannot list the folder", base, ec);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& p : found) out.push_back(p.string());
  return out;
}

// Looks up a photo's row by its current modification time. An empty result has two meanings, told
// apart by passed_over: false means the photo needs reading, true means its time could not be read
// and the callers leave it out of both the cached count and the reading list.
std::optional<CachedMeta> fresh_row(tess::MetadataCache& db, const std::string& path,
                                    bool* passed_over) {
  *passed_over = false;
  auto mtime = tess::file_mtime(path);
  if (!mtime) {
    *passed_over = true;
    return std::nullopt;
  }
  return db.get_cached_meta(path, *mtime);
}

// Thumbnails whose failure the log names one by one; the rest are counted.
constexpr long NAMED_FAILURES = 50;

// The thumbnail pool: workers take pairs in order until the list is done or
// the run stops; `on_done` gets each pair's number as it finishes. Only a
// file written and recorded counts as made; each failure is named in the log.
void make_thumbnails(Run& run, const Pairs& tasks, const std::function<void(long)>& on_done) {
  // Shared by the workers as the index of the next pair. Each increment is atomic, so no two
  // workers take the same pair. At the end each worker draws one index past the list: 10 pairs and
  // 4 workers leave it at 14.
  std::atomic<size_t> next{0};
  std::mutex done_mu;
  long done = 0;
  auto worker = [&] {
    while (true) {
      // Asked before an index is drawn, so a stopping worker leaves no pair taken but unmade, and
      // a thumbnail already started is finished and recorded.
      if (run.control.wait_then_quit()) return;
      const size_t i = next++;
      if (i >= tasks.size()) return;
      const auto& [path, width] = tasks[i];
      tess::ThumbOptions opts;
      opts.maker = tess::ThumbMaker::CacheBuilder;
      std::string problem;
      bool unreadable = false;
      // An empty result means the photo itself gave no picture. It is counted as unreadable, apart
      // from write and record failures, and does not fail the run.
      if (auto jpeg = tess::do_generate_thumbnail(path, width, opts)) {
        std::error_code ec;
        // The file is written before its row, so a row recorded here points at a file that already
        // exists.
        if (auto file = tess::write_thumb_file(run.thumb_dir, path, width, *jpeg, &ec)) {
          try {
            run.db->store_thumb_path(path, width, file->string());
          } catch (const std::exception& e) {
            // The file stays: the next build records it.
            problem = "Could not record the thumbnail of " + path + ": " + e.what();
          }
        } else {
          problem = "Could not write the thumbnail of " + path + ": " + ec.message();
        }
      } else {
        unreadable = true;
      }
      long number;
      {
        // The counters in run.r are plain numbers shared by the workers, so they change only under
        // this lock while the pool runs. number is fixed here too, which gives each finished pair
        // its own value from 1 up.
        std::lock_guard lock(done_mu);
        number = ++done;
        if (unreadable) {
          ++run.r.thumb_unreadable;
        } else if (!problem.empty()) {
          // Counts first and compares after, so failure 50 is still named and failure 51 is not.
          // With 53 failures the log gets 50 names and then "... and 3 more".
          if (++run.r.thumb_failed <= NAMED_FAILURES) run.sink.log(problem, LineTag::Err);
        } else {
          ++run.r.thumb_done;
        }
      }
      // Called after the lock is released, so a worker busy reporting does not hold up the others'
      // counting. The callback therefore has to cope with calls from several threads at once.
      on_done(number);
    }
  };
  // The pool gives the parallelism: each decode on its own thread, instead
  // of every worker's pipeline spreading over every processor.
  tess::ensure_vips();
  vips_concurrency_set(1);
  std::vector<std::thread> pool;
  for (int k = 0; k < run.workers(); ++k) pool.emplace_back(worker);
  // From here on the workers are finished, so the counters can be read without the lock and the
  // caller may close the store.
  for (auto& t : pool) t.join();
  if (run.r.thumb_failed > NAMED_FAILURES)
    run.sink.log("... and " + n(run.r.thumb_failed - NAMED_FAILURES) + " more thumbnails failed",
                 LineTag::Err);
  if (run.r.thumb_unreadable > 0)
    run.sink.log(n(run.r.thumb_unreadable) + " photos could not be read for a thumbnail",
                 LineTag::Warn);
  // Write and record failures both fail the run. A status cause might read "3 of 1,200 thumbnails
  // could not be written", unless an earlier failure has already claimed the status.
  if (run.r.thumb_failed > 0) {
    run.r.failed = true;
    if (run.failure.empty())
      run.failure = n(run.r.thumb_failed) + " of " + n(static_cast<long>(tasks.size())) +
                    " thumbnails could not be written";
  }
  // Workers that saw Quit simply returned, so the cancellation is noted here, on the calling
  // thread, once they have joined.
  if (run.control.quit_requested()) run.r.cancelled = true;
}

// The thumbnails a build still has to make. A file an interrupted build
// (or a failed record) left without its row is recorded as it is: files
// are renamed into place whole. Anything else at a thumbnail's name is
// made again over it.
Pairs thumbnails_to_make(Run& run, const std::vector<std::string>& images) {
  // Compared as text with the path built below, so a row counts only when it names exactly the
  // file this run would write.
  std::unordered_set<std::string> recorded;
  for (auto& [path, width, file] : run.db->all_thumb_entries()) recorded.insert(std::move(file));
  Pairs tasks;
  long adopted = 0;
  for (const auto& p : images) {
    if (run.control.quit_requested()) break;
    for (int w : THUMB_WIDTHS) {
      const fs::path file = run.thumb_dir / tess::thumb_cache_key(p, w);
      std::error_code ec;
      // Looks at the name itself without following a link. A symbolic link therefore exists but is
      // no regular file, and goes to the list to be made rather than being recorded.
      const auto st = fs::symlink_status(file, ec);
      // Decided by the file and not by the row: a recorded thumbnail whose file has vanished is
      // made again. A status that cannot be read counts as missing as well.
      if (!fs::exists(st)) {
        tasks.emplace_back(p, w);
      } else if (!recorded.count(file.string())) {
        if (fs::is_regular_file(st)) {
          run.db->store_thumb_path(p, w, file.string());
          ++adopted;
        } else {
          tasks.emplace_back(p, w);
        }
      }
    }
  }
  if (adopted > 0)
    run.sink.log("Recorded " + n(adopted) + " thumbnails an interrupted build had left",
                 LineTag::Dim);
  return tasks;
}

std::string rule() { return summary_rule(); }

}  // namespace

std::vector<std::pair<std::string, CachedMeta>> read_cache_metadata(
    const std::vector<std::string>& filepaths, const std::string& et_path) {
  std::vector<std::pair<std::string, CachedMeta>> out;
  if (filepaths.empty() || et_path.empty()) return out;
  // Leads from the file name in ExifTool's answer back to the caller's own path text, which keys
  // the rows. Without it, a different spelling of the same path would be stored as another photo.
  SourceFileMatcher matcher;
  std::vector<std::string> plain, heif;
  for (const auto& p : filepaths) {
    std::string arg = et_file_arg(p);
    matcher.add(arg, p);
    (is_heif(p) ? heif : plain).push_back(std::move(arg));
  }
  // Based on the whole list, and each pass gets it in full: 50 photos allow 100 seconds per pass,
  // and 10 photos allow the minimum of 30.
  const auto timeout =
      std::chrono::seconds(std::max<long long>(30, 2 * static_cast<long long>(filepaths.size())));
  for (int pass = 0; pass < 2; ++pass) {
    const auto& files = pass == 0 ? plain : heif;
    if (files.empty()) continue;
    std::vector<std::string> argv{et_path, "-json"};
    // "-fast2" skips the item data of HEIF files, where their size and EXIF live.
    if (pass == 0) argv.push_back("-fast2");
    argv.insert(argv.end(), {"-charset", "utf8"});
    for (const auto& t : tess::metadata_tag_args()) argv.push_back(t);
    argv.insert(argv.end(), files.begin(), files.end());
    platform::ProcessOptions po;
    po.timeout = timeout;
    auto res = platform::run_process(argv, po);
    // Gives up this pass only, so HEIF records can still come back when the plain pass fails, and
    // the other way round. The exit code is not consulted: whatever was printed is parsed, so one
    // bad file does not cost the batch its other answers.
    if (!res.started || res.timed_out) continue;
    if (res.out.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    auto objects = tess::parse_exif_answer(res.out);
    if (!objects) continue;
    for (const auto& o : *objects) {
      const tess::ExifValue* sf = tess::find_value(o, "SourceFile");
      if (!sf || sf->as_text().empty()) continue;
      auto key = matcher.find(sf->as_text());
      if (!key) continue;  // an answer for a file we cannot name lands on no photo
      out.emplace_back(*key, tess::meta_from_exiftool(o, tess::ReadRules::CacheBuilder));
    }
  }
  return out;
}

// Both limits are exclusive: 1,048,576 bytes show as "1024 KB" and 1,024 as "1024 bytes", while
// 3,000,000 show as "2.9 MB".
std::string freed_str(long long b) {
  char buf[64];
  if (b > 1048576)
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(b) / 1024 / 1024);
  else if (b > 1024)
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(b) / 1024);
  else
    std::snprintf(buf, sizeof buf, "%lld bytes", b);
  return buf;
}

std::string reading_metadata_text(long done, long total, long fresh, long cached) {
  return "Reading metadata... " + n(done) + " / " + n(total) + "  (" + n(fresh) + " new, " +
         n(cached) + " cached)";
}

// Goes from the name to the file to its folder, and one doubt is enough to refuse. A refusal costs
// little, since cleanup drops the row either way and just leaves the file.
bool deletable_thumb_path(const fs::path& thumb_path, const fs::path& thumb_dir) {
  const std::string name = thumb_path.filename().string();
  // 32 digits and the four characters of ".jpg" make 36. The size is tested first, so the substr
  // and the loop below stay within the name.
  if (name.size() != 36 || name.substr(32) != ".jpg") return false;
  // Capital hex digits are refused too; the name has to be in lowercase throughout.
  for (size_t i = 0; i < 32; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(name[i])) return false;
  std::error_code ec;
  if (!thumb_path.is_absolute()) return false;
  // Does not follow links, so a symbolic link with a fitting name is not a regular file here and
  // is refused.
  auto st = fs::symlink_status(thumb_path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  // The folder as written must be the thumbnail folder itself, without links.
  const fs::path parent = thumb_path.parent_path();
  // Refuses a folder written with "." or ".." steps, such as "/cache/x/../", even where it would
  // lead to the right place.
  if (parent.lexically_normal() != parent) return false;
  auto real_parent = fs::canonical(parent, ec);
  if (ec) return false;
  auto real_dir = fs::canonical(thumb_dir, ec);
  if (ec) return false;
  // Both tests must hold: the folders are the same on disk once links are resolved, and the row
  // spells the folder as the normalised thumbnail folder is spelled.
  return real_parent == real_dir && parent == fs::absolute(thumb_dir).lexically_normal();
}

// ------------------------------------------------------------------ build

CacheRunResult cache_build(const CacheEnv& env, const RunControl& control, CacheSink& sink) {
  Run run{env, control, sink, {}, nullptr, {}, {}};
  CacheRunResult& r = run.r;
  const std::string et = run.exiftool();
  sink.status("Scanning images...");
  std::vector<std::string> images;
  try {
    images = scan(env);
    r.total = static_cast<long>(images.size());
    if (images.empty()) {
      sink.log("No images found.", LineTag::Warn);
      // The store is not open yet and the closing steps below are skipped, so this path ends the
      // sink itself.
      sink.end();
      return r;
    }
    sink.log("Found " + n(r.total) + " images.", LineTag::Bold);
    run.open_store();
    sink.bar_maximum(CacheBar::Meta, std::max(r.total, 1L));
    run.open_thumb_dir();

    long done = 0;
    // 120 photos make batches of 50, 50 and 20. Quit is looked at between batches, so a batch that
    // has begun is read and stored before the run stops.
    for (size_t start = 0; start < images.size(); start += CACHE_BATCH) {
      if (run.stop()) break;
      std::vector<std::string> to_read;
      const size_t end = std::min(images.size(), start + CACHE_BATCH);
      for (size_t i = start; i < end; ++i) {
        bool passed_over = false;
        if (fresh_row(*run.db, images[i], &passed_over))
          ++r.meta_skipped;
        else if (!passed_over)
          to_read.push_back(images[i]);
      }
      if (!to_read.empty()) {
        auto results = read_cache_metadata(to_read, et);
        if (!results.empty()) {
          // Stored before it is counted, so meta_new covers only records the store accepted. A
          // photo without an answer gets no record and appears in neither the new nor the cached
          // count.
          run.db->store_batch(results);
          r.meta_new += static_cast<long>(results.size());
        }
      }
      // Counts the photos looked at, cached and passed over ones included, so the bar reaches the
      // total even when nothing had to be read.
      done += static_cast<long>(end - start);
      sink.progress(CacheBar::Meta, done, n(done) + " / " + n(r.total));
      sink.status(reading_metadata_text(done, r.total, r.meta_new, r.meta_skipped));
    }
    // Quit may arrive during the last batch, after the loop's final check; asking again keeps the
    // thumbnail phase from starting.
    if (!r.cancelled && !control.quit_requested()) {
      sink.log(
          "\u2713 Metadata: " + n(r.meta_new) + " new, " + n(r.meta_skipped) + " already cached",
          LineTag::Ok);
      // Runs after the metadata phase and also records files found without a row, so the list
      // holds only thumbnails that really have to be made.
      const Pairs tasks = thumbnails_to_make(run, images);
      r.thumb_total = static_cast<long>(tasks.size());
      if (tasks.empty()) {
        sink.log("\u2713 All thumbnails already exist", LineTag::Ok);
      } else {
        const int workers = run.workers();
        sink.bar_maximum(CacheBar::Thumb, std::max(r.thumb_total, 1L));
        sink.log("Generating " + n(r.thumb_total) + " thumbnails (" + std::to_string(workers) +
                     " workers)...",
                 LineTag::Dim);
        const long total = r.thumb_total;
        make_thumbnails(run, tasks, [&sink, total, workers](long number) {
          // With 47 thumbnails the sink hears of numbers 20, 40 and 47.
          if (number % THUMB_PROGRESS_STEP != 0 && number != total) return;
          sink.progress(CacheBar::Thumb, number, n(number) + " / " + n(total));
          sink.status("Generating thumbnails... " + n(number) + " / " + n(total) + "  (" +
                      std::to_string(workers) + " workers)");
        });
        if (!r.cancelled) {
          // The callback counts finished pairs, failed ones included. This last report shows those
          // really made: 100 pairs with 3 failures end at 97 / 100.
          sink.progress(CacheBar::Thumb, r.thumb_done, n(r.thumb_done) + " / " + n(total));
          if (r.thumb_failed == 0)
            sink.log("\u2713 Thumbnails: " + n(r.thumb_done) + " generated", LineTag::Ok);
          else
            sink.log(
                "Thumbnails: " + n(r.thumb_done) + " generated, " + n(r.thumb_failed) + " failed",
                LineTag::Err);
        }
      }
    } else {
      r.cancelled = true;
    }
  } catch (const std::exception& e) {
    run.error(e);
  }
  // Reached after success, Quit or an exception alike. The pool has joined by now, so no worker
  // still uses the store.
  run.close_store();
  sink.log(rule(), LineTag::Dim);
  if (r.cancelled) {
    sink.log("  Cancelled by user.", LineTag::Warn);
  } else {
    sink.log("  " + n(r.meta_new) + " metadata entries written", LineTag::Dim);
    sink.log("  " + n(r.meta_skipped) + " already cached", LineTag::Dim);
    sink.log("  " + n(r.total) + " images total", LineTag::Bold);
  }
  if (r.failed)
    sink.status("Build failed: " + run.failure + ".");
  else
    sink.status("Done: " + n(r.meta_new) + " new, " + n(r.meta_skipped) + " cached, " + n(r.total) +
                " total.");
  sink.end();
  return r;
}

// ---------------------------------------------------------------- refresh

CacheRunResult cache_refresh(const CacheEnv& env, const RunControl& control, CacheSink& sink) {
  Run run{env, control, sink, {}, nullptr, {}, {}};
  CacheRunResult& r = run.r;
  const std::string et = run.exiftool();
  sink.status("Scanning images and checking for changes...");
  try {
    std::vector<std::string> images = scan(env);
    r.total = static_cast<long>(images.size());
    if (images.empty()) {
      sink.log("No images found.", LineTag::Warn);
      sink.end();
      return r;
    }
    run.open_store();
    run.open_thumb_dir();
    std::vector<std::string> stale;
    for (const auto& p : images) {
      bool passed_over = false;
      // A photo whose time cannot be read is not stale, so its row and thumbnails are left alone.
      if (!fresh_row(*run.db, p, &passed_over) && !passed_over) stale.push_back(p);
    }
    r.stale = static_cast<long>(stale.size());
    sink.log("Found " + n(r.stale) + " stale / uncached images out of " + n(r.total) + ".",
             LineTag::Bold);
    if (stale.empty()) {
      sink.log("\u2713 All metadata up to date.", LineTag::Ok);
      // This early return bypasses the shared closing steps, so it closes the store and ends the
      // sink on its own.
      run.close_store();
      sink.status("All metadata up to date.");
      sink.end();
      return r;
    }
    sink.bar_maximum(CacheBar::Meta, std::max(r.stale, 1L));
    long done = 0;
    for (size_t start = 0; start < stale.size(); start += CACHE_BATCH) {
      if (run.stop()) break;
      std::vector<std::string> batch(
          stale.begin() + static_cast<std::ptrdiff_t>(start),
          stale.begin() + static_cast<std::ptrdiff_t>(std::min(stale.size(), start + CACHE_BATCH)));
      auto results = read_cache_metadata(batch, et);
      if (!results.empty()) {
        // The old pictures go first: once the new row makes the photo fresh,
        // no later refresh would remake them, and a Quit may come before the
        // thumbnail phase. A missing thumbnail is remade by the next build.
        Pairs keys;
        // Goes through the answers and not the batch: a photo ExifTool said nothing about keeps
        // its old thumbnails for now and, having no new row, is stale again at the next refresh.
        for (const auto& [path, meta] : results)
          for (int w : THUMB_WIDTHS) {
            std::error_code ec;
            // The error code is ignored because a photo new to the cache has no thumbnail to
            // remove.
            fs::remove(run.thumb_dir / tess::thumb_cache_key(path, w), ec);
            keys.emplace_back(path, w);
          }
        run.db->delete_thumbs(keys);
        run.db->store_batch(results);
        r.refreshed += static_cast<long>(results.size());
      }
      done += static_cast<long>(batch.size());
      sink.progress(CacheBar::Meta, done, n(done) + " / " + n(r.stale));
      sink.status("Refreshing metadata... " + n(done) + " / " + n(r.stale));
    }
    if (!r.cancelled && control.quit_requested()) r.cancelled = true;
    if (!r.cancelled) {
      sink.log("\u2713 Metadata refreshed for " + n(r.refreshed) + " images", LineTag::Ok);
      Pairs tasks;
      // Covers every stale photo at every width, whether or not its metadata could be read, and
      // does not look at which files exist, since an existing one may show the old picture.
      for (const auto& p : stale)
        for (int w : THUMB_WIDTHS) tasks.emplace_back(p, w);
      r.thumb_total = static_cast<long>(tasks.size());
      sink.bar_maximum(CacheBar::Thumb, std::max(r.thumb_total, 1L));
      sink.log("Regenerating " + n(r.thumb_total) + " thumbnails...", LineTag::Dim);
      const long total = r.thumb_total;
      make_thumbnails(run, tasks, [&sink, total](long number) {
        if (number % THUMB_PROGRESS_STEP != 0 && number != total) return;
        sink.progress(CacheBar::Thumb, number, n(number) + " / " + n(total));
      });
      // Failed thumbnails have already been logged by make_thumbnails, so the success line is left
      // out when there are some.
      if (!r.cancelled && r.thumb_failed == 0)
        sink.log("\u2713 Thumbnails regenerated for " + n(r.stale) + " images", LineTag::Ok);
    }
  } catch (const std::exception& e) {
    run.error(e);
  }
  run.close_store();
  sink.log(rule(), LineTag::Dim);
  if (r.cancelled) {
    sink.log("  Cancelled by user.", LineTag::Warn);
  } else {
    sink.log("  " + n(r.refreshed) + " images refreshed", LineTag::Ok);
    sink.log("  " + n(r.total) + " images total", LineTag::Bold);
  }
  if (r.failed)
    sink.status("Refresh failed: " + run.failure + ".");
  else
    sink.status("Done: " + n(r.refreshed) + " refreshed out of " + n(r.total) + " images.");
  sink.end();
  return r;
}

// ---------------------------------------------------------------- cleanup

CacheRunResult cache_cleanup(const CacheEnv& env, const RunControl& control, CacheSink& sink) {
  // Uses neither the folder nor the subfolder setting of env: every row in the store is checked,
  // whichever folder it came from.
  Run run{env, control, sink, {}, nullptr, {}, {}};
  CacheRunResult& r = run.r;
  sink.status("Checking for orphan entries...");
  try {
    run.open_store();
    run.open_thumb_dir();
    auto exists = [](const std::string& p) {
      std::error_code ec;
      return fs::exists(p, ec) && !ec;  // what cannot be examined counts as gone
    };
    auto thumbs = run.db->all_thumb_entries();
    const long t = static_cast<long>(thumbs.size());
    // An empty store gives t = 0, and the bar still gets a maximum of 1.
    sink.bar_maximum(CacheBar::Meta, std::max(t, 1L));
    sink.log("Checking " + n(t) + " thumbnail entries...", LineTag::Dim);
    Pairs stale_keys;
    for (long i = 0; i < t; ++i) {
      if (run.stop()) break;
      const auto& [path, width, thumb_path] = thumbs[static_cast<size_t>(i)];
      if (!exists(path)) {
        // Rows are collected here and deleted in one call after the loop. If Quit ends the loop
        // early they stay, and the next cleanup finds them again because their photo is still
        // gone.
        stale_keys.emplace_back(path, width);
        // Only our own files: a path from the shared database that points
        // elsewhere loses its row, never a file.
        if (deletable_thumb_path(thumb_path, run.thumb_dir)) {
          std::error_code ec;
          // Read before the removal, as the size cannot be asked for afterwards.
          const auto size = fs::file_size(thumb_path, ec);
          // remove returns false when there was nothing to delete, so the freed bytes and the
          // count cover only files this run deleted itself.
          if (!ec && fs::remove(thumb_path, ec) && !ec) {
            r.freed_bytes += static_cast<long long>(size);
            ++r.removed_thumbs;
          }
        }
      }
      if ((i + 1) % CLEANUP_PROGRESS_STEP == 0)
        sink.progress(CacheBar::Meta, i + 1, n(i + 1) + " / " + n(t));
    }
    if (!r.cancelled && !stale_keys.empty()) {
      run.db->delete_thumbs(stale_keys);
      sink.log("\u2713 Removed " + n(r.removed_thumbs) + " orphan thumbnails", LineTag::Ok);
    }
    if (!r.cancelled) {
      auto paths = run.db->all_meta_paths();
      const long m = static_cast<long>(paths.size());
      sink.bar_maximum(CacheBar::Thumb, std::max(m, 1L));
      sink.log("Checking " + n(m) + " metadata entries...", LineTag::Dim);
      std::vector<std::string> stale_paths;
      for (long i = 0; i < m; ++i) {
        if (run.stop()) break;
        if (!exists(paths[static_cast<size_t>(i)]))
          stale_paths.push_back(paths[static_cast<size_t>(i)]);
        if ((i + 1) % CLEANUP_PROGRESS_STEP == 0)
          sink.progress(CacheBar::Thumb, i + 1, n(i + 1) + " / " + n(m));
      }
      // A stopped check deletes no metadata rows at all, not even those already found to be
      // orphans.
      if (!r.cancelled && !stale_paths.empty()) {
        run.db->delete_meta(stale_paths);
        r.removed_meta = static_cast<long>(stale_paths.size());
        sink.log("\u2713 Removed " + n(r.removed_meta) + " orphan metadata entries", LineTag::Ok);
      }
    }
  } catch (const std::exception& e) {
    run.error(e);
  }
  run.close_store();
  sink.log(rule(), LineTag::Dim);
  if (r.cancelled) {
    sink.log("  Cancelled by user.", LineTag::Warn);
  } else if (r.removed_thumbs == 0 && r.removed_meta == 0) {
    sink.log("  No orphan entries found. Cache is clean.", LineTag::Ok);
  } else {
    if (r.removed_thumbs)
      sink.log("  " + n(r.removed_thumbs) + " thumbnails removed (" + freed_str(r.freed_bytes) +
                   " freed)",
               LineTag::Dim);
    if (r.removed_meta)
      sink.log("  " + n(r.removed_meta) + " metadata entries removed", LineTag::Dim);
  }
  sink.status("Cleanup done: " + n(r.removed_thumbs) + " thumbnails, " + n(r.removed_meta) +
              " metadata entries removed.");
  sink.end();
  return r;
}

}  // namespace tess::sync
