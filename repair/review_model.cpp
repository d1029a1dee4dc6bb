/*
 * Turns repair results, engine messages and file headers into the texts, tags, colours and button
 * lists that the window shows. summary_row gathers one table row: it reads the source's
 * dimensions, looks for a thumbnail output and takes its details from detail_phrases, which in
 * turn uses image_file_size or failed_phrase. review_advice works separately, from the final
 * status and the outputs found on disk. Nothing is cached between calls, so file-based answers
 * follow the disk at that moment. Many choices rest on the wording of stage messages and on
 * markers in output names, so changing either changes what is shown here.
 */
#include "repair/review_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "repair/file_bytes.h"
#include "repair/jpeg_exif.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::repair {

namespace {

constexpr std::string_view DASH = "\u2014";
constexpr std::string_view TIMES = "\u00d7";

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Code points of UTF-8 text (a stray byte counts as one).
std::vector<std::string_view> code_points(std::string_view s, std::size_t limit) {
  // The returned views point into `s`, which must outlive them. The lead byte alone sets the
  // length: 0xE2 takes three bytes, while a continuation byte met on its own takes one.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // A sequence cut off at the end is clamped: a final lone 0xE2 asks for three bytes and gets
    // the one that is left.
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string size_text(std::pair<int, int> wh) {
  return std::to_string(wh.first) + std::string(TIMES) + std::to_string(wh.second);
}

Bytes read_prefix(const fs::path& file, std::size_t limit) {
  // A read failure becomes an empty buffer, which callers then treat like a file without a usable
  // header.
  return read_file_bytes(file, limit).value_or(Bytes());
}

std::string lower_name(const std::string& path) {
  return ascii_lower(fs::path(path).filename().string());
}

bool is_thumbnail_name(const std::string& lname) {
  return contains(lname, "_thumbnail") || contains(lname, "_embedded_");
}

std::string failed_phrase(const RepairResult& result) {
  // The first action of the parse stage decides whenever there is one; the later stages are
  // consulted only without it.
  if (const StageResult* parse = result.stage("parse"); parse && !parse->actions.empty()) {
    const std::string& reason = parse->actions.front();
    // This must precede the "zero bytes" test: a reason such as "98% zero bytes" matches both and
    // means mostly, not entirely, zeros.
    if (contains(reason, "zero") && contains(reason, "%"))
      return "File mostly zeros \u2014 data erased";
    if (contains(reason, "zero bytes") || contains(ascii_lower(reason), "all-zeros"))
      return "File contains only zeros \u2014 data erased";
    if (contains(reason, "No JPEG structure")) return "No image data \u2014 file overwritten";
    // Asking for 61 code points is enough to tell whether the text exceeds 60 without splitting
    // all of it. A longer one keeps 57 and gains three dots, 60 in total, and no UTF-8 character
    // is split.
    auto cps = code_points(reason, 61);
    if (cps.size() <= 60) return reason;
    std::string cut;
    for (std::size_t i = 0; i < 57; ++i) cut += cps[i];
    return cut + "...";
  }
  // Stages are searched in this order, whatever order the result stores them in, and the first
  // matching action wins.
  for (const char* key :
       {"structural", "tables", "frame_scan", "transplant", "salvage", "forensic", "advanced"}) {
    const StageResult* sr = result.stage(key);
    if (!sr) continue;
    for (const std::string& a : sr->actions) {
      if (contains(a, "FAT cluster")) return "Image data from wrong disk sectors";
      if (contains(a, "no real content")) return "No recoverable image content";
    }
  }
  return "No recoverable data";
}

}  // namespace

std::string_view status_icon(FileStatus status) {
  switch (status) {
    case FileStatus::Pending:
      return "\u25cf";
    case FileStatus::Processing:
      return "\u25c6";
    case FileStatus::Repaired:
      return "\u2713";
    case FileStatus::Partial:
      return "\u25d0";
    case FileStatus::Failed:
      return "\u2717";
    case FileStatus::Accepted:
      return "\u2714";
    case FileStatus::Rejected:
      return "\u2718";
  }
  return "?";
}

std::string status_cell(FileStatus status) {
  return std::string(status_icon(status)) + " " + std::string(status_word(status));
}

std::string format_size(std::uint64_t n) {
  char buf[64];
  if (n < 1024) return std::to_string(n) + " B";
  // Quotients by powers of two are exact, so printf rounds the true value (ties to even).
  if (n < 1048576) {
    // The unit is chosen from the unrounded count, so 1048575 bytes shows as "1024.0 KB" and one
    // byte more as "1.0 MB".
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  }
  return buf;
}

int stage_position(std::string_view stage) {
  for (std::size_t i = 0; i < STAGE_TABLE.size(); ++i)
    if (STAGE_TABLE[i].first == stage) return static_cast<int>(i);
  // Stages that have no indicator end here, for instance "parse" and "transplant".
  return -1;
}

std::string_view tag_name(LogTag tag) {
  switch (tag) {
    case LogTag::Success:
      return "success";
    case LogTag::Error:
      return "error";
    case LogTag::Warn:
      return "warn";
    case LogTag::Dim:
      return "dim";
    case LogTag::Stage:
      return "stage";
    case LogTag::Info:
      break;
  }
  return "info";
}

ReportLook classify_report(std::string_view stage, std::string_view message) {
  (void)stage;
  // The tests below run in order and the first match wins. "Stage 2 failed" is therefore a stage
  // heading, not an error, and a message holding both "success" and "failed" counts as a success.
  const std::string low = ascii_lower(message);
  std::string_view trimmed = message;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  if (trimmed.rfind("Stage", 0) == 0) return {LogTag::Stage, Indicator::Active};
  if (contains(message, "\u2713") || contains(low, "success"))
    return {LogTag::Success, Indicator::Succeeded};
  if (contains(message, "\u2717") || contains(low, "failed") || contains(low, "exhausted"))
    return {LogTag::Error, Indicator::Failed};
  // Matched against the original message, so a lower-case "warning" does not count.
  if (contains(message, "WARNING")) return {LogTag::Warn, Indicator::Active};
  // An exclamation mark counts only among the first three characters: "  ! text" is a warning,
  // "Done!" is not. Splitting by code point lets a leading multi-byte symbol count as one.
  for (std::string_view cp : code_points(message, 3))
    if (cp == "!") return {LogTag::Warn, Indicator::Active};
  return {LogTag::Info, Indicator::Active};
}

double total_time_ms(const RepairResult& result) {
  // A total of zero or less is taken as not recorded, and the stages are added up instead.
  if (result.total_ms > 0) return result.total_ms;
  double total = 0;
  for (const StageResult& sr : result.stages) total += sr.time_ms;
  return total;
}

std::string time_text(double ms) {
  char buf[64];
  // The limit is tested before rounding, so 9999.6 gives "10000ms" while 10000 gives "10.0s".
  if (ms < 10000) {
    std::snprintf(buf, sizeof buf, "%.0fms", std::nearbyint(ms));
  } else {
    std::snprintf(buf, sizeof buf, "%.1fs", ms / 1000.0);
  }
  return buf;
}

std::optional<std::pair<int, int>> image_file_size(const fs::path& file) {
  Bytes head = read_prefix(file, 256 * 1024);
  static constexpr std::uint8_t PNG_SIG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Twenty-four bytes hold the signature, the first chunk's length and type, then width at offset
  // 16 and height at 20, so the last read ends at index 23.
  if (head.size() >= 24 && std::equal(PNG_SIG, PNG_SIG + 8, head.begin())) {
    auto be32 = [&](std::size_t at) {
      // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or
      // more would overflow into the sign bit.
      return (std::uint32_t(head[at]) << 24) | (std::uint32_t(head[at + 1]) << 16) |
             (std::uint32_t(head[at + 2]) << 8) | std::uint32_t(head[at + 3]);
    };
    const std::uint32_t w = be32(16), h = be32(20);
    // Zero sizes are refused, and so are those above the int maximum, which the casts below could
    // not represent.
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
  }
  auto hdr = read_jpeg_header(head);
  if (!hdr) {
    // The frame header may sit behind large APP segments.
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A second read helps only if the prefix left something out. A 200 KiB file without a readable
    // header fails here, while a 400 KiB one is read again in full.
    if (ec || size <= head.size()) return std::nullopt;
    head = read_prefix(file, size);
    hdr = read_jpeg_header(head);
  }
  if (!hdr || hdr->width <= 0 || hdr->height <= 0) return std::nullopt;
  return std::pair<int, int>(hdr->width, hdr->height);
}

std::vector<std::string> detail_phrases(const RepairResult& result) {
  std::vector<std::string> phrases;
  const FileStatus st = result.final_status;
  if (st == FileStatus::Repaired) {
    if (auto best = result.best_output()) {
      auto wh = image_file_size(*best);
      phrases.push_back(wh ? "Full image " + size_text(*wh) : "Full image recovered");
    }
  } else if (st == FileStatus::Partial) {
    bool has_real = false, has_gray = false;
    // Outputs are judged by name alone here, without checking that they exist. A raw scan counts
    // as neither real nor gray, so a partial result with nothing else yields no phrase, and
    // summary_row then shows a dash.
    for (const std::string& out : result.output_files) {
      const std::string l = lower_name(out);
      if (!is_thumbnail_name(l) && !contains(l, "_grayfill") && !contains(l, "_raw_scan"))
        has_real = true;
      if (contains(l, "_grayfill")) has_gray = true;
    }
    if (has_real) {
      if (auto best = result.best_output()) {
        auto wh = image_file_size(*best);
        phrases.push_back(wh ? "Partial image " + size_text(*wh) : "Partial image");
      }
    }
    if (result.thumbnail_recovered) phrases.push_back("thumbnail recovered");
    if (has_gray && !has_real) phrases.push_back("only gray-fill placeholder");
  } else if (st == FileStatus::Failed) {
    phrases.push_back(failed_phrase(result));
  }
  return phrases;
}

SummaryRow summary_row(const std::string& filepath, const RepairResult& result) {
  SummaryRow row;
  row.file = display_name(filepath);
  // The frame's own size where its header is readable (EXIF may give the
  // size before the photo was resized); EXIF's where it is not.
  const Bytes head = read_prefix(filepath, 256 * 1024);
  const auto frame = read_jpeg_header(head);
  const auto dims =
      _read_exif_dimensions(ByteView(head).first(std::min<std::size_t>(head.size(), 32768)));
  if (frame && frame->width > 0 && frame->height > 0)
    row.original_res = size_text({frame->width, frame->height});
  else if (dims)
    row.original_res = size_text({static_cast<int>(dims->width), static_cast<int>(dims->height)});
  else
    row.original_res = std::string(DASH);
  row.thumb_res = std::string(DASH);
  for (const std::string& out : result.output_files) {
    if (!is_thumbnail_name(lower_name(out))) continue;
    // A thumbnail whose size can't be read is passed over, and the next one is tried.
    if (auto wh = image_file_size(out)) {
      row.thumb_res = size_text(*wh);
      break;
    }
  }
  row.result = status_cell(result.final_status);
  const auto phrases = detail_phrases(result);
  if (phrases.empty()) {
    row.details = std::string(DASH);
  } else {
    for (std::size_t i = 0; i < phrases.size(); ++i) row.details += (i ? ", " : "") + phrases[i];
  }
  row.time = time_text(total_time_ms(result));
  return row;
}

ReviewAdvice review_advice(const RepairResult* result, bool trash_available) {
  ReviewAdvice a;
  // This branch ends the function for every result that is not up for review. A missing result is
  // handled as Pending, and Pending or Processing leaves the advice empty, with no buttons.
  if (!result || !is_reviewable(result->final_status)) {
    const FileStatus status = result ? result->final_status : FileStatus::Pending;
    const StageResult* parse = result ? result->stage("parse") : nullptr;
    const std::string reason = parse && !parse->actions.empty() ? parse->actions.front() : "";
    if (status == FileStatus::Failed && reason.starts_with("not a JPEG file: ")) {
      // A healthy file of another format: nothing to repair and nothing to throw away.
      a.suggestion = "Suggested action: Keep the file \u2014 it is not a JPEG";
      a.colour = AdviceColour::Dim;
      // 17 is the length of the prefix tested above, so "not a JPEG file: PNG image" leaves "PNG
      // image". The two must change together.
      a.reason = "The file holds a " + reason.substr(17) +
                 ", not a JPEG photo. Ostrevel leaves it as it is.";
      a.items.push_back(ReviewItem::RejectKeep);
    } else if (status == FileStatus::Failed) {
      a.suggestion = "Suggested action: Move to trash or keep for future repair attempts";
      a.colour = AdviceColour::Error;
      a.reason = "No image data could be recovered from this file.";
      a.items.push_back(ReviewItem::RejectKeep);
      if (trash_available) a.items.push_back(ReviewItem::RejectTrash);
    } else if (status == FileStatus::Accepted || status == FileStatus::Rejected) {
      a.suggestion = "Already " + std::string(status_word(status));
      a.colour = AdviceColour::Dim;
    }
    return a;
  }
  bool has_real = false, has_thumb = false, has_gray = false;
  for (const std::string& out : result->output_files) {
    std::error_code ec;
    // Outputs deleted since the repair don't count, so the advice can differ from what the final
    // status suggests.
    if (!fs::exists(fs::path(out), ec)) continue;
    switch (classify_output(out)) {
      case OutputClass::Thumbnail:
        has_thumb = true;
        break;
      case OutputClass::Placeholder:
        has_gray = true;
        break;
      case OutputClass::Real:
        has_real = true;
        break;
    }
  }
  const bool full = result->final_status == FileStatus::Repaired;
  // Existing outputs rank real, then thumbnail, then placeholder. A Repaired result whose real
  // output is gone thus gets the thumbnail or placeholder advice. Each assignment below replaces
  // the whole struct, including its items, so buttons may be added only afterwards.
  if (full && has_real) {
    a = {"Suggested action: Accept file as fixed",
         AdviceColour::Success,
         "The image was fully repaired and decodes correctly at original dimensions.",
         {}};
  } else if (has_real) {
    a = {"Suggested action: Review carefully \u2014 partial repair",
         AdviceColour::Warn,
         "The image was partially recovered. Some pixel data may be missing or corrupted. Check "
         "the preview before accepting.",
         {}};
  } else if (has_thumb) {
    a = {"Suggested action: Save thumbnail as copy or accept as replacement",
         AdviceColour::Warn,
         "Only a small thumbnail could be recovered from the EXIF metadata. The original image "
         "data is lost. The thumbnail may still be worth keeping.",
         {}};
  } else if (has_gray) {
    a = {"Suggested action: Reject \u2014 only a placeholder was generated",
         AdviceColour::Error,
         "No real image content was recovered. The output is a gray placeholder at the original "
         "dimensions. Consider moving the original to trash.",
         {}};
  } else {
    a = {"Suggested action: Review the output", AdviceColour::Dim, "", {}};
  }
  if (has_real) {
    a.items.push_back(ReviewItem::AcceptFix);
    a.items.push_back(ReviewItem::SaveCopy);
  }
  if (has_thumb) {
    // A thumbnail may replace the original only when no real output exists; saving it as a copy is
    // offered either way. Real plus thumbnail gives AcceptFix, SaveCopy and SaveThumbCopy.
    if (!has_real) a.items.push_back(ReviewItem::AcceptThumb);
    a.items.push_back(ReviewItem::SaveThumbCopy);
  }
  // Added even when no button precedes it, so with a placeholder alone the list starts with the
  // separator.
  a.items.push_back(ReviewItem::Separator);
  a.items.push_back(ReviewItem::RejectKeep);
  if (trash_available) a.items.push_back(ReviewItem::RejectTrash);
  return a;
}

std::string display_name(const fs::path& path) {
  return tess::utf8_text(path.filename().string(), false);
}

}  // namespace tess::repair
