// Stages 4 to 6, the thumbnail passes, ExifTool's thumbnail and the alternate
// stream recovery, on real JPEG files made and damaged here, through a real
// JpegRepairer writing into a temporary folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <random>

#include "repair/late_stage_runs.h"
#include "repair/repairer.h"
#include "repair/tests/late_fixtures.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace tess::repair {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One source file on disk, its repairer with the working lists filled as the
// driver fills them, and every progress line.
class Harness {
 public:
  // Builds the working lists from `working` when it is given, otherwise from `data`, while the
  // repairer holds `data` either way. A test can thus pair a damaged source with sound segment
  // lists, as ProgressiveFirstScan does.
  explicit Harness(const Bytes& data, const Bytes* working = nullptr,
                   const std::string& name = "beach.jpg")
      : data_env_("LOCALAPPDATA", (dir_ / "data").string()) {
    // The member initialisers have run by now, so LOCALAPPDATA already points at this folder when
    // init_paths is called, and the test stays out of the user's own data.
    fs::create_directories(dir_ / "data");
    tess::init_paths();
    source_ = dir_ / name;
    write_bytes(source_, data);
    r = std::make_unique<JpegRepairer>(data, source_.string(), dir_ / "out");
    // The callback captures `this`, so a Harness has to stay at one address for as long as its
    // repairer can report progress.
    r->_callback = [this](const std::string& stage, const std::string& msg) {
      lines.push_back("[" + stage + "] " + msg);
    };
    r->parser = std::make_unique<JpegParser>(working ? *working : data);
    r->parser->parse();
    // Most tests call a stage function directly instead of repair(), so the lists the stages work
    // on have to be filled here.
    r->working_segments = r->parser->segments;
    r->working_scan_data_list = r->parser->scan_data_list;
  }

  // Matches a whole line, with its stage tag, indentation and mark. Tests that know only the start
  // of a line search `lines` themselves.
  bool logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Returns bare file names in the order the outputs were listed. The folder differs on each run,
  // so full paths could not be compared with fixed text.
  std::vector<std::string> output_names() const {
    std::vector<std::string> out;
    for (const auto& p : r->result.output_files) out.push_back(fs::path(p).filename().string());
    return out;
  }
  // Throws for a stage that left no result, so the running test fails with the stage's name
  // instead of dereferencing a null pointer.
  const StageResult& stage(const std::string& key) const {
    const StageResult* s = r->result.stage(key);
    if (!s) throw std::runtime_error("no stage " + key);
    return *s;
  }
  fs::path dir() const { return dir_.path(); }

  std::unique_ptr<JpegRepairer> r;
  std::vector<std::string> lines;

 private:
  // Has to stay above data_env_: members are built in order of declaration, and data_env_ takes
  // its value from this folder.
  tess::testing::TempDir dir_;
  tess::testing::ScopedEnv data_env_;
  fs::path source_;
};

// Keeps ExifTool out of reach for the scope (an empty search path).
struct NoExiftool {
  tess::testing::TempDir empty;
  // Uses `empty`, so it must come after it. The search path names a folder with nothing in it, and
  // programs looked up by bare name are not found.
  tess::testing::ScopedEnv path{"PATH", empty.path().string()};
};

Bytes photo(int w = 320, int h = 240) { return make_jpeg({.width = w, .height = h}); }

TEST(Stage4, NothingToSalvage) {
  Harness h(Bytes{1, 2, 3});
  h.r->working_segments.clear();
  h.r->working_scan_data_list.clear();
  // With both working lists cleared and no reassembled stream, the stage has no input left but the
  // three source bytes.
  stage4_salvage(*h.r, std::nullopt);
  const StageResult& sr = h.stage("salvage");
  EXPECT_EQ(sr.actions, std::vector<std::string>{"No data to salvage"});
  EXPECT_EQ(sr.status, StageStatus::Failed);
  EXPECT_EQ(sr.time_ms, 0.0);
  // A failed salvage leaves the file's own status open, so a later stage can still decide it.
  EXPECT_EQ(h.r->result.final_status, FileStatus::Pending);
  EXPECT_TRUE(h.r->result.output_files.empty());
}

