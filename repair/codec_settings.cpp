/*
 * Converts a megapixel setting to the codec's pixel limit; 5000 or more also leaves the default.
 */
#include "repair/codec_settings.h"

#include "suite/jpeg/jpeg_codec.h"

namespace tess::repair {

void apply_decode_limit_setting(const Json& section) {
  std::uint64_t pixels = DEFAULT_MAX_DECODE_PIXELS;
  if (section.is_object()) {
    auto it = section.find(DECODE_LIMIT_SETTING);
    if (it != section.end() && it->is_number()) {
      // A double keeps fractions: 0.5 gives 500,000 pixels.
      const double mp = it->get<double>();
      // Beyond 65500 × 65500 no JPEG can go anyway.
      if (mp > 0 && mp < 5000) pixels = static_cast<std::uint64_t>(mp * 1'000'000);
    }
  }
  // Reached on every path, so an unusable value replaces an earlier limit.
  set_max_decode_pixels(pixels);
}

}  // namespace tess::repair
