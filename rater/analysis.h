// Judderby's per-photo quality test: blur, darkness, brightness, contrast and
// entropy measured on a copy reduced to at most 1024 pixels a side.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "suite/config.h"

namespace tess::rater {

// Longest side of the analysis copy; a photo is reduced only when larger.
inline constexpr int ANALYSIS_PX = 1024;

// 4-neighbour Laplacian; scale 1, offset 128 so that a flat area answers 128.
inline constexpr int LAPLACIAN[3][3] = {{0, 1, 0}, {1, -4, 1}, {0, 1, 0}};
inline constexpr int LAPLACIAN_SCALE = 1;
inline constexpr int LAPLACIAN_OFFSET = 128;

// The prefixes every reason starts with, in test order.
inline constexpr const char* REASON_BLURRY = "Blurry";
inline constexpr const char* REASON_DARK = "Too dark";
inline constexpr const char* REASON_BRIGHT = "Too bright";
inline constexpr const char* REASON_CONTRAST = "Low contrast";
inline constexpr const char* REASON_ENTROPY = "Low entropy";

struct AnalysisResult {
  std::vector<std::string> reasons;      // one per failed test, in test order
  std::map<std::string, double> scores;  // blur, brightness, contrast, entropy
  std::optional<std::string> error;      // set when the photo could not be read

  bool unreadable() const { return error.has_value(); }
  bool poor() const { return !reasons.empty(); }
};

// Analyses one photo. `settings` is the analysis settings map (the ten keys
// blur_enabled ... entropy_threshold; a missing key takes its default). An
// unreadable photo gives the failure result (error set, one reason
// "Corrupt or unreadable (...)"). A threshold that is not a number throws
// std::runtime_error: the caller counts it as an error.
AnalysisResult analyze_image(const std::filesystem::path& filepath, const Json& settings);

// The measures on an 8-bit image held in memory (rows of `bands` interleaved
// samples); exposed for tests and the benchmark.
struct Measures {
  double blur = 0;        // variance of the Laplacian response of the grey copy
  double brightness = 0;  // mean of the grey copy
  double contrast = 0;    // standard deviation of the grey copy
  double entropy = 0;     // entropy of the joined band histograms
};
// All four in two passes over the pixels; `blur` and `entropy` only when asked.
Measures measure(const unsigned char* pixels, int width, int height, int bands, bool cmyk,
                 bool want_blur, bool want_entropy);
std::vector<unsigned char> grey_copy(const unsigned char* pixels, int width, int height, int bands,
                                     bool cmyk = false);
double laplacian_variance(const unsigned char* grey, int width, int height);
// Entropy in bits of all bands' histograms joined into one distribution.
double histogram_entropy(const unsigned char* pixels, size_t pixel_count, int bands);

// The reduced-scale JPEG decode used for a photo of this size: the largest of
// 1, 2, 4, 8 that still decodes at least the analysis size, so the Lanczos
// step always reduces.
int jpeg_shrink_for(int width, int height);

// Size the reduced copy takes: fits within box x box, aspect kept, as the
// usual thumbnail rounding does (4000 x 3000 -> 1024 x 768).
std::pair<int, int> fit_within(int width, int height, int box);

// Settings helpers (also used by the window for stored values).
bool setting_on(const Json& settings, const char* key, bool fallback);
// Number from a JSON number, boolean or decimal text; throws on anything else.
double setting_number(const Json& settings, const char* key, double fallback);

// Sets up the image library once per process (idempotent, thread-safe).
void init_image_library();

}  // namespace tess::rater
