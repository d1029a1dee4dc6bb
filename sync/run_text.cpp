/*
 * Builds strings for the runs' panes and keeps no state: a path is cut to its last component and
 * cleaned by shown_text, ExifTool's two outputs are folded into one line, and counts are set into
 * fixed sentences.
 */
#include "sync/run_text.h"

#include <filesystem>

#include "suite/exiftool_run.h"
#include "suite/number_text.h"
#include "suite/text.h"

namespace tess::sync {

std::string shown_text(const std::string& text) {
  std::string valid = utf8_text(text, false);
  std::string out;
  out.reserve(valid.size());
  for (unsigned char c : valid) {
    // Testing single bytes is enough: each byte of a multi-byte UTF-8 character is 0x80 or above,
    // so it cannot match here.
    if (c < 0x20 || c == 0x7f)
      out += "\xEF\xBF\xBD";
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string shown_name(const std::string& path) {
  return shown_text(std::filesystem::path(path).filename().string());
}

std::string exiftool_failure_text(const std::string& out, const std::string& err,
                                  std::size_t chars) {
  std::string text;
  for (const std::string* part : {&err, &out}) {
    std::size_t start = 0;
    // Either CR or LF ends a piece, so "a\r\nb" gives "a", "" and "b", and the empty one is
    // dropped. After the last piece, end + 1 passes the size and stops the loop.
    while (start <= part->size()) {
      std::size_t end = part->find_first_of("\r\n", start);
      if (end == std::string::npos) end = part->size();
      const std::string line = trim(part->substr(start, end - start));
      if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
      start = end + 1;
    }
  }
  if (text.empty()) return "no files updated";
  return utf8_prefix(text, chars);
}

std::string summary_rule() {
  std::string s = "\n";
  for (int i = 0; i < 40; ++i) s += "\u2500";
  return s;
}

std::string iptc_progress_text(long processed, long total, long ok, long in_sync) {
  return "Syncing... " + with_separators(processed) + " / " + with_separators(total) + "  (" +
         with_separators(ok) + " changed, " + with_separators(in_sync) + " in sync)";
}

std::string face_progress_text(long position, long total, long synced, long failed) {
  return "Syncing face tags... " + with_separators(position) + " / " + with_separators(total) +
         "  (" + std::to_string(synced) + " synced, " + std::to_string(failed) + " failed)";
}

std::string face_done_text(long synced, long skipped, long conflicts, long failed) {
  std::string s =
      "Done: " + std::to_string(synced) + " synced, " + std::to_string(skipped) + " skipped";
  // Zero counts are left out: 3, 2, 0, 0 gives "Done: 3 synced, 2 skipped".
  if (conflicts > 0) s += ", " + std::to_string(conflicts) + " conflicts";
  if (failed > 0) s += ", " + std::to_string(failed) + " failed";
  return s;
}

}  // namespace tess::sync
