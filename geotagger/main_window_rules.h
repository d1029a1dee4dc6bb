// What Marrowick's main window decides without the toolkit: the image count of
// a chosen folder and its status text, the AI cost warning, the end-of-run
// summary and the coupling of the two POI check boxes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess::geotagger {

// The suffixes the image count accepts (lower case): the seven a run
// processes and six RAW kinds a run skips, so the figure can exceed the run's
// total.
const std::vector<std::string>& count_extensions();

// Photo files below `folder` (at any depth when `recursive`); only names and
// suffixes are looked at. A folder that cannot be read ends the walk with the
// figure reached so far (0 when nothing could be listed).
long long count_images(const std::filesystem::path& folder, bool recursive);

// "1,234 images found", or "No images found" for 0.
std::string image_count_text(long long count);

// The AI cost warning for a counted folder; nullopt below 1,000 images.
std::optional<std::string> ai_cost_warning(long long count);
inline constexpr const char* AI_COST_WARNING_TITLE = "AI Cost Warning";

// The seven counts a run reports at its end.
struct SummaryCounts {
  long long total = 0, updated = 0, skipped_no_gps = 0, skipped_complete = 0, cached = 0,
            api_calls = 0, errors = 0;
};

// The summary block of the run log: (level, line) pairs in order.
std::vector<std::pair<std::string, std::string>> run_summary_lines(const SummaryCounts& s);

// The two POI boxes after a click: the toolkit has already flipped the
// clicked box's variable; the result says what the other variable and the POI
// box's text become (no text: unchanged).
struct PoiBoxes {
  bool poi_sweep = false;
  bool quick_poi = false;
  std::optional<std::string> poi_text;
};
inline constexpr const char* POI_TEXT_INTERACTIVE = "Tag Point of Interest (slow, interactive)";
inline constexpr const char* POI_TEXT_QUICK = "Tag Point of Interest (fast, automatic)";
PoiBoxes after_poi_sweep_click(bool poi_sweep, bool quick_poi);
PoiBoxes after_quick_poi_click(bool poi_sweep, bool quick_poi);

}  // namespace tess::geotagger
