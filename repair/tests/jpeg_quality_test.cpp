/*
 * Checks the estimate of a JPEG's quality from its quantisation table, and the lookup of a camera
 * profile by maker name. The estimator tests scale the standard luminance table with _scale_dqt,
 * wrap it with dqt_segment and with_soi, or encode a whole picture, and compare the estimate with
 * the quality put in. Other cases fix which table is chosen, how far the search reaches and the
 * fallback of 85.
 */
#include "repair/jpeg_quality.h"

#include <gtest/gtest.h>

#include "suite/jpeg/jpeg_codec.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"

namespace tess::repair {
namespace {

// A DQT segment holding `table` (natural order) in zig-zag order as table `id`.
Bytes dqt_segment(const std::array<std::uint8_t, 64>& table, int id = 0) {
  // The length 0x43 is 67: two length bytes, one byte for precision and id, and 64 values. The
  // high half of that byte stays zero for ids up to 15, which means 8-bit values.
  Bytes b = {0xFF, 0xDB, 0x00, 0x43, static_cast<std::uint8_t>(id)};
  // ZIGZAG_TO_NATURAL[k] is the natural-order index of the k-th value in the file.
  for (int k = 0; k < 64; ++k) b.push_back(table[ZIGZAG_TO_NATURAL[k]]);
  return b;
}
Bytes with_soi(std::initializer_list<Bytes> parts) {
  Bytes out = {0xFF, 0xD8};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::array<std::uint8_t, 64> filled(std::uint8_t v) {
  std::array<std::uint8_t, 64> a;
  a.fill(v);
  return a;
}

TEST(JpegQuality, ScaleDqt) {
  // The expected rows follow libjpeg's scaling. At 75 the factor is 50 percent, so 51 becomes 25.5
  // and is rounded to 26; at 10 it is 500 percent, so 61 becomes 305 and is capped at 255.
  auto first_row = [](int q) {
    auto t = _scale_dqt(STANDARD_LUMINANCE_DQT, q);
    return std::vector<int>(t.begin(), t.begin() + 8);
  };
  EXPECT_EQ(first_row(50), (std::vector<int>{16, 11, 10, 16, 24, 40, 51, 61}));
  EXPECT_EQ(first_row(75), (std::vector<int>{8, 6, 5, 8, 12, 20, 26, 31}));
  EXPECT_EQ(first_row(100), std::vector<int>(8, 1));
  EXPECT_EQ(first_row(10), (std::vector<int>{80, 55, 50, 80, 120, 200, 255, 255}));
  EXPECT_EQ(first_row(1), std::vector<int>(8, 255));
  // Qualities outside 1 to 100 are drawn to the nearer end, and table values never fall below 1,
  // not even from zero.
  EXPECT_EQ(_scale_dqt(STANDARD_LUMINANCE_DQT, 0), _scale_dqt(STANDARD_LUMINANCE_DQT, 1));
  EXPECT_EQ(_scale_dqt(STANDARD_LUMINANCE_DQT, -5), _scale_dqt(STANDARD_LUMINANCE_DQT, 1));
  EXPECT_EQ(_scale_dqt(STANDARD_LUMINANCE_DQT, 150), _scale_dqt(STANDARD_LUMINANCE_DQT, 100));
  EXPECT_EQ(_scale_dqt(filled(0), 50), filled(1));
}

// Files written by libjpeg at every quality from 19 to 98 are estimated exactly.
TEST(JpegQuality, EstimatesLibjpegFilesExactly) {
  for (int q = 19; q <= 98; ++q) {
    EXPECT_EQ(estimate_jpeg_quality(testing::make_jpeg({.width = 16, .height = 16, .quality = q})),
              q);
  }
  for (int q : {19, 60, 98}) {
    auto img = make_canvas(16, 16, PixelMode::Grey, {90});
    EXPECT_EQ(estimate_jpeg_quality(encode_jpeg(*img, q).data), q);
  }
  // Outside 19 to 98 the estimate may miss the real quality; these pairs pin the values it gives
  // there, with 50 as an exact control.
  const std::vector<std::pair<int, int>> ends = {{99, 98}, {100, 99}, {10, 12}, {1, 7}, {50, 50}};
  for (auto [q, expected] : ends) {
    EXPECT_EQ(estimate_jpeg_quality(with_soi({dqt_segment(_scale_dqt(STANDARD_LUMINANCE_DQT, q))})),
              expected)
        << q;
  }
}

TEST(JpegQuality, WhichTableIsTaken) {
  const Bytes q30 = dqt_segment(_scale_dqt(STANDARD_LUMINANCE_DQT, 30));
  const Bytes q70 = dqt_segment(_scale_dqt(STANDARD_LUMINANCE_DQT, 70));
  EXPECT_EQ(estimate_jpeg_quality({}), 85);
  EXPECT_EQ(estimate_jpeg_quality(Bytes(5000, 0x11)), 85);
  // All zeros: passed over for the next DQT.
  EXPECT_EQ(estimate_jpeg_quality(with_soi({dqt_segment(filled(0)), q70})), 70);
  // A 16-bit first table makes the whole segment pass.
  Bytes sixteen = {0xFF, 0xDB, 0x00, 0xC4, 0x10};
  // The segment length 0xC4 is 196: 2 length bytes, 1 + 128 for the 16-bit table and 1 + 64 for
  // the 8-bit one. The second table is readable but must not be used, hence 85.
  sixteen.insert(sixteen.end(), 128, 1);
  sixteen.push_back(0x01);
  for (int k = 0; k < 64; ++k) sixteen.push_back(3);
  EXPECT_EQ(estimate_jpeg_quality(with_soi({sixteen})), 85);
  EXPECT_EQ(
      estimate_jpeg_quality(with_soi({dqt_segment(_scale_dqt(STANDARD_LUMINANCE_DQT, 30), 1)})),
      30);
  // A DQT inside an APP1 (a thumbnail's) is not taken; the one behind it is.
  Bytes app1 = {0xFF, 0xE1, 0x00, static_cast<std::uint8_t>(2 + q30.size())};
  // The APP1 length covers the whole embedded DQT, 2 + 69 = 71, so stepping over the segment by
  // its length lands on q70.
  app1.insert(app1.end(), q30.begin(), q30.end());
  EXPECT_EQ(estimate_jpeg_quality(with_soi({app1, q70})), 70);
  // No SOI: searched from offset 2.
  EXPECT_EQ(estimate_jpeg_quality(with_soi({q70})), 70);
  Bytes no_soi = {0x00, 0x00};
  no_soi.insert(no_soi.end(), q70.begin(), q70.end());
  EXPECT_EQ(estimate_jpeg_quality(no_soi), 70);
}

TEST(JpegQuality, SearchWindowEdge) {
  const Bytes q70 = dqt_segment(_scale_dqt(STANDARD_LUMINANCE_DQT, 70));
  for (int shift : {0, 1}) {
    // SOI then filler so that the DQT starts at 2 + 4096 - 4 + shift.
    Bytes data = {0xFF, 0xD8};
    data.insert(data.end(), 4096 - 4 + shift, 0x00);
    data.insert(data.end(), q70.begin(), q70.end());
    // The DQT starts at 4094 for shift 0 and is found; one byte later it is out of reach and the
    // fallback is returned.
    EXPECT_EQ(estimate_jpeg_quality(data), shift == 0 ? 70 : 85);
  }
}

TEST(JpegQuality, CameraProfiles) {
  ASSERT_EQ(CAMERA_PROFILES.size(), 7u);
  EXPECT_EQ(CAMERA_PROFILES[1].first, "nokia");
  EXPECT_EQ(CAMERA_PROFILES[1].second.dri, 8);
  // Matching ignores case and accepts a name inside a longer one. Several makers can share a
  // profile, and an unmatched make gives an empty key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NIKON CORPORATION", "nikon"},
      {"HMD Global", "nokia"},
      {"nokia", "nokia"},
      {"PENTAX Corporation", "ricoh"},
      {"Canon", "canon"},
      {"FUJIFILM", ""},
      {"", ""},
      {"Sony Nikon", "sony"} /* sony stands before nikon */};
  for (const auto& [make, key] : cases) {
    EXPECT_EQ(camera_profile_key(_match_camera_profile(make)), key) << make;
  }
  EXPECT_EQ(_match_camera_profile(std::nullopt), nullptr);
  // The result points into CAMERA_PROFILES itself, so this comparison by address depends on the
  // table's order.
  EXPECT_EQ(_match_camera_profile("Apple"), &CAMERA_PROFILES[3].second);
}

}  // namespace
}  // namespace tess::repair
