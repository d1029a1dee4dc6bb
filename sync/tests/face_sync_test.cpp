/*
 * Writes face regions into generated JPEGs with ExifTool, reads them back and merges what the
 * formats say. Data goes from build_face_write_args through a session into the file, back out
 * through read_face_tags_batch as one ImageFaceTags per path, and on into merge_face_tags, which
 * reports conflicts and orphan names. To control the answer itself, some reads get a null session
 * and OneShotOptions naming a shell script that prints prepared JSON.
 */
#include <gtest/gtest.h>

#include "suite/testing/testing.h"
#include "sync/exiftool_setup.h"
#include "sync/face_merge.h"
#include "sync/face_read.h"
#include "sync/face_write.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using tess::testing::TempDir;
namespace st = tess::sync::testing;

TEST(FaceSync, FourFormatsWrittenReadBackAndMerged) {
  TempDir dir;
  const std::string photo = (dir / "group.jpg").string();
  st::make_jpeg(photo, 64, 48);
  // The names carry what could break an ExifTool argument: unescaped, the first would close its
  // structure and open another RegionList, the second would split at its comma. The last region
  // has no extent, so a zero width must survive too.
  const std::vector<FaceRegion> regions = {
      FaceRegion("x},RegionList=[", 0.25, 0.3, 0.2, 0.25, "Face"),
      FaceRegion("Müller, Zoë", 0.7, 0.4, 0.1, 0.15, "Pet"),
      FaceRegion("山田 太郎", 0.5, 0.8, 0.05, 0.05),
      FaceRegion("line\nbreak {x}", 0.1, 0.1, 0.0, 0.0),
  };
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto [args, desc] = build_face_write_args(photo, regions, 64, 48, {true, true, true, true});
  ASSERT_TRUE(args);
  std::string out = et.execute(*args).out;
  ASSERT_NE(out.find("1 image files updated"), std::string::npos) << out;

  std::vector<size_t> progress;
  auto read = read_face_tags_batch(
      {photo}, 50, [&](size_t d, size_t) { progress.push_back(d); }, &et);
  EXPECT_EQ(progress, std::vector<size_t>{1});
  const ImageFaceTags& t = read.at(photo);
  EXPECT_EQ(t.image_w, 64);
  EXPECT_EQ(t.image_h, 48);
  ASSERT_EQ(t.mwg_regions.size(), 4u);
  ASSERT_EQ(t.mp_regions.size(), 4u);
  ASSERT_EQ(t.acdsee_regions.size(), 4u);
  for (size_t i = 0; i < regions.size(); ++i) {
    // Lists are compared by index, so each format must keep the order written. The tolerance
    // covers converted coordinates: an MP rectangle starts at the corner, so centre x 0.25 with
    // width 0.2 is stored as 0.15.
    for (const auto* list : {&t.mwg_regions, &t.mp_regions, &t.acdsee_regions}) {
      const FaceRegion& r = (*list)[i];
      EXPECT_EQ(r.name, regions[i].name) << r.source;
      EXPECT_NEAR(r.x, regions[i].x, 1e-6) << r.source << " " << r.name;
      EXPECT_NEAR(r.y, regions[i].y, 1e-6) << r.source << " " << r.name;
      EXPECT_NEAR(r.w, regions[i].w, 1e-6) << r.source << " " << r.name;
    }
  }
  EXPECT_EQ(t.mwg_regions[1].type, "Pet");
  EXPECT_EQ(t.iptc_names, (std::vector<std::string>{"x},RegionList=[", "Müller, Zoë", "山田 太郎",
                                                    "line break {x}"}));
  EXPECT_EQ(t.dc_subjects, t.iptc_names);

  // Read back, every format agrees: nothing to resolve, no orphans.
  auto merged = merge_face_tags(t);
  EXPECT_EQ(merged.merged.size(), 4u);
  EXPECT_TRUE(merged.conflicts.empty());
  // The region name keeps its line break while the name lists hold a space there, so this text
  // matches no region and is left over as an orphan.
  EXPECT_EQ(merged.orphan_names, std::vector<std::string>{"line break {x}"});

  // The one-shot path reads the same.
  auto once = read_face_tags_batch({photo});
  EXPECT_EQ(once.at(photo).acdsee_regions, t.acdsee_regions);
}

