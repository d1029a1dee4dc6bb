/*
 * Connects the gallery page with the image store and the loopback server: it opens folders, sends
 * their records to the page in batches, and answers requests for photo details, slides, views and
 * ratings. open_folder() scans under open_mutex_ and makes the new generation current;
 * background_load() then sends the cached records, those read ahead at start-up and the newly read
 * ones. The load checks its generation on the way, so a newer open makes it stop. Threads begun
 * with start_thread() are joined by the destructor, which first sets stopping_. Worker counts and
 * activity texts reach the page through the window.
 */
#include "browser/gallery_api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "suite/date_format.h"
#include "suite/file_read.h"
#include "suite/file_write.h"
#include "suite/imagecache/text_utils.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/number_text.h"
#include "suite/paths.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::browser {
namespace {

// Keeps ratios short in the JSON: 4/3 goes out as 1.333.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

}  // namespace

// Only options left empty take a default from paths(). The store and the server are kept by
// reference and pointer, so both must outlive this object.
GalleryApi::GalleryApi(ImageStore& store, ThumbnailServer* server, GalleryOptions opts)
    : store_(store), server_(server), opts_(std::move(opts)) {
  if (opts_.handoff_file.empty()) opts_.handoff_file = paths().user_data_dir / ".glimmerand_open";
  if (opts_.thumbcache_dir.empty()) opts_.thumbcache_dir = paths().thumbcache_dir;
  if (opts_.first_screen_file.empty())
    opts_.first_screen_file = paths().user_data_dir / "gallery_first_screen.json";
  // Without a server no actions are registered, and the other methods answer with port 0 or an
  // empty address.
  if (!server_) return;
  // The viewer's data API: the actions whose methods exist here.
  server_->add_get_action("set_rating", [](const ApiRequest& r) {
    int idx = api_index_param(r.params, "idx", 0);
    long long rating = api_int_param(r.params, "rating", 0);
    // Tested before the cast to int: 4294967297 would otherwise turn into 1 and pass as a rating.
    if (rating < 0 || rating > 5) throw ApiBadRequest("invalid rating: " + std::to_string(rating));
    std::string why;
    // A failed write still answers 200, so the page has to read "ok".
    if (r.api.set_rating(idx, static_cast<int>(rating), &why)) return ApiReply{200, {{"ok", true}}};
    return ApiReply{200, {{"ok", false}, {"error", why}}};
  });
  server_->add_get_action("get_info", [](const ApiRequest& r) {
    Json info = r.api.get_image_info(api_index_param(r.params, "idx", 0));
    if (info.is_null()) return ApiReply{200, {{"error", "not found"}}};
    return ApiReply{200, std::move(info)};
  });
  server_->add_get_action("get_slide", [](const ApiRequest& r) {
    long long idx = api_int_param(r.params, "idx", 0);
    long long dir = api_int_param(r.params, "dir", 1);
    return ApiReply{200, r.api.get_slide(idx, dir)};
  });
  server_->add_get_action("close_viewer", [](const ApiRequest& r) {
    r.api.close_viewer();
    return ApiReply{200, {{"ok", true}}};
  });
}

