// The gallery half of Glimmerand's bridge object: folder open, progressive
// metadata load, worker status, page records, background maintenance and the
// view commands. The page calls the public methods by name (the program
// registers them on its web-view bridge); the object answers the page only
// through PageWindow::call, so every value reaches the page as JSON.
//
// Generations: every folder open scans the catalogue into a new generation
// (ImageStore::generation). Everything the back end sends for a folder
// carries that number: open_folder's answer, each onMetadataBatch push and
// onLoadingComplete, and the loopback base address. The page keeps only the
// newest generation's records, and the server refuses older ones.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/loopback_server.h"
#include "browser/page_window.h"
#include "suite/imagecache/image_catalogue.h"

namespace tess::browser {

using Json = nlohmann::json;

// Pauses of the background maintenance (tests shorten them).
struct MaintenanceSleeps {
  std::chrono::milliseconds before_start{3000};
  std::chrono::milliseconds every_hundred{50};
  std::chrono::milliseconds after_refreshed{2000};
  std::chrono::milliseconds after_up_to_date{1000};
  std::chrono::milliseconds summary{3000};  // clean-up and migration summaries
  std::chrono::milliseconds migration_step{10};
};

// The start-up folder's first screen as the page asks it: `count` photos
// from the first, each `width` wide (count 0: none).
struct FirstScreen {
  int width = 0;
  int count = 0;
};

struct GalleryOptions {
  std::string date_format = "D.M.YYYY";
  std::filesystem::path handoff_file;    // empty: ".glimmerand_open" in the data folder
  std::filesystem::path thumbcache_dir;  // cleaned folder; empty: the data folder's "thumbcache"
  // The page's first screen at its last start (see note_first_screen);
  // empty: "gallery_first_screen.json" in the data folder.
  std::filesystem::path first_screen_file;
  // Made ahead when no start has noted its first screen yet.
  FirstScreen first_start_screen;
  MaintenanceSleeps sleeps;
  std::chrono::milliseconds old_load_wait{2000};
  // Between two pushes of cached records: each push is one script the page
  // runs, and a queue of them would hold its main thread (timers, input,
  // painting the first thumbnails) until the last one ran.
  std::chrono::milliseconds cached_batch_pause{8};
  // The pause while the page scrolls, and how long after its last note of
  // scrolling (note_scrolling) it still counts as scrolling: a push is
  // parsed and taken in by the page's thread, a few ms a frame that a fast
  // scroll has no room for.
  std::chrono::milliseconds scrolling_batch_pause{100};
  std::chrono::milliseconds scrolling_quiet{400};
  // At most one worker status push per interval (0: every change at once):
  // each thumbnail starts and ends a worker, and each push is a script the
  // page compiles and runs. The last state always follows.
  std::chrono::milliseconds worker_status_interval{250};
};

class GalleryApi {
 public:
  // `server` may be null (no addresses then; port 0).
  GalleryApi(ImageStore& store, ThumbnailServer* server, GalleryOptions opts = {});
  // Stops and joins the background threads.
  ~GalleryApi();
  GalleryApi(const GalleryApi&) = delete;
  GalleryApi& operator=(const GalleryApi&) = delete;

  void set_window(std::shared_ptr<PageWindow> window);
  std::shared_ptr<PageWindow> window() const;
  void set_startup(std::string folder, bool subfolders);
  // Scans the folder of the command line while the page is still starting:
  // the page's open of that folder then finds the catalogue made, the first
  // new photos' records read and the thumbnails of its first screen being
  // made: as the page's last start noted it, else as the options guess it.
  // `exiftool_ready` (when given) is called before its first ExifTool run,
  // once the photos whose records are cached are queued. Any thread.
  void prescan_startup(const std::function<void()>& exiftool_ready = {});
  // What the page's first screen of the start-up folder asked: `count`
  // photos from the first, `width` wide. Kept for the next start, whose
  // window, zoom, layout and order are the same.
  void note_first_screen(int width, int count);
  // The page scrolls, or builds a new folder's first screen: cached records
  // are pushed at the slower pace for a while
  // (GalleryOptions::scrolling_batch_pause). Any thread.
  void note_scrolling();

  // Bridge methods.
  Json get_startup_args();
  Json open_folder(const std::string& path, bool subfolders = false);
  int get_image_count() const;
  // The page's next thumbnails, [[index, width], ...] of `generation`, made
  // ahead of its requests (ThumbnailServer::prepare_thumbs); anything else
  // in the list is passed over.
  void prepare_thumbs(std::uint64_t generation, const Json& thumbs);
  std::string get_thumb_base() const;
  Json get_image_info(int idx) const;  // null outside the catalogue
  bool set_rating(int idx, int rating, std::string* why = nullptr);
  // The next slide from idx by dir steps (private photos stepped over), with
  // full_url, idx and total; {"error": ...} without images.
  Json get_slide(long long idx, long long dir);
  Json get_filter_options() const;
  Json apply_view(const std::string& location, int min_rating,
                  const std::optional<std::vector<std::string>>& keywords,
                  const std::string& sort_key, bool sort_asc, const std::string& group_key) const;
  std::string browse_folder();
  void exit_app();
  // Closes every window but the main one (the viewer's close button).
  void close_viewer();

