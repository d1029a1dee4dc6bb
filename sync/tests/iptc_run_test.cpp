/*
 * Runs the IPTC and XMP sync on real JPEGs and checks what it reports and what it leaves in the
 * files. The photos helper fills an "in" folder, opts points a run at it, and a RecordingSink
 * collects the events, which are compared as texts. The tag helper reads results back with a
 * separate ExifTool call, so the code under test does not vouch for itself. Failure cases swap in
 * a shell script for ExifTool, and the cancel cases run the sync on a second thread and steer it
 * through RunControl.
 */
#include "sync/iptc_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "suite/testing/testing.h"
#include "sync/run_text.h"
#include "sync/tests/run_support.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using tess::testing::TempDir;
namespace st = tess::sync::testing;

namespace {

// `n` copies of one small JPEG in `dir`, named p000.jpg ...
std::vector<fs::path> photos(const fs::path& dir, int n, const std::string& prefix = "p") {
  // The base lies beside "in", not inside it, so a run over "in" does not count it. Later calls
  // with the same dir reuse it.
  fs::path base = dir / ".base.jpg";
  if (!fs::exists(base)) st::make_jpeg(base);
  std::vector<fs::path> out;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%03d.jpg", prefix.c_str(), i);
    out.push_back(dir / "in" / name);
    fs::create_directories(out.back().parent_path());
    // copy_file throws when the target exists, so a second call for the same dir needs another
    // prefix.
    fs::copy_file(base, out.back());
  }
  return out;
}

// Returns the bare value: -s3 drops the tag name, and the trailing newline is cut off. A tag that
// is not set gives an empty string.
std::string tag(const fs::path& photo, const std::string& t) {
  std::string out = st::exiftool({"-s3", "-" + t, photo.string()});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

IptcRunOptions opts(const fs::path& folder, bool iptc_master = true) {
  IptcRunOptions o;
  o.folder = folder.string();
  o.iptc_master = iptc_master;
  o.exiftool = st::EXIFTOOL;
  return o;
}

// Written as lines() returns it, without the leading "log"; comparisons with events() put "log" in
// front.
const std::string RULE = "[dim] " + summary_rule();

}  // namespace

TEST(IptcRun, EitherMasterWinsAndTheSummarySaysSo) {
  struct Case {
    bool iptc_master;
    const char* city;  // what both copies hold afterwards
    const char* synced_line;
  };
  for (const Case c : {Case{true, "Paris", "[ok]   1 images synced (IPTC \u2192 XMP)"},
                       Case{false, "Lyon", "[ok]   1 images synced (XMP \u2192 IPTC)"}}) {
    // Each case needs fresh photos, because the sync overwrites the losing city and would leave
    // the next case nothing to change.
    TempDir dir;
    auto p = photos(dir.path(), 2);
    // Only p000 gets two different cities. p001 has no fields to reconcile, which gives the one
    // image in sync.
    st::exiftool(
        {"-overwrite_original", "-IPTC:City=Paris", "-XMP-photoshop:City=Lyon", p[0].string()});
    RunControl control;
    st::RecordingSink sink;
    IptcRunResult r = run_iptc_sync(opts(dir / "in", c.iptc_master), control, sink);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.in_sync, 1);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(tag(p[0], "IPTC:City"), c.city);
    EXPECT_EQ(tag(p[0], "XMP-photoshop:City"), c.city);
    const std::string master = c.iptc_master ? "IPTC" : "XMP";
    // The full list fixes the order as well: the bar first gets its maximum, progress follows the
    // batch, the summary lines come before the final status, and "end" is last.
    EXPECT_EQ(
        sink.events(),
        (std::vector<std::string>{
            "status Syncing 2 images (" + master + " as master)...", "bar 0/2", "bar 2",
            "status Syncing... 2 / 2  (1 changed, 1 in sync)", "bar 2", "log" + RULE,
            std::string("log") + c.synced_line, "log[dim]   1 images already in sync",
            "log[bold]   2 images total", "status Done: 1 synced, 1 in sync, 0 failed.", "end"}));
  }
}

