// The Summary export: one CSV line per repair record, with the texts of its
// Summary row and its current status. UTF-8 without a byte-order mark, LF line
// ends, fields quoted as RFC 4180 asks (comma, quote, CR or LF inside).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "repair/review_model.h"

namespace tess::repair {

inline constexpr const char* CSV_HEADER =
    "File,Original Resolution,Thumbnail,Result,Details,Time(ms)";

struct CsvRecord {
  std::string file_name;                    // display form (UTF-8)
  std::optional<SummaryRow> row;            // the file's Summary row, when the table has one
  FileStatus status = FileStatus::Pending;  // the record's current final_status
  double total_ms = 0;
};

// One field, quoted when it must be.
std::string csv_field(const std::string& text);
// The whole file's text.
std::string summary_csv(const std::vector<CsvRecord>& records);

// Writes `text` to `file` through a flushed temporary file renamed over it.
bool write_text_file(const std::filesystem::path& file, const std::string& text,
                     std::string* error);

}  // namespace tess::repair
