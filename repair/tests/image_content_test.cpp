#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "repair/content_tests.h"
#include "repair/repairer.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"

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
      {"rows of blocks out of step",
       grey(256, 256,
            [&, off = std::vector<int>()](int x, int y) mutable {
              while (off.size() <= static_cast<std::size_t>(y / 8)) off.push_back(rng() % 120);
              return 40 + x / 4 + off[y / 8];
            }),
       false},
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

// Coarse quantisation leaves blocks that show, but they still join their
// neighbours: a photo at the lowest qualities keeps its content, at full size
// and at a quarter of it (where a block is 2 pixels).
TEST(ImageContent, HeavyCompressionIsNotNoise) {
  for (int quality : {5, 10, 30}) {
    const Bytes jpeg = testing::make_jpeg({.width = 320, .height = 240, .quality = quality});
    const auto full = decode_jpeg(jpeg, DecodeMode::Strict);
    const auto quarter = decode_jpeg(jpeg, DecodeMode::Strict, 4);
    ASSERT_TRUE(full && quarter);
    EXPECT_TRUE(_image_has_structure(*full.image)) << quality;
    EXPECT_TRUE(_image_has_structure(*quarter.image, 2)) << quality;
  }
}

// A scan that slipped and found its step again leaves every block after the
// slip off in level: a seam along one row of blocks from part-way across, on
// along the next. A straight edge across the whole picture is not one.
TEST(ImageContent, LevelSeam) {
  // Shading, a few discs and grain, through a JPEG round trip.
  std::mt19937 rng(5);
  Image drawn = *make_canvas(320, 240, PixelMode::Rgb);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      for (int c = 0; c < 3; ++c) {
        int v = 120 + static_cast<int>(60 * std::sin(x * 0.03 + c) * std::cos(y * 0.04)) +
                static_cast<int>(rng() % 13) - 6;
        if ((x - 90) * (x - 90) + (y - 70) * (y - 70) < 900) v = (v + 40 * c) / 2;
        if ((x - 230) * (x - 230) + (y - 170) * (y - 170) < 1600) v = 255 - v;
        drawn.row(y)[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
  const Image photo = *decode_jpeg(encode_jpeg(drawn, 90).data, DecodeMode::Strict).image;
  // A real photo's texture varies from block to block by more than a slip's
  // step: grain of +-25 under the same shading.
  Image grainy = drawn;
  for (auto& v : grainy.pixels)
    v = static_cast<std::uint8_t>(std::clamp(v + int(rng() % 51) - 25, 0, 255));
  const Image textured = *decode_jpeg(encode_jpeg(grainy, 90).data, DecodeMode::Strict).image;
  // The same picture as an Adobe CMYK file decodes: inverted, black kept light.
  Image cmyk = *make_canvas(photo.width, photo.height, PixelMode::Cmyk);
  for (int y = 0; y < photo.height; ++y)
    for (int x = 0; x < photo.width; ++x) {
      for (int c = 0; c < 3; ++c) cmyk.row(y)[x * 4 + c] = 255 - photo.row(y)[x * 3 + c];
      cmyk.row(y)[x * 4 + 3] = 230;
    }
  // Yellow ink only on the left and a trace elsewhere: a slip that lowers it
  // by more than there is leaves none, so no step can be measured below.
  Image yellow_left = cmyk;
  for (int y = 0; y < cmyk.height; ++y)
    for (int x = 160; x < cmyk.width; ++x) yellow_left.row(y)[x * 4 + 2] = 3;
  // +`step` (clipped to the range) from the 16-pixel MCU at (`col`, `row`) on,
  // in the order MCUs are coded, to every channel or to `channel` alone.
  auto raised_from = [&](int col, int row, const Image& from = {}, int step = 40,
                         int channel = -1) {
    Image img = from.empty() ? photo : from;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        if (y / 16 > row || (y / 16 == row && x / 16 >= col))
          for (int c = 0; c < img.channels(); ++c) {
            if (channel >= 0 && c != channel) continue;
            auto& v = img.row(y)[x * img.channels() + c];
            v = static_cast<std::uint8_t>(std::clamp(v + step, 0, 255));
          }
    return img;
  };
  // +`step` to the MCUs `from_col` to `to_col` (exclusive) of MCU row `row`
  // alone: a slip that a restart marker ended, or a thing one MCU tall.
  auto box = [&](int from_col, int to_col, int row, const Image& from, int step) {
    Image img = from;
    for (int y = row * 16; y < (row + 1) * 16; ++y)
      for (int x = from_col * 16; x < to_col * 16; ++x)
        for (int c = 0; c < img.channels(); ++c) {
          auto& v = img.row(y)[x * img.channels() + c];
          v = static_cast<std::uint8_t>(std::clamp(v + step, 0, 255));
        }
    return img;
  };
  // What a quarter-size decode gives: each 4×4 square averaged.
  auto quarter = [](const Image& img) {
    Image q = *make_canvas(img.width / 4, img.height / 4, img.mode);
    const int nc = img.channels();
    for (int y = 0; y < q.height; ++y)
      for (int x = 0; x < q.width; ++x)
        for (int c = 0; c < nc; ++c) {
          int sum = 0;
          for (int dy = 0; dy < 4; ++dy)
            for (int dx = 0; dx < 4; ++dx) sum += img.row(y * 4 + dy)[(x * 4 + dx) * nc + c];
          q.row(y)[x * nc + c] = static_cast<std::uint8_t>(sum / 16);
        }
    return q;
  };
  // +`step` below a straight edge at `y_right`, except left of `x` where it
  // lies at `y_left`: a picture's edge whose first blocks sit lower.
  auto edge_with_a_bend = [&](int x, int y_left, int y_right, int step) {
    Image img = photo;
    for (int y = 0; y < img.height; ++y)
      for (int i = 0; i < img.width * 3; ++i)
        if (y >= (i / 3 < x ? y_left : y_right))
          img.row(y)[i] = static_cast<std::uint8_t>(std::clamp(img.row(y)[i] + step, 0, 255));
    return img;
  };
  struct Case {
    const char* name;
    Image img;
    bool seam;
    ScanLayout layout{};  // unknown unless given
  };
  // 4:2:0 (MCUs of 16x16); its photo has 20 MCUs a row.
  const ScanLayout yuv420{16, 16, 0};
  const std::vector<Case> cases = {
      {"intact", photo, false},
      {"slip part-way along a row", raised_from(7, 5), true},
      {"straight edge across the picture", raised_from(0, 5), false},
      {"CMYK, intact", cmyk, false},
      {"CMYK, slip part-way along a row", raised_from(7, 5, cmyk, 20), true},
      {"CMYK, one ink lowered past all there is", raised_from(7, 5, yellow_left, -255, 2), true},
      {"CMYK, one ink ending on a straight edge", raised_from(0, 5, yellow_left, -255, 2), false},
      {"textured, intact", textured, false},
      {"textured, slip of 14 levels", raised_from(7, 5, textured, 14), true},
      {"textured, straight edge across", raised_from(0, 5, textured, 10), false},
      {"slip ended by a restart at the row's end", box(7, 20, 5, photo, 20), true},
      {"slip ended by a restart part-way along the row", box(4, 16, 5, photo, -30), true},
      {"a thing one MCU tall", box(7, 10, 5, photo, 40), false},
      // Narrower than a quarter of the width, but far off: below 30 dB.
      {"narrow box, far off", box(12, 16, 5, photo, -110), true},
      // Where the coding is known, a slip's stretches follow its MCUs and its
      // restart interval; a picture's edge need not.
      {"4:2:0, slip part-way along a row", raised_from(7, 5), true, yuv420},
      {"4:2:0, slip whose interval runs on past the next row",
       raised_from(7, 5),
       true,
       {16, 16, 100}},
      {"4:2:0, edge on a mid-MCU band edge, its first blocks lower",
       edge_with_a_bend(32, 96, 88, 40), false, yuv420},
      // The interval from MCU 107 ends at MCU 122, two MCUs into the next
      // row: a slip there would leave the rest of that row at its own level.
      {"4:2:0, a step on past where the interval ended", raised_from(7, 5), false, {16, 16, 61}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_has_level_seam(c.img, 8, c.layout), c.seam) << c.name;
    EXPECT_EQ(_has_level_seam(quarter(c.img), 2, c.layout), c.seam) << c.name << ", quarter size";
  }
}

}  // namespace
}  // namespace tess::repair
