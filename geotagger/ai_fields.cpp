/*
 * Cleans a description and keywords and writes them, with a low rating for a poor photo, through
 * ExifTool. The cleaned texts are gathered in one list of IPTC writes, and the matching XMP fields
 * are derived from that same list, so both sets stay in step. Each attempt reads the photo's IPTC
 * block, builds its arguments and runs the write inside one hold of the write lock. The overload
 * taking run options only turns them into a command for the other.
 */
#include "geotagger/ai_fields.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "geotagger/et_text.h"
#include "suite/iptc_charset.h"
#include "suite/log.h"

namespace tess::geotagger {

namespace {

bool reports_update(const std::string& lower) {
  return lower.find("updated") != std::string::npos && lower.find("0 image") == std::string::npos;
}

}  // namespace

std::string sanitize_exif_text(std::string_view text) {
  if (text.empty()) return {};
  std::string blanks;
  blanks.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A CR LF pair counts as one line break and its LF is skipped here; a lone CR falls to the
    // next branch.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      blanks += ' ';
      ++i;
    } else if (c == '\r' || c == '\n' || c == '\t') {
      blanks += ' ';
    } else if (static_cast<unsigned char>(c) >= 32 && c != 127) {
      blanks += c;
    }
  }
  std::string single;
  single.reserve(blanks.size());
  for (char c : blanks) {
    // The result is checked rather than the input, so blanks that came from tabs or line breaks
    // merge with real ones.
    if (c == ' ' && !single.empty() && single.back() == ' ') continue;
    single += c;
  }
  return trim_unicode(single);
}

WriteResult et_write_ai_fields(const std::filesystem::path& filepath, std::string_view description,
                               const std::vector<std::string>& keywords, AiQuality quality,
                               const EtRunOptions& run) {
  return et_write_ai_fields(filepath, description, keywords, quality, et_command(run));
}

WriteResult et_write_ai_fields(const std::filesystem::path& filepath, std::string_view description,
                               const std::vector<std::string>& keywords, AiQuality quality,
                               const EtCommand& command) {
  try {
    std::vector<IptcWrite> iptc;
    const std::string desc = sanitize_exif_text(description);
    if (!desc.empty()) iptc.emplace_back("IPTC:Caption-Abstract", desc);
    for (const std::string& raw : keywords) {
      if (raw.empty()) continue;
      std::string kw = raw;
      // Underscores go before the cleaning, so that "old__town" ends as "old town" with one blank.
      for (char& c : kw)
        if (c == '_') c = ' ';
      kw = sanitize_exif_text(kw);
      if (!kw.empty()) iptc.emplace_back("IPTC:Keywords", kw);
    }
    const bool poor = quality == AiQuality::Poor;
    // A poor verdict alone is still worth a run: it writes just the rating.
    if (iptc.empty() && !poor) return {false, "nothing to write"};
    const std::string file = et_file_arg(filepath);
    // The write's arguments for the photo's block as it is now (a block
    // holding UTF-8 without the marker gets UTF-8).
    std::string cut_note;
    auto args_for = [&](IptcBlockText block) {
      const IptcWritePlan plan = plan_iptc_writes(iptc, block);
      std::vector<std::string> args{"-overwrite_original", "-charset", "utf8"};
      args.insert(args.end(), plan.options.begin(), plan.options.end());
      // plan.writes runs parallel to iptc. The IPTC field takes the planned value, its XMP twin
      // the full cleaned text.
      for (std::size_t i = 0; i < iptc.size(); ++i) {
        args.push_back(tag_assignment(iptc[i].first, plan.writes[i].second));
        const bool desc_field = iptc[i].first == "IPTC:Caption-Abstract";
        args.push_back(
            tag_assignment(desc_field ? "XMP-dc:Description" : "XMP-dc:Subject", iptc[i].second));
      }
      if (poor) args.push_back("-XMP-xmp:Rating=1");
      args.push_back(file);
      cut_note = iptc_cut_note(plan.cuts);
      return args;
    };
    auto told = [&](std::string message) {
      if (cut_note.empty()) return message;
      log::warning(filepath.string() + ": " + cut_note);
      return message + "\n" + cut_note;
    };

    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
      EtRunResult r;
      {
        // Held from reading the block to the end of the write, so the plan fits the block being
        // written; released before the pause between attempts.
        std::lock_guard lock(et_write_lock());
        r = command(args_for(et_iptc_block_texts({file}, iptc, command)[file]), std::nullopt);
      }
      if (r.timed_out()) return {false, "exiftool timeout"};
      if (!r.ok()) return {false, r.error};
      const std::string lower = ascii_lower(r.out);
      if (reports_update(lower)) return {true, told(trim_unicode(r.out))};
      // ExifTool sometimes cannot rename its temporary file over the photo (another
      // program holds it for a moment); that is worth another try.
      if (lower.find("error renaming") != std::string::npos && attempt < ATTEMPTS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      return {false, trim_unicode(r.out)};
    }
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace tess::geotagger
