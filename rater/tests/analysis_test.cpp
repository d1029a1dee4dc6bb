/*
 * Checks analyze_image from file to result: the tests write generated photos into a temporary
 * folder, analyse them from disk and compare scores and reason texts. An empty settings map leaves
 * the thresholds to the defaults of the analysis. Flat, black, checkerboard and noise pictures are
 * used because their brightness, contrast, edge and entropy figures can be worked out or bounded
 * by hand. The size of a picture matters too, since the blur threshold depends on it and large
 * photos are reduced before they are measured.
 */
#include "rater/analysis.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "suite/testing/testing.h"

namespace tess::rater {
namespace {

using testing::write_flat;
using testing::write_image;
using Reasons = std::vector<std::string>;

Json defaults() { return Json::object(); }

TEST(AnalysisTest, FlatGreyGivesTheThreeKnownReasons) {
  tess::testing::TempDir dir;
  write_flat(dir / "grey.png", 1024, 768, 1, 128);
  AnalysisResult r = analyze_image(dir / "grey.png", defaults());
  // The streamed operand is evaluated only when the assertion fails, so the empty optional is not
  // dereferenced on success.
  ASSERT_FALSE(r.error) << *r.error;
  // One grey level means no edges, no spread and a single filled histogram bin, hence three zeros.
  // The mean of 128 lies between 20 and 240, so neither brightness reason appears. The order of
  // the reasons is part of the check.
  EXPECT_EQ(r.reasons, (Reasons{"Blurry (variance 0.0 < 27)", "Low contrast (stddev 0.0 < 15)",
                                "Low entropy (0.00 < 3.0)"}));
  EXPECT_DOUBLE_EQ(r.scores.at("blur"), 0.0);
  EXPECT_DOUBLE_EQ(r.scores.at("brightness"), 128.0);
  EXPECT_DOUBLE_EQ(r.scores.at("contrast"), 0.0);
  EXPECT_DOUBLE_EQ(r.scores.at("entropy"), 0.0);
}

TEST(AnalysisTest, BlackFrameKeepsItsBorderInTheEdgeResponse) {
  tess::testing::TempDir dir;
  write_flat(dir / "black.png", 1024, 768, 1, 0);
  AnalysisResult r = analyze_image(dir / "black.png", defaults());
  ASSERT_FALSE(r.error);
  // The figure equals the variance of an even frame whose one-pixel border lies 128 levels away.
  // The border holds 3,580 of 786,432 pixels, a share p of 0.00455, and p * (1 - p) * 128 * 128 is
  // 74.24. That is above the blur threshold of 27 for this size, so a black frame is reported as
  // dark but not as blurry.
  EXPECT_NEAR(r.scores.at("blur"), 74.24, 0.01);
  EXPECT_EQ(r.reasons, (Reasons{"Too dark (mean 0.0 < 20)", "Low contrast (stddev 0.0 < 15)",
                                "Low entropy (0.00 < 3.0)"}));
}

TEST(AnalysisTest, LargePhotosAreMeasuredOnTheReducedCopy) {
  EXPECT_EQ(fit_within(4000, 3000, 1024), std::make_pair(1024, 768));
  EXPECT_EQ(fit_within(3000, 4000, 1024), std::make_pair(768, 1024));
  // The longer side becomes 1024 and the other is rounded to the nearest pixel: 4000 * 1024 / 6000
  // is 682.67, so 683 where cutting off would give 682.
  EXPECT_EQ(fit_within(6000, 4000, 1024), std::make_pair(1024, 683));
  tess::testing::TempDir dir;
  // The border share of the edge response only gives 74.2 on a 1024 x 768
  // copy; unreduced, 4000 x 3000 would give about 21.8.
  write_flat(dir / "black.png", 4000, 3000, 1, 0);
  AnalysisResult black = analyze_image(dir / "black.png", defaults());
  ASSERT_FALSE(black.error);
  EXPECT_NEAR(black.scores.at("blur"), 74.24, 0.01);
  // A JPEG takes the reduced-scale decode; a 12-megapixel photo keeps the threshold 50.
  write_flat(dir / "grey.jpg", 4000, 3000, 1, 128);
  AnalysisResult grey = analyze_image(dir / "grey.jpg", defaults());
  ASSERT_FALSE(grey.error) << *grey.error;
  EXPECT_EQ(grey.reasons.at(0), "Blurry (variance 0.0 < 50)");
  EXPECT_DOUBLE_EQ(grey.scores.at("brightness"), 128.0);
}

TEST(AnalysisTest, BlurThresholdFollowsThePhotoSize) {
  tess::testing::TempDir dir;
  struct Case {
    int w, h;
    const char* text;
  };
  // The default of 50 applies in full at 2,000,000 pixels and is down to half at 300,000, with the
  // middle case in between. Flat grey scores 0 at any size, so the blur reason is present and its
  // text reveals the threshold used.
  for (Case c : {Case{1000, 1000, "Blurry (variance 0.0 < 31)"},  // 31.25, ties to even
                 Case{600, 500, "Blurry (variance 0.0 < 25)"},
                 Case{2000, 1000, "Blurry (variance 0.0 < 50)"}}) {
    auto p = dir / (std::to_string(c.w) + ".png");
    write_flat(p, c.w, c.h, 1, 128);
    AnalysisResult r = analyze_image(p, defaults());
    ASSERT_FALSE(r.reasons.empty());
    EXPECT_EQ(r.reasons[0], c.text);
  }
}

TEST(AnalysisTest, SharpCheckerboardPassesAndItsBlurredCopyDoesNot) {
  tess::testing::TempDir dir;
  // Squares of 8 pixels at levels 25 and 230. Two levels alone hold at most 1 bit of entropy,
  // below the limit of 3.0; at 1600 pixels wide the picture is measured on a reduced copy, whose
  // in-between levels lift it past the limit.
  auto checker = [](int x, int y, int) -> uint8_t { return ((x / 8 + y / 8) % 2) ? 230 : 25; };
  write_image(dir / "sharp.png", 1600, 1200, 1, checker);
  // Box-blurred copy of the same pattern: edges spread over 16 pixels.
  write_image(dir / "soft.png", 1600, 1200, 1, [](int x, int y, int) -> uint8_t {
    int sum = 0;
    // Adding 64, eight whole squares, keeps the dividend positive for x + d below zero without
    // shifting the pattern. The 16 samples span one full light-dark period, so the sum is 8 * 230
    // + 8 * 25 = 2040 and the pixel becomes 127 wherever it lies.
    for (int d = -8; d < 8; ++d) sum += (((x + d + 64) / 8 + (y + 64) / 8) % 2) ? 230 : 25;
    return static_cast<uint8_t>(sum / 16);
  });
  AnalysisResult sharp = analyze_image(dir / "sharp.png", defaults());
  AnalysisResult soft = analyze_image(dir / "soft.png", defaults());
  ASSERT_FALSE(sharp.error);
  ASSERT_FALSE(soft.error);
  EXPECT_TRUE(sharp.reasons.empty()) << sharp.reasons.at(0);
  EXPECT_GT(sharp.scores.at("blur"), 1000);
  EXPECT_LT(soft.scores.at("blur"), 50);
  ASSERT_FALSE(soft.reasons.empty());
  EXPECT_EQ(soft.reasons[0].rfind("Blurry (variance ", 0), 0u);
}

TEST(AnalysisTest, NoiseIsAcceptable) {
  tess::testing::TempDir dir;
  testing::write_good(dir / "noise.jpg", 1200, 900);
  AnalysisResult r = analyze_image(dir / "noise.jpg", defaults());
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.reasons.empty());
  // At full size 191 equally likely levels would give log2(191), about 7.6 bits. Reducing the
  // 1200-pixel picture averages neighbours and narrows that spread, so the bound is loose.
  EXPECT_GT(r.scores.at("entropy"), 6.0);
}

TEST(AnalysisTest, ColourEntropyJoinsTheBandHistograms) {
  tess::testing::TempDir dir;
  write_flat(dir / "grey3.png", 200, 100, 3, 128);
  AnalysisResult flat = analyze_image(dir / "grey3.png", defaults());
  // The bands keep separate bins: three bins with a third of the counts each give log2(3), about
  // 1.58. Adding the bands into one histogram would give 0 here.
  EXPECT_NEAR(flat.scores.at("entropy"), std::log2(3.0), 1e-12);
  EXPECT_EQ(flat.reasons.back(), "Low entropy (1.58 < 3.0)");

  // Different bands: the colour photo's entropy differs from its grey version's.
  auto colour = [](int x, int, int b) -> uint8_t {
    return static_cast<uint8_t>((x * (b + 1)) % 256);
  };
  // At 256 x 64 the picture is not reduced, and PNG is lossless, so the pixels rebuilt in `px`
  // below are the very ones analysed and can be compared almost exactly.
  write_image(dir / "colour.png", 256, 64, 3, colour);
  AnalysisResult c = analyze_image(dir / "colour.png", defaults());
  std::vector<uint8_t> px(256 * 64 * 3);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; ++x)
      for (int b = 0; b < 3; ++b) px[(y * 256 + x) * 3 + b] = colour(x, y, b);
  std::vector<uint8_t> grey = grey_copy(px.data(), 256, 64, 3);
  write_image(dir / "grey.png", 256, 64, 1, [&](int x, int y, int) { return grey[y * 256 + x]; });
  AnalysisResult g = analyze_image(dir / "grey.png", defaults());
  EXPECT_NEAR(c.scores.at("entropy"), histogram_entropy(px.data(), px.size() / 3, 3), 1e-9);
  EXPECT_GT(std::abs(c.scores.at("entropy") - g.scores.at("entropy")), 0.1);
  // Brightness is taken from the grey version, so turning the photo grey beforehand must not
  // change it, while the entropy does change.
  EXPECT_DOUBLE_EQ(c.scores.at("brightness"), g.scores.at("brightness"));
}

