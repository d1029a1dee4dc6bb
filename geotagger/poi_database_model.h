// The POI Database tab's rules without a toolkit: the country chooser's
// lines, the downloaded-data tree, the verify work list and their texts.
#pragma once

#include "geotagger/geocache.h"
#include "geotagger/osm_data.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess::geotagger {

inline const std::string CHOOSER_SEPARATOR =
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
inline const std::string REDOWNLOAD_NOTICE = "\u26a0 Re-download countries to see city breakdown.";

struct Suggestion {
  std::string code, name;
  std::int64_t images = 0;
};

// Up to five countries with many photos, known to the list and not downloaded.
std::vector<Suggestion> suggest_countries(
    const std::vector<CountryEntry>& list,
    const std::vector<std::pair<std::string, std::int64_t>>& top_countries,
    const std::vector<std::string>& downloaded_codes);
// Suggestion lines, the separator when there are any, then every country line.
std::vector<std::string> chooser_lines(const std::vector<CountryEntry>& list,
                                       const std::vector<Suggestion>& suggestions);

struct FilterResult {
  std::vector<std::string> lines;
  bool open = false;  // some but not all lines matched
};
// nullopt while nothing is loaded (the chooser is left alone).
std::optional<FilterResult> filter_lines(const std::vector<std::string>& all,
                                         const std::string& typed);
std::optional<std::string> parse_country_code(const std::string& text);
// "★ Germany (DE) — 3 images" and "Germany (DE)" both give "Germany".
std::string bare_country_name(const std::string& text);

// "?" for no size; KB below 1,000,000 bytes, else MB with one decimal.
std::string fmt_size(std::optional<std::int64_t> size);
std::string poi_display(std::optional<std::int64_t> claimed, std::int64_t actual);

struct TreeRow {
  int parent = -1;  // index of the parent row; -1 for a country row
  std::string label, pois, downloaded, size;
  std::vector<std::string> tags;  // {"country", cc, ""}, {"region", cc, id}, {"geo_city"}
};
struct DownloadTree {
  std::vector<TreeRow> rows;  // parents before their children
  std::string notice;
};
// Reads only the local store.
DownloadTree build_download_tree(GeoCache& cache);

struct SelectedInfo {
  std::string code;
  std::optional<std::string> region_id;
  std::string name;
};
std::optional<SelectedInfo> selected_info(const std::vector<std::string>& tags,
                                          const std::string& label);

// Stored POIs of a download (a whole country counts its regions' POIs too).
std::int64_t actual_count(GeoCache& cache, const std::string& cc, const std::string& region_id);
// Downloads with no POIs or fewer than 90 % of the recorded count.
std::vector<GeonamesDownload> verify_work_list(GeoCache& cache);
std::string entry_label(const GeonamesDownload& d);

struct WorkTally {
  std::size_t total = 0, updated = 0, skipped = 0, failed = 0;
};
std::string verify_end_text(const WorkTally& t);
std::string redownload_end_text(const WorkTally& t);
// The whole progress bar split into equal shares, one per entry.
double share_progress(std::size_t index, std::size_t total, int current, int steps);

}  // namespace tess::geotagger
