// The rules behind Marrowick's settings and information windows, apart from
// the toolkit: cache sizes and their texts, the date preview, reading the
// Distances and AI entries, the AI connection test, the Custom Locations row
// texts, the wheel steps and the ExifTool version probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "geotagger/geocache.h"
#include "suite/config.h"

namespace tess::geotagger {

// ---- General tab ----

// "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB", "1.00 GB": powers of 1024, the
// unit chosen on the byte count, not on the rounded value.
std::string cache_size_text(std::uint64_t nbytes);
// The text of a size label: "not found" for 0.
std::string cache_label_text(std::uint64_t nbytes);

// Sum of the regular files directly in `folder` (links count as their
// target). A listing or size error ends the sum with what was read so far.
std::uint64_t dir_size(const std::filesystem::path& folder);

struct CacheSizes {
  std::uint64_t geocache = 0, imagecache = 0, thumbcache = 0;
};
// geocache.db, imagecache.db and thumbcache/ in the data folder; 0 for missing.
CacheSizes calc_cache_sizes(const std::filesystem::path& data_dir);

// The five layouts of the date_format setting, in the choice list's order.
const std::vector<std::string>& date_format_options();
// "e.g. 5.7.2024" for a known layout; nullopt for any other text (the
// preview then keeps what it showed).
std::optional<std::string> date_preview(std::string_view layout);

// ---- Distances tab ----

struct DistanceRow {
  std::string key, label, hint, tooltip;
};
struct DistanceSection {
  std::string caption;
  std::vector<DistanceRow> rows;
};
// The thirteen settings in their three sections.
const std::vector<DistanceSection>& distance_sections();

// A stored number as an entry shows it: an integer's digits, a fraction in
// its shortest exact form with at least one decimal ("30.0", "2.5"); text
// values unchanged.
std::string setting_entry_text(const Json& value);

// One entry read as the Distances tab stores it: a whole number when the
// trimmed text is one, else a finite decimal number; nullopt otherwise
// (also for inf and nan, which JSON cannot hold).
std::optional<Json> read_distance_value(std::string_view text);

// All entries read before any is stored: the values in order, or the
// message naming the first bad entry ("'12abc' is not a valid number for
// cluster_radius_m").
using DistanceParse = std::variant<std::vector<std::pair<std::string, Json>>, std::string>;
DistanceParse read_distance_entries(
    const std::vector<std::pair<std::string, std::string>>& entries);

// ---- AI tab ----

// A base-10 whole number with an optional sign and blanks around it;
// saturated to the 64-bit range. "800.5" and "" are not whole numbers.
std::optional<std::int64_t> read_whole_number(std::string_view text);

struct AiForm {
  std::string key, endpoint, model, max_image_px, max_tokens, language, agents;
};
// The seven settings Save stores for the typed texts, in the tab's order.
std::vector<std::pair<std::string, Json>> ai_save_values(const AiForm& form);

inline constexpr std::chrono::seconds AI_TEST_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds AI_TEST_TIMEOUT{60};

struct AiTestResult {
  bool ok = false;
  std::string message;  // "AI responded: OK" or "Connection failed:\n..."
};
// One short chat request with the typed values. Blocks; never throws; the key
// never appears in the message.
AiTestResult ai_connection_test(const std::string& key, const std::string& endpoint,
                                const std::string& model,
                                std::chrono::milliseconds connect_timeout = AI_TEST_CONNECT_TIMEOUT,
                                std::chrono::milliseconds timeout = AI_TEST_TIMEOUT);
// The request body of the test.
Json ai_test_body(const std::string& model);

// ---- Custom Locations ----

// "48.13700, 11.57500"
std::string coordinate_text(double lat, double lon);
// The non-empty of city, state and country joined by ", ".
std::string place_text(const std::optional<Location>& place);
// The coordinates, then "  |  " and the place when there is one.
std::string poi_detail_text(double lat, double lon, const std::optional<Location>& place);
// "Delete \"Name\"?"
std::string delete_question(const std::string& name);
// Units the list scrolls for a wheel delta (positive: up, as Tk's yview takes them).
int wheel_units(int delta);

// ---- About and help ----

// `exiftool -ver` with a time-out: its trimmed output when it exits with 0,
// else "unknown". Blocks; never throws.
std::string exiftool_version(const std::string& command,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Where the user manual may be, in the order they are tried.
std::vector<std::filesystem::path> manual_candidates(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& script_dir);

}  // namespace tess::geotagger