TEST(AnalysisTest, SwitchesAndThresholds) {
  tess::testing::TempDir dir;
  write_flat(dir / "grey.png", 1024, 768, 1, 128);
  const auto p = dir / "grey.png";

  // Switches in the settings map go by truth value, so 0 and null turn a test off. apply_section
  // is stricter and takes real booleans.
  Json off = {{"blur_enabled", false},
              {"dark_enabled", 0},
              {"bright_enabled", ""},
              {"contrast_enabled", false},
              {"entropy_enabled", nullptr}};
  AnalysisResult none = analyze_image(p, off);
  EXPECT_TRUE(none.reasons.empty());
  // Brightness and contrast are measured even with their tests off; blur and entropy are left out
  // when not asked for.
  EXPECT_EQ(none.scores.size(), 2u);
  EXPECT_TRUE(none.scores.count("brightness") && none.scores.count("contrast"));

  // Equal to the threshold passes; text thresholds are numbers.
  Json equal = {{"blur_enabled", false},
                {"contrast_enabled", false},
                {"entropy_enabled", false},
                {"dark_threshold", 128},
                {"bright_threshold", "128"}};
  EXPECT_TRUE(analyze_image(p, equal).reasons.empty());

  // A dark threshold above the bright one: both reasons, dark first.
  Json both = {{"blur_enabled", false},    {"contrast_enabled", false},
               {"entropy_enabled", "yes"}, {"dark_threshold", " 128.5 "},
               {"bright_threshold", 100},  {"entropy_threshold", 0}};
  // The comparison uses 128.5 but the text rounds it, half to even, to 128, which is why the
  // reason reads "128.0 < 128". Spaces around a text threshold are accepted. Entropy 0.00 is not
  // below its threshold of 0 and adds no reason.
  EXPECT_EQ(analyze_image(p, both).reasons,
            (Reasons{"Too dark (mean 128.0 < 128)", "Too bright (mean 128.0 > 100)"}));

  Json bad = {{"dark_threshold", "dark"}};
  // A threshold that is no number throws and does not produce a failure result, which would blame
  // the photo.
  EXPECT_THROW(analyze_image(p, bad), std::runtime_error);
}

