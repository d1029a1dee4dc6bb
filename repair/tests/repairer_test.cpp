#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "bench/repair/intact_corpus.h"
#include "repair/content_tests.h"
#include "repair/review_model.h"
#include "repair/tests/late_fixtures.h"
#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;
using testing::Line;
using Strings = std::vector<std::string>;

// Late stages that record their calls; each may set a status or save a file.
struct FakeLate : LateStages {
  Strings calls;
  std::optional<JpegStreamLocation> largest;
  bool recover_ok = false;
  FileStatus recover_status = FileStatus::Repaired;
  FileStatus stage6_status = FileStatus::Pending;

  void early_thumbnail_extract(JpegRepairer&) override { calls.push_back("thumbnail"); }
  void stage4_salvage(JpegRepairer& r, const std::optional<Bytes>&) override {
    calls.push_back("salvage");
    r.result.register_stage(StageResult("salvage"));
  }
  void stage5_forensic(JpegRepairer& r) override {
    calls.push_back("forensic");
    r.result.register_stage(StageResult("forensic"));
  }
  void stage6_advanced(JpegRepairer& r, const std::optional<Bytes>&) override {
    calls.push_back("advanced");
    r.result.final_status = stage6_status;
  }
  std::optional<JpegStreamLocation> find_largest_jpeg_structure(JpegRepairer&) override {
    calls.push_back("largest");
    return largest;
  }
  bool recover_alternate_stream(JpegRepairer& r, std::size_t offset) override {
    calls.push_back("alternate " + std::to_string(offset));
    if (!recover_ok) return false;
    r._save_output(Bytes(10, 1));
    r.result.final_status = recover_status;
    return true;
  }
};

Bytes without_dqt(Bytes b) {
  for (std::size_t at = testing::find_marker(b, 0xDB, 2); at != std::string::npos;
       at = testing::find_marker(b, 0xDB, 2))
    b = testing::remove_segment(b, at);
  return b;
}

Strings stage_keys(const RepairResult& r) {
  Strings out;
  for (const auto& s : r.stages) out.push_back(s.name);
  return out;
}

TEST(Repairer, EmptyFileIsBeyondRepair) {
  Harness h;
  auto r = h.make({}, "empty.jpg");
  auto& res = r->repair(h.collector());
  EXPECT_EQ(h.lines, (std::vector<Line>{{"parse", "Parsing empty.jpg (0 bytes)"},
                                        {"parse", "  Empty file (0 bytes) — no data to recover"}}));
  EXPECT_EQ(res.final_status, FileStatus::Failed);
  ASSERT_EQ(res.stages.size(), 1u);
  EXPECT_EQ(res.stages[0].name, "parse");
  EXPECT_EQ(res.stages[0].status, StageStatus::Failed);
  EXPECT_EQ(res.stages[0].actions, Strings{"Empty file (0 bytes) — no data to recover"});
  EXPECT_TRUE(res.output_files.empty());
  EXPECT_EQ(r->parser, nullptr);
}

TEST(Repairer, HealthyFileIsSavedUnchanged) {
  Harness h;
  const Bytes good = testing::make_jpeg();
  auto r = h.make(good, "holiday.photo.jpg", testing::make_jpeg());
  auto late = std::make_shared<FakeLate>();
  r->set_late_stages(late);
  auto& res = r->repair(h.collector());
  EXPECT_EQ(res.final_status, FileStatus::Repaired);
  EXPECT_TRUE(res.stages.empty());
  // No stage ran, yet the Summary's time is the repair's own.
  EXPECT_GT(res.total_ms, 0.0);
  EXPECT_EQ(total_time_ms(res), res.total_ms);
  ASSERT_EQ(res.output_files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(res.output_files[0]).filename(), "holiday.photo.jpg");
  EXPECT_EQ(testing::read_bytes(res.output_files[0]), good);
  EXPECT_EQ(res.best_output(), res.output_files[0]);
  EXPECT_TRUE(late->calls.empty());
  const Strings parse = h.messages("parse");
  EXPECT_EQ(parse.back(), "Original file decodes successfully — no repair needed");
  EXPECT_EQ(parse.front(),
            "Parsing holiday.photo.jpg (" + group_thousands(good.size()) + " bytes)");
}

