#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "repair/repairer.h"

namespace tess::repair {
namespace {

Image grey(int w, int h, const std::function<int(int, int)>& f) {
  Image img{w, h, PixelMode::Grey, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.row(y)[x] = static_cast<std::uint8_t>(f(x, y));
  return img;
}

TEST(ImageContent, StructureVerdicts) {
  std::mt19937 rng(3);
  struct Case {
    const char* name;
    Image img;
    bool structure;
  };
  const std::vector<Case> cases = {
      {"15 pixels wide", grey(15, 200, [](int, int) { return 0; }), true},
      {"uniform", grey(256, 256, [](int, int) { return 77; }), false},
      {"noise", grey(256, 256, [&](int, int) { return static_cast<int>(rng() % 256); }), false},
      {"three levels", grey(256, 256, [](int x, int) { return x < 85    ? 10
                                                              : x < 170 ? 20
                                                                        : 30; }),
       false},
      {"ramp", grey(256, 256, [](int x, int) { return x; }), true},
      {"flat 8x8 blocks", grey(256, 256, [](int x, int y) { return (x / 8) * 3 + (y / 8) * 2; }),
       false},
      {"small but varied", grey(20, 20, [](int x, int y) { return x * 5 + y; }), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JpegRepairer::_image_has_structure(c.img), c.structure) << c.name;
  // Colour pictures are judged on their luminance.
  Image rgb{256, 256, PixelMode::Rgb, std::vector<std::uint8_t>(256 * 256 * 3)};
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      rgb.row(y)[x * 3] = static_cast<std::uint8_t>(x);
      rgb.row(y)[x * 3 + 1] = static_cast<std::uint8_t>(255 - x);
      rgb.row(y)[x * 3 + 2] = static_cast<std::uint8_t>(x / 2);
    }
  EXPECT_TRUE(JpegRepairer::_image_has_structure(rgb));
  EXPECT_EQ(JpegRepairer::_image_has_structure(rgb),
            JpegRepairer::_image_has_structure(to_greyscale(rgb)));
}

}  // namespace
}  // namespace tess::repair