GalleryApi::~GalleryApi() {
  {
    // Set under the mutex the waits use. Otherwise a thread that has just found stopping_ false
    // and is about to sleep could miss the notification.
    std::lock_guard g(threads_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  loading_gen_ = 0;
  load_generation_ = 0;
  join_background();
}

void GalleryApi::set_window(std::shared_ptr<PageWindow> window) {
  std::lock_guard g(window_mutex_);
  window_ = std::move(window);
}

// Returns a shared copy, so a caller can go on using the window without the lock even when
// set_window() replaces it. It is null while there is no window, and callers test for that.
std::shared_ptr<PageWindow> GalleryApi::window() const {
  std::lock_guard g(window_mutex_);
  return window_;
}

// Folder and flag change under one lock, so startup() cannot pair the folder of one call with the
// flag of another.
void GalleryApi::set_startup(std::string folder, bool subfolders) {
  std::lock_guard g(window_mutex_);
  startup_folder_ = std::move(folder);
  startup_subfolders_ = subfolders;
}

std::pair<std::string, bool> GalleryApi::startup() const {
  std::lock_guard g(window_mutex_);
  return {startup_folder_, startup_subfolders_};
}

// Scans the start-up folder before the page asks for it. open_folder() takes the result from
// prescan_, and push_read_ahead() takes the records named in ahead_. exiftool_ready is called from
// read_ahead_startup() only, so not when there is no folder, when one is already scanned or when
// the scan fails.
void GalleryApi::prescan_startup(const std::function<void()>& exiftool_ready) {
  auto [folder, subfolders] = startup();
  if (folder.empty()) return;
  std::uint64_t generation = 0;
  std::vector<int> rest;
  {
    // Held until ahead_ is filled, so an open_folder() that arrives meanwhile waits and then finds
    // the scan ready to use.
    std::lock_guard open(open_mutex_);
    if (store_.scan_done()) return;  // the page opened a folder first
    try {
      const int count = store_.scan(folder, subfolders);
      prescan_ = Prescan{folder, subfolders, store_.generation(), count};
    } catch (const std::exception& e) {
      // The page's own open lists the folder again and shows what fails.
      log::info(std::string("start-up folder not scanned ahead: ") + e.what());
      return;
    }
    generation = prescan_->generation;
    rest = read_ahead_startup(generation, exiftool_ready);
    std::lock_guard g(ahead_mutex_);
    // Must be in place before open_mutex_ is released. Otherwise the page's load could reach
    // push_read_ahead() first, see another generation and leave these records out.
    ahead_ = {generation, rest, false};
  }
  // The rest of the first slice of new photos is read outside the open: the
  // page's open answers at once, and its load takes these records in.
  read_stale(rest, [this, generation] { return store_.generation() == generation; });
  {
    // Set even when a newer scan cut the reading short, because push_read_ahead() waits for it
    // without a time limit.
    std::lock_guard g(ahead_mutex_);
    ahead_.read = true;
  }
  ahead_cv_.notify_all();
}

void GalleryApi::push_read_ahead(std::uint64_t generation) {
  std::vector<int> read;
  {
    std::unique_lock g(ahead_mutex_);
    // A folder that was not scanned ahead has another generation here and returns without waiting.
    if (ahead_.generation != generation) return;
    ahead_cv_.wait(g, [&] { return ahead_.read; });
    // Taking the list out means its records are sent once. Photos that could not be read are
    // skipped below.
    read = std::exchange(ahead_.indices, {});
  }
  Json batch = Json::array();
  for (int idx : read) {
    auto img = store_.get_in_generation(idx, generation);
    if (img && img->meta_loaded) batch.push_back(img_to_js(idx, *img));
  }
  if (!batch.empty()) push_to_js(batch, 0, generation);
}

namespace {

constexpr int STALE_BATCH = 200;        // photos a stale slice reads with one ExifTool
constexpr int MAX_FIRST_SCREEN = 1000;  // photos of a first screen made ahead

// A missing, unreadable or out-of-range file gives a default FirstScreen, and read_ahead_startup()
// then falls back to first_start_screen when the count is 0.
FirstScreen read_first_screen(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  try {
    const auto text = read_whole_file(file, &ec);
    if (!text) throw std::system_error(ec);
    const Json doc = read_json<Json>(*text);
    const FirstScreen s{doc.at("width").get<int>(), doc.at("count").get<int>()};
    // The file is checked like any input: a huge count would otherwise make the start-up read far
    // more than a screen.
    if (s.width < 1 || s.width > MAX_THUMB_WIDTH || s.count < 1 || s.count > MAX_FIRST_SCREEN)
      return {};
    return s;
  } catch (const std::exception& e) {
    // Nothing is made ahead; the page's own names make its first screen.
    log::info(std::string("first screen file: ") + e.what());
    return {};
  }
}

}  // namespace

// Reads the records of the first screen, has its thumbnails made, and returns the stale indices
// left for later. With a screen of 30 and stale photos 10, 20, 40 and 300, it reads 10 and 20 and
// returns 40 and 300. The binary searches need stale_indices() in ascending order.
// prescan_startup() calls this with open_mutex_ held.
std::vector<int> GalleryApi::read_ahead_startup(std::uint64_t generation,
                                                const std::function<void()>& exiftool_ready) {
  FirstScreen screen = read_first_screen(opts_.first_screen_file);
  if (screen.count == 0) screen = opts_.first_start_screen;
  const std::vector<int> stale = store_.stale_indices();
  const auto end = stale.begin() + std::min<std::size_t>(stale.size(), STALE_BATCH);
  // The photos the first screen shows come first: whether one is private
  // is known only from its record.
  const auto first = std::lower_bound(stale.begin(), end, screen.count);
  // With a count of 0, first equals stale.begin(), so nothing is read here and up to 200 indices
  // are returned. Otherwise the screen's records are read but no thumbnails are prepared.
  if (!server_ || screen.count <= 0 || private_shown()) {
    if (exiftool_ready) exiftool_ready();
    read_stale({stale.begin(), first});
    return {first, end};
  }
  // The page starts in index order with private photos hidden: its first
  // screen is among the first photos, less those known to be private (one
  // whose record could not be read may be private too). Each is made once
  // its record says it may be shown.
  auto make_shown = [&](auto&& indices) {
    std::vector<std::pair<int, int>> thumbs;
    for (int i : indices) {
      auto img = store_.get_in_generation(i, generation);
      if (img && img->meta_loaded && !img->personal) thumbs.emplace_back(i, screen.width);
    }
    server_->prepare_thumbs(generation, thumbs, true);
  };
  // Photos of the screen that are not stale need no ExifTool, so their thumbnails are asked for
  // before it is started.
  std::vector<int> cached;
  for (int i = 0; i < std::min(screen.count, store_.total()); ++i)
    if (!std::binary_search(stale.begin(), first, i)) cached.push_back(i);
  make_shown(cached);
  if (exiftool_ready) exiftool_ready();
  // ExifTool runs one at a time, and each starts in about 0.1 s: the first
  // run reads only as many photos as are made at once, which are made while
  // a second run reads the rest of the screen.
  const auto step =
      stale.begin() + std::min<std::ptrdiff_t>(first - stale.begin(), thumb_workers());
  // With 4 thumbnail workers and 10 stale photos on the screen, the parts hold 4 and 6. An empty
  // part makes read_stale() do nothing.
  for (const std::vector<int>& part :
       {std::vector<int>(stale.begin(), step), std::vector<int>(step, first)}) {
    read_stale(part);
    make_shown(part);
  }
  return {first, end};
}

void GalleryApi::note_scrolling() {
  // The time is kept as a bare tick count so that one atomic holds it. Relaxed order is enough
  // because no other data depends on it.
  scrolled_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
}

bool GalleryApi::page_scrolling() const {
  const auto at = scrolled_at_.load(std::memory_order_relaxed);
  // Zero stands for "no scrolling noted yet".
  if (at == 0) return false;
  const std::chrono::steady_clock::time_point noted{std::chrono::steady_clock::duration(at)};
  return std::chrono::steady_clock::now() - noted < opts_.scrolling_quiet;
}

// An impossible width or count is ignored, while a count that is too large is cut: 2400 is saved
// as 1000, which read_first_screen() still accepts.
void GalleryApi::note_first_screen(int width, int count) {
  if (width < 1 || width > MAX_THUMB_WIDTH || count < 1) return;
  count = std::min(count, MAX_FIRST_SCREEN);
  const FirstScreen saved = read_first_screen(opts_.first_screen_file);
  // An unchanged screen costs a read but no write.
  if (saved.width == width && saved.count == count) return;
  const Json doc = {{"width", width}, {"count", count}};
  FileWriteOptions fo;
  fo.mode = 0600;
  fo.durable = false;  // a lost note only makes the next start's first screen later
  if (const std::error_code ec = write_file_atomic(opts_.first_screen_file, doc.dump(), fo))
    log::warning("first screen file: " + ec.message());
}

std::string GalleryApi::format_date(const std::string& raw) const {
  return tess::format_date(raw, opts_.date_format);
}

// ---- start-up arguments and folder open ----

namespace {

// The hand-off file writes a folder byte that is not UTF-8 as the escape
// "\udcXX" (XX from 80 to FF), which a strict JSON parser refuses. Each is
// turned into a private marker the parser accepts and mapped back to its
// byte after parsing; an escaped backslash before "udc" is left alone.
const std::string BYTE_MARK = "\xef\xbf\xbf";  // U+FFFF, never in a file name

std::string mark_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    // Backslash, "udc" and two hex digits make six characters. The first digit must be 8 or
    // higher, for 80 to FF. isxdigit has to come before strchr, which would also match a zero
    // byte.
    if (i + 6 <= text.size() &&
        (text.compare(i + 1, 3, "udc") == 0 || text.compare(i + 1, 3, "uDC") == 0) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 5])) &&
        std::strchr("89abcdefABCDEF", text[i + 4])) {
      out += "\\uffff";
      out += text.substr(i + 4, 2);
      // Together with the loop's own step this passes the six characters.
      i += 5;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string unmark_bytes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // The mark takes three bytes in UTF-8 and the hex digits two, hence 5.
    if (text.compare(i, 3, BYTE_MARK) == 0 && i + 5 <= text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 3, 2), nullptr, 16));
      i += 5;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

