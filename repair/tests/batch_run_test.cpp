/*
 * Runs whole batches over small JPEGs in a temporary folder and checks what the sink was told, in
 * which order, and what the file list holds afterwards. A recording sink turns most callbacks into
 * one line of text, so the tests can compare plain strings. The second test uses the per-file
 * callback to stop the run or edit the list at a known position.
 */
#include "repair/batch_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "repair/tests/late_fixtures.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::repair {
namespace {

using tess::testing::TempDir;

// The mutex guards `calls` and `rows`; the done fields are written without it, and the tests read
// everything after run_batch has returned.
struct Recorder : BatchSink {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> rows;
  int done_calls = 0;
  BatchCounts done_counts;
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  void file_status(const std::string& p, FileStatus s) override {
    add("status " + fs::path(p).filename().string() + " " + std::string(status_word(s)));
  }
  void current_file(const std::string& p) override {
    add("file " + fs::path(p).filename().string());
  }
  void reset_stages() override { add("reset"); }
  void progress(std::size_t c, std::size_t t) override {
    add("progress " + std::to_string(c) + "/" + std::to_string(t));
  }
  void log(LogTag tag, const std::string& m) override {
    add("log " + std::string(tag_name(tag)) + " " + m);
  }
  void stage_report(const std::string&, const std::string&) override {}
  void summary_row(const std::string& p, const SummaryRow& row) override {
    // add() has released the mutex by the time it is locked below. Holding it across this call
    // would deadlock, as std::mutex is not recursive.
    add("row " + row.file);
    std::lock_guard l(mu);
    rows.push_back(p);
  }
  void done(int r, int p, int f) override {
    ++done_calls;
    done_counts = {r, p, f};
  }
};

TEST(BatchRun, EveryFileInOrderWithAnUnreadableOneFailed) {
  TempDir d;
  BatchFiles files;
  const Bytes good = testing::make_jpeg();
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    // b.jpg is listed but never created, so reading it fails with ENOENT.
    if (std::string(name) != "b.jpg") testing::write_bytes(d / name, good);
    files.append((d / name).string());
  }
  testing::write_bytes(d / "c.jpg", Bytes{});  // empty: beyond repair
  std::atomic<bool> cancel{false};
  Recorder rec;
  BatchCounts n = run_batch(files, cancel, d / "out", rec);
  EXPECT_EQ(n.repaired, 1);
  EXPECT_EQ(n.failed, 2);
  EXPECT_EQ(rec.done_calls, 1);
  // Stops the test here if there are too few calls, since the range below reads the first four.
  ASSERT_GE(rec.calls.size(), 8u);
  EXPECT_EQ(
      std::vector<std::string>(rec.calls.begin(), rec.calls.begin() + 4),
      (std::vector<std::string>{"status a.jpg processing", "file a.jpg", "reset", "progress 0/3"}));
  auto has = [&](const std::string& s) {
    return std::find(rec.calls.begin(), rec.calls.end(), s) != rec.calls.end();
  };
  // Of the three spaces, one is the recorder's separator and two open the message itself.
  EXPECT_TRUE(has("log dim   Source quality detected: 85%"));
  EXPECT_TRUE(has("status a.jpg repaired"));
  EXPECT_TRUE(has("status b.jpg failed"));
  EXPECT_TRUE(has("log error Cannot read: [Errno 2] No such file or directory: '" +
                  (d / "b.jpg").string() + "'"));
  EXPECT_TRUE(has("status c.jpg failed"));
  // The unreadable file gets no result and no row.
  EXPECT_EQ(rec.rows, (std::vector<std::string>{(d / "a.jpg").string(), (d / "c.jpg").string()}));
  // b.jpg counts as failed although it has no stored result, while the empty c.jpg, which could be
  // read, has one.
  EXPECT_FALSE(files.result((d / "b.jpg").string()));
  EXPECT_EQ(files.result((d / "c.jpg").string())->final_status, FileStatus::Failed);
}

TEST(BatchRun, StopAndListChangesDuringTheRun) {
  TempDir d;
  BatchFiles files;
  const Bytes good = testing::make_jpeg();
  for (int i = 0; i < 5; ++i) {
    const auto p = d / ("f" + std::to_string(i) + ".jpg");
    testing::write_bytes(p, good);
    files.append(p.string());
  }
  std::atomic<bool> cancel{false};
  Recorder rec;
  // Stop arrives while the second file is in hand.
  run_batch(files, cancel, d / "out", rec, [&](std::size_t i) {
    // Setting the flag does not abandon the file in hand: f1 is still finished and counted, and f2
    // is not started, hence two repaired.
    if (i == 1) cancel = true;
  });
  EXPECT_EQ(rec.done_counts.repaired, 2);
  EXPECT_EQ(rec.rows.size(), 2u);

  // A file removed at the position in hand moves the next one into it: that
  // one is skipped; a file added during the run is processed after the others.
  cancel = false;
  Recorder rec2;
  const std::string extra = (d / "extra.jpg").string();
  testing::write_bytes(extra, good);
  // With f1 gone the list is f0, f2, f3, f4, extra. Position 1 is already taken, so the run goes
  // on at position 2, which is f3, and f2 is passed over. The appended file is reached because the
  // list's growth is noticed during the run.
  run_batch(files, cancel, d / "out", rec2, [&](std::size_t i) {
    if (i == 1) {
      files.remove((d / "f1.jpg").string());
      files.append(extra);
    }
  });
  std::vector<std::string> names;
  for (auto& p : rec2.rows) names.push_back(fs::path(p).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"f0.jpg", "f1.jpg", "f3.jpg", "f4.jpg", "extra.jpg"}));
  // Results keep the order of first insertion; the removed file in hand was
  // still stored, after the entries that stayed.
  std::vector<std::string> order;
  for (auto& [p, r] : files.results()) order.push_back(fs::path(p).filename().string());
  // f2 has no entry because neither run reached it.
  EXPECT_EQ(order, (std::vector<std::string>{"f0.jpg", "f1.jpg", "f3.jpg", "f4.jpg", "extra.jpg"}));
}

}  // namespace
}  // namespace tess::repair
