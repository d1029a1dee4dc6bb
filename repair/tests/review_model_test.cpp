/*
 * Checks the texts and choices shown to someone who reviews a repair: sizes, times, statuses,
 * phrases about the result, the summary row and the offered actions. Most tests are tables whose
 * rows pair an input with the exact text or value expected. Where outputs on disk matter, the
 * tests write files into a TempDir and list their paths in a RepairResult, because the answer
 * depends on which of them exist as well as on their names. Expected lists are compared whole, so
 * their order is part of the contract.
 */
#include "repair/review_model.h"

#include <gtest/gtest.h>

#include "repair/repairer.h"
#include "repair/tests/late_fixtures.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::repair {
namespace {

using tess::testing::TempDir;
using testing::make_jpeg;
using testing::write_bytes;

TEST(ReviewModel, SizeTexts) {
  // Units step by 1024 and stop at MB, so 5 GiB reads 5120.0 MB. The unit is picked before
  // rounding: 1048575 is one byte short of a megabyte, stays in KB and is shown as 1024.0 KB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},       {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"}, {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
      {1126, "1.1 KB"}, {5ull << 30, "5120.0 MB"}, {1075, "1.0 KB"},  // 1.0498 -> 1.0
  };
  for (auto [n, want] : cases) EXPECT_EQ(format_size(n), want) << n;
}

TEST(ReviewModel, StatusCells) {
  // Repaired and Accepted have check marks that look alike but are different code points, U+2713
  // and U+2714. Failed and Rejected differ in the same way, U+2717 and U+2718.
  const std::pair<FileStatus, const char*> cases[] = {
      {FileStatus::Pending, "\u25cf pending"},   {FileStatus::Processing, "\u25c6 processing"},
      {FileStatus::Repaired, "\u2713 repaired"}, {FileStatus::Partial, "\u25d0 partial"},
      {FileStatus::Failed, "\u2717 failed"},     {FileStatus::Accepted, "\u2714 accepted"},
      {FileStatus::Rejected, "\u2718 rejected"},
  };
  for (auto [status, want] : cases) EXPECT_EQ(status_cell(status), want);
}

TEST(ReviewModel, EngineReportsAreClassified) {
  struct Case {
    const char* stage;
    const char* message;
    LogTag tag;
    Indicator ind;
  };
  // A mark counts only within the first three characters: "  ! Zero" has it third, while three
  // spaces push it to fourth and the line stays Info. Characters are code points, not bytes: the
  // two accented letters take four bytes, yet the "!" after them is still third. Words count too,
  // but "WARNING" does so in capitals and "Warning" does not. A warning leaves the indicator
  // Active, as the stage is still running.
  const Case cases[] = {
      {"salvage", "Stage 4: Salvage decode", LogTag::Stage, Indicator::Active},
      {"salvage", "  \u2713 Binary search: 812 rows", LogTag::Success, Indicator::Succeeded},
      {"advanced", "  \u2717 All strategies exhausted", LogTag::Error, Indicator::Failed},
      {"frame_scan", "  ! Zero dimensions in SOF", LogTag::Warn, Indicator::Active},
      {"parse", "Original file decodes successfully \u2014 no repair needed", LogTag::Success,
       Indicator::Succeeded},
      {"tables", "DECODE FAILED HERE", LogTag::Error, Indicator::Failed},
      {"tables", "a Warning in mixed case", LogTag::Info, Indicator::Active},
      {"tables", "WARNING: odd", LogTag::Warn, Indicator::Active},
      {"tables", "   ! fourth character", LogTag::Info, Indicator::Active},
      {"tables", "\u00e9\u00e9! third code point", LogTag::Warn, Indicator::Active},
      {"output", "  Saved: x.jpg (1,234 bytes)", LogTag::Info, Indicator::Active},
  };
  for (const auto& c : cases) {
    ReportLook look = classify_report(c.stage, c.message);
    EXPECT_EQ(look.tag, c.tag) << c.message;
    EXPECT_EQ(look.indicator, c.ind) << c.message;
  }
  EXPECT_EQ(stage_position("advanced"), 5);
  // The parse stage has no position, so -1 must be ruled out before the value is used as an index.
  EXPECT_EQ(stage_position("parse"), -1);
}