TEST(Repairer, CameraLine) {
  struct Case {
    std::string make, model, line;
  };
  for (const Case& c : {Case{"Kestrel", "", "  Camera: Kestrel "},
                        Case{"Canon", "EOS 5", "  Camera: Canon EOS 5 (profile: canon)"}}) {
    Harness h;
    const auto p = h.write("src.jpg", testing::make_jpeg());
    ASSERT_TRUE(testing::run_exiftool({"-Make=" + c.make, "-Model=" + c.model}, p.string()));
    auto r = h.make(testing::read_bytes(p), "cam.jpg", testing::make_jpeg());
    r->repair(h.collector());
    EXPECT_EQ(h.messages("parse")[1], c.line);
  }
}

TEST(Repairer, StagesRepairAMissingTable) {
  Harness h;
  const Bytes good = testing::make_jpeg({.width = 200, .height = 150, .quality = 75});
  auto r = h.make(without_dqt(good), "lost_tables.jpg", {}, 75);
  auto late = std::make_shared<FakeLate>();
  r->set_late_stages(late);
  auto& res = r->repair(h.collector());
  // The pixels come back exactly here, but only because the guessed standard
  // tables happen to be the ones lost: the verdict cannot know that.
  EXPECT_EQ(res.final_status, FileStatus::Partial);
  EXPECT_EQ(stage_keys(res), (Strings{"structural", "tables", "frame_scan"}));
  EXPECT_EQ(res.stage("tables")->status, StageStatus::Success);
  ASSERT_EQ(res.output_files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(res.output_files[0]).filename(), "lost_tables.jpg");
  const auto a = decode_jpeg(testing::read_bytes(res.output_files[0]), DecodeMode::Strict);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.image->pixels, decode_jpeg(good, DecodeMode::Strict).image->pixels);
  EXPECT_EQ(late->calls, Strings{"thumbnail"});
  EXPECT_EQ(h.lines.back(),
            (Line{"output",
                  "  Not the whole picture: it decodes only with standard tables guessed for "
                  "lost ones \u2014 partial"}));
  EXPECT_EQ(h.lines[h.lines.size() - 2],
            (Line{"output", "  Saved: lost_tables.jpg (" +
                                group_thousands(testing::read_bytes(res.output_files[0]).size()) +
                                " bytes)"}));
  EXPECT_EQ(h.lines[h.lines.size() - 3],
            (Line{"reassemble", "Structural repair successful — file decodes cleanly"}));
  // Only the file's own folder is searched, and it holds no other photo.
  EXPECT_EQ(h.messages("parse")[1], "  Searching folder for reference images...");
}

TEST(Repairer, GivenReferenceSkipsTheSearch) {
  Harness h;
  auto r = h.make(without_dqt(testing::make_jpeg()), "x.jpg", testing::make_jpeg());
  r->repair(h.collector());
  for (const auto& m : h.messages("parse")) EXPECT_EQ(m.find("Searching"), std::string::npos);
}