  // Worker registry (any thread; keyed by the calling thread).
  void worker_start(const std::string& activity = "");
  void worker_end();
  void worker_update_activity(const std::string& activity);
  void set_activity(const std::string& msg);
  // Count and text the page's worker indicator shows.
  std::pair<int, std::string> worker_status() const;

  // The private gate: whether the page has been let show private photos.
  // Locked at start and whenever the page locks or loads anew; while locked,
  // every list and view of the back end leaves private photos out.
  bool private_shown() const { return private_shown_.load(); }
  void set_private_shown(bool shown) { private_shown_.store(shown); }
  // Whether the photo at idx must not be shown now.
  bool hidden_as_private(int idx) const;

  // `answer` with the file name ("name") of each photo its "errors" name by
  // "idx", so the page can say which photo a write failed for.
  Json name_failures(Json answer) const;

  // Records.
  Json img_to_js(int idx, const ImageEntry& img) const;
  void push_to_js(const Json& batch, int pct, std::uint64_t generation);

  // The generation of the folder being shown (0 before the first open and
  // while an open is scanning).
  std::uint64_t load_generation() const { return load_generation_.load(); }
  ImageStore& store() { return store_; }
  ThumbnailServer* server() { return server_; }
  std::string format_date(const std::string& raw) const;

  // Background work; public for tests, which run them on their own thread.
  void background_load(std::uint64_t generation);
  void background_maintenance(std::uint64_t generation);
  void cleanup_orphan_thumbs();
  void run_pending_migrations();
  void migrate_001_purge_orphan_thumbs(MetadataCache& db);
  // Waits for the load and maintenance threads started so far (tests).
  void join_background();

  static const std::vector<std::string>& migration_ids();

 private:
  bool generation_current(std::uint64_t generation) const {
    return load_generation_.load() == generation;
  }
  bool loading(std::uint64_t generation) const { return loading_gen_.load() == generation; }
  void push_worker_status();
  // Sleeps unless the object is being destroyed; false then.
  bool pause(std::chrono::milliseconds d);
  // Runs `body` on a background thread; returns its done flag.
  std::shared_ptr<bool> start_thread(std::function<void()> body);
  bool page_scrolling() const;  // noted within GalleryOptions::scrolling_quiet
  void load_phase_cached(std::uint64_t generation, int total, int done_count);
  void load_phase_stale(std::uint64_t generation, int total, int done_count);
  // Reads the records of these stale photos (in index order) with ExifTool,
  // a run of neighbours at a time while `go` (when given) answers true.
  void read_stale(const std::vector<int>& slice, const std::function<bool()>& go = {});
  // Reads the records of the start-up folder's first screen and queues its
  // thumbnails (under open_mutex_); answers the rest of the first slice of
  // new photos, to be read next.
  std::vector<int> read_ahead_startup(std::uint64_t generation,
                                      const std::function<void()>& exiftool_ready);
  // Waits for the start-up read of this folder's first new photos and
  // pushes their records (its load then reads the others).
  void push_read_ahead(std::uint64_t generation);
  bool refresh_changed_image(int idx, const std::string& path);

  ImageStore& store_;
  ThumbnailServer* server_;
  GalleryOptions opts_;

  mutable std::mutex window_mutex_;
  std::shared_ptr<PageWindow> window_;
  std::string startup_folder_;
  bool startup_subfolders_ = false;
  std::pair<std::string, bool> startup() const;  // the folder and subfolders given

  // A folder name that is not UTF-8 reaches the page as text with U+FFFD in
  // place of its stray bytes; the page hands that text back to open_folder,
  // which opens the folder it stands for.
  std::string page_folder_text(const std::string& folder);
  std::string folder_from_page(const std::string& text) const;
  mutable std::mutex folder_texts_mutex_;
  std::map<std::string, std::string> folder_texts_;  // page text -> folder

  std::mutex open_mutex_;  // folder opens one at a time
  // The start-up folder's scan made before the page asked (under open_mutex_).
  struct Prescan {
    std::string folder;
    bool subfolders = false;
    std::uint64_t generation = 0;
    int count = 0;
  };
  std::optional<Prescan> prescan_;
  // The start-up folder's first new photos, read before its load reads the
  // others.
  struct ReadAhead {
    std::uint64_t generation = 0;
    std::vector<int> indices;
    bool read = true;
  };
  std::mutex ahead_mutex_;
  std::condition_variable ahead_cv_;
  ReadAhead ahead_;  // under ahead_mutex_
  std::atomic<std::uint64_t> load_generation_{0};
  std::atomic<bool> private_shown_{false};
  // steady_clock ticks of the page's last note_scrolling (0: none yet).
  std::atomic<std::chrono::steady_clock::rep> scrolled_at_{0};
  std::atomic<std::uint64_t> loading_gen_{0};  // the generation whose load may go on

  mutable std::mutex worker_mutex_;
  std::mutex status_push_mutex_;  // worker status pushes reach the page in order
  std::chrono::steady_clock::time_point last_status_push_;  // under status_push_mutex_
  bool status_push_due_ = false;  // a later push is on its way; under status_push_mutex_
  int active_workers_ = 0;
  std::map<std::thread::id, std::string> worker_activities_;

  std::mutex threads_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  struct Background {
    std::thread thread;
    std::shared_ptr<bool> done;  // under threads_mutex_
  };
  std::vector<Background> threads_;
  std::shared_ptr<bool> last_load_done_;
};

}  // namespace tess::browser
