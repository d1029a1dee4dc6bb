// The repair window's decisions that need no toolkit: status words and their
// icons, how an engine report is shown, the Summary row of a result, the
// review advice and which review buttons it offers, and the size text of the
// file list. Plain functions over RepairResult.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repair/repair_result.h"

namespace tess::repair {

// The list's "{icon} {status}" cell of a file status.
std::string_view status_icon(FileStatus status);
std::string status_cell(FileStatus status);

// Repaired or partial: the user still has to decide.
inline bool is_reviewable(FileStatus status) { return has_outcome(status); }

// 1023 -> "1023 B", 1536 -> "1.5 KB", 1048576 -> "1.0 MB" (no larger unit).
std::string format_size(std::uint64_t n);

// The six stage indicators: (stage key, name shown), in display order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> STAGE_TABLE{{
    {"structural", "1. Structural"},
    {"tables", "2. Tables"},
    {"frame_scan", "3. Frame/Scan"},
    {"salvage", "4. Salvage"},
    {"forensic", "5. Forensic"},
    {"advanced", "6. Advanced"},
}};
// Position of a stage key in STAGE_TABLE, or -1.
int stage_position(std::string_view stage);

enum class LogTag { Success, Error, Warn, Info, Dim, Stage };
std::string_view tag_name(LogTag tag);

enum class Indicator { Idle, Active, Succeeded, Failed };

// How one engine report shows: the run log's tag and the stage indicator's
// new state (for a stage without an indicator the state is ignored).
struct ReportLook {
  LogTag tag = LogTag::Info;
  Indicator indicator = Indicator::Active;
};
ReportLook classify_report(std::string_view stage, std::string_view message);

// The whole repair's time; the sum of the stages' times for a result that
// does not carry it.
double total_time_ms(const RepairResult& result);
// Below 10000 ms "{ms}ms" (whole, ties to even), else "{s}s" with one decimal.
std::string time_text(double ms);

// "{w}×{h}" of a JPEG or PNG file's header; nullopt when it has none.
std::optional<std::pair<int, int>> image_file_size(const std::filesystem::path& file);

// The Summary table's row of one finished file.
struct SummaryRow {
  std::string file;          // the file name
  std::string original_res;  // EXIF size of the source, or "—"
  std::string thumb_res;     // size of the first thumbnail output that opens, or "—"
  std::string result;        // "{icon} {status}"
  std::string details;       // phrases joined by ", ", or "—"
  std::string time;
};
// Reads the source's first 32 KiB and the headers of the outputs it names.
SummaryRow summary_row(const std::string& filepath, const RepairResult& result);
// The Details phrases alone (also reads output headers).
std::vector<std::string> detail_phrases(const RepairResult& result);

// The Review tab's advice and buttons for one result.
enum class ReviewItem {
  AcceptFix,
  AcceptThumb,
  SaveCopy,
  SaveThumbCopy,
  RejectKeep,
  RejectTrash,
  Separator
};
enum class AdviceColour { Success, Warn, Error, Dim };
struct ReviewAdvice {
  std::string suggestion;
  AdviceColour colour = AdviceColour::Dim;
  std::string reason;
  std::vector<ReviewItem> items;  // left to right
};
// `result` nullptr: no record. Only outputs that exist now are classed.
ReviewAdvice review_advice(const RepairResult* result, bool trash_available);

// Text for display: invalid UTF-8 bytes of a name become U+FFFD.
std::string display_name(const std::filesystem::path& path);

}  // namespace tess::repair
