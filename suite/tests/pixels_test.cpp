/*
 * libvips collects its error messages in one buffer for the whole process, so a message from one
 * photo can surface in the report for another. The first test loads photos in an order that would
 * expose such mixing, and the second feeds the buffer by hand to check which lines are kept for a
 * given file.
 */
#include "suite/pixels.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <fstream>

#include "suite/image_library.h"
#include "suite/testing/testing.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The result is cut to what was really read, so a file shorter than n gives a shorter string.
std::string file_start(const fs::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

TEST(LoadPixelsTest, EachFailureNamesItsOwnCauseNeverAnEarlierPhotos) {
  testing::TempDir dir;
  start_image_library();
  const fs::path jpeg = dir / "whole.jpg";
  vips::VImage::xyz(400, 300).extract_band(0).cast(VIPS_FORMAT_UCHAR).jpegsave(jpeg.c_str());
  const fs::path truncated = dir / "B" / "truncated.jpg";
  const fs::path garbage = dir / "D" / "garbage.jpg";
  write_bytes(truncated, file_start(jpeg, fs::file_size(jpeg) / 2));
  write_bytes(garbage, "not a photo at all");

  // A HEIF photo decodes and still leaves "<file>: bad seek" in the library's
  // buffer (its reader looks past the end of the file).
  const fs::path heic = dir / "A" / "photo.heic";
  // Unlike write_bytes, heifsave does not create the parent folder.
  fs::create_directories(heic.parent_path());
  bool decoded = false;
  try {
    vips::VImage::black(64, 48).heifsave(heic.c_str());
    decoded = load_pixels(heic, 300, 300).has_value();
  } catch (const vips::VError&) {
    // No HEIF encoder in this build.
  }
  if (!decoded) {
    // Clearing first drops whatever a failed encode or load left, so the buffer holds just the one
    // line naming the HEIF file, as the next loads need it to.
    vips_error_clear();
    vips_error(heic.c_str(), "%s", "bad seek to 763");  // stands in for it
  }

  std::string truncated_why, garbage_why;
  // The order matters: the garbage file is loaded straight after the truncated one, and its reason
  // must not contain the JPEG decoder's message from before.
  EXPECT_FALSE(load_pixels(truncated, 300, 300, &truncated_why));
  EXPECT_FALSE(load_pixels(garbage, 300, 300, &garbage_why));
  EXPECT_NE(truncated_why.find("VipsJpeg"), std::string::npos) << truncated_why;
  EXPECT_NE(garbage_why.find(garbage.string()), std::string::npos) << garbage_why;
  for (const std::string& why : {truncated_why, garbage_why})
    EXPECT_EQ(why.find("photo.heic"), std::string::npos) << why;
  EXPECT_EQ(garbage_why.find("VipsJpeg"), std::string::npos) << garbage_why;
  // A photo that decodes after them leaves the buffer empty for the next.
  ASSERT_TRUE(load_pixels(jpeg, 300, 300));
  EXPECT_EQ(take_image_library_error(), "");
}

// Lines naming another file are dropped, while lines naming no file, such as "VipsJpeg: Premature
// end of JPEG file", are kept. Several kept lines are joined with "; ", and an empty file name
// turns the filter off.
TEST(LoadPixelsTest, ErrorTextKeepsOnlyLinesOfTheFileAsked) {
  start_image_library();
  struct Case {
    std::vector<std::string> lines;
    std::string file, expected;
  } cases[] = {
      {{"/p/A/photo.heic: bad seek", "VipsJpeg: Premature end of JPEG file"},
       "/p/B/t.jpg",
       "VipsJpeg: Premature end of JPEG file"},
      {{"VipsForeignLoad: \"/p/A/x.jpg\" is not a known file format",
        "VipsForeignLoad: \"/p/B/y.jpg\" is not a known file format"},
       "/p/B/y.jpg",
       "VipsForeignLoad: \"/p/B/y.jpg\" is not a known file format"},
      {{"/p/B/y.heic: bad seek", "heifload: Invalid input"},
       "/p/B/y.heic",
       "/p/B/y.heic: bad seek; heifload: Invalid input"},
      {{"/p/A/photo.heic: bad seek"}, "", "/p/A/photo.heic: bad seek"},
  };
  for (const Case& c : cases) {
    vips_error_clear();
    // A null domain adds no prefix, so each line enters the buffer exactly as the table has it.
    for (const std::string& line : c.lines) vips_error(nullptr, "%s", line.c_str());
    EXPECT_EQ(take_image_library_error(c.file), c.expected) << c.file;
    EXPECT_EQ(take_image_library_error(), "");  // emptied
  }
}

}  // namespace
}  // namespace tess
