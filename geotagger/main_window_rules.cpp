/*
 * Stateless rules that turn a photo count, a run's totals or two check box values into the words
 * and states to show. The suffix list and the folder walk draw on one ProgramId, so both follow
 * the same scan rules. The texts about a count take it as a plain number and read no folder
 * themselves.
 */
#include "geotagger/main_window_rules.h"

#include <cstdio>

#include "suite/image_scan.h"
#include "suite/number_text.h"

namespace tess::geotagger {

// Judderby's scan has exactly the count's suffixes, and like the count it
// stops at the first folder it cannot read.
constexpr ProgramId COUNT_RULES = ProgramId::Judderby;

const std::vector<std::string>& count_extensions() { return image_extensions(COUNT_RULES); }

long long count_images(const std::filesystem::path& folder, bool recursive) {
  long long n = 0;
  ImageScan scan(folder, recursive, COUNT_RULES);
  while (scan.next()) ++n;
  return n;
}

std::string image_count_text(long long count) {
  // A negative count reads like zero.
  return count > 0 ? with_separators(count) + " images found" : "No images found";
}

std::optional<std::string> ai_cost_warning(long long count) {
  if (count < 1000) return std::nullopt;
  // One cent for every five images, in whole cents rounded to nearest.
  char cost[32];
  // 1,234 images make 246.8 cents, shown as 2.47.
  std::snprintf(cost, sizeof cost, "%.2f", static_cast<double>(count) / 5.0 / 100.0);
  // 1,234 images make 74,040 s: 20h, and the 2,040 s left over give 34m. The sum is a multiple of
  // 60, so the minutes drop nothing.
  const long long seconds = count * 60;
  const std::string time =
      std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "m";
  return "\u26a0\ufe0f AI analysis is a paid service.\n\nImages found: " + with_separators(count) +
         "\nEstimated cost: ~$" + cost + " (~1\u00a2 per 5 images)\nEstimated time: ~" + time +
         " (~60s per image)\n\nDo you want to continue with AI analysis enabled?";
}

std::vector<std::pair<std::string, std::string>> run_summary_lines(const SummaryCounts& s) {
  const std::string rule(44, '=');
  std::vector<std::pair<std::string, std::string>> out = {
      {"info", ""},
      {"info", rule},
      {"success", "  COMPLETE"},
      {"info", "  Total images:     " + std::to_string(s.total)},
      {"success", "  Updated:          " + std::to_string(s.updated)},
      {"skip", "  No GPS data:      " + std::to_string(s.skipped_no_gps)},
      {"skip", "  Already complete:  " + std::to_string(s.skipped_complete)},
      {"info", "  Cache hits:       " + std::to_string(s.cached)},
      {"info", "  API calls:        " + std::to_string(s.api_calls)},
  };
  // The block has ten lines without errors and eleven with them, so find a line by its text, not
  // its place.
  if (s.errors != 0) out.emplace_back("error", "  Errors:           " + std::to_string(s.errors));
  out.emplace_back("info", rule);
  return out;
}

PoiBoxes after_poi_sweep_click(bool poi_sweep, bool quick_poi) {
  PoiBoxes b{poi_sweep, quick_poi, std::nullopt};
  // Quick never stays on without the sweep: clearing the sweep clears it here, and ticking quick
  // sets the sweep in after_quick_poi_click. Ticking the sweep while quick is on leaves the text
  // alone.
  if (!poi_sweep) {
    b.quick_poi = false;
    b.poi_text = POI_TEXT_INTERACTIVE;
  } else if (!quick_poi) {
    b.poi_text = POI_TEXT_INTERACTIVE;
  }
  return b;
}

PoiBoxes after_quick_poi_click(bool poi_sweep, bool quick_poi) {
  PoiBoxes b{poi_sweep, quick_poi, std::nullopt};
  if (quick_poi) {
    b.poi_sweep = true;
    b.poi_text = POI_TEXT_QUICK;
  } else {
    b.poi_text = POI_TEXT_INTERACTIVE;
  }
  return b;
}

}  // namespace tess::geotagger