TEST(AnalysisTest, UnreadableFilesGiveTheFailureResult) {
  tess::testing::TempDir dir;
  tess::testing::write_file(dir / "text.jpg", "not a photo at all\n");
  tess::testing::write_file(dir / "empty.png", "");
  testing::write_good(dir / "whole.jpg", 800, 600);
  std::string whole = tess::testing::read_file(dir / "whole.jpg");
  // Half a JPEG still has an intact header, so this failure shows up only when the pixels are
  // decoded.
  tess::testing::write_file(dir / "truncated.jpg", whole.substr(0, whole.size() / 2));
  for (const char* name : {"text.jpg", "empty.png", "missing.jpg", "truncated.jpg"}) {
    AnalysisResult r = analyze_image(dir / name, defaults());
    ASSERT_TRUE(r.error) << name;
    EXPECT_FALSE(r.error->empty());
    ASSERT_EQ(r.reasons.size(), 1u);
    // The error text appears twice, alone in `error` and inside the single reason; no partial
    // scores are left behind.
    EXPECT_EQ(r.reasons[0], "Corrupt or unreadable (" + *r.error + ")");
    EXPECT_TRUE(r.scores.empty());
  }
}

TEST(AnalysisTest, HeicAndTiffOpenLikeJpeg) {
  tess::testing::TempDir dir;
  for (const char* name : {"flat.heic", "flat.tif"}) {
    write_flat(dir / name, 320, 240, 3, 200);
    AnalysisResult r = analyze_image(dir / name, defaults());
    ASSERT_FALSE(r.error) << name << ": " << *r.error;
    // The tolerance allows for the lossy colour coding of HEIC.
    EXPECT_NEAR(r.scores.at("brightness"), 200.0, 2.0) << name;
  }
}

}  // namespace
}  // namespace tess::rater