// One photo more than a batch of 50, so the second batch holds a single photo. The bar moves to 50
// and then 51, and since nothing changed or failed, one line replaces the usual summary.
TEST(IptcRun, FiftyOnePhotosInTwoBatchesAllInSync) {
  TempDir dir;
  photos(dir.path(), 51);
  RunControl control;
  st::RecordingSink sink;
  run_iptc_sync(opts(dir / "in"), control, sink);
  EXPECT_EQ(sink.events(), (std::vector<std::string>{
                               "status Syncing 51 images (IPTC as master)...", "bar 0/51", "bar 50",
                               "status Syncing... 50 / 51  (0 changed, 50 in sync)", "bar 51",
                               "status Syncing... 51 / 51  (0 changed, 51 in sync)", "bar 51",
                               "log[ok] \u2713 All 51 images already in sync!",
                               "status All 51 images already in sync.", "end"}));
}

TEST(IptcRun, NoImagesAndNoExiftool) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  tess::testing::write_file(dir / "empty" / "notes.txt", "x");
  RunControl control;
  st::RecordingSink none;
  run_iptc_sync(opts(dir / "empty"), control, none);
  // An empty result ends the run before any status or bar event; notes.txt is not taken for an
  // image.
  EXPECT_EQ(none.events(), (std::vector<std::string>{"log[warn] No images found.", "end"}));

  photos(dir.path(), 1);
  st::RecordingSink missing;
  IptcRunOptions o = opts(dir / "in");
  o.exiftool = "";  // the discovery found nothing
  IptcRunResult r = run_iptc_sync(o, control, missing);
  EXPECT_FALSE(r.session_started);
  // The images are counted before ExifTool is missed, so the bar has a maximum of 1 and is still
  // brought to its end.
  EXPECT_EQ(missing.events(),
            (std::vector<std::string>{"status Syncing 1 images (IPTC as master)...", "bar 0/1",
                                      "log[err] exiftool not found!", "bar 1", "end"}));
}

// ExifTool that answers one-shot reads but never answers the resident session.
TEST(IptcRun, HangingSessionTimesOutPerPhotoAndTheRunGoesOn) {
  TempDir dir;
  auto p = photos(dir.path(), 2);
  st::exiftool({"-overwrite_original", "-IPTC:City=Paris", p[0].string()});  // one write: 30 s
  fs::path stub = dir / "exiftool";
  // The script looks through its arguments: with -stay_open it becomes a sleep of 600 seconds that
  // answers nothing, otherwise it hands the same arguments to the real ExifTool. Reading the
  // fields therefore works and only the resident session hangs.
  tess::testing::write_script(stub, std::string("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = "
                                                "-stay_open ] && exec sleep 600; done\nexec ") +
                                        st::EXIFTOOL + " \"$@\"\n");
  RunControl control;
  st::RecordingSink sink;
  IptcRunOptions o = opts(dir / "in");
  o.exiftool = stub.string();
  IptcRunResult r = run_iptc_sync(o, control, sink);
  // p000 needs a write and runs into the timeout. p001 has nothing to write, so it still counts as
  // in sync, which shows that the run carried on.
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.in_sync, 1);
  EXPECT_TRUE(sink.has("log[err] \u2717 p000.jpg \u2014 Timeout (exiftool restarted)"));
  EXPECT_TRUE(sink.has("log[err]   1 images failed"));
  EXPECT_TRUE(sink.has("status Done: 0 synced, 1 in sync, 1 failed."));
}

TEST(IptcRun, UnreadableBatchCountsAsFailedNotInSync) {
  TempDir dir;
  photos(dir.path(), 2);
  fs::path stub = dir / "exiftool";
  // This script gives the same text for whatever it is asked, so the batch read succeeds as a
  // process but yields no fields.
  tess::testing::write_script(stub, "#!/bin/sh\necho 'not json at all'\n");
  RunControl control;
  st::RecordingSink sink;
  IptcRunOptions o = opts(dir / "in");
  o.exiftool = stub.string();
  IptcRunResult r = run_iptc_sync(o, control, sink);
  // A failed read is charged to each photo of the batch, here two. Counting them as in sync would
  // let the run claim that nothing needed doing.
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.in_sync, 0);
  EXPECT_TRUE(sink.has("log[err] \u2717 p001.jpg \u2014 could not read the fields"));
  EXPECT_FALSE(sink.has("log[ok] \u2713 All 2 images already in sync!"));
}

TEST(IptcRun, QuitWhilePausedStopsBeforeTheNextPhoto) {
  TempDir dir;
  photos(dir.path(), 3);
  RunControl control;
  // Pausing before the thread starts makes the stopping point certain: the worker cannot reach the
  // first photo before quit is called.
  control.pause();
  st::RecordingSink sink;
  IptcRunResult r;
  // The worker writes r, so the test reads it only after join.
  std::thread worker([&] { r = run_iptc_sync(opts(dir / "in"), control, sink); });
  ASSERT_TRUE(sink.wait_for("bar 0/3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the worker waits on the pause
  control.quit();
  worker.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.ok + r.in_sync + r.failed, 0);
  auto lines = sink.lines();
  // A cancelled run has its own summary, and its counts cover only what was done before the quit,
  // here nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{RULE, "[warn]   Sync cancelled by user.",
                                             "[dim]   0 synced, 0 in sync before cancel"}));
  EXPECT_TRUE(sink.has("status Cancelled: 0 synced, 0 in sync."));
}

