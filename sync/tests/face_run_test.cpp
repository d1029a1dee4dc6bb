/*
 * Runs complete face syncs over small JPEGs in a temporary folder and judges them by the counts
 * returned, the events a RecordingSink collects and the tags found in the files afterwards. A test
 * tags its photos first, then calls run_face_sync() with options, a RunControl for pause and quit,
 * the sink and a ConflictAsk callback. The callback's answer steers the run: it can pick a name,
 * skip the conflict or cancel. The real exiftool does the work except where a stub has to give
 * unusable answers. Log lines are compared letter by letter, so a changed wording in the run must
 * be changed here as well.
 */
#include "sync/face_run.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <thread>

#include <sys/stat.h>

#include "suite/testing/testing.h"
#include "sync/exiftool_setup.h"
#include "sync/face_read.h"
#include "sync/field_sync.h"
#include "sync/iptc_run.h"
#include "sync/one_shot.h"
#include "sync/run_text.h"
#include "sync/tests/run_support.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using tess::testing::TempDir;
namespace st = tess::sync::testing;

namespace {

// The base picture is made once per folder and lies beside `in`, so a scan of `in` does not count
// it. copy_file() throws if the target exists, so a name can be used once per folder.
fs::path photo(const fs::path& dir, const std::string& name) {
  fs::path base = dir / ".base.jpg";
  if (!fs::exists(base)) st::make_jpeg(base);
  fs::path p = dir / "in" / name;
  fs::create_directories(p.parent_path());
  fs::copy_file(base, p);
  return p;
}

// One MWG region and one Microsoft region on the same face, named as given
// (empty: that format is left out).
void tag_face(const fs::path& p, const std::string& mwg, const std::string& mp,
              const std::string& iptc = "") {
  // The names go into the structure text unescaped, so they must hold no comma, bar or closing
  // brace.
  std::vector<std::string> args{"-overwrite_original"};
  if (!mwg.empty())
    args.push_back(
        "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=32,H=24,Unit=pixel},RegionList=[{Area={"
        "X=0.5,Y=0.5,W=0.2,H=0.2,Unit=normalized},Type=Face,Name=" +
        mwg + "}]}");
  // The corner 0.4, 0.4 with size 0.2 is the same square as the MWG centre 0.5, 0.5 with that
  // size. The two regions therefore overlap fully, and different names on them must clash. The
  // bars keep the commas inside the one Rectangle field.
  if (!mp.empty())
    args.push_back("-XMP-MP:RegionInfoMP={Regions=[{PersonDisplayName=" + mp +
                   ",Rectangle=0.4|, 0.4|, 0.2|, 0.2}]}");
  if (!iptc.empty()) args.push_back("-XMP-iptcExt:PersonInImage=" + iptc);
  args.push_back(p.string());
  st::exiftool(args);
}

// Reads the Microsoft names back through a session of its own. They show how a conflict ended,
// because they are the ones overwritten when the MWG name or an answer wins. at() throws if the
// photo is missing from the result.
std::vector<std::string> mp_names(const fs::path& p) {
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto read = read_face_tags_batch({p}, 50, {}, &et);
  std::vector<std::string> out;
  for (const auto& r : read.at(p.string()).mp_regions) out.push_back(r.name);
  return out;
}

// The write targets keep their defaults, which cover MWG, MP and ACDSee. Tests that need
// PersonInImage or dc:Subject switch them on themselves.
FaceRunOptions opts(const fs::path& folder) {
  FaceRunOptions o;
  o.folder = folder.string();
  o.exiftool = st::EXIFTOOL;
  return o;
}

// Answers in order; counts the questions.
struct Script {
  std::deque<std::function<std::optional<ConflictAnswer>()>> answers;
  std::vector<std::string> asked;
  // The returned callback holds `this`, so the Script must outlive the run. There must be at least
  // as many answers as questions, since front() may not be called on an empty deque.
  ConflictAsk ask() {
    return [this](const std::string& path, const FaceConflict& c) {
      asked.push_back(fs::path(path).filename().string() + " " +
                      ::testing::PrintToString(c.options));
      // The answer leaves the queue before it is called, so one that throws is used up too.
      auto next = answers.front();
      answers.pop_front();
      return next();
    };
  }
};

std::function<std::optional<ConflictAnswer>()> use(std::string name, bool all = false) {
  return [=] { return ConflictAnswer{name, all, false}; };
}

}  // namespace