// A folder given through set_startup() wins; the hand-off file is looked at only without one.
Json GalleryApi::get_startup_args() {
  auto [folder, subfolders] = startup();
  if (folder.empty()) {
    // Stops at the first trouble; what was taken before it stands.
    try {
      std::error_code ec;
      if (fs::exists(opts_.handoff_file, ec)) {
        std::ifstream in(opts_.handoff_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) throw std::runtime_error("unreadable");
        // Rejects text that is not UTF-8 (bytes arrive escaped, see above).
        Json doc = read_json<Json>(mark_lone_surrogates(text.str()));
        if (!doc.is_object()) throw std::runtime_error("not an object");
        folder = unmark_bytes(doc.value("folder", std::string()));
        subfolders = doc.value("subfolders", false);
        // Removed only after both values were taken, so a folder handed over opens once, and a
        // file that fails to parse stays in place.
        fs::remove(opts_.handoff_file);
      }
    } catch (const std::exception& e) {
      log::warning(std::string("hand-off file: ") + e.what());
    }
  }
  return {{"folder", page_folder_text(folder)}, {"subfolders", subfolders}};
}

// JSON text must be UTF-8, so a folder with other bytes goes to the page as readable text and
// folder_from_page() finds the real bytes again. When two folders give the same text, the later
// one holds the entry.
std::string GalleryApi::page_folder_text(const std::string& folder) {
  if (is_valid_utf8(folder)) return folder;
  std::string text = utf8_text(folder, false);
  std::lock_guard g(folder_texts_mutex_);
  folder_texts_[text] = folder;
  return text;
}

