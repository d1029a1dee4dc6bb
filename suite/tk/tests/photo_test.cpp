/*
 * Follows pixels from a buffer or a JPEG file into a live Tk image, and checks who owns that image
 * and how bad input is refused. The decoding test makes its own picture with libvips and needs no
 * sample file.
 */
#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <thread>

#include "suite/testing/testing.h"
#include "suite/tk/photo.h"

namespace tess::tk {
namespace {

TEST(Photo, PixelsReachTheTkImageExactly) {
  Tk tk;
  // Row by row: red and green, then blue and (10, 20, 30). So x = 1, y = 0 is the green pixel.
  Pixels p{2, 2, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}};
  PhotoImage img(tk, p);
  EXPECT_EQ(img.width(), 2);
  EXPECT_EQ(img.height(), 2);
  EXPECT_EQ(tk.call(img.name(), "get", 1, 0).to_string_list(),
            (std::vector<std::string>{"0", "255", "0"}));
  EXPECT_EQ(tk.call(img.name(), "get", 1, 1).to_string_list(),
            (std::vector<std::string>{"10", "20", "30"}));
  auto label = tk.create("label", tk.root(), "-image", img.name());
  EXPECT_EQ(label.cget("-image"), img.name());
  std::string name = img.name();
  {
    PhotoImage moved = std::move(img);
    EXPECT_EQ(moved.name(), name);
    PhotoImage other(tk, 1, 1);
    const std::string replaced = other.name();
    other = std::move(moved);  // the image it held goes, the moved one stays
    EXPECT_EQ(other.name(), name);
    auto live = tk.call("image", "names").to_string_list();
    EXPECT_EQ(std::count(live.begin(), live.end(), replaced), 0);
    EXPECT_EQ(std::count(live.begin(), live.end(), name), 1);
  }
  // The last owner has left its scope and deleted the image; the emptied objects before it delete
  // nothing.
  auto names = tk.call("image", "names").to_string_list();
  EXPECT_EQ(std::count(names.begin(), names.end(), name), 0);
  // 4 x 4 pixels of 3 channels need 48 bytes, and only 3 are given.
  EXPECT_THROW(PhotoImage(tk, Pixels{4, 4, 3, {1, 2, 3}}), std::invalid_argument);
}

TEST(Photo, WorkerDecodesWithOrientationAndGuiShowsIt) {
  testing::TempDir dir;
  auto file = dir / "rotated.jpg";
  {
    ASSERT_EQ(VIPS_INIT("test"), 0);
    auto img = vips::VImage::black(80, 40).new_from_image({200, 100, 50});
    img = img.cast(VIPS_FORMAT_UCHAR).copy();
    // Orientation 6 asks for a quarter turn, so the stored 80 x 40 is shown as 40 x 80, which fits
    // into 30 x 30 as 15 x 30.
    img.set("orientation", 6);
    img.jpegsave(file.c_str());
  }
  Tk tk;
  std::optional<Pixels> decoded;
  // The join comes before the first look at the result, so the two threads never touch it at once.
  std::thread([&] { decoded = load_pixels(file, 30, 30); }).join();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 15);  // turned upright, then fitted
  EXPECT_EQ(decoded->height, 30);
  EXPECT_EQ(decoded->channels, 3);
  PhotoImage shown(tk, *decoded);
  EXPECT_EQ(shown.height(), 30);

  auto stored = load_pixels(file, 30, 30, nullptr, {.apply_orientation = false});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->width, 30);  // as stored: landscape
  EXPECT_EQ(stored->height, 15);

  testing::write_file(dir / "broken.jpg", "\xff\xd8\xff\xe0 not really");
  std::string error;
  EXPECT_FALSE(load_pixels(dir / "broken.jpg", 30, 30, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tess::tk
