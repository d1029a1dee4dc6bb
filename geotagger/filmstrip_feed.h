// Thumbnails on their way from a run to the main window's filmstrip. The run
// hands each one over without waiting; the feed's own thread scales it to the
// strip's height (the GUI thread never resizes a photo), and the window takes
// a few per frame. Only the newest few wait: when the window falls behind,
// the oldest are dropped, since the strip would have scrolled past them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "suite/pixels.h"

namespace tess::geotagger {

inline constexpr std::size_t FILMSTRIP_WAITING_MAX = 8;  // thumbnails kept for a busy window
inline constexpr std::size_t FILMSTRIP_PER_FRAME = 2;    // taken by the window per frame

struct StripThumbnail {
  Pixels pixels;  // the size place_thumbnail gives for the strip's height
  Pixels source;  // as pushed, to be pushed again if the strip's height has changed since
  bool has_gps = false;
  std::uint64_t run = 0;  // as pushed
};

struct StripBatch {
  std::vector<StripThumbnail> thumbnails;  // oldest first
  bool more = false;                       // others are waiting: take again next frame
};

class FilmstripFeed {
 public:
  // `wake` runs on the feed's thread when a thumbnail is ready and the window
  // is not yet due to take one; it is called again only after a take() that
  // left nothing waiting.
  explicit FilmstripFeed(std::function<void()> wake, std::size_t keep = FILMSTRIP_WAITING_MAX);
  ~FilmstripFeed();  // stops the feed's thread (a scaling under way finishes first)
  FilmstripFeed(const FilmstripFeed&) = delete;
  FilmstripFeed& operator=(const FilmstripFeed&) = delete;

  // Any thread. The strip canvas's height as Tk reports it; thumbnails wait
  // unscaled while it is under FILMSTRIP_MIN_LAID_HEIGHT (the strip is hidden
  // or not yet laid out). A new height has the waiting ones scaled again.
  void set_height(int reported_canvas_height);
  // Any thread; returns at once.
  void push(Pixels thumb, bool has_gps, std::uint64_t run = 0);
  // The window's thread: at most `n` scaled thumbnails, oldest first.
  StripBatch take(std::size_t n);
  // Taken thumbnails that met a strip of another height: scaled again
  // before any other, in their order.
  void requeue(std::vector<StripThumbnail> thumbnails);
  // Forgets every thumbnail pushed so far, also one being scaled now.
  void clear();
  // Thumbnails dropped because newer ones came while they waited (at most
  // `keep` wait unscaled and `keep` scaled).
  std::uint64_t dropped() const;
  // Thumbnails scaled and waiting for the window.
  std::size_t waiting() const;

 private:
  struct Raw {
    Pixels pixels;
    bool has_gps = false;
    std::uint64_t run = 0;
  };
  void scale_loop();
  void requeue_locked(std::vector<StripThumbnail>& thumbnails);

  std::function<void()> wake_;
  const std::size_t keep_;
  mutable std::mutex m_;
  int height_ = 0;
  std::condition_variable cv_;
  std::deque<Raw> raw_;               // waiting to be scaled
  std::deque<StripThumbnail> ready_;  // waiting for the window
  std::uint64_t generation_ = 0;      // advanced by clear()
  std::uint64_t dropped_ = 0;
  bool woken_ = false;  // the window was told and has not yet emptied `ready_`
  bool stop_ = false;
  std::thread thread_;  // started by the first push
};

}  // namespace tess::geotagger
