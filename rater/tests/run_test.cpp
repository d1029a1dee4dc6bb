/*
 * Drives process_worker, filter_unrated, send_to_trash and the folder scan against temporary
 * folders or made-up paths, then checks what the sink was told and what became of the files.
 * real_services supplies working tools; tests replace analyze, trash, review or exiftool with
 * lambdas where they need a certain outcome or have no real photos. process_worker returns once
 * the run has ended, so results are read right after it. The flags are the state shared with a
 * running run: setting cancel or pause from a lambda or a thread stands for the user's buttons.
 */
#include "rater/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixtures.h"
#include "run_support.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::rater {
namespace {

using testing::RecordingSink;
using Strings = std::vector<std::string>;

std::shared_ptr<RecordingSink> new_sink() { return std::make_shared<RecordingSink>(); }

RunOptions options(const fs::path& folder, const std::string& action, bool skip_rated = false) {
  RunOptions o;
  o.folder = folder.string();
  // value() throws on a misspelt action, so a typing error fails the test and does not quietly run
  // another mode.
  o.action = parse_action(action).value();
  o.skip_rated = skip_rated;
  return o;
}

// For results whose order follows the folder listing, which the file system decides.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Two acceptable photos, two poor ones and a file that is no photo.
void fill_folder(const fs::path& dir) {
  testing::write_good(dir / "good1.jpg");
  testing::write_good(dir / "good2.png");
  testing::write_poor(dir / "poor1.jpg");
  testing::write_poor(dir / "poor2.jpg");
  tess::testing::write_file(dir / "notes.txt", "x");
}

// What write_poor's 320 x 240 photo yields: so small a picture gets the lowest blur threshold, 25,
// and its three equal bands give log2(3), about 1.58, as entropy.
const char* POOR_REASONS =
    "Blurry (variance 0.0 < 25), Low contrast (stddev 0.0 < 15), Low entropy (1.58 < 3.0)";

TEST(RunTest, RateRunWritesOneStarToEachPoorPhoto) {
  tess::testing::TempDir dir;
  fill_folder(dir.path());
  // A full year back, so the change made by the rating is visible even on a file system with
  // coarse time stamps.
  auto old_time = fs::last_write_time(dir / "poor1.jpg") - std::chrono::hours(24 * 365);
  fs::last_write_time(dir / "poor1.jpg", old_time);
  auto sink = new_sink();
  process_worker(options(dir.path(), "rate"), testing::real_services(sink));

  EXPECT_EQ(testing::read_rating(dir / "poor1.jpg"), "1");
  // The browser's cache notices a changed rating only by the file time.
  EXPECT_GT(fs::last_write_time(dir / "poor1.jpg"), old_time);
  EXPECT_EQ(testing::read_rating(dir / "poor2.jpg"), "1");
  EXPECT_EQ(testing::read_rating(dir / "good1.jpg"), "");
  Strings lines = sink->lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "info|Scanning " + dir.path().string() + "...");
  EXPECT_EQ(lines[1], "info|Found 4 images. Analysing...");
  EXPECT_TRUE(sink->has_line(std::string("warn|Poor: poor1.jpg \u2014 ") + POOR_REASONS));
  EXPECT_TRUE(sink->has_line("skip|OK: good1.jpg"));
  // Indexes 2 to 5 hold one line per photo, in listing order, so the action line is at 6 and the
  // two ratings follow: 2 + 4 + 1 + 2 = 9 lines. The text file leaves no line.
  EXPECT_EQ(lines[6], "info|Found 2 poor quality image(s). Applying action: rate...");
  EXPECT_EQ(sorted({lines[7], lines[8]}),
            (Strings{"success|Rated: poor1.jpg", "success|Rated: poor2.jpg"}));
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_EQ(sink->done_calls(), 1);
  StatsSnapshot s = sink->stats();
  EXPECT_EQ(s.total, 4);
  EXPECT_EQ(s.analysed, 4);
  EXPECT_EQ(s.poor, 2);
  EXPECT_EQ(s.rated, 2);
  EXPECT_EQ(s.errors, 0);
  auto progress = sink->progress_calls();
  // Progress starts over for the action stage and counts the poor photos, not the four that were
  // scanned.
  EXPECT_EQ(progress.back().second, "Rating 2 of 2...");
  EXPECT_DOUBLE_EQ(progress.back().first, 100.0);
  EXPECT_EQ(sink->results().size(), 4u);
}