TEST(FaceRun, CountsEveryWayAPhotoEnds) {
  TempDir dir;
  // The six photos end differently. A has a conflict and is written; B and C lack at least the
  // ACDSee regions and are written; D has no tags and E just a name without a region, so both are
  // skipped; F disappears and fails. That gives 3 + 2 + 1 = 6.
  tag_face(photo(dir.path(), "A.jpg"), "Anna", "Ann");
  tag_face(photo(dir.path(), "B.jpg"), "Carl", "");
  tag_face(photo(dir.path(), "C.jpg"), "Dora", "Dora");
  photo(dir.path(), "D.jpg");
  tag_face(photo(dir.path(), "E.jpg"), "", "", "N");
  fs::path f = photo(dir.path(), "F.jpg");
  tag_face(f, "Eve", "");

  RunControl control;
  st::RecordingSink sink;
  // This status comes after the tags were read and before the first write. Had F been removed
  // earlier, it would be missing from the scan or the read and could not fail in its write.
  sink.on_event = [&](const std::string& e) {
    if (e == "status Syncing face tags...") fs::remove(f);  // gone before its write
  };
  Script script;
  script.answers = {use("Anna")};
  FaceRunResult r = run_face_sync(opts(dir / "in"), control, sink, script.ask());

  ASSERT_EQ(script.asked.size(), 1u);
  EXPECT_EQ(script.asked[0], "A.jpg { (\"Anna\", mwg), (\"Ann\", mp) }");
  EXPECT_EQ(r.synced, 3);
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.total_conflicts, 1);
  // E counts as a photo with faces because of its IPTC name, although it has no region to write; D
  // does not count.
  EXPECT_EQ(r.images_with_faces, 5);
  EXPECT_TRUE(sink.has("status Done: 3 synced, 2 skipped, 1 conflicts, 1 failed"));
  // This line shows the names as they were read, before the conflict was settled, so both
  // spellings appear.
  EXPECT_TRUE(sink.has("log[dim]   A.jpg: Ann, Anna  [MWG, MP]"));
  EXPECT_TRUE(sink.has("log[dim]   E.jpg: N  [IPTC]"));
  EXPECT_TRUE(sink.has("log[warn] \u26a0 E.jpg: IPTC name \"N\" has no matching region"));
  EXPECT_TRUE(
      sink.has("log[ok] \u2713 A.jpg: Anna (MWG: 1 regions; MP: 1 regions; ACDSee: 1 "
               "regions)"));
  EXPECT_TRUE(sink.has("log[err] \u2717 F.jpg: Error: File not found - " +
                       (dir / "in" / "F.jpg").string() +
                       "; 0 image files updated; 1 files weren't updated due to errors"))
      << ::testing::PrintToString(sink.lines());
  // The log alone would not prove the write: the Microsoft name on disk must have changed from Ann
  // to Anna.
  EXPECT_EQ(mp_names(dir / "in" / "A.jpg"), std::vector<std::string>{"Anna"});
  EXPECT_TRUE(sink.has("log[purple]   1 conflicts resolved"));
  EXPECT_TRUE(sink.has("log[warn]   1 orphan IPTC names (no region)"));
  EXPECT_TRUE(sink.has("log[dim]   6 images scanned total"));
  EXPECT_EQ(sink.events().back(), "end");
}