// Text without an entry is returned as it is, which is the normal case for UTF-8 folder names.
std::string GalleryApi::folder_from_page(const std::string& text) const {
  std::lock_guard g(folder_texts_mutex_);
  auto it = folder_texts_.find(text);
  return it == folder_texts_.end() ? text : it->second;
}

// Runs body on a thread the destructor will join, and returns a flag that turns true when body has
// ended. Read the flag under threads_mutex_, and do not call this while holding that mutex. body
// must catch its own exceptions, since one that leaves a std::thread ends the program.
std::shared_ptr<bool> GalleryApi::start_thread(std::function<void()> body) {
  // Shared because open_folder() may still look at the flag after the thread's entry has been
  // erased.
  auto done = std::make_shared<bool>(false);
  std::lock_guard g(threads_mutex_);
  // Threads that have ended are joined here, so the list stays short.
  std::erase_if(threads_, [](Background& b) {
    // The flag is set during the thread's last use of threads_mutex_, so joining while holding
    // that mutex cannot deadlock.
    if (!*b.done) return false;
    b.thread.join();
    return true;
  });
  threads_.push_back({std::thread([this, done, body = std::move(body)] {
                        body();
                        {
                          std::lock_guard g(threads_mutex_);
                          *done = true;
                        }
                        stop_cv_.notify_all();
                      }),
                      done});
  return done;
}

void GalleryApi::join_background() {
  // Repeats because a thread may start another before it ends, as background_load() does with
  // background_maintenance(). The handles are moved out first, since an ending thread needs
  // threads_mutex_ to set its flag.
  while (true) {
    std::vector<std::thread> to_join;
    {
      std::lock_guard g(threads_mutex_);
      for (auto& b : threads_) to_join.push_back(std::move(b.thread));
      threads_.clear();
    }
    if (to_join.empty()) return;
    for (auto& t : to_join)
      if (t.joinable()) t.join();
  }
}

// Sleeps for up to d but wakes early on shutdown, and returns false when the caller should stop. A
// zero duration only asks.
bool GalleryApi::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(threads_mutex_);
  if (d.count() > 0) stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