TEST(Repairer, ThumbnailSizedDecodeOfALargeFile) {
  const Bytes small = without_dqt(testing::make_jpeg({.width = 160, .height = 120, .quality = 75}));
  auto big = [&](std::size_t size) {
    Bytes b = small;
    b.resize(size, 0x41);
    return b;
  };
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<JpegStreamLocation> largest;
    bool recover_ok;
    Strings calls;
    FileStatus status;
    Strings outputs;
  };
  const std::vector<Case> cases = {
      {"main stream recovered",
       2'000'000,
       JpegStreamLocation{5000, 1600, 1200},
       true,
       {"thumbnail", "largest", "alternate 5000"},
       FileStatus::Partial,
       {"big.jpg", "big_thumbnail.jpg"}},
      // The stream's tables were lost and guessed: never "repaired".
      {"exactly four times is not larger",
       2'000'000,
       JpegStreamLocation{5000, 320, 240},
       true,
       {"thumbnail", "largest"},
       FileStatus::Partial,
       {"big.jpg"}},
      {"recovery failed",
       2'000'000,
       JpegStreamLocation{5000, 1600, 1200},
       false,
       {"thumbnail", "largest", "alternate 5000"},
       FileStatus::Partial,
       {"big.jpg"}},
      {"100,000 bytes: no search",
       100'000,
       JpegStreamLocation{5000, 1600, 1200},
       true,
       {"thumbnail"},
       FileStatus::Partial,
       {"big.jpg"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.make(big(c.size), "big.jpg", testing::make_jpeg(), 75);
    auto late = std::make_shared<FakeLate>();
    late->largest = c.largest;
    late->recover_ok = c.recover_ok;
    late->recover_status = FileStatus::Partial;
    r->set_late_stages(late);
    auto& res = r->repair(h.collector());
    EXPECT_EQ(late->calls, c.calls) << c.name;
    EXPECT_EQ(res.final_status, c.status) << c.name;
    Strings names;
    for (const auto& f : res.output_files)
      names.push_back(std::filesystem::path(f).filename().string());
    EXPECT_EQ(names, c.outputs) << c.name;
    const Strings re = h.messages("reassemble");
    if (c.size > 100'000) {
      ASSERT_FALSE(re.empty()) << c.name;
      EXPECT_EQ(
          re[0],
          "Decoded 160x120 but file is 2,000,000B — likely a thumbnail, searching for main image");
    }
    if (std::string(c.name) == "main stream recovered") {
      EXPECT_EQ(re, (Strings{re[0], "Found main image at offset 5000: 1600x1200",
                             "Thumbnail saved as fallback (160x120)"}));
    }
    if (std::string(c.name) == "recovery failed") {
      EXPECT_EQ(re[2], "Main image recovery failed, using thumbnail");
    }
  }
}

// A file that nothing here can mend: without late stages no stage record claims
// they ran, and the file ends failed.
TEST(Repairer, NoStageRecordForLateStagesThatDidNotRun) {
  Bytes junk_scan{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  junk_scan.resize(5000, 0x41);
  {
    Harness h;
    auto r = h.make(junk_scan, "nothing.jpg", {});
    r->set_late_stages(nullptr);
    auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status, FileStatus::Failed);
    EXPECT_EQ(stage_keys(res), (Strings{"structural", "tables", "frame_scan"}));
  }
  {
    Harness h;
    auto r = h.make(junk_scan, "nothing.jpg", {});
    auto late = std::make_shared<FakeLate>();
    late->largest = JpegStreamLocation{0, 8, 8};
    r->set_late_stages(late);
    auto& res = r->repair(h.collector());
    // No frame header: any stream found counts as larger.
    EXPECT_EQ(late->calls,
              (Strings{"thumbnail", "largest", "alternate 0", "salvage", "forensic", "advanced"}));
    EXPECT_EQ(h.messages("recovery"), Strings{"Found larger JPEG stream at offset 0: 8x8"});
    EXPECT_EQ(res.final_status, FileStatus::Failed);
    EXPECT_EQ(stage_keys(res),
              (Strings{"structural", "tables", "frame_scan", "salvage", "forensic"}));
  }
}

TEST(Repairer, CancelBeforeTheStart) {
  Harness h;
  auto r = h.make(without_dqt(testing::make_jpeg()), "c.jpg", testing::make_jpeg());
  auto late = std::make_shared<FakeLate>();
  r->set_late_stages(late);
  r->cancel();
  auto& res = r->repair(h.collector());
  EXPECT_EQ(res.final_status, FileStatus::Failed);
  EXPECT_EQ(stage_keys(res), Strings{"structural"});
  EXPECT_EQ(late->calls, Strings{"thumbnail"});

  Harness g;
  auto healthy = g.make(testing::make_jpeg(), "ok.jpg", testing::make_jpeg());
  healthy->cancel();
  EXPECT_EQ(healthy->repair().final_status, FileStatus::Repaired);
}

// The headers of a camera file are gone; a backup of it in the same folder
// lends its tables and frame header.
TEST(Repairer, EarlyTransplantFromAPhotoInTheFolder) {
  const Bytes original =
      testing::make_jpeg({.width = 400, .height = 300, .quality = 50, .optimize = true});
  Bytes damaged = original;
  for (std::uint8_t m : {0xDB, 0xC4, 0xC0})
    for (std::size_t at = testing::find_marker(damaged, m, 2);
         at != std::string::npos && at < testing::find_marker(damaged, 0xDA);
         at = testing::find_marker(damaged, m, 2))
      damaged = testing::remove_segment(damaged, at);
  for (bool with_late : {false, true}) {
    Harness h;
    h.write("backup.jpg", original);
    auto r = h.make(damaged, "IMG_0001.jpg");
    auto late = std::make_shared<FakeLate>();
    r->set_late_stages(with_late ? late : nullptr);
    auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status, FileStatus::Partial);
    const StageResult* t = res.stage("transplant");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, StageStatus::Success);
    EXPECT_EQ(t->actions, Strings{"Early header transplant successful"});
    EXPECT_GT(t->time_ms, 0.0);
    EXPECT_EQ(h.messages("transplant"),
              (Strings{"Trying early header transplant from reference...",
                       "  ✓ Header transplant produced decodable image"}));
    ASSERT_EQ(res.output_files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(*res.best_output()).filename(), "IMG_0001_transplant.jpg");
    if (with_late) {
      EXPECT_EQ(late->calls, (Strings{"thumbnail", "largest", "forensic"}));
    }
  }
}

}  // namespace
}  // namespace tess::repair