TEST(Stage4, TruncatedSourceIsSalvagedAsItIs) {
  const Bytes full = photo();
  // Keeping 60% of the bytes leaves the headers and the upper part of the scan, which a tolerant
  // decoder can still turn into rows.
  const Bytes truncated = cut(full, full.size() * 6 / 10);
  Harness h(truncated);
  stage4_salvage(*h.r, full);  // "full" would decode, but "original" comes first
  const StageResult& sr = h.stage("salvage");
  ASSERT_EQ(sr.actions.size(), 1u);
  // Only the start is compared, because the coverage figure that follows depends on how the
  // encoder spread its bytes over the rows.
  EXPECT_EQ(sr.actions[0].rfind("Strategy 'original': decoded 320\u00d7240, ", 0), 0u)
      << sr.actions[0];
  EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach_salvaged_original.jpg"});
  ASSERT_TRUE(h.r->result.decode_quality);
  const double q = *h.r->result.decode_quality;
  // The range is wide on purpose: 60% of the bytes is not 60% of the rows, since headers take a
  // share and rows compress differently.
  EXPECT_GT(q, 0.3);
  EXPECT_LT(q, 0.8);  // the lost rows stay black
  EXPECT_EQ(sr.status, StageStatus::Partial);
  EXPECT_EQ(h.r->result.final_status, FileStatus::Partial);
}

TEST(Stage4, UndecodableSourceThenTheReassembledStream) {
  const Bytes good = photo();
  // Zeroing two bytes removes the FF D8 start marker and nothing else, so 'original' fails while
  // the intact stream passed as the second argument decodes in full.
  Bytes broken = fill(good, 0, 2, 0x00);
  Harness h(broken);
  stage4_salvage(*h.r, good);
  const StageResult& sr = h.stage("salvage");
  ASSERT_EQ(sr.actions.size(), 2u);
  EXPECT_EQ(sr.actions[0].rfind("Strategy 'original' failed: ", 0), 0u);
  EXPECT_EQ(sr.actions[1], "Strategy 'full': decoded 320\u00d7240, 100.0% pixel coverage");
  EXPECT_TRUE(h.logged("[salvage]   \u2713 full: 320\u00d7240, 100.0% coverage"));
  // Full coverage earns the plain source name. A partial result carries a suffix such as
  // "_salvaged_original", as in the test above.
  EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach.jpg"});
  EXPECT_EQ(sr.status, StageStatus::Success);
  EXPECT_EQ(h.r->result.final_status, FileStatus::Repaired);
}

TEST(Stage4, CancelLeavesOnlyTheGrayFill) {
  const Bytes good = photo();
  Harness h(cut(good, good.size() / 2));
  // Cancelled before the stage starts, so neither 'original' nor 'full' leaves an action, although
  // `good` would decode.
  h.r->cancel();
  stage4_salvage(*h.r, good);
  const StageResult& sr = h.stage("salvage");
  // The gray fill still runs: the reassembled stream pasted on the declared frame.
  ASSERT_EQ(sr.actions.size(), 1u);
  // The 100% comes from `good`, the stream handed to the stage. The source holds only half of its
  // bytes and supplies the declared frame size.
  EXPECT_EQ(sr.actions[0], "Gray-fill 320\u00d7240 with 100% real pixels recovered");
  EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach_grayfill.jpg"});
  EXPECT_EQ(h.r->result.final_status, FileStatus::Partial);
}

TEST(Stage4, BisectionFindsTheDecodablePrefix) {
  const Bytes good = photo(640, 480);
  const auto best = find_corruption_by_binary_search(good);
  ASSERT_TRUE(best);
  // The prefix found must end less than 512 bytes before the end of an intact file. For a file of
  // 40,000 bytes, 39,489 is the smallest answer that passes, as 39,489 + 512 = 40,001.
  EXPECT_GT(*best + 512, good.size());
  // A 999-byte piece gives no answer although its start is sound, and neither do 5000 bytes
  // without any JPEG structure.
  EXPECT_FALSE(find_corruption_by_binary_search(cut(good, 999)));
  EXPECT_FALSE(find_corruption_by_binary_search(Bytes(5000, 0x11)));
}

