// The texts Concordell's runs show: file names in log lines and the status
// and progress lines built from counts.
#pragma once

#include <cstddef>
#include <string>

namespace tess::sync {

// The last component of `path` as a log pane can show it: bytes that are not
// UTF-8 become U+FFFD, and so do control characters (a line feed in a name
// must not split a log line).
std::string shown_name(const std::string& path);

// Any text from a photo (a face name, ExifTool's answer) made safe the same way.
std::string shown_text(const std::string& text);

// ExifTool's answer to a write it did not make, on one line: its reasons
// (standard error) first, then its counts, each line trimmed, joined by "; "
// ("Error: File not found - /p/a.jpg; 0 image files updated; 1 files weren't
// updated due to errors"); "no files updated" when both are empty. At most
// `chars` characters.
std::string exiftool_failure_text(const std::string& out, const std::string& err,
                                  std::size_t chars = 300);

// The separator entry of the summaries: a line feed and 40 "─".
std::string summary_rule();

// "Syncing... 1,234 / 2,000  (12 changed, 1,000 in sync)".
std::string iptc_progress_text(long processed, long total, long ok, long in_sync);

// "Syncing face tags... 1,001 / 1,234  (5 synced, 0 failed)".
std::string face_progress_text(long position, long total, long synced, long failed);

// "Done: 3 synced, 2 skipped, 1 conflicts, 1 failed".
std::string face_done_text(long synced, long skipped, long conflicts, long failed);

}  // namespace tess::sync