namespace tess::repair {
namespace {

using testing::psnr;

// The first kilobyte zeroed takes the start of the file and of its EXIF
// thumbnail; the main image's own header follows the thumbnail and is whole.
TEST(Repairer, StartLostBeforeTheThumbnail) {
  const Bytes plain = testing::make_jpeg({.width = 640, .height = 480, .quality = 90});
  const Bytes with_thumb = testing::with_exif_thumbnail(
      plain, testing::make_jpeg({.width = 160, .height = 120, .quality = 95}));
  // The EXIF block (right after the SOI) reaches past the zeroed kilobyte.
  ASSERT_GT(4 + ((with_thumb[4] << 8) | with_thumb[5]), 1024);
  Harness h;
  auto r = h.make(testing::fill(with_thumb, 0, 1024, 0x00), "photo.jpg");
  auto& res = r->repair(h.collector());
  EXPECT_EQ(res.final_status, FileStatus::Repaired);
  ASSERT_TRUE(res.best_output());
  const auto got = decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict);
  ASSERT_TRUE(got);
  EXPECT_GE(psnr(*got.image, *decode_jpeg(plain, DecodeMode::Strict).image), 30.0);
}

// The frame header lost, the photo's size comes from EXIF and the kind of
// frame from its scans: baseline or progressive, the picture is back whole.
TEST(Repairer, LostFrameHeaderRebuiltForItsScans) {
  for (bool progressive : {false, true}) {
    Harness h;
    const auto src = h.write(
        "src.jpg", testing::make_jpeg(
                       {.width = 320, .height = 240, .quality = 90, .progressive = progressive}));
    ASSERT_TRUE(
        testing::run_exiftool({"-ExifImageWidth=320", "-ExifImageHeight=240"}, src.string()));
    const Bytes original = testing::read_bytes(src);
    const std::uint8_t sof = progressive ? 0xC2 : 0xC0;
    auto r = h.make(testing::remove_segment(original, testing::find_marker(original, sof, 2)),
                    "photo.jpg");
    auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status, FileStatus::Repaired) << progressive;
    ASSERT_TRUE(res.best_output()) << progressive;
    const auto got = decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict);
    ASSERT_TRUE(got) << progressive;
    EXPECT_GE(psnr(*got.image, *decode_jpeg(original, DecodeMode::Strict).image), 30.0)
        << progressive;
  }
}