TEST(ReviewModel, TimeTexts) {
  // The switch to seconds looks at the unrounded value: 9999.6 is below 10000, so it stays in
  // milliseconds and rounds up to 10000ms. Halves go to the even neighbour, which turns 0.5 into 0
  // and 1.5 into 2.
  const std::pair<double, const char*> cases[] = {
      {0, "0ms"},       {9999.4, "9999ms"}, {9999.6, "10000ms"}, {10000, "10.0s"},
      {12345, "12.3s"}, {0.5, "0ms"},       {1.5, "2ms"},
  };
  for (auto [ms, want] : cases) EXPECT_EQ(time_text(ms), want) << ms;
}

// A result with outputs written into `dir` as real files of the given sizes.
struct Outputs {
  // A member, so that the folder lives as long as the result whose paths point into it.
  TempDir dir;
  RepairResult result{"/src/photo.jpg"};
  // The extension picks the encoder, and the file really has w by h pixels, so a size in a phrase
  // can be checked against it. The order of calls becomes the order of output_files.
  void add(const std::string& name, int w, int h) {
    const auto p = dir / name;
    if (name.ends_with(".png")) {
      Image img = *make_canvas(w, h, PixelMode::Rgb, {90, 90, 90, 0});
      write_bytes(p, encode_png(img).data);
    } else {
      write_bytes(p, make_jpeg({.width = w, .height = h}));
    }
    result.output_files.push_back(p.string());
  }
  // Lists a path without creating the file, as if the output had been removed after the repair.
  void add_missing(const std::string& name) {
    result.output_files.push_back((dir / name).string());
  }
};

TEST(ReviewModel, DetailPhrases) {
  {
    Outputs o;
    o.result.final_status = FileStatus::Repaired;
    o.add("photo.jpg", 64, 48);
    o.add("photo_thumbnail.jpg", 16, 12);
    // A thumbnail file is present, but thumbnail_recovered is still false, so the thumbnail gets
    // no phrase.
    EXPECT_EQ(detail_phrases(o.result), (std::vector<std::string>{"Full image 64\u00d748"}));
  }
  {
    Outputs o;
    o.result.final_status = FileStatus::Partial;
    o.result.thumbnail_recovered = true;
    o.add("photo_thumbnail.jpg", 16, 12);
    o.add("photo_grayfill.jpg", 64, 48);
    // The gray-fill file is a valid 64×48 JPEG, yet its name marks it as a placeholder, so its
    // size is not announced as a recovered image.
    EXPECT_EQ(detail_phrases(o.result),
              (std::vector<std::string>{"thumbnail recovered", "only gray-fill placeholder"}));
  }
  {
    Outputs o;
    o.result.final_status = FileStatus::Partial;
    o.result.thumbnail_recovered = true;
    o.add("photo_salvaged_50%.jpg", 40, 30);
    o.add("photo_thumbnail.jpg", 16, 12);
    // Same flag and thumbnail, but now with a real picture, whose phrase comes first. "Partial"
    // rather than "Full" follows from final_status.
    EXPECT_EQ(detail_phrases(o.result),
              (std::vector<std::string>{"Partial image 40\u00d730", "thumbnail recovered"}));
  }
  {
    Outputs o;
    o.result.final_status = FileStatus::Partial;
    o.add("photo_raw_scan.jpg", 8, 8);
    // A raw scan counts neither as an image nor as a gray-fill placeholder, so nothing is said
    // about it.
    EXPECT_TRUE(detail_phrases(o.result).empty());
  }
  {
    Outputs o;  // a PNG salvage has its size read from its header
    o.result.final_status = FileStatus::Repaired;
    o.add("photo_png_salvage.png", 30, 20);
    EXPECT_EQ(detail_phrases(o.result), (std::vector<std::string>{"Full image 30\u00d720"}));
  }
  {
    Outputs o;
    o.result.final_status = FileStatus::Repaired;
    o.add_missing("photo.jpg");
    // With no file to read the size from, the wording falls back to one without dimensions.
    EXPECT_EQ(detail_phrases(o.result), (std::vector<std::string>{"Full image recovered"}));
  }

  // Builds a failed result with a single stage and a single action, and returns the first phrase
  // made from it. at(0) throws when there is none, so an empty list fails the test instead of
  // being read out of bounds.
  auto failed = [](const std::string& stage, const std::string& action) {
    RepairResult r("/x.jpg");
    r.final_status = FileStatus::Failed;
    StageResult sr(stage);
    sr.actions.push_back(action);
    r.register_stage(sr);
    return detail_phrases(r).at(0);
  };
  const std::string sixty(60, 'r');
  // Known reasons are replaced by a shorter wording, others are shown as they are up to 60
  // characters. The 61 characters of the last row are cut to 57 plus three dots, which makes 60
  // again.
  const std::pair<std::string, std::string> reasons[] = {
      {"File is 97% zero bytes (1,000 bytes) \u2014 original image data has been erased.",
       "File mostly zeros \u2014 data erased"},
      {"File contains only zero bytes (4,096 bytes) \u2014 all original image data has been "
       "erased.",
       "File contains only zeros \u2014 data erased"},
      {"No JPEG structure found (12 bytes) \u2014 file data appears overwritten",
       "No image data \u2014 file overwritten"},
      {"Empty file (0 bytes) \u2014 no data to recover",
       "Empty file (0 bytes) \u2014 no data to recover"},
      {sixty, sixty},
      {sixty + "s", std::string(57, 'r') + "..."},
  };
  for (const auto& [reason, want] : reasons) EXPECT_EQ(failed("parse", reason), want);
  EXPECT_EQ(failed("transplant",
                   "3 DQT variants \u2014 scan data does not match any (likely FAT "
                   "cluster corruption)"),
            "Image data from wrong disk sectors");
  EXPECT_EQ(failed("transplant", "Primary reference: transplant decoded but no real content"),
            "No recoverable image content");
  // In the salvage stage an unknown action gives the general phrase, whereas the parse rows above
  // show the action's own text.
  EXPECT_EQ(failed("salvage", "nothing"), "No recoverable data");
}