// Run after run, identical data stays as it is: no question about two
// overlapping faces, no name added twice, no orphan name dropped.
TEST(FaceRun, RepeatedRunsLeaveIdenticalDataAlone) {
  TempDir dir;
  // The Microsoft list below names Bob before Anna, the reverse of the MWG list, so regions have
  // to be paired by their place in the picture. Pairing by index would raise two false conflicts.
  const fs::path p = photo(dir.path(), "P.jpg");
  // Anna and Bob overlap (IoU 0.6); Carl has no region.
  st::exiftool({"-overwrite_original",
                "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=32,H=24,Unit=pixel},RegionList=["
                "{Area={X=0.45,Y=0.5,W=0.2,H=0.2,Unit=normalized},Type=Face,Name=Anna},"
                "{Area={X=0.5,Y=0.5,W=0.2,H=0.2,Unit=normalized},Type=Face,Name=Bob}]}",
                "-XMP-MP:RegionInfoMP={Regions=[{PersonDisplayName=Bob,Rectangle=0.4|, 0.4|, "
                "0.2|, 0.2},{PersonDisplayName=Anna,Rectangle=0.35|, 0.4|, 0.2|, 0.2}]}",
                "-XMP-iptcExt:PersonInImage=Anna", "-XMP-iptcExt:PersonInImage=Bob",
                "-XMP-iptcExt:PersonInImage=Carl", "-XMP-dc:Subject=trip", p.string()});
  FaceRunOptions o = opts(dir / "in");
  o.targets.write_iptc_person = true;
  o.targets.write_dc_subject = true;
  std::vector<std::string> asked;
  ConflictAsk ask = [&](const std::string&, const FaceConflict& c) {
    asked.push_back(::testing::PrintToString(c.options));
    // Should a question come after all, cancelling ends the run at once, and both `asked` and the
    // counts show it.
    return std::optional<ConflictAnswer>(ConflictAnswer{"", false, true});
  };
  for (int run = 1; run <= 2; ++run) {
    RunControl control;
    st::RecordingSink sink;
    FaceRunResult r = run_face_sync(o, control, sink, ask);
    EXPECT_EQ(r.total_conflicts, 0) << run;
    // The first run has something to write, such as the ACDSee regions and the two names missing
    // from dc:Subject. The second must find the photo complete and count it as in sync.
    EXPECT_EQ(r.synced, run == 1 ? 1 : 0) << run;
    EXPECT_EQ(r.in_sync, run == 1 ? 0 : 1) << run;
    EXPECT_TRUE(sink.has("log[warn] \u26a0 P.jpg: IPTC name \"Carl\" has no matching region"))
        << run;
    // -s3 prints bare values, one tag per line, and -sep joins list items with a bar. Names are
    // appended after "trip", and Carl stays although no region bears his name.
    EXPECT_EQ(st::exiftool({"-s3", "-sep", "|", "-XMP-mwg-rs:RegionName", "-XMP-dc:Subject",
                            "-XMP-iptcExt:PersonInImage", p.string()}),
              "Anna|Bob\ntrip|Anna|Bob\nAnna|Bob|Carl\n")
        << run;
  }
  EXPECT_TRUE(asked.empty()) << ::testing::PrintToString(asked);
}