// A wrong APP1 length (too long, too short, off by one) loses no byte: the
// parse goes on from the next real segment, so the photo, not its EXIF
// thumbnail, comes back whole and as the file's own (no table is guessed).
TEST(Repairer, WrongApp1LengthLosesNothing) {
  const Bytes photo = testing::make_jpeg({.width = 640, .height = 480, .quality = 90});
  const Bytes thumb = testing::make_jpeg({.width = 160, .height = 120});
  const Bytes with_thumb = testing::with_exif_thumbnail(photo, thumb);
  ASSERT_EQ(with_thumb[3], 0xE1);
  const int len = with_thumb[4] << 8 | with_thumb[5];
  const auto want = decode_jpeg(photo, DecodeMode::Strict);
  ASSERT_TRUE(want);
  for (const int off : {1, -1, 2, -2, 700, -700, -(len - 2)}) {
    Bytes b = with_thumb;
    const int bad = len + off;
    b[4] = static_cast<std::uint8_t>(bad >> 8);
    b[5] = static_cast<std::uint8_t>(bad);
    Harness h;
    auto r = h.make(b);
    auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status, FileStatus::Repaired) << off;
    ASSERT_TRUE(res.best_output()) << off;
    const auto got = decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict);
    ASSERT_TRUE(got) << off;
    EXPECT_EQ(got.image->width, 640) << off;
    EXPECT_GE(psnr(*got.image, *want.image), 40.0) << off;
  }
}

// A file cut inside one of its header segments holds none of the photo's
// scan data: its EXIF thumbnail, where it survived, is offered as a thumbnail,
// and nothing is offered as the photo, least of all a scan decoded from the
// thumbnail's data under the photo's size.
TEST(Repairer, CutInsideTheHeaderOffersNoPhoto) {
  const Bytes photo = testing::make_jpeg({.width = 640, .height = 480, .quality = 90});
  const Bytes with_thumb =
      testing::with_exif_thumbnail(photo, testing::make_jpeg({.width = 160, .height = 120}));
  const std::size_t app1_end = 4 + (with_thumb[4] << 8 | with_thumb[5]);
  auto cut_inside = [&](std::uint8_t marker) {
    const std::size_t at = testing::find_marker(with_thumb, marker, app1_end);
    return testing::cut(with_thumb, at + 2 + (with_thumb[at + 2] << 8 | with_thumb[at + 3]) / 2);
  };
  struct Case {
    const char* name;
    Bytes data;
    bool thumbnail;  // the EXIF thumbnail survives
  };
  const std::vector<Case> cases = {
      {"cut inside APP1, before its thumbnail", testing::cut(with_thumb, 40), false},
      {"cut inside APP1, after its thumbnail", testing::cut(with_thumb, app1_end - 8), true},
      {"cut inside DQT", cut_inside(0xDB), true},
      {"cut inside DHT", cut_inside(0xC4), true},
      {"cut inside SOF", cut_inside(0xC0), true},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.make(c.data);
    const auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status, c.thumbnail ? FileStatus::Partial : FileStatus::Failed) << c.name;
    for (const auto& out : res.output_files)
      EXPECT_EQ(classify_output(out), OutputClass::Thumbnail) << c.name << ": " << out;
    EXPECT_EQ(res.output_files.empty(), !c.thumbnail) << c.name;
  }
}

