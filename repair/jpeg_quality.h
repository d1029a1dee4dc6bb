// JPEG quality on the IJG scale: the estimate from a file's first quantisation
// table, the IJG table scaling, and the camera profiles matched by EXIF make.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "suite/jpeg/jpeg_segment.h"

namespace tess::repair {

// The quality assumed when no table can be read.
inline constexpr int DEFAULT_JPEG_QUALITY = 85;

// 1..100, from the first usable 8-bit DQT within 4096 bytes after the leading
// APP/COM segments; DEFAULT_JPEG_QUALITY when there is none. Never fails.
int estimate_jpeg_quality(ByteView raw_data);

// The IJG scaling of the first 64 values of `base_table` to `quality` (clamped
// to 1..100); the order of the base table is kept.
std::array<std::uint8_t, 64> _scale_dqt(std::span<const std::uint8_t> base_table, int quality);

struct CameraProfile {
  std::pair<int, int> subsampling;  // luminance sampling factors (h, v)
  int dri;                          // restart interval, 0 for none
  bool optimized_huffman;
  std::vector<std::string> match_keys;  // lower case
};

// Ordered: the first profile with a key inside the lower-cased make wins.
extern const std::vector<std::pair<std::string, CameraProfile>> CAMERA_PROFILES;

// The matching entry of CAMERA_PROFILES (not a copy), or nullptr.
const CameraProfile* _match_camera_profile(const std::optional<std::string>& make);
// The key under which a profile stands in CAMERA_PROFILES ("" for nullptr).
std::string camera_profile_key(const CameraProfile* profile);

}  // namespace tess::repair
