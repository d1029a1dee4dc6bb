/*
 * Turns repair records into CSV text and writes text to disk, reporting failure as a formatted
 * errno message.
 */
#include "repair/summary_csv.h"

#include "suite/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace tess::repair {

std::string csv_field(const std::string& text) {
  // Text without a special character goes out bare; otherwise it is wrapped and inner quotes are
  // doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string summary_csv(const std::vector<CsvRecord>& records) {
  std::string out = std::string(CSV_HEADER) + "\n";
  // A record without a Summary row leaves three fields empty, which keeps six columns on the line.
  // A time of 2.5 ms prints as 2, and 3.5 as 4.
  for (const CsvRecord& r : records) {
    char ms[64];
    std::snprintf(ms, sizeof ms, "%.0f", std::nearbyint(r.total_ms));  // ties to even
    out += csv_field(r.file_name) + ",";
    out += csv_field(r.row ? r.row->original_res : "") + ",";
    out += csv_field(r.row ? r.row->thumb_res : "") + ",";
    out += csv_field(std::string(status_word(r.status))) + ",";
    out += csv_field(r.row ? r.row->details : "") + ",";
    out += std::string(ms) + "\n";
  }
  return out;
}

// `error` may be null; it is written only on failure.
bool write_text_file(const fs::path& file, const std::string& text, std::string* error) {
  auto fail = [&](int err) {
    if (error)
      *error =
          "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + file.string() + "'";
    return false;
  };
  if (auto ec = write_file_atomic(file, text)) return fail(ec.value());
  return true;
}

}  // namespace tess::repair