Json GalleryApi::open_folder(const std::string& path, bool subfolders) {
  // Opens run one at a time, and also wait for the scan of prescan_startup().
  std::lock_guard open(open_mutex_);
  // From here until the scan is done no generation is current: older threads
  // stop at their next check and their pushes are dropped.
  loading_gen_ = 0;
  load_generation_ = 0;
  {
    // The wait has a limit, so a slow old load cannot hold up the new folder for ever. One that
    // outlasts it still ends at its next generation check.
    std::unique_lock lock(threads_mutex_);
    if (last_load_done_)
      stop_cv_.wait_for(lock, opts_.old_load_wait,
                        [this] { return *last_load_done_ || stopping_; });
  }
  // A large folder takes seconds: the activity line counts what is done.
  auto shown = std::chrono::steady_clock::now();
  // Shows a message at most every 200 ms, and none for a scan that is quicker than that. rows
  // stays 0 until cached rows are being taken in, which switches the text.
  auto progress = [&](int listed, int rows) {
    const auto now = std::chrono::steady_clock::now();
    if (now - shown < std::chrono::milliseconds(200)) return;
    shown = now;
    set_activity(rows == 0 ? "Scanning folder... " + with_separators(listed) + " images"
                           : "Scanning folder... " + with_separators(rows) + " of " +
                                 with_separators(listed) + " images from the cache");
  };
  const std::string folder = folder_from_page(path);
  int count = 0;
  // The generation test makes sure no other scan has replaced the store's contents since the
  // start-up scan.
  if (prescan_ && prescan_->folder == folder && prescan_->subfolders == subfolders &&
      prescan_->generation == store_.generation())
    count = prescan_->count;
  else
    count = store_.scan(folder, subfolders, progress);
  prescan_.reset();  // an open takes it once; a later one lists the folder again
  std::uint64_t gen = store_.generation();
  load_generation_ = gen;
  int port = server_ ? server_->port() : 0;
  Json answer = {{"count", count},
                 {"port", port},
                 {"generation", gen},
                 {"base", server_ ? server_->base_address(gen) : std::string()}};
  // An empty folder starts no load, so onLoadingComplete is not sent for it; the count of 0 has to
  // tell the page.
  if (count == 0) return answer;
  // Must come before the thread starts: the load clears this value at its end, and setting it
  // afterwards could leave it standing.
  loading_gen_ = gen;
  last_load_done_ = start_thread([this, gen] { background_load(gen); });
  return answer;
}

// ---- progressive load ----

void GalleryApi::load_phase_cached(std::uint64_t generation, int total, int done_count) {
  // Full batches go out with 0 percent and only the remainder carries the real share. 1200 loaded
  // records are sent as 500, 500 and 200; exactly 1000 leave no remainder.
  Json batch = Json::array();
  for (int i = 0; i < total; ++i) {
    // The exception ends the whole load, not just this phase; background_load() sees that the
    // generation is outdated and shows nothing.
    if (!generation_current(generation)) throw std::runtime_error("superseded");
    auto img = store_.get_in_generation(i, generation);
    if (!img) throw std::runtime_error("superseded");
    if (img->meta_loaded) batch.push_back(img_to_js(i, *img));
    if (batch.size() >= 500) {
      push_to_js(batch, 0, generation);
      batch = Json::array();
      std::this_thread::sleep_for(page_scrolling() ? opts_.scrolling_batch_pause
                                                   : opts_.cached_batch_pause);
    }
  }
  if (!batch.empty()) push_to_js(batch, done_count * 100 / std::max(total, 1), generation);
}

void GalleryApi::load_phase_stale(std::uint64_t generation, int total, int done_count) {
  std::vector<int> stale = store_.stale_indices();
  // Those the start-up read took in are read no more.
  std::erase_if(stale, [&](int i) {
    auto img = store_.get_in_generation(i, generation);
    return img && img->meta_loaded;
  });
  // Counted afresh because the start-up read may have added records since the load began. With
  // 1000 photos of which 150 are still stale, it starts at 850.
  done_count = total - static_cast<int>(stale.size());
  if (!generation_current(generation)) return;
  if (!stale.empty())
    set_activity("Reading metadata for " + std::to_string(stale.size()) + " new images...");
  // 450 stale photos are read as slices of 200, 200 and 50, each sent to the page before the next
  // is read.
  for (std::size_t si = 0;
       si < stale.size() && loading(generation) && generation_current(generation);
       si += STALE_BATCH) {
    std::vector<int> slice(stale.begin() + si,
                           stale.begin() + std::min(stale.size(), si + STALE_BATCH));
    read_stale(slice, [&] { return loading(generation) && generation_current(generation); });
    Json batch = Json::array();
    for (int idx : slice) {
      auto img = store_.get_in_generation(idx, generation);
      if (img && img->meta_loaded) batch.push_back(img_to_js(idx, *img));
    }
    if (!batch.empty()) {
      // Only records that were read count, so unreadable photos keep the percentage below 100. The
      // end of the load is told by onLoadingComplete instead.
      done_count += static_cast<int>(batch.size());
      push_to_js(batch, done_count * 100 / std::max(total, 1), generation);
    }
  }
}