// Another page's start clears the shared quit flag; a run that had already
// stopped on it still reports itself cancelled.
TEST(IptcRun, CancelledSummaryKeptWhenAnotherPageStarts) {
  TempDir dir;
  photos(dir.path(), 2);
  RunControl control;
  control.pause();
  st::RecordingSink sink;
  // Set before the thread starts, since the sink calls it on the worker's thread without a lock.
  sink.on_event = [&](const std::string& e) {
    // The match is on the whole text, so the opening "bar 0/2" does not trigger it. Only the bar's
    // jump to the end does, when the loop has already stopped.
    if (e == "bar 2") control.start_run();  // after the loop, before the summary
  };
  IptcRunResult r;
  std::thread worker([&] { r = run_iptc_sync(opts(dir / "in"), control, sink); });
  ASSERT_TRUE(sink.wait_for("bar 0/2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  control.quit();
  worker.join();
  // The run must remember why its loop ended; asking the control again at this point would find
  // the quit flag cleared.
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(sink.has("log[warn]   Sync cancelled by user."));
  EXPECT_FALSE(sink.has("log[ok] \u2713 All 2 images already in sync!"));
}

TEST(IptcRun, HostileFileNamesAreWrittenAndShownSafely) {
  TempDir dir;
  fs::path base = dir / "base.jpg";
  st::make_jpeg(base);
  // Quotes, brackets, shell syntax, a leading dash, a line feed and bytes that are not UTF-8 each
  // have to reach ExifTool as one unchanged file name.
  const std::vector<std::string> names = {"a \"quoted\" 'name'.jpg", "[x] {y}.jpg",
                                          "$(touch pwned).jpg",      "-leading.jpg",
                                          "line\nfeed.jpg",          "bad\xff\xfe.jpg"};
  fs::create_directories(dir / "in");
  for (const auto& n : names) {
    fs::copy_file(base, dir / "in" / n);
    // Only the IPTC side gets keywords, so each photo needs a write, and two values check that a
    // list arrives in XMP as a list.
    st::exiftool({"-overwrite_original", "-IPTC:Keywords=k1", "-IPTC:Keywords=k2",
                  (dir / "in" / n).string()});
  }
  RunControl control;
  st::RecordingSink sink;
  IptcRunResult r = run_iptc_sync(opts(dir / "in"), control, sink);
  EXPECT_EQ(r.ok, 6) << ::testing::PrintToString(sink.lines());
  EXPECT_EQ(r.failed, 0);
  for (const auto& n : names) EXPECT_EQ(tag(dir / "in" / n, "XMP-dc:Subject"), "k1, k2") << n;
  // The file would appear if a shell had expanded the name; both the photo folder and the working
  // directory are checked.
  EXPECT_FALSE(fs::exists(dir / "in" / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(RunText, FileNamesAndCounts) {
  // Only the last path part is shown, and a line feed or an invalid byte becomes one replacement
  // character, so a name stays on one log line.
  EXPECT_EQ(shown_name("/a/b/line\nfeed.jpg"), "line\uFFFDfeed.jpg");
  EXPECT_EQ(shown_name("/a/bad\xff.jpg"), "bad\uFFFD.jpg");
  EXPECT_EQ(iptc_progress_text(1234, 2000, 1000, 234),
            "Syncing... 1,234 / 2,000  (1,000 changed, 234 in sync)");
  // The position and total are grouped by thousands, but the synced and failed counts are not:
  // 1500 stays as it is.
  EXPECT_EQ(face_progress_text(1001, 1234, 1500, 2),
            "Syncing face tags... 1,001 / 1,234  (1500 synced, 2 failed)");
  EXPECT_EQ(face_done_text(3, 2, 1, 1), "Done: 3 synced, 2 skipped, 1 conflicts, 1 failed");
  // Conflicts and failures are named only when they are not zero, while synced and skipped stay
  // even at 0.
  EXPECT_EQ(face_done_text(0, 4, 0, 0), "Done: 0 synced, 4 skipped");
}