// "repaired" means the whole picture is back: whatever the damage, a file
// given that verdict has its best output at the photo's size and close to the
// original; anything less must say "partial".
TEST(Repairer, RepairedOnlyWhenTheWholePictureIsBack) {
  const Bytes plain = testing::make_jpeg({.width = 640, .height = 480, .quality = 90});
  const Bytes restarts =
      testing::make_jpeg({.width = 640, .height = 480, .quality = 90, .restart_interval = 8});
  const Bytes thumb = testing::make_jpeg({.width = 160, .height = 120});
  const Bytes with_thumb = testing::with_exif_thumbnail(plain, thumb);
  auto without = [](Bytes b, std::uint8_t m) {
    return testing::remove_segment(b, testing::find_marker(b, m, 2));
  };
  const std::size_t s = testing::scan_start(plain);
  const std::size_t rs = testing::scan_start(restarts);
  // A flipped bit that the scan slips on and finds its step again after: it
  // decodes without an error, every block after it off in level.
  const Bytes slipped = [&] {
    const auto want = decode_jpeg(plain, DecodeMode::Strict);
    for (std::size_t at = s + (plain.size() - s) / 3; at + 2 < plain.size(); ++at)
      for (int bit = 0; bit < 8; ++bit) {
        Bytes b = plain;
        b[at] ^= static_cast<std::uint8_t>(1 << bit);
        const auto d = decode_jpeg(b, DecodeMode::Strict);
        if (d && psnr(*d.image, *want.image) < 25.0) return b;
      }
    return Bytes{};
  }();
  ASSERT_FALSE(slipped.empty());
  struct Case {
    const char* name;
    const Bytes& original;
    Bytes damaged;
    bool may_be_repaired;  // the damage can be undone exactly
  };
  const std::vector<Case> cases = {
      {"cut at 90%", plain, testing::cut(plain, plain.size() * 9 / 10), false},
      {"cut at 60%", plain, testing::cut(plain, plain.size() * 6 / 10), false},
      {"4 KiB zeroed in the scan", plain, testing::fill(plain, s + 2000, 4096, 0x00), false},
      {"zero bytes pushed into a restart interval", restarts,
       testing::insert(restarts, rs + 500, Bytes(48, 0x00)), false},
      {"DQT removed", plain, without(plain, 0xDB), false},
      {"SOF removed, EXIF thumbnail left", with_thumb,
       testing::remove_segment(
           with_thumb,
           testing::find_marker(with_thumb, 0xC0, testing::find_marker(with_thumb, 0xD9) + 2)),
       false},
      // Every byte of the photo is there; only the APP1 length is wrong.
      {"the thumbnail's SOF cut out of APP1", with_thumb, without(with_thumb, 0xC0), true},
      {"one bit flipped, the scan slips and recovers", plain, slipped, false},
      {"junk before SOI", plain, testing::cat({Bytes(300, 0x41), plain}), true},
      {"intact", with_thumb, with_thumb, true},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.make(c.damaged, "photo.jpg");
    auto& res = r->repair(h.collector());
    const auto want = decode_jpeg(c.original, DecodeMode::Strict);
    ASSERT_TRUE(want) << c.name;
    if (res.final_status != FileStatus::Repaired) {
      EXPECT_EQ(res.final_status == FileStatus::Partial || res.final_status == FileStatus::Failed,
                true)
          << c.name;
      continue;
    }
    EXPECT_TRUE(c.may_be_repaired) << c.name;
    ASSERT_TRUE(res.best_output()) << c.name;
    const auto got = decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got.image->width, want.image->width) << c.name;
    EXPECT_EQ(got.image->height, want.image->height) << c.name;
    EXPECT_GE(psnr(*got.image, *want.image), 30.0) << c.name;
  }
}