// Joins neighbouring indices, because read_metadata_batch() takes a start and a count: {3, 4, 5,
// 9} becomes (3, 3) and (9, 1). The indices should ascend, or the runs fall apart. go is asked
// before each run, and an empty go reads everything.
void GalleryApi::read_stale(const std::vector<int>& slice, const std::function<bool()>& go) {
  std::vector<std::pair<int, int>> runs;
  for (int idx : slice) {
    if (!runs.empty() && runs.back().first + runs.back().second == idx)
      ++runs.back().second;
    else
      runs.emplace_back(idx, 1);
  }
  for (auto [start, count] : runs) {
    if (go && !go()) break;
    try {
      store_.read_metadata_batch(start, count);
    } catch (const std::exception& e) {
      // The slice's photos stay without metadata; the load goes on.
      set_activity(std::string("Could not read metadata: ") + e.what());
    }
  }
}

void GalleryApi::background_load(std::uint64_t generation) {
  // Must be paired with worker_end() on the same thread, since activity texts are kept by thread
  // id.
  worker_start("Reading metadata");
  bool superseded = false;
  try {
    int total = store_.total();
    int done_count = store_.metadata_loaded();
    load_phase_cached(generation, total, done_count);
    push_read_ahead(generation);
    load_phase_stale(generation, total, done_count);
  } catch (const std::exception& e) {
    // An exception while the generation is still current is a real failure and is shown; one
    // caused by a newer open is not.
    superseded = !generation_current(generation);
    if (!superseded) set_activity(std::string("Loading stopped: ") + e.what());
  }
  std::uint64_t mine = generation;
  loading_gen_.compare_exchange_strong(mine, 0);  // only this generation's flag
  worker_end();
  auto win = window();
  // A load that failed in its own generation still gets here, so the page is told of the end in
  // that case too.
  if (superseded || !win || !generation_current(generation)) return;
  win->call("onLoadingComplete", Json::array({generation}));
  // Runs on a thread of its own, so last_load_done_ turns true without waiting for it and the next
  // open_folder() is not held up.
  start_thread([this, generation] { background_maintenance(generation); });
}

// ---- worker status ----

void GalleryApi::worker_start(const std::string& activity) {
  {
    std::lock_guard g(worker_mutex_);
    ++active_workers_;
    if (!activity.empty()) worker_activities_[std::this_thread::get_id()] = activity;
  }
  // Called after the lock is released, because worker_status() takes worker_mutex_ itself.
  push_worker_status();
}

void GalleryApi::worker_end() {
  {
    std::lock_guard g(worker_mutex_);
    active_workers_ = std::max(0, active_workers_ - 1);
    worker_activities_.erase(std::this_thread::get_id());
  }
  push_worker_status();
}

// Changes only the text and pushes nothing; the page sees it with the next status push.
void GalleryApi::worker_update_activity(const std::string& activity) {
  std::lock_guard g(worker_mutex_);
  worker_activities_[std::this_thread::get_id()] = activity;
}

// Equal texts are counted together: two threads with "Reading metadata" and one with "Scanning"
// give 3 and "Reading metadata (2), Scanning". Workers that gave no text show as, say, "3 active".
std::pair<int, std::string> GalleryApi::worker_status() const {
  int count;
  std::map<std::string, int> tally;  // ordered by code point
  {
    std::lock_guard g(worker_mutex_);
    count = active_workers_;
    for (const auto& [id, text] : worker_activities_) ++tally[text];
  }
  if (count == 0) return {0, ""};
  std::string desc;
  for (const auto& [text, n] : tally) {
    if (!desc.empty()) desc += ", ";
    desc += n == 1 ? text : text + " (" + std::to_string(n) + ")";
  }
  if (tally.empty()) desc = std::to_string(count) + " active";
  return {count, desc};
}