TEST(GrayFill, Outcomes) {
  const Bytes good = photo();
  {  // Nothing decodes: pure gray is not saved.
    Harness h(good);
    StageResult sr("salvage");
    // The source supplies the 320×240 frame, and the third argument is the stream that should fill
    // it. Here that is 3000 equal bytes, so the canvas stays gray.
    try_gray_fill(*h.r, sr, Bytes(3000, 0x55));
    EXPECT_EQ(sr.actions, std::vector<std::string>{
                              "Gray-fill 320\u00d7240 \u2014 no real pixels recovered, image data "
                              "is missing or from wrong filesystem clusters"});
    EXPECT_TRUE(h.logged(
        "[salvage]   ~ Gray-fill: 320\u00d7240 \u2014 pure gray, no real content (not saved)"));
    EXPECT_EQ(sr.status, StageStatus::Skipped);
    EXPECT_TRUE(h.r->result.output_files.empty());
  }
  {  // A frame over the pixel limit is refused before any allocation.
    Bytes huge = good;
    const std::size_t sof = find_marker(huge, 0xC0);
    // Counted from the FF of the frame marker, the height is at +5 and +6 and the width at +7 and
    // +8, after marker, length and precision. Four FF bytes declare 65535×65535, about 4.29
    // billion pixels.
    huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = 0xFF;
    Harness h(huge);
    StageResult sr("salvage");
    try_gray_fill(*h.r, sr, huge);
    ASSERT_EQ(sr.actions.size(), 1u);
    EXPECT_EQ(sr.actions[0].rfind("Gray-fill failed: image of 65535\u00d765535 pixels exceeds", 0),
              0u)
        << sr.actions[0];
  }
  {  // A height of 0 or a short frame header: nothing at all.
    Bytes zero = good;
    const std::size_t sof = find_marker(zero, 0xC0);
    // The stream passed below is still the sound photo, so the declared height alone stops the
    // fill, without an action or a progress line.
    zero[sof + 5] = zero[sof + 6] = 0;
    Harness h(zero);
    StageResult sr("salvage");
    try_gray_fill(*h.r, sr, good);
    EXPECT_TRUE(sr.actions.empty());
    EXPECT_TRUE(h.lines.empty());
  }
  {  // Real content in the top part of a taller frame: saved with its coverage.
    Bytes tall = good;
    const std::size_t sof = find_marker(tall, 0xC0);
    // The height is stored high byte first: 0x03C0 is 3 × 256 + 192 = 960. The stream has 240
    // rows, and 240 / 960 gives the 25% expected below.
    tall[sof + 5] = 0x03;  // height 960
    tall[sof + 6] = 0xC0;
    Harness h(tall);
    StageResult sr("salvage");
    try_gray_fill(*h.r, sr, good);
    EXPECT_EQ(sr.actions,
              std::vector<std::string>{"Gray-fill 320\u00d7960 with 25% real pixels recovered"});
    EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach_grayfill.jpg"});
    EXPECT_EQ(sr.status, StageStatus::Partial);
  }
}

TEST(EarlyThumbnail, SavesOnlyUsableThumbnails) {
  // Without this, an ExifTool installed on the machine could supply a thumbnail by its own route
  // and change the outcome.
  NoExiftool none;
  struct Case {
    int w, h;
    bool saved;
  };
  // The shorter side has to exceed 32 pixels. 32×200 is refused though it has 6400 pixels, while
  // 33×33 passes with 1089, so neither area nor the longer side decides.
  for (const Case c : {Case{33, 33, true}, Case{32, 200, false}}) {
    const Bytes file = with_exif_thumbnail(photo(), make_jpeg({.width = c.w, .height = c.h}));
    Harness h(file);
    early_thumbnail_extract(*h.r);
    EXPECT_EQ(h.r->result.thumbnail_recovered, c.saved) << c.w;
    EXPECT_EQ(h.output_names().size(), c.saved ? 1u : 0u);
    if (c.saved) {
      EXPECT_TRUE(h.logged("[parse]   \u2713 Early thumbnail: 33\u00d733"));
      const Bytes out = read_bytes(h.r->result.output_files[0]);
      // Reads the saved file back, so the test covers what reached the disk and not just the
      // progress line.
      const auto header = read_jpeg_header(out);
      ASSERT_TRUE(header);
      EXPECT_EQ(header->width, 33);
    }
    // The early pass reports through thumbnail_recovered and the output list alone. It adds no
    // stage and leaves the status for the stages to set.
    EXPECT_TRUE(h.r->result.stages.empty());
    EXPECT_EQ(h.r->result.final_status, FileStatus::Pending);
  }
}