TEST(ReviewModel, SummaryRowOfARealRepair) {
  TempDir d;
  // A healthy 64x48 file whose EXIF declares 4000x3000 (a resized photo), with a thumbnail.
  Bytes jpeg = make_jpeg({.width = 64, .height = 48});
  Bytes thumb = make_jpeg({.width = 16, .height = 12});
  Bytes with_exif = testing::with_exif_thumbnail(jpeg, thumb);
  const fs::path src = d / "IMG_1.jpg";
  write_bytes(src, with_exif);
  ASSERT_TRUE(testing::run_exiftool(
      {"-ExifIFD:ExifImageWidth=4000", "-ExifIFD:ExifImageHeight=3000"}, src.string()));
  // exiftool has rewritten the file on disk, so the bytes are read again. Otherwise the repairer
  // would work on data without the 4000x3000 entry and the size check below would prove nothing.
  with_exif = testing::read_bytes(src);
  JpegRepairer rep(with_exif, src.string(), d / "out");
  RepairResult& r = rep.repair();
  ASSERT_EQ(r.final_status, FileStatus::Repaired);
  SummaryRow row = summary_row(src.string(), r);
  EXPECT_EQ(row.file, "IMG_1.jpg");
  // The frame's own size, not the EXIF one.
  EXPECT_EQ(row.original_res, "64\u00d748");
  EXPECT_EQ(row.result, "\u2713 repaired");
  EXPECT_EQ(row.details, "Full image 64\u00d748");
  // The duration changes from run to run, so only the unit is checked. It holds for a repair that
  // takes less than ten seconds.
  EXPECT_TRUE(row.time.ends_with("ms")) << row.time;
  // Recovery of the thumbnail is not demanded here, only that the cell agrees with the flag: a
  // size if it is set, a dash if not.
  EXPECT_EQ(row.thumb_res, r.thumbnail_recovered ? "16\u00d712" : "\u2014");

  // No EXIF size, no outputs, and a name that is not UTF-8.
  RepairResult none("/x");
  none.final_status = FileStatus::Partial;
  // The byte 0xFF cannot occur in UTF-8, so the name has to be shown with U+FFFD in its place. The
  // escape ends at the dot, which is no hex digit.
  row = summary_row((d / "bad\xff.jpg").string(), none);
  EXPECT_EQ(row.file, "bad\ufffd.jpg");
  EXPECT_EQ(row.original_res, "\u2014");
  EXPECT_EQ(row.thumb_res, "\u2014");
  // Without outputs there are no phrases, and the cell shows a dash rather than staying blank.
  EXPECT_EQ(row.details, "\u2014");
  EXPECT_EQ(row.time, "0ms");
}

