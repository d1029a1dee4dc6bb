/*
 * Moves thumbnails through two queues under one mutex: raw_ holds unscaled ones, ready_ scaled
 * ones. push() and requeue() fill raw_, scale_loop() scales outside the lock and fills ready_, and
 * take() empties it. height_ and generation_ are compared again after scaling, so a result
 * outdated by set_height() or clear() does not reach ready_. woken_ holds back further wakes until
 * the window has emptied ready_.
 */
#include "geotagger/filmstrip_feed.h"

#include <algorithm>
#include <optional>

#include "geotagger/filmstrip_layout.h"
#include "suite/log.h"

namespace tess::geotagger {

// At least one is kept; with 0 the trimming would drop every thumbnail at once.
FilmstripFeed::FilmstripFeed(std::function<void()> wake, std::size_t keep)
    : wake_(std::move(wake)), keep_(std::max<std::size_t>(1, keep)) {}

FilmstripFeed::~FilmstripFeed() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // The join comes before the members go, since scale_loop() still uses them.
  if (thread_.joinable()) thread_.join();
}

void FilmstripFeed::set_height(int reported_canvas_height) {
  {
    std::lock_guard lock(m_);
    if (reported_canvas_height == height_) return;
    height_ = reported_canvas_height;
    std::vector<StripThumbnail> scaled(std::make_move_iterator(ready_.begin()),
                                       std::make_move_iterator(ready_.end()));
    ready_.clear();
    requeue_locked(scaled);
  }
  cv_.notify_one();
}

void FilmstripFeed::requeue(std::vector<StripThumbnail> thumbnails) {
  {
    std::lock_guard lock(m_);
    requeue_locked(thumbnails);
  }
  cv_.notify_one();
}

void FilmstripFeed::requeue_locked(std::vector<StripThumbnail>& thumbnails) {
  // Pushing to the front in reverse keeps the order: A, B ahead of a waiting C give A, B, C.
  // Trimming then drops A first when keep_ is exceeded.
  for (auto it = thumbnails.rbegin(); it != thumbnails.rend(); ++it)
    raw_.push_front({std::move(it->source), it->has_gps, it->run});
  while (raw_.size() > keep_) raw_.pop_front(), ++dropped_;
  // The window may have nothing left to take: the next scaled one wakes it.
  if (ready_.empty()) woken_ = false;
}

void FilmstripFeed::push(Pixels thumb, bool has_gps, std::uint64_t run) {
  {
    std::lock_guard lock(m_);
    if (stop_) return;
    raw_.push_back({std::move(thumb), has_gps, run});
    while (raw_.size() > keep_) raw_.pop_front(), ++dropped_;
    // Started under the lock, so concurrent pushes create one thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { scale_loop(); });
  }
  cv_.notify_one();
}

StripBatch FilmstripFeed::take(std::size_t n) {
  std::lock_guard lock(m_);
  StripBatch b;
  while (!ready_.empty() && b.thumbnails.size() < n) {
    b.thumbnails.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  b.more = !ready_.empty();
  // While more is true no wake follows, so the window must come back by itself.
  woken_ = b.more;
  return b;
}

void FilmstripFeed::clear() {
  std::lock_guard lock(m_);
  ++generation_;
  raw_.clear();
  ready_.clear();
  woken_ = false;  // at worst one wake too many, never one too few
}

std::uint64_t FilmstripFeed::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

std::size_t FilmstripFeed::waiting() const {
  std::lock_guard lock(m_);
  return ready_.size();
}

void FilmstripFeed::scale_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock,
             [this] { return stop_ || (!raw_.empty() && height_ >= FILMSTRIP_MIN_LAID_HEIGHT); });
    if (stop_) return;
    Raw raw = std::move(raw_.front());
    raw_.pop_front();
    const std::uint64_t generation = generation_;
    const int height = height_;
    lock.unlock();

    std::optional<Pixels> scaled;
    // A 100 x 50 image with 3 channels needs a data size of at least 15000; one with less is
    // skipped, as are empty dimensions.
    if (raw.pixels.width > 0 && raw.pixels.height > 0 && raw.pixels.channels > 0 &&
        raw.pixels.data.size() >=
            static_cast<std::size_t>(raw.pixels.width) * raw.pixels.height * raw.pixels.channels) {
      const ThumbPlace p = place_thumbnail(height, raw.pixels.width, raw.pixels.height, 0);
      try {
        scaled = scale_pixels(raw.pixels, p.width, p.height);
      } catch (const std::exception& e) {
        // That thumbnail is simply missing from the strip.
        log::warning(std::string("filmstrip: ") + e.what());
      }
    }

    lock.lock();
    if (!scaled || generation != generation_) continue;
    if (height != height_) {  // the strip changed while it was scaled
      raw_.push_front(std::move(raw));
      continue;
    }
    ready_.push_back({std::move(*scaled), std::move(raw.pixels), raw.has_gps, raw.run});
    while (ready_.size() > keep_) ready_.pop_front(), ++dropped_;
    if (woken_) continue;
    woken_ = true;
    lock.unlock();
    // Called without the lock, so wake_ may itself call take().
    if (wake_) wake_();
    lock.lock();
  }
}

}  // namespace tess::geotagger