TEST(Stage5, SmallThumbnailAndEmbeddedStreams) {
  NoExiftool none;
  // A 20×15 EXIF thumbnail, then two embedded streams of one size and one of another.
  Bytes file = with_exif_thumbnail(photo(), make_jpeg({.width = 20, .height = 15}));
  const Bytes a = make_jpeg({.width = 100, .height = 80});
  // Same size as `a` but other bytes, because of the lower quality. Only one of the two may be
  // saved, which shows that duplicates are told apart by dimensions and not by content.
  const Bytes b = make_jpeg({.width = 100, .height = 80, .quality = 60});
  const Bytes c = make_jpeg({.width = 120, .height = 90});
  // The streams go after the end of the main picture, where a decoder reading from the start of
  // the file would not reach them.
  for (const Bytes* e : {&a, &b, &c}) file.insert(file.end(), e->begin(), e->end());
  Harness h(file);
  early_thumbnail_extract(*h.r);
  // 20×15 is too small for the early pass, so the thumbnail is still unsaved when stage 5 looks
  // for it.
  EXPECT_FALSE(h.r->result.thumbnail_recovered);
  // Set by hand so that the later check proves stage 5 lowers even a finished status to Partial
  // once it saves a fragment.
  h.r->result.final_status = FileStatus::Repaired;
  stage5_forensic(*h.r);
  const StageResult& sr = h.stage("forensic");
  // Stops the test here if actions are missing, as the next line reads the first element. Three is
  // the thumbnail plus one stream of each embedded size.
  ASSERT_GE(sr.actions.size(), 3u);
  EXPECT_EQ(sr.actions[0], "Extracted EXIF thumbnail (20\u00d715)");
  EXPECT_TRUE(h.logged("[forensic] Stage 5: Forensic fallback"));
  EXPECT_TRUE(h.logged("[forensic]   \u2713 EXIF thumbnail: 20\u00d715"));
  EXPECT_EQ(h.r->result.final_status, FileStatus::Partial);  // also after FileStatus::Repaired
  EXPECT_TRUE(h.r->result.thumbnail_recovered);
  const auto names = h.output_names();
  EXPECT_EQ(names[0], "beach_thumbnail.jpg");
  int embedded_100 = 0, embedded_120 = 0;
  for (const auto& s : sr.actions) {
    embedded_100 += s.find(": 100\u00d780") != std::string::npos;
    embedded_120 += s.find(": 120\u00d790") != std::string::npos;
  }
  EXPECT_EQ(embedded_100, 1);
  EXPECT_EQ(embedded_120, 1);
  EXPECT_EQ(sr.status, StageStatus::Success);
  // The thumbnail is saved first, so the names after it must all belong to embedded streams.
  for (std::size_t i = 1; i < names.size(); ++i)
    EXPECT_EQ(names[i].rfind("beach_embedded_", 0), 0u);
}

TEST(Stage5, CorruptThumbnailAndNothingElse) {
  NoExiftool none;
  // 300 equal bytes stand where the thumbnail should be: the EXIF block points at data that is
  // present but cannot be decoded.
  Bytes junk(300, 0x42);
  const Bytes file = with_exif_thumbnail(photo(), junk);
  Harness h(file);
  stage5_forensic(*h.r);
  const StageResult& sr = h.stage("forensic");
  ASSERT_EQ(sr.actions.size(), 1u);
  EXPECT_EQ(sr.actions[0].rfind("EXIF thumbnail corrupt: ", 0), 0u);
  // The decoder's message is held to 80 bytes after the fixed prefix, so a long error text cannot
  // flood the action list.
  EXPECT_LE(sr.actions[0].size(), std::string("EXIF thumbnail corrupt: ").size() + 80);
  // A recorded action is enough for Success here, even though nothing was saved, and the file's
  // status stays Pending. The plain photo below records no action and ends as Skipped.
  EXPECT_EQ(sr.status, StageStatus::Success);
  EXPECT_EQ(h.r->result.final_status, FileStatus::Pending);

  Harness plain(photo());
  stage5_forensic(*plain.r);
  EXPECT_EQ(plain.stage("forensic").status, StageStatus::Skipped);
  EXPECT_TRUE(plain.r->result.output_files.empty());
}

