// One photo's location, description, keyword and rating fields with their IPTC
// and XMP copies side by side: what the location data window reads, compares
// and writes (no toolkit here).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"
#include "suite/iptc_charset.h"

namespace tess::geotagger {

struct LocationRow {
  std::string_view label;
  std::string_view first_tag;   // "-GROUP:Tag"
  std::string_view second_tag;  // empty for rows that exist only once
};

inline constexpr std::array<LocationRow, 8> LOCATION_FIELDS = {{
    {"Country", "-IPTC:Country-PrimaryLocationName", "-XMP-photoshop:Country"},
    {"State/Province", "-IPTC:Province-State", "-XMP-photoshop:State"},
    {"City", "-IPTC:City", "-XMP-photoshop:City"},
    {"Sublocation", "-IPTC:Sub-location", "-XMP-iptcCore:Location"},
    {"POI", "-XMP-iptcExt:LocationShownLocationName", ""},
    {"Description", "-IPTC:Caption-Abstract", "-XMP-dc:Description"},
    {"Keywords", "-IPTC:Keywords", "-XMP-dc:Subject"},
    {"Rating", "-XMP-xmp:Rating", ""},
}};

// What was read: ExifTool's "-G1" record, keyed "GROUP:Tag".
struct LocationRead {
  Json data = Json::object();
  std::optional<std::string> error;  // the run or its parsing failed
};

// Reads every tag of the rows plus the GPS position in one run; IPTC text that
// a phone app stored as UTF-8 without the marker reads as UTF-8.
LocationRead read_location_data(const std::filesystem::path& file, const EtRunOptions& run = {});

// Display text of one tag ("-GROUP:Tag"): lists joined by ", "; missing,
// empty, zero and false give "".
std::string location_value(const Json& data, std::string_view tag);

// The value shown is the first copy, the whole second where the first holds
// a cut of it (iptc_whole_text), else the second; keywords: both lists whole.
struct RowState {
  std::string value;
  bool mismatch = false;
  std::string first, second;  // both copies, for the marker's tooltip
};
RowState row_state(const Json& data, const LocationRow& row);

// "GPS: <lat>, <lon>" when both are known, else "".
std::string gps_line(const Json& data);

// Save arguments for the entered texts (one per row, in row order); nullopt
// when every text is empty (nothing to write). Keywords split at commas. The
// IPTC values are written as the suite plans them for the photo's block.
std::optional<std::vector<std::string>> location_save_args(
    const std::vector<std::string>& texts, const std::filesystem::path& file,
    IptcBlockText block = IptcBlockText::Standard);

enum class SaveTone { Success, Warn, Error };
struct SaveStatus {
  SaveTone tone;
  std::string text;
};
// The status line for a finished save run.
SaveStatus save_status(const EtRunResult& r);

inline constexpr std::string_view NOTHING_TO_SAVE = "⚠ Nothing to save: every field is empty";

}  // namespace tess::geotagger
