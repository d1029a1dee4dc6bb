#include "repair/pictures_in_file.h"

#include <gtest/gtest.h>

#include "repair/tests/late_fixtures.h"
#include "repair/tests/repair_harness.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"

namespace tess::repair {
namespace {

// Where the main picture is found, whatever else the file holds and however
// its start was damaged.
TEST(PicturesInFile, TheMainPictureAmongOthers) {
  const Bytes photo = testing::make_jpeg({.width = 640, .height = 480, .quality = 90});
  const Bytes thumb = testing::make_jpeg({.width = 160, .height = 120, .quality = 80});
  const Bytes larger = testing::make_jpeg({.width = 800, .height = 600, .quality = 95});
  const Bytes with_thumb = testing::with_exif_thumbnail(photo, thumb);
  const std::size_t thumb_soi = testing::find_marker(with_thumb, 0xD8, 2);
  const std::size_t dqt = testing::find_marker(with_thumb, 0xDB, thumb_soi + thumb.size());
  struct Case {
    const char* name;
    Bytes data;
    std::size_t pictures;
    std::size_t main_start;
    bool main_has_header;
    int main_width;
  };
  const std::vector<Case> cases = {
      // The thumbnail inside the APP1 segment is stepped over.
      {"intact, with a thumbnail", with_thumb, 1, 0, true, 640},
      {"intact, a larger picture after it", testing::cat({photo, larger}), 2, 0, true, 640},
      {"start lost up to the thumbnail", testing::fill(with_thumb, 0, thumb_soi, 0), 2, dqt, true,
       640},
      {"all headers lost, a picture after it",
       testing::cat({testing::fill(photo, 0, testing::scan_start(photo) + 64, 0), photo}), 2, 0,
       false, 0},
  };
  for (const auto& c : cases) {
    const auto pictures = pictures_in_file(c.data);
    EXPECT_EQ(pictures.size(), c.pictures) << c.name;
    const auto main = main_picture(pictures);
    ASSERT_TRUE(main) << c.name;
    EXPECT_EQ(main->start, c.main_start) << c.name;
    EXPECT_EQ(main->has_header, c.main_has_header) << c.name;
    EXPECT_EQ(main->width, c.main_width) << c.name;
    EXPECT_TRUE(contains_bytes(photo, scan_sample(c.data, *main))) << c.name;
  }
}

// Arithmetic coding's DAC segment is walked over like any other: the photo,
// not its EXIF thumbnail, is the main picture, and the intact file is whole.
TEST(PicturesInFile, ArithmeticCodedPhotos) {
  const Bytes thumb = testing::make_jpeg({.width = 160, .height = 105});
  for (const bool progressive : {false, true}) {
    const Bytes photo = testing::with_exif_thumbnail(
        testing::make_jpeg(
            {.width = 600, .height = 397, .progressive = progressive, .arithmetic = true}),
        thumb);
    ASSERT_NE(testing::find_marker(photo, 0xCC), std::string::npos);
    const auto main = main_picture(pictures_in_file(photo));
    ASSERT_TRUE(main) << progressive;
    EXPECT_EQ(main->start, 0u) << progressive;
    EXPECT_EQ(main->width, 600) << progressive;
    testing::Harness h;
    EXPECT_EQ(h.make(photo)->repair().final_status, FileStatus::Repaired) << progressive;
  }
}

}  // namespace
}  // namespace tess::repair
