/*
 * Checks that the megapixel setting becomes the decoder's process-wide pixel limit, and that
 * unusable settings restore the default.
 */
#include "repair/codec_settings.h"

#include <gtest/gtest.h>

#include "suite/jpeg/jpeg_codec.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"

namespace tess::repair {
namespace {

TEST(CodecSettings, DecodeLimitComesFromTheSettingsSection) {
  const Bytes jpeg = testing::make_jpeg({.width = 1200, .height = 1000});  // 1.2 MP
  apply_decode_limit_setting(Json{{"max_decode_megapixels", 1}});
  EXPECT_EQ(max_decode_pixels(), 1'000'000u);
  EXPECT_FALSE(decode_jpeg(jpeg, DecodeMode::Tolerant));
  // Fractions count: 1.5 gives 1,500,000 pixels, enough for the 1,200,000 of this picture.
  apply_decode_limit_setting(Json{{"max_decode_megapixels", 1.5}});
  EXPECT_TRUE(decode_jpeg(jpeg, DecodeMode::Strict));
  for (const Json& bad : {Json::object(), Json{{"max_decode_megapixels", "big"}},
                          Json{{"max_decode_megapixels", -3}}, Json::array()}) {
    // A limit of 5 first shows that the default was really put back, not merely left alone.
    set_max_decode_pixels(5);
    apply_decode_limit_setting(bad);
    EXPECT_EQ(max_decode_pixels(), DEFAULT_MAX_DECODE_PIXELS) << bad.dump();
  }
}

}  // namespace
}  // namespace tess::repair
