// Geocoding or AI-analysing one photo without the main window, as the photo
// browser asks for it: `marrowick [--headless] --mode geocode|ai FILE`.
//
// Headless, the result lines go to `out` (status 0); every outcome that writes
// nothing (no ExifTool, no key, no GPS, no place, a skipped photo, an AI error,
// a failed write, any unexpected failure) prints its line on `err` and gives
// status 1, and no window opens. Windowed, the same outcomes are shown in
// message boxes and the status is 0 (1 only for an unexpected failure).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "geotagger/ai_request.h"
#include "geotagger/geocache.h"
#include "geotagger/nominatim.h"

namespace tess::geotagger {

enum class SingleMode { Geocode, Ai };

// "geocode" or "ai"; nullopt for any other word (exact letters).
std::optional<SingleMode> single_mode_from_word(std::string_view word);

// The message boxes of the windowed path (modal; they return when closed).
class SinglePhotoBoxes {
 public:
  virtual ~SinglePhotoBoxes() = default;
  virtual void error(std::string_view title, std::string_view text) = 0;
  virtual void warning(std::string_view title, std::string_view text) = 0;
  virtual void info(std::string_view title, std::string_view text) = 0;
};

using AiAnalyzer =
    std::function<AiResult(const std::filesystem::path&, const std::optional<Location>&)>;

struct SinglePhotoSeams {
  // Where uncached places are asked for.
  NominatimOptions nominatim;
  // The vision request; default ai_analyze_image (endpoint and key from S()).
  AiAnalyzer analyze;
  // ExifTool discovery; default init_exiftool(). False: none found.
  std::function<bool()> find_exiftool;
  // Settings load; default load_settings().
  std::function<void()> load_settings;
};

// Processes one photo and answers the process's exit status. `boxes` is used
// only when `headless` is false (and must then be given).
int _process_single_file(const std::filesystem::path& filepath, SingleMode mode, bool headless,
                         SinglePhotoBoxes* boxes, std::ostream& out, std::ostream& err,
                         const SinglePhotoSeams& seams = {});

// Title of the end-of-processing box: "Marrowick — Geocode" / "Marrowick — Ai".
std::string single_photo_box_title(SingleMode mode);

}  // namespace tess::geotagger