// Limits how often the status is sent without losing the last state. With an interval of 100 ms,
// changes at 0, 20 and 50 ms give one push at 0 and one at 100, which reads the state of that
// moment.
void GalleryApi::push_worker_status() {
  auto win = window();
  if (!win) return;
  // Read and sent as one step: two workers ending together must not let the
  // older count reach the page last.
  std::unique_lock order(status_push_mutex_);
  const auto now = std::chrono::steady_clock::now();
  const auto interval = opts_.worker_status_interval;
  if (status_push_due_) return;  // that push reads the state when it is sent
  if (interval.count() <= 0 || now - last_status_push_ >= interval) {
    last_status_push_ = now;
    auto [count, desc] = worker_status();
    win->call("setWorkerStatus", Json::array({count, desc}));
    return;
  }
  {
    // No timer thread is started once the destructor has begun.
    std::lock_guard g(threads_mutex_);
    if (stopping_) return;
  }
  // Set before the lock is released, so a second caller does not start another timer.
  status_push_due_ = true;
  const auto due = last_status_push_ + interval;
  order.unlock();
  start_thread([this, due] {
    {
      std::unique_lock lock(threads_mutex_);
      stop_cv_.wait_until(lock, due, [this] { return stopping_; });
    }
    std::lock_guard order(status_push_mutex_);
    // Cleared before the status is read and under the same lock, so a worker that changes the
    // state after the read sends a push of its own.
    status_push_due_ = false;
    last_status_push_ = std::chrono::steady_clock::now();
    auto [count, desc] = worker_status();
    if (auto win = window()) win->call("setWorkerStatus", Json::array({count, desc}));
  });
}

void GalleryApi::set_activity(const std::string& msg) {
  if (auto win = window()) win->call("setActivity", Json::array({msg}));
}

// ---- records ----

Json GalleryApi::img_to_js(int idx, const ImageEntry& img) const {
  // Private photos are included and marked "personal"; the batches do not filter them. The path
  // and pixel size are left to get_image_info().
  return {{"idx", idx},
          {"f", img.name},
          {"aspect", round3(img.aspect)},
          {"country", img.country},
          {"state", img.state},
          {"city", img.city},
          {"sublocation", img.sublocation},
          {"poi", img.poi},
          {"keywords", img.keywords},
          {"description", img.description},
          {"rating", img.rating},
          {"date", format_date(img.date)},
          {"date_raw", img.date.empty() ? std::string() : date_raw(img.date)},
          {"folder", last_component(img.folder)},
          {"personal", img.personal != 0},
          {"persons", img.persons},
          {"gps_lat", img.gps_lat},
          {"gps_lon", img.gps_lon}};
}

void GalleryApi::push_to_js(const Json& batch, int pct, std::uint64_t generation) {
  auto win = window();
  // Indices mean something only within one scan. Sent after a newer scan, they would put these
  // values on other photos.
  if (!win || !generation_current(generation) || store_.generation() != generation) return;
  win->call("onMetadataBatch", Json::array({batch, pct, generation}));
}

int GalleryApi::get_image_count() const { return store_.total(); }

// Expects pairs of index and width. A malformed entry is skipped and the others still count: [[3,
// 256], ["x", 1]] prepares only the first.
void GalleryApi::prepare_thumbs(std::uint64_t generation, const Json& thumbs) {
  if (!server_ || !thumbs.is_array() || !generation_current(generation)) return;
  std::vector<std::pair<int, int>> list;
  for (const auto& t : thumbs)
    if (t.is_array() && t.size() == 2 && t[0].is_number_integer() && t[1].is_number_integer())
      list.emplace_back(json_index(t[0]), json_index(t[1]));
  server_->prepare_thumbs(generation, list);
}

std::string GalleryApi::get_thumb_base() const {
  return server_ ? server_->base_address(store_.generation()) : std::string();
}

// Returns null when the index has no entry; get_info and get_slide() turn that into "not found".
Json GalleryApi::get_image_info(int idx) const {
  auto img = store_.get(idx);
  if (!img) return nullptr;
  return {{"idx", idx},
          {"name", img->name},
          {"path", img->path},
          {"w", img->w},
          {"h", img->h},
          {"aspect", round3(img->aspect)},
          {"country", img->country},
          {"state", img->state},
          {"city", img->city},
          {"sublocation", img->sublocation},
          {"poi", img->poi},
          {"keywords", img->keywords},
          {"description", img->description},
          {"rating", img->rating},
          {"date", format_date(img->date)},
          {"date_raw", img->date.empty() ? std::string() : date_raw(img->date)},
          {"gps_lat", img->gps_lat},
          {"gps_lon", img->gps_lon},
          {"persons", img->persons}};
}

// An index without an entry counts as not hidden.
bool GalleryApi::hidden_as_private(int idx) const {
  if (private_shown()) return false;
  const auto img = store_.get(idx);
  return img && img->personal;
}