// The face run adds region names to dc:Subject only; the IPTC sync must not
// take them away again, nor the face run rewrite what is already there.
TEST(FaceRun, FaceRunAndIptcSyncSettleInEitherOrder) {
  for (const bool iptc_master : {true, false}) {
    for (const bool face_first : {true, false}) {
      TempDir dir;
      const fs::path p = photo(dir.path(), "P.jpg");
      tag_face(p, "Nia", "Nia");
      st::exiftool({"-overwrite_original", "-IPTC:Keywords=New York", "-XMP-dc:Subject=New York",
                    p.string()});
      FaceRunOptions face = opts(dir / "in");
      face.targets.write_dc_subject = true;
      IptcRunOptions sync;
      sync.folder = face.folder;
      sync.iptc_master = iptc_master;
      sync.exiftool = st::EXIFTOOL;
      const std::string how = std::string(iptc_master ? "IPTC" : "XMP") + " master, " +
                              (face_first ? "face run first" : "sync first");
      std::string settled;
      for (int round = 1; round <= 3; ++round) {
        for (int step = 0; step < 2; ++step) {
          RunControl control;
          st::RecordingSink sink;
          // With face_first the face run is step 0 and the sync step 1; without it the comparison
          // holds at step 1 instead. Either way both run once in each round.
          if ((step == 0) == face_first) {
            // Both formats say Nia, so no conflict can arise and an empty callback will do.
            const FaceRunResult r = run_face_sync(face, control, sink, {});
            // The first round may write. From the second on, each run must find its work done
            // already, or the two would keep undoing each other.
            if (round > 1) {
              EXPECT_EQ(r.in_sync, 1) << how << ", round " << round;
            }
            EXPECT_EQ(r.failed, 0) << how;
          } else {
            const IptcRunResult r = run_iptc_sync(sync, control, sink);
            if (round > 1) {
              EXPECT_EQ(r.ok, 0) << how << ", round " << round;
            }
            EXPECT_EQ(r.failed, 0) << how;
          }
        }
        // A write renames a new file over the photo: another inode.
        struct stat info {};
        ASSERT_EQ(::stat(p.c_str(), &info), 0);
        // Values and inode number form one string, so a rewrite is noticed even when it stores the
        // same values again.
        const std::string now =
            st::exiftool({"-s3", "-sep", "|", "-IPTC:Keywords", "-XMP-dc:Subject", p.string()}) +
            std::to_string(info.st_ino);
        if (round == 1) {
          // Exiftool's output ends with a line end, so cutting after the last one removes the
          // inode number, which cannot be known beforehand.
          EXPECT_EQ(now.substr(0, now.rfind('\n') + 1), "New York|Nia\nNew York|Nia\n") << how;
          settled = now;
        } else {
          EXPECT_EQ(now, settled) << how << ", round " << round;
        }
      }
    }
  }
}