TEST(RunTest, SkipRatedDropsRatedPhotosAndKeepsUnansweredOnes) {
  tess::testing::TempDir dir;
  fill_folder(dir.path());
  testing::set_rating(dir / "good1.jpg", 3);
  // XMP uses -1 for a rejected photo, and the run treats it as a rating. With good1 at 3, two of
  // the five photos drop out.
  testing::set_rating(dir / "poor1.jpg", -1);
  testing::set_rating(dir / "poor2.jpg", 0);  // 0 counts as unrated
  tess::testing::write_file(dir / "broken.jpg", "no photo here");
  auto sink = new_sink();
  process_worker(options(dir.path(), "rate", true), testing::real_services(sink));

  EXPECT_TRUE(sink->has_line("info|Found 5 images. Checking for existing ratings..."));
  EXPECT_TRUE(sink->has_line("info|Skipped 2 already-rated image(s)."));
  EXPECT_TRUE(sink->has_line("info|Found 3 images. Analysing..."));
  // The broken file has no rating answer: it stays in the run and fails analysis.
  bool broken_logged = false;
  for (const auto& l : sink->lines())
    broken_logged |= l.rfind("error|Error: broken.jpg \u2014 ", 0) == 0;
  EXPECT_TRUE(broken_logged);
  EXPECT_EQ(testing::read_rating(dir / "poor2.jpg"), "1");
  // A photo dropped by the check keeps its rating even though its pixels would have been found
  // poor.
  EXPECT_EQ(testing::read_rating(dir / "poor1.jpg"), "-1");
  StatsSnapshot s = sink->stats();
  // The total is taken after the rating check: 5 found less 2 rated. The three left are good2,
  // poor2 and the broken file, which counts as analysed and as an error.
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.analysed, 3);
  EXPECT_EQ(s.errors, 1);
  EXPECT_EQ(s.rated, 1);
}

TEST(RunTest, AllRatedEndsBeforeAnalysis) {
  tess::testing::TempDir dir;
  testing::write_good(dir / "a.jpg");
  testing::set_rating(dir / "a.jpg", 4);
  auto sink = new_sink();
  process_worker(options(dir.path(), "choose", true), testing::real_services(sink));
  // The run ends early on this path, yet done() is still called once, and the total stays 0
  // because no photo reached analysis.
  EXPECT_EQ(sink->texts().back(), "All images already have ratings \u2014 nothing to do.");
  EXPECT_EQ(sink->stats().total, 0);
  EXPECT_EQ(sink->done_calls(), 1);
}

TEST(RunTest, DeleteRunMovesPoorPhotosToTheTrash) {
  tess::testing::TempDir dir;
  fill_folder(dir.path());
  auto sink = new_sink();
  // A relative path with "." parts still reaches the trash whole.
  auto services = testing::real_services(sink);
  process_worker(options(dir.path() / "." / "", "delete"), services);

  EXPECT_FALSE(fs::exists(dir / "poor1.jpg"));
  EXPECT_FALSE(fs::exists(dir / "poor2.jpg"));
  EXPECT_TRUE(fs::exists(dir / "good1.jpg"));
  // The tests of this process share one trash folder. If a poor1.jpg is already there, GIO stores
  // the new one under a numbered name.
  EXPECT_TRUE(fs::exists(testing::trash_home() / "Trash/files/poor1.jpg") ||
              fs::exists(testing::trash_home() / "Trash/files/poor1.2.jpg"));
  EXPECT_TRUE(sink->has_line("success|Deleted: poor1.jpg"));
  EXPECT_EQ(sink->stats().deleted, 2);
  EXPECT_EQ(sink->progress_calls().back().second, "Deleting 2 of 2...");
}