bool GalleryApi::set_rating(int idx, int rating, std::string* why) {
  return store_.write_rating(idx, rating, why);
}

// Adds the file name to error entries that carry only an index: {"idx": 4, "error": "..."} gains
// "name". An existing name is kept, and an answer of another shape comes back unchanged.
Json GalleryApi::name_failures(Json answer) const {
  if (!answer.is_object() || !answer.contains("errors") || !answer["errors"].is_array())
    return answer;
  for (auto& e : answer["errors"]) {
    if (!e.is_object() || e.contains("name") || !e.contains("idx") || !e["idx"].is_number_integer())
      continue;
    if (const auto img = store_.get(e["idx"].get<int>())) e["name"] = img->name;
  }
  return answer;
}

Json GalleryApi::get_slide(long long idx, long long dir) {
  // Taken once, so that get_in_generation() returns nothing after a newer scan and the search
  // ends.
  std::uint64_t gen = store_.generation();
  long long n = store_.total();
  if (n == 0) return {{"error", "no images"}};
  // The remainder of a negative number is negative in C++, so n is added: for 5 photos, -1 gives
  // 4.
  auto wrap = [n](long long v) { return ((v % n) + n) % n; };
  long long start = wrap(idx);
  long long new_idx = start;
  // From photo 4 of 5 with dir 1 and photo 0 private, the search steps to 0, passes it and stops
  // at 1. With dir 0 the photo asked for is shown as it is.
  if (dir != 0) {
    // Private photos are stepped over; when every other one is private the slide stays.
    long long step = wrap(dir) == 0 ? n : wrap(dir);  // same steps, and at + step cannot overflow
    long long at = start;
    for (long long tries = 0; tries < n; ++tries) {
      at = wrap(at + step);
      // Back at the start, nothing new can follow. This may come before n steps: among 6 photos,
      // dir 2 from 0 meets only 2 and 4.
      if (at == start) break;
      auto img = store_.get_in_generation(static_cast<int>(at), gen);
      if (!img) break;  // another folder meanwhile
      if (!img->personal) {
        new_idx = at;
        break;
      }
    }
  }
  Json info = get_image_info(static_cast<int>(new_idx));
  if (info.is_null()) return {{"error", "not found"}};
  info["full_url"] = server_ ? server_->base_address(gen) + "/full/" + std::to_string(new_idx) : "";
  info["idx"] = new_idx;
  info["total"] = n;
  return info;
}

// ---- view and window commands ----

Json GalleryApi::get_filter_options() const {
  return {{"keywords", store_.get_all_keywords()}, {"locations", store_.get_all_locations()}};
}

Json GalleryApi::apply_view(const std::string& location, int min_rating,
                            const std::optional<std::vector<std::string>>& keywords,
                            const std::string& sort_key, bool sort_asc,
                            const std::string& group_key) const {
  auto indices = store_.apply_filters(location, min_rating, keywords);
  // Done before sorting and grouping, so that neither a group label nor the total gives away a
  // hidden photo.
  if (!private_shown()) std::erase_if(indices, [this](int i) { return hidden_as_private(i); });
  indices = store_.apply_sort(indices, parse_sort_key(sort_key), sort_asc);
  Json groups = Json::array();
  for (const auto& g : store_.apply_grouping(indices, parse_group_key(group_key)))
    groups.push_back({{"label", g.label}, {"indices", g.indices}});
  return {{"groups", groups}, {"total", indices.size()}};
}

// A cancelled dialog and a failure both give an empty text. page_folder_text() also remembers the
// real bytes for the open_folder() that follows.
std::string GalleryApi::browse_folder() {
  try {
    auto win = window();
    if (!win) throw std::runtime_error("no main window");
    auto chosen = win->choose_folder();
    return chosen ? page_folder_text(*chosen) : std::string();
  } catch (const std::exception& e) {
    std::printf("browse_folder error: %s\n", e.what());
    std::fflush(stdout);
    return {};
  }
}

void GalleryApi::exit_app() {
  if (auto win = window()) win->close_all();
}

// The thread holds its own share of the window and does not use this object. That is why it may be
// detached, outside the threads the destructor joins.
void GalleryApi::close_viewer() {
  auto win = window();
  if (!win) return;
  // Off the connection's thread, so the answer goes out first.
  std::thread([win] {
    try {
      win->close_others();
    } catch (const std::exception& e) {
      log::warning(std::string("close_viewer: ") + e.what());
    }
  }).detach();
}

}  // namespace tess::browser