TEST(Stage5, EarlyThumbnailIsNotSavedTwice) {
  const Bytes file = with_exif_thumbnail(photo(), make_jpeg({.width = 64, .height = 48}));
  Harness h(file);
  early_thumbnail_extract(*h.r);
  // Stage 5 meets the same 64×48 thumbnail again, but a picture of that size is already among the
  // outputs, so it adds neither a file nor an action.
  stage5_forensic(*h.r);
  EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach_thumbnail.jpg"});
  EXPECT_EQ(h.stage("forensic").status, StageStatus::Skipped);
}

TEST(Stage5, SizesOfLargeEarlierOutputsAreKnown) {
  NoExiftool none;
  const Bytes a = make_jpeg({.width = 100, .height = 80});
  const Bytes c = make_jpeg({.width = 120, .height = 90});
  Bytes file = photo();
  for (const Bytes* e : {&a, &c}) file.insert(file.end(), e->begin(), e->end());
  Harness h(file);
  // Earlier outputs over 64 KiB: one with its header at the start, one whose
  // header lies beyond the first 64 KiB.
  const Bytes early_header = cat({a, Bytes(100'000, 0)});
  // A segment's length field has 16 bits, so one segment cannot push the frame header past 64 KiB.
  // Two fillers of 40,000 bytes after the start marker move it about 80,000 bytes back.
  const Bytes late_header = insert(insert(c, 2, app1_filler(40'000)), 2, app1_filler(40'000));
  for (const auto& [name, bytes] :
       {std::pair{"early.jpg", &early_header}, std::pair{"late.jpg", &late_header}}) {
    const auto p = h.dir() / name;
    write_bytes(p, *bytes);
    // Lists the files as an earlier stage would have done. Their sizes, 100×80 and 120×90, are
    // those of the two embedded streams, so stage 5 must read both headers to find nothing new.
    h.r->result.output_files.push_back(p.string());
  }
  stage5_forensic(*h.r);
  EXPECT_EQ(h.stage("forensic").status, StageStatus::Skipped);
  EXPECT_EQ(h.r->result.output_files.size(), 2u);
}

TEST(ExiftoolThumbnail, RealExiftoolAndStubs) {
  tess::testing::TempDir dir;
  tess::testing::ScopedEnv data("LOCALAPPDATA", (dir / "data").string());
  fs::create_directories(dir / "data");
  tess::init_paths();
  const Bytes thumb = make_jpeg({.width = 48, .height = 36});
  // The space and the accented letter check that the path reaches ExifTool as a single, unaltered
  // argument.
  const auto img = dir / "t é.jpg", th = dir / "th.jpg";
  write_bytes(img, photo());
  write_bytes(th, thumb);
  // ExifTool's "<=" form fills a tag with the contents of a file. This needs the real program, so
  // it runs before PATH is replaced below.
  ASSERT_TRUE(run_exiftool({"-ThumbnailImage<=" + th.string()}, img.string()));
  EXPECT_EQ(exiftool_extract_thumbnail(img.string()), thumb);
  write_bytes(th, photo());
  EXPECT_FALSE(exiftool_extract_thumbnail(th.string()));  // no thumbnail

  // Stubs on an otherwise empty search path.
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  // From here only this folder is searched, and it is still empty at the first call. The stubs
  // therefore name head and sleep by their full paths.
  tess::testing::ScopedEnv path("PATH", bin.string());
  EXPECT_FALSE(exiftool_extract_thumbnail(img.string()));  // none found, nothing started
  struct Case {
    const char* body;
    bool expected;
  };
  // The output is all zeros, so no JPEG check is involved: 100 bytes are too few, 101 are enough,
  // and a failing exit code rejects even 500.
  for (const Case c :
       {Case{"/usr/bin/head -c 100 /dev/zero", false}, Case{"/usr/bin/head -c 101 /dev/zero", true},
        Case{"/usr/bin/head -c 500 /dev/zero; exit 1", false}}) {
    tess::testing::write_script(bin / "exiftool", std::string("#!/bin/sh\n") + c.body + "\n");
    const auto got = exiftool_extract_thumbnail(img.string());
    EXPECT_EQ(got.has_value(), c.expected) << c.body;
    if (got) {
      EXPECT_EQ(got->size(), 101u);
    }
  }
  // `exec` turns the shell into sleep, so ending the child on timeout ends the sleep too.
  // Otherwise a leftover process could keep the output pipe open.
  tess::testing::write_script(bin / "exiftool", "#!/bin/sh\nexec /bin/sleep 20\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(exiftool_extract_thumbnail(img.string(), std::chrono::milliseconds(300)));
  // Five seconds leaves room for a slow machine above the 300 ms timeout, yet is far below the 20
  // seconds the stub would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Stage6, BitFlipFixEndsTheStage) {
  const Bytes good = photo();
  Bytes broken = good;
  broken[1] ^= 0x04;  // FF DC: not a JPEG start
  // Confirms the starting point: even the tolerant decoder refuses the file, so a success below
  // has to come from flipping the bit back.
  ASSERT_FALSE(decode_jpeg(broken, DecodeMode::Tolerant));
  Harness h(broken);
  stage6_advanced(*h.r, broken);
  const StageResult& sr = h.stage("advanced");
  EXPECT_EQ(sr.actions, std::vector<std::string>{"Fixed single-bit error at offset 1"});
  EXPECT_TRUE(h.logged("[advanced]   \u2713 Bit-flip fix at offset 1"));
  EXPECT_EQ(sr.status, StageStatus::Success);
  EXPECT_EQ(h.r->result.final_status, FileStatus::Repaired);
  EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach.jpg"});
  // The output equals the undamaged photo byte for byte, so the corrected bytes are written as
  // they are and the picture is not encoded again.
  EXPECT_EQ(read_bytes(h.r->result.output_files[0]), good);
}

// A process file-size limit makes every output write fail as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default the system ends a process that writes past its file-size limit. With SIGXFSZ
    // ignored, the write fails with an error the program can handle.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    // Starts from the old values and lowers only the soft limit. Lowering the hard one could not
    // be undone without privileges, and the destructor has to restore it.
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal handler. In the other order, a write in between could
    // still hit the limit and end the process.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// A refused output write is logged with its stage and file, the output is not
// listed, and the stage goes on with its next attempt.
TEST(LateStages, RefusedOutputWritesAreLoggedAndNotListed) {
  const Bytes good = photo();
  Bytes flipped = good;
  flipped[1] ^= 0x04;
  struct Case {
    const char* stage;
    Bytes source;
    std::string first_file;
    std::string next_attempt;  // logged after the refused write
  };
  const std::vector<Case> cases = {
      {"salvage", cut(good, good.size() * 6 / 10), "beach_salvaged_original.jpg",
       "[salvage]   \u2717 full: "},
      {"advanced", flipped, "beach.jpg", "[advanced]   Trying raw scan recovery from offset "},
  };
  for (const Case& c : cases) {
    Harness h(c.source);
    {
      // The limit covers the whole process, so the block ends before the checks, whose own output
      // could otherwise be cut. 1024 bytes is less than either stage's first output needs.
      FileSizeLimit limit(1024);
      if (std::string(c.stage) == "salvage")
        stage4_salvage(*h.r, good);
      else
        stage6_advanced(*h.r, c.source);
    }
    EXPECT_TRUE(h.r->result.output_files.empty()) << c.stage;
    EXPECT_FALSE(h.r->result.output_path) << c.stage;
    const std::string refused =
        "[" + std::string(c.stage) + "]   \u2717 Not saved: " + c.first_file;
    auto at = std::find_if(h.lines.begin(), h.lines.end(),
                           [&](const std::string& l) { return l.rfind(refused, 0) == 0; });
    // Has to stop the test when no line matches, because the next check dereferences `at`.
    ASSERT_NE(at, h.lines.end()) << c.stage;
    EXPECT_NE(at->find("File too large"), std::string::npos) << *at;
    // Searches from the refusal onwards, so the next attempt must have been logged after it and
    // not merely somewhere in the run.
    EXPECT_TRUE(std::any_of(at, h.lines.end(), [&](const std::string& l) {
      return l.rfind(c.next_attempt, 0) == 0;
    })) << c.stage;
    EXPECT_NE(h.r->result.final_status, FileStatus::Repaired) << c.stage;
    // Walks the entire output folder, as a failed write could leave a temporary file under a name
    // that no result lists.
    for (const auto& e : fs::recursive_directory_iterator(h.dir() / "out"))
      EXPECT_FALSE(e.is_regular_file()) << e.path();  // no half-written file left behind
  }
}

TEST(Stage6, ProgressiveFirstScan) {
  const Bytes prog = make_jpeg({.width = 160, .height = 120, .progressive = true});
  // The source's start is wiped (no single flip helps); the working lists are sound.
  Harness h(fill(prog, 0, 2, 0x00), &prog);
  // Two zeroed bytes are twelve bits away from FF D8, out of reach for a single flip. With no
  // reassembled stream either, the recovery has to draw on the sound working lists.
  stage6_advanced(*h.r, std::nullopt);
  EXPECT_TRUE(h.logged("[advanced]   Progressive JPEG \u2014 trying first scan only"));
  EXPECT_EQ(h.stage("advanced").actions,
            std::vector<std::string>{"Progressive DC-only scan: 160\u00d7120"});
  EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach_progressive_partial.jpg"});
  EXPECT_EQ(h.r->result.final_status, FileStatus::Partial);
  // The two statuses differ by design: the stage succeeded in producing a picture, but a first
  // scan alone is coarse, so the file counts as Partial.
  EXPECT_EQ(h.stage("advanced").status, StageStatus::Success);
}

TEST(Stage6, RawScanModificationsPngAndExhaustion) {
  const Bytes good = photo();
  const Bytes junk(4000, 0x3C);  // no JPEG structure, no FF DA
  {                              // The source's own scan under the generic header.
    const Bytes wiped = fill(good, 0, 2, 0x00);
    Harness h(wiped, &wiped);
    stage6_advanced(*h.r, good);
    // Wiping two bytes in place moves nothing, so the scan marker's offset in the source equals
    // its offset in `good`.
    EXPECT_TRUE(h.logged("[advanced]   Trying raw scan recovery from offset " +
                         std::to_string(find_marker(good, 0xDA))));
    const auto& actions = h.stage("advanced").actions;
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].rfind("Raw scan recovery: ", 0), 0u);
    EXPECT_EQ(h.output_names().back(), "beach_raw_scan.jpg");
  }
  {  // The first modification that decodes wins.
    // The source has no scan marker, so raw scan recovery has nothing to start from and the stage
    // goes on to modified copies of `good`.
    Harness h(junk);
    stage6_advanced(*h.r, good);
    EXPECT_EQ(h.stage("advanced").actions,
              std::vector<std::string>{"Modification 'strip_app' succeeded: 320\u00d7240"});
    EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach_strip_app.jpg"});
    EXPECT_EQ(h.r->result.final_status, FileStatus::Partial);
  }
  {  // Cancelled: no modification, the PNG salvage still runs.
    Harness h(junk);
    // The cancel skips the modifications, which would otherwise have won as in the block above and
    // ended the stage before the PNG.
    h.r->cancel();
    stage6_advanced(*h.r, good);
    EXPECT_EQ(h.stage("advanced").actions, std::vector<std::string>{"PNG salvage: 320\u00d7240"});
    EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach_png_salvage.png"});
    EXPECT_EQ(h.stage("advanced").status, StageStatus::Success);
    EXPECT_EQ(h.r->result.final_status, FileStatus::Partial);
  }
  {  // Nothing at all.
    Harness h(junk);
    // Neither the source nor a reassembled stream can be decoded. Unlike stage 4, which leaves the
    // file Pending, this stage then sets it to Failed.
    stage6_advanced(*h.r, std::nullopt);
    EXPECT_EQ(h.stage("advanced").actions,
              std::vector<std::string>{"All recovery strategies exhausted"});
    EXPECT_TRUE(h.logged("[advanced]   \u2717 All strategies exhausted"));
    EXPECT_EQ(h.stage("advanced").status, StageStatus::Failed);
    EXPECT_EQ(h.r->result.final_status, FileStatus::Failed);
  }
}

TEST(AlternateStream, RecoversTheCleanStreamAfterADamagedOne) {
  Bytes damaged = photo(64, 48);
  // Twelve bytes from the frame marker cover its length, precision, height, width and component
  // count, so the first stream no longer declares a size.
  damaged = fill(damaged, find_marker(damaged, 0xC0), 12, 0x00);
  const Bytes clean = photo(640, 480);
  Bytes file = damaged;
  file.insert(file.end(), clean.begin(), clean.end());
  Harness h(file);
  // The second argument is the offset at which the alternate stream begins, here right after the
  // damaged one.
  ASSERT_TRUE(recover_alternate_stream(*h.r, damaged.size()));
  // The bytes before the scan data are the header and the rest is the scan, which gives the two
  // figures in the expected line.
  const std::size_t header = scan_start(clean);
  EXPECT_TRUE(h.logged("[recovery]   Attempting decode of 640x480 stream (" +
                       std::to_string(header) + "B header + " +
                       group_thousands(clean.size() - header) + "B scan)"));
  EXPECT_TRUE(h.logged("[recovery]   Main image recovered: 640x480, 100% coverage"));
  EXPECT_EQ(h.output_names(), std::vector<std::string>{"beach.jpg"});
  EXPECT_EQ(h.r->result.final_status, FileStatus::Repaired);
  EXPECT_EQ(h.r->result.decode_quality, 1.0);

  // A stream cut short: a partial output.
  Bytes cut_file = damaged;
  // 30% of the clean stream still holds its headers and some rows, enough to save but not to count
  // as the whole picture.
  const Bytes cut_clean = cut(clean, clean.size() * 3 / 10);
  cut_file.insert(cut_file.end(), cut_clean.begin(), cut_clean.end());
  Harness p(cut_file);
  ASSERT_TRUE(recover_alternate_stream(*p.r, damaged.size()));
  EXPECT_EQ(p.output_names(), std::vector<std::string>{"beach_partial.jpg"});
  EXPECT_EQ(p.r->result.final_status, FileStatus::Partial);
}

TEST(AlternateStream, TailLimitAndMissingScan) {
  const Bytes file = photo();
  Harness h(file);
  // An offset with 100 bytes or fewer behind it is refused without a line. With 101 the search
  // does start, and reports that the tail holds no scan.
  EXPECT_FALSE(recover_alternate_stream(*h.r, file.size() - 100));
  EXPECT_TRUE(h.lines.empty());
  EXPECT_FALSE(recover_alternate_stream(*h.r, file.size() - 101));
  EXPECT_TRUE(h.logged("[recovery]   No SOS found in alternate stream"));
}

TEST(Driver, NoisyScanWithAnExifThumbnail) {
  NoExiftool none;
  const Bytes main = photo(640, 480);
  Bytes file = with_exif_thumbnail(main, make_jpeg({.width = 64, .height = 48}));
  // The EXIF block goes in ahead of the scan, so the scan moves by the bytes added. With 2,000
  // added and a scan at 600 in `main`, it starts at 2,600 in `file`.
  const std::size_t scan = file.size() - main.size() + scan_start(main);
  // The fixed seed gives the same noise on each run, so the decoder meets the same damage.
  std::mt19937 rng(3);
  // The first 400 scan bytes stay intact so that the top of the picture decodes, and the last two
  // are spared to keep the end marker.
  for (std::size_t i = scan + 400; i + 2 < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>(rng());
  Harness h(file);
  h.r->repair(h.r->_callback);
  // The thumbnail is on disk before the stages run; stage 4 keeps the noisy
  // decode; stage 5 finds the thumbnail again inside the EXIF block but knows its size.
  EXPECT_EQ(h.output_names(),
            (std::vector<std::string>{"beach_thumbnail.jpg", "beach_salvaged_original.jpg"}));
  EXPECT_TRUE(h.logged("[parse]   \u2713 Early thumbnail: 64\u00d748"));
  EXPECT_TRUE(h.r->result.thumbnail_recovered);
  EXPECT_EQ(h.r->result.final_status, FileStatus::Partial);
  EXPECT_EQ(h.stage("salvage").status, StageStatus::Partial);
  EXPECT_EQ(h.stage("forensic").status, StageStatus::Skipped);
  // Stage 4 already produced a usable picture, so the driver never reaches stage 6.
  EXPECT_FALSE(h.r->result.has_stage("advanced"));
  // The salvaged picture counts as best although the thumbnail was saved first, so the order of
  // saving does not decide.
  EXPECT_EQ(h.r->result.best_output(), h.r->result.output_files[1]);
}

}  // namespace
}  // namespace tess::repair