TEST(RunTest, FailedTrashLeavesThePhotoAndSaysWhy) {
  tess::testing::TempDir dir;
  testing::write_poor(dir / "poor.jpg");
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  // Replaces the trash alone; scanning and analysis stay real, so the photo is truly found poor
  // before the move fails.
  services.trash = [](const fs::path&, std::string* err) {
    *err = "no trash on this file system";
    return false;
  };
  process_worker(options(dir.path(), "delete"), services);
  EXPECT_TRUE(fs::exists(dir / "poor.jpg"));
  EXPECT_TRUE(sink->has_line("error|Delete failed: poor.jpg \u2014 no trash on this file system"));
  EXPECT_EQ(sink->stats().errors, 1);
}

namespace {
// Every photo poor, without reading it.
AnalysisResult too_dark() {
  // Reasons without an error are enough for the run to treat a photo as poor; the scores may stay
  // empty.
  AnalysisResult r;
  r.reasons = {"Too dark (mean 1.0 < 20)"};
  return r;
}
}  // namespace

TEST(RunTest, FailedRatingWriteIsCountedAndTheRunGoesOn) {
  tess::testing::TempDir dir;
  testing::write_poor(dir / "poor.jpg");
  tess::testing::write_file(dir / "fake.jpg", "not a jpeg");
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  // Analysis says both are poor; ExifTool refuses to write the fake one.
  services.analyze = [](const fs::path&, const Json&) { return too_dark(); };
  process_worker(options(dir.path(), "rate"), services);
  bool exiftool_error = false;
  // The rest of the message is ExifTool's own wording, so only the prefix is compared.
  for (const auto& l : sink->lines()) exiftool_error |= l.rfind("error|exiftool error: ", 0) == 0;
  EXPECT_TRUE(exiftool_error);
  // Which file comes first depends on the listing; one success and one failure must come out
  // either way.
  EXPECT_EQ(sink->stats().rated, 1);
  EXPECT_EQ(sink->stats().errors, 1);
  EXPECT_EQ(testing::read_rating(dir / "poor.jpg"), "1");
}