TEST(FaceSync, ConflictsFromOtherProgramsAndFailedBatches) {
  TempDir dir;
  std::vector<fs::path> photos;
  for (int i = 0; i < 3; ++i) {
    photos.push_back(dir / ("p" + std::to_string(i) + ".jpg"));
    st::make_jpeg(photos.back());
  }
  // Another program named the same face differently in each format.
  st::exiftool(
      {"-overwrite_original",
       "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=4000,H=3000,Unit=pixel},RegionList=[{Area={"
       "X=0.5,Y=0.5,"
       "W=0.2,H=0.2,Unit=normalized},Name=Anna}]}",
       "-XMP-MP:RegionInfoMP={Regions=[{PersonDisplayName=Ann,Rectangle=0.4|, 0.4|, 0.2|, 0.2}]}",
       "-XMP-iptcExt:PersonInImage=Nobody", photos[0].string()});

  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  std::vector<std::string> failed;
  std::vector<std::pair<size_t, size_t>> progress;
  auto read = read_face_tags_batch(
      photos, 2, [&](size_t d, size_t n) { progress.emplace_back(d, n); }, &et, &failed);
  ASSERT_EQ(read.size(), 3u);
  // Progress is counted per photo, not per batch: three photos in batches of two give three calls.
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_TRUE(failed.empty());
  EXPECT_FALSE(read.at(photos[1].string()).has_any_faces());
  EXPECT_EQ(read.at(photos[1].string()).image_w, 32);

  const ImageFaceTags& t = read.at(photos[0].string());
  EXPECT_EQ(t.image_w, 4000);  // the regions' own dimensions win
  auto merged = merge_face_tags(t);
  // Both regions are the same face: the MWG area is centred on 0.5, and the MP rectangle runs from
  // 0.4 with width 0.2, so its centre is 0.4 + 0.1 = 0.5. One place with two names makes one
  // conflict.
  ASSERT_EQ(merged.conflicts.size(), 1u);
  EXPECT_EQ(merged.conflicts[0].options, (std::vector<std::pair<std::string, FaceSource>>{
                                             {"Anna", FaceSource::Mwg}, {"Ann", FaceSource::Mp}}));
  EXPECT_EQ(merged.orphan_names, std::vector<std::string>{"Nobody"});

  OneShotOptions none;
  none.executable = "";
  failed.clear();
  // A failed photo still gets an entry, with no faces in it, so looking it up with at does not
  // throw.
  auto missing = read_face_tags_batch({photos[0]}, 50, {}, nullptr, &failed, none);
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_FALSE(missing.at(photos[0].string()).has_any_faces());

  // A coordinate that is not a number, in the second photo of a batch, fails
  // the whole batch: the first photo too ends empty, each counted once.
  tess::testing::write_file(dir / "answer.json",
                            "[{\"SourceFile\": \"" + photos[0].string() +
                                "\", \"XMP-MP:RegionInfoMP\": {\"Regions\": ["
                                "{\"PersonDisplayName\": \"A\", \"Rectangle\": \"0,0,1,1\"}]}},"
                                "{\"SourceFile\": \"" +
                                photos[1].string() +
                                "\", \"XMP-mwg-rs:RegionInfo\": {\"RegionList\": ["
                                "{\"Name\": \"Bad\", \"Area\": {\"X\": \"left\"}}]}}]");
  tess::testing::write_script(dir / "stub",
                              "#!/bin/sh\ncat '" + (dir / "answer.json").string() + "'\n");
  OneShotOptions stub;
  stub.executable = (dir / "stub").string();
  failed.clear();
  progress.clear();
  auto bad = read_face_tags_batch(
      {photos[0], photos[1]}, 50, [&](size_t d, size_t n) { progress.emplace_back(d, n); }, nullptr,
      &failed, stub);
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_FALSE(bad.at(photos[0].string()).has_any_faces());
  // The first call is for the photo read before the bad coordinate was met. The failure then
  // counts again from the start of the batch through both photos, hence 1 twice.
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{1, 2}, {1, 2}, {2, 2}}));
}

// Both sizes are about 1e20 in magnitude, while 64 signed bits end near 9.2e18, and converting
// such a floating-point value to an integer is undefined in C++. The value must be rejected before
// that, so the batch fails and the width stays 0.
TEST(FaceSync, ImageSizeBeyondAnyWholeNumberFailsTheBatch) {
  TempDir dir;
  const fs::path photo = dir / "p.jpg";
  st::make_jpeg(photo);
  // One size is a bare JSON number, the other a quoted text with sign and fraction.
  for (const char* size : {"99999999999999999999", "\"-99999999999999999999.5\""}) {
    tess::testing::write_file(dir / "answer.json", "[{\"SourceFile\": \"" + photo.string() +
                                                       "\", \"File:ImageWidth\": " + size +
                                                       ", \"File:ImageHeight\": 24}]");
    tess::testing::write_script(dir / "stub",
                                "#!/bin/sh\ncat '" + (dir / "answer.json").string() + "'\n");
    OneShotOptions stub;
    stub.executable = (dir / "stub").string();
    std::vector<std::string> failed;
    auto read = read_face_tags_batch({photo}, 50, {}, nullptr, &failed, stub);
    EXPECT_EQ(failed.size(), 1u) << size;
    EXPECT_EQ(read.at(photo.string()).image_w, 0) << size;
  }
}