// Flipped bits the decoder passes without a word, but which leave blocks at
// levels no 8-bit picture has (an encoder codes every block from samples of
// 0 to 255): the file is damaged, whatever its seams show, in baseline and
// progressive scans alike.
TEST(Repairer, BlocksAtLevelsNoPictureHasAreDamage) {
  const auto contents = bench::intact_contents();
  for (const char* what : {"text", "board", "screenshot", "line art"})
    for (const bool progressive : {false, true}) {
      const std::string name = std::string(what) + (progressive ? ", progressive" : "");
      std::mt19937 rng(5);
      const auto content =
          std::ranges::find(contents, std::string(what), &bench::IntactContent::name);
      ASSERT_NE(content, contents.end()) << what;
      const bench::PhotoSpec spec{
          "x", 480, 360, 88, progressive, 0, false, false, bench::Sampling::S420};
      const Bytes plain = bench::damage_detail::compress(content->draw(480, 360, rng), spec);
      const auto want = decode_jpeg(plain, DecodeMode::Strict);
      ASSERT_TRUE(want) << name;
      const std::size_t s = testing::scan_start(plain);
      Bytes flipped;
      std::mt19937 pick(7);
      for (int tries = 0; flipped.empty() && tries < 20000; ++tries) {
        Bytes b = plain;
        const std::size_t at = s + pick() % (plain.size() - s - 2);
        b[at] ^= static_cast<std::uint8_t>(1 << pick() % 8);
        if (b[at] == 0xFF || plain[at] == 0xFF) continue;
        const auto d = decode_jpeg(b, DecodeMode::Strict);
        if (!d || psnr(*d.image, *want.image) >= 30.0) continue;
        if (const auto dc = read_dc_levels(b); dc && !dc_levels_codable(*dc))
          flipped = std::move(b);
      }
      ASSERT_FALSE(flipped.empty()) << name;
      Harness h;
      EXPECT_EQ(h.make(flipped, "photo.jpg")->repair(h.collector()).final_status,
                FileStatus::Partial)
          << name;
      Harness g;
      EXPECT_EQ(g.make(plain, "photo.jpg")->repair(g.collector()).final_status,
                FileStatus::Repaired)
          << name;
    }
}

// Other pictures in the file (an EXIF thumbnail or an APP2 preview whose
// container lost its header, a picture appended after the photo) are never
// the photo: when the main image's tables and scans are there it is rebuilt
// from them, whatever EXIF says of sizes; otherwise the verdict is not
// "repaired".
TEST(Repairer, ThePhotoIsNeverAnotherPictureInTheFile) {
  const Bytes plain = testing::make_jpeg({.width = 640, .height = 480, .quality = 90});
  const Bytes thumb = testing::make_jpeg({.width = 320, .height = 192, .quality = 80});
  const Bytes with_thumb = testing::with_exif_thumbnail(plain, thumb);
  const Bytes other = testing::make_jpeg({.width = 640, .height = 480, .quality = 60});
  Bytes with_preview = plain;
  {
    Bytes seg{0xFF, 0xE2, static_cast<std::uint8_t>((thumb.size() + 2) >> 8),
              static_cast<std::uint8_t>(thumb.size() + 2)};
    seg.insert(seg.end(), thumb.begin(), thumb.end());
    with_preview.insert(with_preview.begin() + 2, seg.begin(), seg.end());
  }
  const Bytes trailing = testing::cat({plain, other});
  // Zeroed up to the embedded picture's SOI, which survives.
  auto start_lost = [](const Bytes& b) {
    return testing::fill(b, 0, testing::find_marker(b, 0xD8, 2), 0x00);
  };
  auto without = [](const Bytes& b, std::uint8_t m) {
    return testing::remove_segment(b, testing::find_marker(b, m, 2));
  };
  Harness sized;
  const auto resized = sized.write("resized.jpg", with_thumb);
  // A resized phone photo keeps the size it was taken at.
  ASSERT_TRUE(
      testing::run_exiftool({"-ExifImageWidth=3552", "-ExifImageHeight=2000"}, resized.string()));
  const Bytes resized_bytes = testing::read_bytes(resized);
  struct Case {
    const char* name;
    Bytes damaged;
    bool whole;  // the main image can be given back whole
  };
  const Bytes larger = testing::make_jpeg({.width = 800, .height = 600, .quality = 95});
  const std::vector<Case> cases = {
      {"intact, a larger picture after it", testing::cat({plain, larger}), true},
      {"thumbnail, no EXIF size", start_lost(with_thumb), true},
      {"thumbnail, EXIF size of the unresized photo", start_lost(resized_bytes), true},
      {"preview in APP2", start_lost(with_preview), true},
      {"picture after the photo, frame header lost", without(trailing, 0xC0), false},
      {"picture after the photo, all headers lost",
       testing::fill(trailing, 0, testing::scan_start(plain) + 64, 0x00), false},
  };
  const auto want = decode_jpeg(plain, DecodeMode::Strict);
  for (const auto& c : cases) {
    Harness h;
    auto r = h.make(c.damaged, "photo.jpg");
    auto& res = r->repair(h.collector());
    if (!c.whole) {
      EXPECT_NE(res.final_status, FileStatus::Repaired) << c.name;
      continue;
    }
    EXPECT_EQ(res.final_status, FileStatus::Repaired) << c.name;
    ASSERT_TRUE(res.best_output()) << c.name;
    const auto got = decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(std::make_pair(got.image->width, got.image->height), std::make_pair(640, 480))
        << c.name;
    EXPECT_GE(psnr(*got.image, *want.image), 30.0) << c.name;
  }
}