TEST(RunTest, ChooseModeActsOnEachAnswer) {
  tess::testing::TempDir dir;
  testing::write_good(dir / "good.jpg");
  for (const char* n : {"p1.jpg", "p2.jpg", "p3.jpg"}) testing::write_poor(dir / n);
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  // The review callback may be called from a thread of the run, so what it records is guarded.
  std::mutex mu;
  // Answers are looked up by file name because the listing order is not known, whereas the numbers
  // passed as `current` must run 1, 2, 3 whatever photo comes up.
  std::map<std::string, ReviewAnswer> answers = {{"p1.jpg", ReviewAnswer::rate(5)},
                                                 {"p2.jpg", ReviewAnswer::remove()},
                                                 {"p3.jpg", ReviewAnswer::skip()}};
  std::vector<int> currents;
  services.review = [&](const PoorImage& img, int current, std::optional<int> total) {
    std::lock_guard lock(mu);
    // Choose mode passes no final count to the review.
    EXPECT_FALSE(total.has_value());
    EXPECT_FALSE(img.reasons.empty());
    currents.push_back(current);
    return answers.at(file_name(img.path));
  };
  process_worker(options(dir.path(), "choose"), services);

  EXPECT_EQ(currents, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(testing::read_rating(dir / "p1.jpg"), "5");
  EXPECT_FALSE(fs::exists(dir / "p2.jpg"));
  // Skipping leaves the file in place and unrated; it shows up in the log and in the skipped
  // count.
  EXPECT_EQ(testing::read_rating(dir / "p3.jpg"), "");
  EXPECT_TRUE(sink->has_line("success|Rated 5\u2605: p1.jpg"));
  EXPECT_TRUE(sink->has_line("success|Deleted: p2.jpg"));
  EXPECT_TRUE(sink->has_line("skip|Skipped: p3.jpg"));
  StatsSnapshot s = sink->stats();
  EXPECT_EQ(s.poor, 3);
  EXPECT_EQ(s.rated, 1);
  EXPECT_EQ(s.deleted, 1);
  EXPECT_EQ(s.skipped, 1);
  EXPECT_EQ(sink->done_calls(), 1);
  bool reviewing = false;
  for (const auto& [pct, text] : sink->progress_calls())
    reviewing |= text.rfind("Reviewing #1", 0) == 0;
  EXPECT_TRUE(reviewing);
}

TEST(RunTest, ChooseModeWithoutPoorPhotosShowsNoReview) {
  tess::testing::TempDir dir;
  testing::write_good(dir / "good.jpg");
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  services.review = [](const PoorImage&, int, std::optional<int>) {
    ADD_FAILURE() << "no review expected";
    // ADD_FAILURE records the failure and carries on, so the lambda still has to return an answer.
    return ReviewAnswer::skip();
  };
  process_worker(options(dir.path(), "choose"), services);
  Strings texts = sink->texts();
  ASSERT_GE(texts.size(), 2u);
  // In choose mode an empty log line comes before the closing message, so the message is looked
  // for at the end and the gap just before it.
  EXPECT_EQ(texts[texts.size() - 2], "");
  EXPECT_EQ(texts.back(), "No poor quality images found!");
}

// Fake photos for the loops that need no pixels.
Strings make_files(const fs::path& dir, int n) {
  Strings out;
  for (int i = 0; i < n; ++i) {
    char name[32];
    // Three digits is a minimum width, so with 1,200 files the names go on to img1199.jpg and stay
    // distinct.
    std::snprintf(name, sizeof name, "img%03d.jpg", i);
    tess::testing::write_file(dir / name, "x");
    out.push_back((dir / name).string());
  }
  return out;
}

// Stands in for the analysis and judges by name: "poor" gives a poor photo, "bad" an unreadable
// one, anything else an acceptable one. "bad" is tested last and overwrites the reasons, so it
// wins if a name holds both.
AnalysisResult by_name(const fs::path& p) {
  AnalysisResult r;
  std::string n = p.filename().string();
  if (n.find("poor") != std::string::npos) r.reasons = {"Blurry (variance 1.0 < 50)"};
  if (n.find("bad") != std::string::npos) {
    r.error = "broken";
    r.reasons = {"Corrupt or unreadable (broken)"};
  }
  return r;
}

TEST(RunTest, OkLinesStopAfterFifty) {
  // The suppression notice belongs to the 51st analysed photo only when that
  // one is acceptable.
  for (bool fifty_first_poor : {false, true}) {
    tess::testing::TempDir dir;
    make_files(dir.path(), 60);
    auto sink = new_sink();
    auto services = testing::real_services(sink);
    int calls = 0;
    services.analyze = [&](const fs::path&, const Json&) {
      AnalysisResult r;
      // Counts calls and ignores the names, because the listing order decides which file is the
      // 51st.
      if (++calls == 51 && fifty_first_poor) r.reasons = {"Blurry (variance 1.0 < 50)"};
      return r;
    };
    process_worker(options(dir.path(), "rate"), services);
    int ok = 0, notice = 0;
    for (const auto& l : sink->lines()) {
      ok += l.rfind("skip|OK: ", 0) == 0;
      notice += l == "info|(suppressing OK messages for remaining images)";
    }
    EXPECT_EQ(ok, 50);
    // With 60 acceptable photos the 51st triggers the notice. If the 51st is poor, the 50 lines
    // are already used up, the last nine pass silently and the notice does not appear later.
    EXPECT_EQ(notice, fifty_first_poor ? 0 : 1);
  }
}

TEST(RunTest, LargeCountsAreWrittenWithSeparatorsExceptThePoorCount) {
  tess::testing::TempDir dir;
  make_files(dir.path(), 1200);
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  services.analyze = [](const fs::path&, const Json&) { return too_dark(); };
  int trashed = 0;
  services.trash = [&](const fs::path& p, std::string*) {
    EXPECT_TRUE(p.is_absolute());
    // Reports success without moving anything, so 1,200 deletions can be counted without filling
    // the trash.
    ++trashed;
    return true;
  };
  process_worker(options(dir.path(), "delete"), services);
  EXPECT_TRUE(sink->has_line("info|Found 1,200 images. Analysing..."));
  EXPECT_TRUE(sink->has_line("info|Found 1200 poor quality image(s). Applying action: delete..."));
  bool analysing = false;
  for (const auto& [pct, text] : sink->progress_calls())
    analysing |= text == "Analysing 1,200 of 1,200...";
  EXPECT_TRUE(analysing);
  // Progress of the action stage is written without a separator, unlike "1,200 of 1,200" during
  // analysis.
  EXPECT_EQ(sink->progress_calls().back().second, "Deleting 1200 of 1200...");
  EXPECT_EQ(trashed, 1200);
}

TEST(RunTest, UnreadablePhotoCountsAsAnalysedAndError) {
  tess::testing::TempDir dir;
  make_files(dir.path(), 2);
  tess::testing::write_file(dir / "bad.jpg", "x");
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  services.analyze = [](const fs::path& p, const Json&) { return by_name(p); };
  process_worker(options(dir.path(), "rate"), services);
  EXPECT_TRUE(sink->has_line("error|Error: bad.jpg \u2014 broken"));
  // The two acceptable files and the unreadable one all count as analysed; the last is an error as
  // well, and it is not among the poor photos, as the closing message shows.
  EXPECT_EQ(sink->stats().analysed, 3);
  EXPECT_EQ(sink->stats().errors, 1);
  EXPECT_EQ(sink->results().size(), 2u);  // no filmstrip entry for it
  EXPECT_EQ(sink->texts().back(), "No poor quality images found!");
}

TEST(RunTest, StopDuringAnalysisActsOnNothing) {
  tess::testing::TempDir dir;
  make_files(dir.path(), 5);
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  // Points at the same RunFlags that the run reads, so the lambda can cancel from inside an
  // analysis.
  auto flags = services.flags;
  int calls = 0;
  services.analyze = [&](const fs::path&, const Json&) {
    if (++calls == 2) flags->cancel = true;
    return too_dark();
  };
  process_worker(options(dir.path(), "delete"), services);
  // The cancel is set during the second photo, and the run must notice it before starting a third.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sink->texts().back(), "Processing cancelled.");
  EXPECT_EQ(sink->stats().deleted, 0);
  std::string err;
  // Both analysed photos came back poor, yet the five files must still be in the folder: a
  // cancelled run does not start its action.
  EXPECT_EQ(scan_folder(dir.path().string(), false, &err).size(), 5u);
}

TEST(RunTest, QuitDuringReviewDropsTheAnswer) {
  tess::testing::TempDir dir;
  for (const char* n : {"a_poor.jpg", "b_poor.jpg", "c_poor.jpg"})
    tess::testing::write_file(dir / n, "x");
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  services.analyze = [](const fs::path& p, const Json&) { return by_name(p); };
  auto flags = services.flags;
  int reviews = 0;
  services.review = [&](const PoorImage&, int, std::optional<int>) {
    ++reviews;
    flags->cancel = true;  // what Quit Processing does while the dialog is open
    return ReviewAnswer::skip();
  };
  process_worker(options(dir.path(), "choose"), services);
  EXPECT_EQ(reviews, 1);
  StatsSnapshot s = sink->stats();
  // The answer arrives after the cancel, so it is not carried out or counted, even though a skip
  // would change no file.
  EXPECT_EQ(s.skipped, 0);
  EXPECT_EQ(sink->done_calls(), 1);
  // Poor photos were found, so the message for a run without any would be false here.
  for (const auto& t : sink->texts()) EXPECT_NE(t, "No poor quality images found!");
}

TEST(RunTest, QuitWhilePausedEndsBothThreads) {
  tess::testing::TempDir dir;
  make_files(dir.path(), 3);
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  services.analyze = [](const fs::path& p, const Json&) { return by_name(p); };
  // Set before the run starts, so it waits ahead of its first photo. The pause is not lifted
  // later: the cancel has to break the wait, or process_worker would not return and the test would
  // hang.
  services.flags->pause = true;
  auto flags = services.flags;
  // Captures the shared pointer by value, so the flags stay alive for as long as the thread may
  // use them.
  std::thread quitter([flags] {
    // Gives the run time to reach the paused wait, which is the state under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flags->cancel = true;
  });
  process_worker(options(dir.path(), "choose"), services);
  // A std::thread destroyed while still joinable ends the whole program, so it is joined before
  // the checks.
  quitter.join();
  EXPECT_EQ(sink->stats().analysed, 0);
  EXPECT_EQ(sink->done_calls(), 1);
}

TEST(RunTest, UnexpectedFailuresStillEndTheRunOnce) {
  for (const char* action : {"rate", "choose"}) {
    tess::testing::TempDir dir;
    make_files(dir.path(), 3);
    auto sink = new_sink();
    auto services = testing::real_services(sink);
    // An int is not a std::exception, so a handler for that type does not catch it; the run needs
    // a catch-all that still logs and calls done(). Both modes are tried, since choose mode works
    // with a second thread.
    services.analyze = [](const fs::path&, const Json&) -> AnalysisResult { throw 42; };
    process_worker(options(dir.path(), action), services);
    EXPECT_EQ(sink->done_calls(), 1) << action;
    bool error_line = false;
    for (const auto& l : sink->lines())
      error_line |= l.find("unexpected error") != std::string::npos;
    EXPECT_TRUE(error_line) << action;
  }
}

TEST(RunTest, ExceptionFromAnalysisIsCountedPerPhoto) {
  tess::testing::TempDir dir;
  make_files(dir.path(), 2);
  auto sink = new_sink();
  auto services = testing::real_services(sink);
  services.analyze = [](const fs::path&, const Json&) -> AnalysisResult {
    // A std::exception from the analysis, such as the one an unusable threshold causes, costs the
    // single photo: its text is logged and the run goes on, so both files are counted as errors.
    throw std::runtime_error("could not convert string to float: 'x'");
  };
  process_worker(options(dir.path(), "rate"), services);
  EXPECT_TRUE(
      sink->has_line("error|Error: img000.jpg \u2014 could not convert string to float: 'x'"));
  EXPECT_EQ(sink->stats().errors, 2);
  // A photo whose analysis throws does not count as analysed, whereas one that returns a result
  // with `error` set does.
  EXPECT_EQ(sink->stats().analysed, 0);
}

// Builds the result of an ExifTool that ran to its end; `failure` keeps its default, and the case
// where it could not start is built separately.
EtRunResult exited(int code, std::string out) {
  EtRunResult r;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

TEST(RunTest, TrashGetsTheFileThePathNames) {
  tess::testing::TempDir dir;
  const fs::path real = dir / "real" / "sub" / "x.jpg";
  tess::testing::write_file(real, "photo");
  // A decoy with the same name. Shortening link/../sub/x.jpg as text gives sub/x.jpg, which is
  // this file; following the link first leads to real/inner, its parent real, and so to
  // real/sub/x.jpg. A wrong order of steps would delete the wrong photo.
  tess::testing::write_file(dir / "sub" / "x.jpg", "another photo");
  fs::create_directories(dir / "real" / "inner");
  fs::create_directory_symlink(dir / "real" / "inner", dir / "link");
  fs::create_symlink(real, dir / "alias.jpg");
  fs::path got;
  TrashFn trash = [&](const fs::path& p, std::string*) {
    // Notes the path and moves nothing, so the same files serve the later cases.
    got = p;
    return true;
  };
  struct Case {
    std::string path;
    fs::path expected;
  };
  const Case cases[] = {
      {(dir / "real" / "." / "sub" / ".." / "sub" / "x.jpg").string(), real},
      // ".." after a linked folder leads to its target's parent, not the link's.
      {(dir / "link" / ".." / "sub" / "x.jpg").string(), real},
      // A linked photo goes to the trash as the link, never as its target.
      {(dir / "alias.jpg").string(), dir / "alias.jpg"},
  };
  for (const Case& c : cases) {
    // Cleared so that a path left from the previous case cannot pass for this one.
    got.clear();
    ASSERT_TRUE(send_to_trash(trash, c.path, nullptr)) << c.path;
    EXPECT_TRUE(got.is_absolute()) << c.path;
    // A path that equals its normal form has no "." or ".." parts left.
    EXPECT_EQ(got.lexically_normal(), got) << c.path;
    // Only the parent folders are resolved before comparing. Resolving the whole path would
    // replace alias.jpg by its target and hide the very mistake the third case looks for.
    EXPECT_EQ(fs::weakly_canonical(got.parent_path()) / got.filename(),
              fs::weakly_canonical(c.expected.parent_path()) / c.expected.filename())
        << c.path;
  }
}

TEST(RunTest, RatingCheckWorksInBatchesOfFifty) {
  // These files do not exist; the check hands over paths and reads answers, so a fake ExifTool is
  // enough.
  Strings images;
  for (int i = 0; i < 120; ++i) images.push_back("/p/img" + std::to_string(i) + ".jpg");
  auto sink = new_sink();
  // The check gets along with a sink, flags and the ExifTool runner; the other services stay
  // unset.
  RunServices s;
  s.sink = sink;
  s.flags = std::make_shared<RunFlags>();
  std::vector<size_t> batch_sizes;
  s.exiftool = [&](const Strings& args, std::chrono::milliseconds timeout) {
    EXPECT_EQ(timeout, std::chrono::milliseconds(60000));
    EXPECT_EQ(Strings(args.begin(), args.begin() + 4),
              (Strings{"-json", "-XMP-xmp:Rating", "-charset", "utf8"}));
    // The four options come first and the photos follow, so 120 paths arrive as 50, 50 and 20.
    batch_sizes.push_back(args.size() - 4);
    nlohmann::json out = nlohmann::json::array();
    for (size_t i = 4; i < args.size(); ++i) {
      nlohmann::json o = {{"SourceFile", args[i]}};
      // Ratings 1 and -1 drop their photos; 0, no Rating member and no answer at all keep theirs,
      // which leaves 118 of 120.
      if (args[i] == "/p/img1.jpg") o["Rating"] = 1;
      if (args[i] == "/p/img2.jpg") o["Rating"] = -1;
      if (args[i] == "/p/img3.jpg") o["Rating"] = 0;
      if (args[i] == "/p/img4.jpg") o["Rating"] = "";
      if (args[i] == "/p/img5.jpg") continue;  // no answer for this one
      out.push_back(o);
    }
    // ExifTool exits with 1 when it had trouble with some of the files, so the answers it did give
    // must still be used.
    return exited(1, out.dump());
  };
  Strings kept = filter_unrated(images, s);
  EXPECT_EQ(batch_sizes, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(kept.size(), 118u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "/p/img5.jpg"), 1);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "/p/img1.jpg"), 0);
  auto progress = sink->progress_calls();
  ASSERT_EQ(progress.size(), 3u);
  // Progress is reported after a batch and counts the photos done so far, so the steps are 50, 100
  // and 120.
  EXPECT_EQ(progress[0].second, "Checking ratings 50 of 120...");
  EXPECT_EQ(progress[2].second, "Checking ratings 120 of 120...");
  EXPECT_DOUBLE_EQ(progress[2].first, 100.0);
  EXPECT_TRUE(sink->has_line("info|Skipped 2 already-rated image(s)."));
}