TEST(FaceRun, AnswersToTheSameConflictOnTwoPhotos) {
  struct Case {
    const char* label;
    // Answers are functions, so that a case can throw from inside the callback as a failing dialog
    // would.
    std::vector<std::function<std::optional<ConflictAnswer>()>> answers;
    size_t asked;
    long synced;
    long conflicts;
    bool cancelled;
    // The Microsoft name of the first and second photo in run order
    // afterwards; empty: the photo's own MWG name (the merge's choice).
    std::array<const char*, 2> mp_names;
  };
  // An empty name means skip. Here it comes with the apply-to-all flag set, and the second photo
  // must still bring up its question.
  auto skip_all = [] { return ConflictAnswer{"", true, false}; };
  auto cancel = [] { return ConflictAnswer{"", false, true}; };
  auto fails = []() -> std::optional<ConflictAnswer> { throw std::runtime_error("no dialog"); };
  auto no_answer = []() -> std::optional<ConflictAnswer> { return std::nullopt; };
  // A skipped conflict still ends in a write, with the merge's own choice, so those photos count
  // as synced. Cancelling, throwing and giving no answer end alike: one question, no photo written
  // and the run marked as cancelled.
  const std::vector<Case> cases = {
      {"use this, apply to all", {use("Ann", true)}, 1, 2, 2, false, {"Ann", "Ann"}},
      {"use this once", {use("Ann"), use("Anna")}, 2, 2, 2, false, {"Ann", "Anna"}},
      {"skip remembers nothing", {skip_all, skip_all}, 2, 2, 2, false, {"", ""}},
      {"cancel", {cancel}, 1, 0, 1, true, {}},
      {"dialog fails", {fails}, 1, 0, 1, true, {}},
      {"no answer", {no_answer}, 1, 0, 1, true, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path a = photo(dir.path(), "a.jpg"), b = photo(dir.path(), "b.jpg");
    tag_face(a, "Anna", "Ann");
    // The options are Anna from MWG and Ann from MP on the first photo, and the reverse here. An
    // answer given for all conflicts has to be recognised by the names alone, whichever source
    // they come from.
    tag_face(b, "Ann", "Anna");  // the same names from other sources
    const std::map<std::string, std::string> own_mwg = {{a.string(), "Anna"}, {b.string(), "Ann"}};
    // Expected names are listed in the order the photos are visited, which is taken from the scan
    // and not assumed to be alphabetical.
    const auto order = scan_images(dir / "in", true);
    RunControl control;
    st::RecordingSink sink;
    Script script;
    script.answers.assign(c.answers.begin(), c.answers.end());
    FaceRunResult r = run_face_sync(opts(dir / "in"), control, sink, script.ask());
    EXPECT_EQ(script.asked.size(), c.asked) << c.label;
    EXPECT_EQ(r.synced, c.synced) << c.label;
    EXPECT_EQ(r.total_conflicts, c.conflicts) << c.label;
    EXPECT_EQ(r.cancelled, c.cancelled) << c.label;
    EXPECT_EQ(sink.has("log[warn]   Sync cancelled by user."), c.cancelled) << c.label;
    // An empty array holds null pointers, which ends the loop for the cancelled cases. An empty
    // string is different: it asks for the photo's own MWG name.
    for (size_t i = 0; i < 2 && c.mp_names[0]; ++i) {
      std::string want = *c.mp_names[i] ? c.mp_names[i] : own_mwg.at(order[i]);
      EXPECT_EQ(mp_names(order[i]), std::vector<std::string>{want}) << c.label << " " << i;
    }
  }
}

TEST(FaceRun, QuitWhilePausedEndsWithTheCancelledSummary) {
  TempDir dir;
  tag_face(photo(dir.path(), "a.jpg"), "Anna", "");
  RunControl control;
  // Pausing before the worker starts guarantees that the run meets the pause before it can write
  // the photo.
  control.pause();
  st::RecordingSink sink;
  FaceRunResult r;
  std::thread worker([&] { r = run_face_sync(opts(dir / "in"), control, sink, {}); });
  ASSERT_TRUE(sink.wait_for("status Syncing face tags..."));
  // The status is sent shortly before the run comes to rest, so this gives it time to be waiting
  // in the pause when quit() arrives. quit() then has to wake it, or join() would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  control.quit();
  worker.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(sink.has("log[warn]   Sync cancelled by user."));
  // The photo does have a region, but the run stopped before it got to it, so the summary counts
  // none.
  EXPECT_TRUE(sink.has("log[bold]   0 images with face tags"));
  EXPECT_TRUE(sink.has("status Done: 0 synced, 0 skipped"));
  EXPECT_TRUE(sink.has("bar 1"));
}

TEST(FaceRun, EarlyEnds) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  RunControl control;
  st::RecordingSink none;
  run_face_sync(opts(dir / "empty"), control, none, {});
  // The whole event list is compared, so one more, one less or a changed order fails. "end" comes
  // last even when there was nothing to do.
  EXPECT_EQ(none.events(), (std::vector<std::string>{"log[warn] No images found.", "end"}));

  // A photo is needed here: without one the run ends at "No images found." and does not get as far
  // as the missing exiftool.
  photo(dir.path(), "a.jpg");
  st::RecordingSink missing;
  FaceRunOptions o = opts(dir / "in");
  o.exiftool = "";
  run_face_sync(o, control, missing, {});
  EXPECT_EQ(missing.events(),
            (std::vector<std::string>{"status Reading face tags from 1 images...", "bounce",
                                      "bar 0", "log[err] exiftool not found!", "end"}));
}

// A session whose every answer is garbage: the photos failed, they are not
// "without faces".
TEST(FaceRun, UnreadablePhotosCountAsFailed) {
  TempDir dir;
  tag_face(photo(dir.path(), "a.jpg"), "Anna", "");
  fs::path stub = dir / "exiftool";
  // The stub keeps to the protocol and closes each answer with a ready line, so the session works
  // and does not time out. Just the content, which is not JSON, makes the read fail.
  tess::testing::write_script(stub,
                              "#!/bin/sh\nwhile read -r line; do case \"$line\" in\n"
                              "  -execute*) echo 'garbage'; echo '{ready}';;\n"
                              "  False) exit 0;;\nesac; done\n");
  RunControl control;
  st::RecordingSink sink;
  FaceRunOptions o = opts(dir / "in");
  o.exiftool = stub.string();
  FaceRunResult r = run_face_sync(o, control, sink, {});
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.skipped, 0);
  EXPECT_TRUE(sink.has("log[err] \u2717 a.jpg: could not read the face tags"));
  // The zero conflicts are left out of this line, while synced and skipped are shown even at zero.
  EXPECT_TRUE(sink.has("status Done: 0 synced, 0 skipped, 1 failed"));
}