// Without its own frame header, a sibling of the same size with the same
// quantisation tables tells the photo's size, also over an EXIF size kept from
// before the photo was resized; a sibling with other tables does not.
TEST(Repairer, SiblingWithTheSameTablesTellsTheSize) {
  const Bytes photo = testing::make_jpeg({.width = 400, .height = 300, .quality = 88});
  const Bytes sibling = testing::make_jpeg({.width = 400, .height = 300, .quality = 88});
  const Bytes other_camera = testing::make_jpeg({.width = 400, .height = 300, .quality = 70});
  const Bytes grey =
      testing::make_jpeg({.width = 400, .height = 300, .components = 1, .quality = 88});
  Harness exif;
  const auto resized = exif.write("resized.jpg", photo);
  ASSERT_TRUE(
      testing::run_exiftool({"-ExifImageWidth=1200", "-ExifImageHeight=900"}, resized.string()));
  auto without_frame = [](const Bytes& b) {
    return testing::remove_segment(b, testing::find_marker(b, 0xC0, 2));
  };
  struct Case {
    const char* name;
    const Bytes& original;
    Bytes damaged;
    const Bytes& reference;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"no EXIF size", photo, without_frame(photo), sibling, true},
      {"EXIF size from before a resize", photo, without_frame(testing::read_bytes(resized)),
       sibling, true},
      {"sibling with other tables", photo, without_frame(photo), other_camera, false},
      // The colour tables stood in for a frame of unknown kind go unused.
      {"grey", grey, without_frame(grey), grey, true},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.make(c.damaged, "photo.jpg", c.reference);
    auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status == FileStatus::Repaired, c.repaired) << c.name;
    if (!c.repaired) continue;
    const auto got = decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict);
    ASSERT_TRUE(got) << c.name;
    EXPECT_GE(psnr(*got.image, *decode_jpeg(c.original, DecodeMode::Strict).image), 30.0) << c.name;
  }
}

// A file without its Huffman tables decodes under the standard ones; the
// output carries them, so accepting it leaves a complete file.
TEST(Repairer, MissingHuffmanTablesAreWrittenIn) {
  for (const int components : {1, 3}) {
    const Bytes plain = testing::make_jpeg({.width = 96, .height = 64, .components = components});
    Bytes damaged = plain;
    for (std::size_t at; (at = testing::find_marker(damaged, 0xC4, 2)) != std::string::npos;)
      damaged = testing::remove_segment(damaged, at);
    Harness h;
    auto r = h.make(damaged, "photo.jpg");
    auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status, FileStatus::Repaired) << components;
    ASSERT_TRUE(res.best_output()) << components;
    const Bytes out = testing::read_bytes(*res.best_output());
    EXPECT_NE(testing::find_marker(out, 0xC4, 2), std::string::npos) << components;
    EXPECT_LT(testing::find_marker(out, 0xC4, 2), testing::find_marker(out, 0xDA, 2));
    const auto got = decode_jpeg(out, DecodeMode::Strict);
    ASSERT_TRUE(got) << components;
    EXPECT_EQ(psnr(*got.image, *decode_jpeg(plain, DecodeMode::Strict).image), 99) << components;
  }
}

}  // namespace
}  // namespace tess::repair