TEST(RunTest, RatingCheckFailuresKeepTheWholeBatch) {
  Strings images = {"/p/a.jpg", "/p/b.jpg"};
  struct Case {
    EtRunResult result;
    bool warns;
  };
  EtRunResult not_started;
  not_started.failure = EtFailure::Error;
  not_started.error = "No such file or directory";
  // Exit code 2 discards the output without a warning, even though it holds a rating of 5. Output
  // that is no JSON, a list whose entry is no object, and a program that did not start each give a
  // warning.
  std::vector<Case> cases = {
      {exited(2, R"([{"SourceFile":"/p/a.jpg","Rating":5}])"), false},
      {exited(0, "not json"), true},
      {exited(0, "[1]"), true},
      {not_started, true},
  };
  for (const auto& c : cases) {
    auto sink = new_sink();
    RunServices s;
    s.sink = sink;
    s.flags = std::make_shared<RunFlags>();
    Strings seen;
    s.exiftool = [&](const Strings& args, std::chrono::milliseconds) {
      seen = args;
      return c.result;
    };
    // In doubt a photo counts as unrated: both come back, in their old order, including a.jpg with
    // its rating of 5 in the first case.
    EXPECT_EQ(filter_unrated(images, s), images);
    EXPECT_EQ(seen.back(), "/p/b.jpg");
    bool warned = false;
    for (const auto& l : sink->lines()) warned |= l.rfind("warn|Rating check error: ", 0) == 0;
    EXPECT_EQ(warned, c.warns);
  }
}

