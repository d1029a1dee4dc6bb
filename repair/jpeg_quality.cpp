/*
 * Estimates quality by undoing, for a table found in the file, the scaling that _scale_dqt
 * applies, and picks camera profiles by searching the make for their keys. Profiles are handed out
 * as pointers into CAMERA_PROFILES, and camera_profile_key compares addresses, so a copy of a
 * profile yields an empty key.
 */
#include "repair/jpeg_quality.h"
#include "suite/text.h"

#include <algorithm>
#include <cctype>

namespace tess::repair {

const std::vector<std::pair<std::string, CameraProfile>> CAMERA_PROFILES = {
    {"canon", {{2, 1}, 0, true, {"canon"}}},
    {"nokia", {{2, 2}, 8, false, {"nokia", "hmd global"}}},
    {"ricoh", {{2, 1}, 0, false, {"ricoh", "pentax"}}},
    {"apple", {{2, 2}, 0, true, {"apple"}}},
    {"samsung", {{2, 2}, 0, false, {"samsung"}}},
    {"sony", {{2, 1}, 0, true, {"sony"}}},
    {"nikon", {{2, 1}, 0, true, {"nikon"}}},
};

std::array<std::uint8_t, 64> _scale_dqt(std::span<const std::uint8_t> base_table, int quality) {
  quality = std::clamp(quality, 1, 100);
  // Quality 75 gives scale 50, so a base value of 16 becomes (16 * 50 + 50) / 100 = 8. Quality 100
  // gives scale 0, and the clamp below lifts each result from 0 to 1, as a quantiser step of 0 is
  // not usable.
  const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < 64 && i < base_table.size(); ++i) {
    const long v = (base_table[i] * scale + 50) / 100;
    out[i] = static_cast<std::uint8_t>(std::clamp(v, 1L, 255L));
  }
  return out;
}

int estimate_jpeg_quality(ByteView raw) {
  const std::size_t len = raw.size();
  std::size_t app_region_end = 2;
  if (len >= 2 && raw[0] == 0xFF && raw[1] == 0xD8) {
    std::size_t pos = 2;
    while (len >= 3 && pos < len - 3) {
      const std::uint8_t b = raw[pos + 1];
      if (raw[pos] != 0xFF || !((b >= 0xE0 && b <= 0xEF) || b == 0xFE)) break;
      const std::size_t seg_len = (raw[pos + 2] << 8) | raw[pos + 3];
      // The length counts its own two bytes but not the marker, hence the 2. Even a length of 0
      // moves on, so the loop ends.
      pos += 2 + seg_len;
      app_region_end = pos;
    }
  }
  const std::size_t search_limit = std::min(len, app_region_end + 4096);
  std::size_t pos = app_region_end;
  while (search_limit >= 3 && pos < search_limit - 3) {
    if (raw[pos] != 0xFF || raw[pos + 1] != 0xDB) {
      ++pos;
      continue;
    }
    if (pos + 4 >= len) break;
    const std::size_t seg_len = (raw[pos + 2] << 8) | raw[pos + 3];
    const std::size_t data_start = pos + 4;
    const unsigned precision = raw[data_start] >> 4;
    const unsigned table_id = raw[data_start] & 0x0F;
    if (precision == 0 && table_id <= 3 && data_start + 65 <= len) {
      const std::uint8_t* qt = raw.data() + data_start + 1;
      double total_ratio = 0;
      int count = 0;
      for (int k = 0; k < 64; ++k) {
        if (qt[k] == 0) continue;
        // The file stores its table in zigzag order, so the index is mapped to find the matching
        // standard value.
        total_ratio += 100.0 * qt[k] / STANDARD_LUMINANCE_DQT[ZIGZAG_TO_NATURAL[k]];
        ++count;
      }
      if (count == 0) {  // an all-zero table says nothing
        pos += 2 + seg_len;
        continue;
      }
      const double avg_scale = total_ratio / count;
      // The two branches of _scale_dqt inverted: an average of 50 gives 75.5, cut to 75, and an
      // average of 200 gives 25.
      const double q = avg_scale >= 100 ? 5000.0 / avg_scale + 0.5 : (200.0 - avg_scale) / 2 + 0.5;
      return std::clamp(static_cast<int>(q), 1, 100);
    }
    pos += 2 + seg_len;
  }
  return DEFAULT_JPEG_QUALITY;
}

const CameraProfile* _match_camera_profile(const std::optional<std::string>& make) {
  if (!make || make->empty()) return nullptr;
  const std::string lower = ascii_lower(*make);
  for (const auto& [key, profile] : CAMERA_PROFILES) {
    for (const auto& k : profile.match_keys)
      if (lower.find(k) != std::string::npos) return &profile;
  }
  return nullptr;
}

std::string camera_profile_key(const CameraProfile* profile) {
  for (const auto& [key, p] : CAMERA_PROFILES)
    if (&p == profile) return key;
  return "";
}

}  // namespace tess::repair