TEST(FaceRun, HostileNamesAreWrittenIntactAndShownOnOneLine) {
  TempDir dir;
  // The file names carry shell syntax, a leading dash with quotes, a line break and a byte that is
  // not valid UTF-8. Each must reach exiftool as exactly one argument.
  const std::vector<std::string> files = {"$(touch pwned) [x].jpg", "-lead \"q\".jpg",
                                          "line\nfeed.jpg", "bad\xff.jpg"};
  const std::vector<FaceRegion> regions = {FaceRegion("x},RegionList=[", 0.3, 0.3, 0.2, 0.2),
                                           FaceRegion("two\nlines", 0.7, 0.7, 0.2, 0.2)};
  {
    tess::ExiftoolSession et(session_options(st::EXIFTOOL));
    for (const auto& f : files) {
      fs::path p = photo(dir.path(), f);
      // tag_face() would put these region names in unescaped, so the photos are tagged through the
      // argument builder. The two switched-off targets leave the run with something to add, hence
      // 4 synced photos below.
      auto [args, desc] = build_face_write_args(p.string(), regions, 32, 24, {false, false});
      ASSERT_TRUE(args);
      ASSERT_TRUE(write_confirmed(et.execute(*args).out)) << f;
    }
  }
  RunControl control;
  st::RecordingSink sink;
  FaceRunResult r = run_face_sync(opts(dir / "in"), control, sink, {});
  EXPECT_EQ(r.synced, 4) << ::testing::PrintToString(sink.lines());
  for (const auto& f : files)
    EXPECT_EQ(mp_names(dir / "in" / f), (std::vector<std::string>{"x},RegionList=[", "two\nlines"}))
        << f;
  // For display the line breaks in the file name and the region name become U+FFFD, while the
  // names read back above still hold the real ones.
  EXPECT_TRUE(
      sink.has("log[ok] \u2713 line\uFFFDfeed.jpg: x},RegionList=[, two\uFFFDlines (MWG: "
               "2 regions; MP: 2 regions; ACDSee: 2 regions)"));
  for (const auto& l : sink.lines()) {
    // The summary rule is the one line exempt from the check; a break in another line would let a
    // name from a photo pose as a log entry.
    if (l != "[dim] " + summary_rule()) {
      EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "in" / "pwned"));
}

TEST(FaceRun, FoundFacesLine) {
  ImageFaceTags t;
  t.mwg_regions = {FaceRegion("Y", 0.5, 0.5, 0.1, 0.1), FaceRegion("X", 0.2, 0.2, 0.1, 0.1)};
  t.iptc_names = {"X"};
  // X occurs in two lists and is shown once. The names are sorted, while the formats keep a fixed
  // order and appear just where the photo has them.
  EXPECT_EQ(found_faces_line("/p/IMG_0042.jpg", t), "  IMG_0042.jpg: X, Y  [MWG, IPTC]");
  t.acdsee_regions = {FaceRegion("", 0.5, 0.5, 0.1, 0.1)};
  t.mp_regions = {FaceRegion("b", 0.5, 0.5, 0.1, 0.1)};
  // Sorting goes by byte value, so the empty name comes first and capitals precede small letters;
  // the text after the colon therefore starts with a bare comma.
  EXPECT_EQ(found_faces_line("IMG.jpg", t), "  IMG.jpg: , X, Y, b  [MWG, MP, ACDSee, IPTC]");
  FaceConflict c;
  c.options = {{"b", FaceSource::Mp},
               {"B", FaceSource::Mwg},
               {"a", FaceSource::Acdsee},
               {"B", FaceSource::Mp}};
  // The key is the sorted list of names without their sources. Case and repeats are kept, so B
  // appears twice. Two photos with the same names from swapped sources get equal keys, which is
  // what lets one answer serve both.
  EXPECT_EQ(conflict_key(c), (std::vector<std::string>{"B", "B", "a", "b"}));
}
