#include "geotagger/filmstrip_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "geotagger/filmstrip_layout.h"

namespace tess::geotagger {
namespace {

Pixels solid(int w, int h) {
  Pixels p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.data.assign(static_cast<std::size_t>(w) * h * 3, 128);
  return p;
}

// Counts wakes and waits for the feed's thread without timing guesses.
struct Waker {
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  void wake() {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return wakes >= n; });
  }
  int count() {
    std::lock_guard lock(m);
    return wakes;
  }
};

// Waits until every thumbnail pushed was either dropped or scaled.
bool settle(const FilmstripFeed& feed, std::uint64_t dropped, std::size_t waiting) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((feed.dropped() != dropped || feed.waiting() != waiting) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return feed.dropped() == dropped && feed.waiting() == waiting;
}

// The first non-empty batch, polled as a window's frames would.
StripBatch take_some(FilmstripFeed& feed) {
  StripBatch b;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (b.thumbnails.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    b = feed.take(10);
  }
  return b;
}

TEST(FilmstripFeedTest, AWindowThatFallsBehindGetsTheNewestScaledToItsStrip) {
  Waker waker;
  FilmstripFeed feed([&] { waker.wake(); }, 4);
  feed.set_height(108);  // images 100 high
  // Forty thumbnails while the window takes none: only the newest four wait.
  for (int i = 0; i < 40; ++i) feed.push(solid(i % 2 ? 200 : 300, 200), i % 3 == 0, i + 1);
  ASSERT_TRUE(settle(feed, 36, 4));
  ASSERT_TRUE(waker.wait_for(1));

  StripBatch first = feed.take(2);
  ASSERT_EQ(first.thumbnails.size(), 2u);
  EXPECT_TRUE(first.more);
  StripBatch rest = feed.take(10);
  ASSERT_EQ(rest.thumbnails.size(), 2u);
  EXPECT_FALSE(rest.more);
  std::vector<std::uint64_t> runs;
  for (const StripBatch* b : {&first, &rest})
    for (const StripThumbnail& t : b->thumbnails) {
      runs.push_back(t.run);
      const ThumbPlace p = place_thumbnail(108, t.run % 2 ? 300 : 200, 200, 0);
      EXPECT_EQ(t.pixels.width, p.width);
      EXPECT_EQ(t.pixels.height, 100);
      EXPECT_EQ(t.pixels.data.size(), static_cast<std::size_t>(p.width) * 100 * 3);
      EXPECT_EQ(t.has_gps, (t.run - 1) % 3 == 0);
    }
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{37, 38, 39, 40}));
  // One wake for the whole backlog; the next comes once it was emptied.
  EXPECT_EQ(waker.count(), 1);
  feed.push(solid(300, 200), true, 41);
  ASSERT_TRUE(waker.wait_for(2));
  EXPECT_EQ(feed.take(5).thumbnails.at(0).run, 41u);
  // A strip that grows meanwhile gets the thumbnail at its new height, whether
  // it was waiting, being scaled or scaled already.
  feed.push(solid(300, 200), true, 42);
  feed.set_height(208);
  StripBatch grown = take_some(feed);
  ASSERT_EQ(grown.thumbnails.size(), 1u);
  EXPECT_EQ(grown.thumbnails[0].pixels.height, 200);
  EXPECT_EQ(grown.thumbnails[0].pixels.width, 300);
}

TEST(FilmstripFeedTest, ClearForgetsWhatWasPushedBeforeItAndBadPixelsAreSkipped) {
  Waker waker;
  FilmstripFeed feed([&] { waker.wake(); });
  feed.set_height(208);
  for (int i = 0; i < 5; ++i) feed.push(solid(300, 200), true, 1);
  feed.clear();
  // A hidden strip: what comes now waits for the next height.
  feed.set_height(0);
  Pixels short_buffer = solid(300, 200);
  short_buffer.data.resize(10);
  feed.push(short_buffer, true, 2);
  feed.push(solid(0, 0), true, 2);
  feed.push(solid(300, 200), false, 3);
  feed.set_height(108);
  // A wake of the cleared ones may come too: the batch is what counts.
  StripBatch b = take_some(feed);
  ASSERT_EQ(b.thumbnails.size(), 1u);
  EXPECT_EQ(b.thumbnails[0].run, 3u);
  EXPECT_EQ(b.thumbnails[0].pixels.height, 100);
}

}  // namespace
}  // namespace tess::geotagger