TEST(ReviewModel, AdviceAndButtons) {
  using I = ReviewItem;
  const I sep = I::Separator;
  struct Case {
    const char* what;
    FileStatus status;
    std::vector<std::string> outputs;  // written unless the name starts with '-'
    // Passed on to review_advice. When false, RejectTrash is left out and the other items stay the
    // same, as the two failed rows show.
    bool trash;
    std::string suggestion;
    AdviceColour colour;
    std::vector<I> items;
  };
  // The best output that exists decides: a real image beats a thumbnail, and a thumbnail beats a
  // placeholder. Kinds are read from the name without regard to case, so the source
  // trip_Thumbnail.jpg is offered as a thumbnail even though its status is Repaired. If outputs
  // are listed but none can be accepted, the list starts with the separator, while a failed file
  // has no separator at all. Accepted and Rejected offer nothing, since the decision has already
  // been made.
  const Case cases[] = {
      {"full repair",
       FileStatus::Repaired,
       {"a.jpg"},
       true,
       "Suggested action: Accept file as fixed",
       AdviceColour::Success,
       {I::AcceptFix, I::SaveCopy, sep, I::RejectKeep, I::RejectTrash}},
      {"partial salvage",
       FileStatus::Partial,
       {"a_salvaged_50%.jpg"},
       false,
       "Suggested action: Review carefully \u2014 partial repair",
       AdviceColour::Warn,
       {I::AcceptFix, I::SaveCopy, sep, I::RejectKeep}},
      {"real and thumbnail",
       FileStatus::Repaired,
       {"a.jpg", "a_thumbnail.jpg"},
       false,
       "Suggested action: Accept file as fixed",
       AdviceColour::Success,
       {I::AcceptFix, I::SaveCopy, I::SaveThumbCopy, sep, I::RejectKeep}},
      {"thumbnail over placeholder",
       FileStatus::Partial,
       {"a_grayfill.jpg", "a_THUMBNAIL.jpg"},
       false,
       "Suggested action: Save thumbnail as copy or accept as replacement",
       AdviceColour::Warn,
       {I::AcceptThumb, I::SaveThumbCopy, sep, I::RejectKeep}},
      {"embedded stream",
       FileStatus::Partial,
       {"a_embedded_0.jpg"},
       false,
       "Suggested action: Save thumbnail as copy or accept as replacement",
       AdviceColour::Warn,
       {I::AcceptThumb, I::SaveThumbCopy, sep, I::RejectKeep}},
      {"raw scan only",
       FileStatus::Partial,
       {"a_raw_scan.jpg"},
       true,
       "Suggested action: Reject \u2014 only a placeholder was generated",
       AdviceColour::Error,
       {sep, I::RejectKeep, I::RejectTrash}},
      {"source named like a thumbnail",
       FileStatus::Repaired,
       {"trip_Thumbnail.jpg"},
       false,
       "Suggested action: Save thumbnail as copy or accept as replacement",
       AdviceColour::Warn,
       {I::AcceptThumb, I::SaveThumbCopy, sep, I::RejectKeep}},
      {"outputs gone",
       FileStatus::Repaired,
       {"-a.jpg"},
       true,
       "Suggested action: Review the output",
       AdviceColour::Dim,
       {sep, I::RejectKeep, I::RejectTrash}},
      {"failed",
       FileStatus::Failed,
       {},
       true,
       "Suggested action: Move to trash or keep for future repair attempts",
       AdviceColour::Error,
       {I::RejectKeep, I::RejectTrash}},
      {"failed without trash",
       FileStatus::Failed,
       {},
       false,
       "Suggested action: Move to trash or keep for future repair attempts",
       AdviceColour::Error,
       {I::RejectKeep}},
      {"accepted",
       FileStatus::Accepted,
       {"a.jpg"},
       true,
       "Already accepted",
       AdviceColour::Dim,
       {}},
      {"rejected",
       FileStatus::Rejected,
       {"a.jpg"},
       true,
       "Already rejected",
       AdviceColour::Dim,
       {}},
      {"pending", FileStatus::Pending, {}, true, "", AdviceColour::Dim, {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    RepairResult r("/src/a.jpg");
    r.final_status = c.status;
    for (std::string name : c.outputs) {
      // The leading '-' is only a sign to this loop. It is removed before the path is built, so
      // the result lists "a.jpg" while no such file exists.
      const bool missing = name.front() == '-';
      if (missing) name.erase(0, 1);
      // One letter is enough content: the advice rests on the name and on the file being there,
      // not on decoding it.
      if (!missing) tess::testing::write_file(d / name, "x");
      r.output_files.push_back((d / name).string());
    }
    ReviewAdvice a = review_advice(&r, c.trash);
    EXPECT_EQ(a.suggestion, c.suggestion) << c.what;
    EXPECT_EQ(a.colour, c.colour) << c.what;
    EXPECT_EQ(a.items, c.items) << c.what;
  }
  // With no result at all, the advice is empty instead of a crash on the null pointer.
  EXPECT_EQ(review_advice(nullptr, true).items.size(), 0u);
  EXPECT_EQ(review_advice(nullptr, true).suggestion, "");
}

}  // namespace
}  // namespace tess::repair