TEST(ScanTest, PhotoSuffixesAndDepth) {
  tess::testing::TempDir dir;
  for (const char* n :
       {"a.JPG", "b.Jpeg", "c.txt", ".jpg", "sub/e.heic", ".hidden/f.png", "sub/deeper/g.RW2"})
    tess::testing::write_file(dir / n, "x");
  // A folder with a photo suffix must not count, as only regular files do.
  fs::create_directories(dir / "folder.jpg");
  // Reduces paths to sorted names, since the listing order and the temporary folder's path vary.
  auto names = [](const Strings& paths) {
    Strings out;
    for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
    return sorted(out);
  };
  std::string err;
  EXPECT_EQ(names(scan_folder(dir.path().string(), false, &err)), (Strings{"a.JPG", "b.Jpeg"}));
  // Suffixes match in any letter case, and hidden folders are walked too. The file named ".jpg" is
  // missing because a name whose only dot comes first has no suffix.
  EXPECT_EQ(names(scan_folder(dir.path().string(), true, &err)),
            (Strings{"a.JPG", "b.Jpeg", "e.heic", "f.png", "g.RW2"}));
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(count_images(dir.path().string(), true), 5);
  EXPECT_EQ(count_images(dir.path().string(), false), 2);
  EXPECT_TRUE(scan_folder((dir / "nope").string(), true, &err).empty());
  EXPECT_FALSE(err.empty());
  // A count has no way to report an error, so a folder that cannot be read gives 0.
  EXPECT_EQ(count_images((dir / "nope").string(), false), 0);
}

TEST(RunTest, EmptyFolderEndsWithTheWarning) {
  tess::testing::TempDir dir;
  auto sink = new_sink();
  process_worker(options(dir / "missing", "rate"), testing::real_services(sink));
  Strings lines = sink->lines();
  // A scan error does not end the run on the spot: after the scanning line and the error it still
  // reaches the warning about no images, and then done().
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("error|Scan error: ", 0), 0u);
  EXPECT_EQ(lines[2], "warn|No images found in the selected folder.");
  EXPECT_EQ(sink->done_calls(), 1);
}

}  // namespace
}  // namespace tess::rater
