#include "suite/iptc_charset.h"

#include <algorithm>
#include <array>

#include "suite/text.h"

namespace tess {

namespace {

struct TagLimit {
  std::string_view tag;
  std::size_t bytes;
};

// The limits of the IPTC tags the programs write (the Application Record's
// string lengths).
constexpr std::array<TagLimit, 10> LIMITS{{
    {"Country-PrimaryLocationName", 64},
    {"Province-State", 32},
    {"City", 32},
    {"Sub-location", 32},
    {"Caption-Abstract", 2000},
    {"Keywords", 64},
    {"ObjectName", 64},
    {"Headline", 256},
    {"By-line", 32},
    {"CopyrightNotice", 128},
}};

std::string_view bare_tag(std::string_view tag) {
  if (const auto colon = tag.rfind(':'); colon != std::string_view::npos)
    tag.remove_prefix(colon + 1);
  return tag;
}

}  // namespace

bool iptc_latin_text(std::string_view text) {
  // Lead bytes from 0xC4 up start characters beyond U+00FF.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0xC4; });
}

std::size_t iptc_byte_limit(std::string_view tag) {
  const std::string_view bare = bare_tag(tag);
  for (const auto& l : LIMITS)
    if (l.tag == bare) return l.bytes;
  return 0;
}

std::string iptc_kept_text(std::string_view tag, std::string_view text, bool utf8_block) {
  const std::size_t limit = iptc_byte_limit(tag);
  if (limit == 0) return std::string(text);
  if (utf8_block) return utf8_cut_bytes(text, limit);
  return utf8_prefix(text, limit);
}

IptcWritePlan plan_iptc_writes(const std::vector<IptcWrite>& writes) {
  IptcWritePlan plan;
  const bool utf8 = !std::all_of(writes.begin(), writes.end(),
                                 [](const IptcWrite& w) { return iptc_latin_text(w.second); });
  bool may_outgrow = utf8;
  for (const auto& [tag, text] : writes) {
    std::string kept = iptc_kept_text(tag, text, utf8);
    if (kept != text) plan.cuts.push_back({tag, text, kept});
    // A block that is UTF-8 already stores Latin text in more bytes than
    // characters; ExifTool must not cut such a value inside a character.
    const std::size_t limit = iptc_byte_limit(tag);
    if (limit != 0 && kept.size() > limit) may_outgrow = true;
    plan.writes.emplace_back(tag, std::move(kept));
  }
  if (may_outgrow) plan.options.push_back("-m");
  if (!utf8) return plan;
  plan.options.insert(plan.options.end(), {"-tagsFromFile", "@", "-IPTC:all"});
  std::vector<std::string> seen;
  for (const auto& w : writes) {
    if (std::find(seen.begin(), seen.end(), w.first) != seen.end()) continue;
    seen.push_back(w.first);
    plan.options.push_back("--" + w.first);
  }
  plan.options.push_back("-IPTC:CodedCharacterSet=UTF8");
  return plan;
}

std::string iptc_cut_note(const std::vector<IptcCut>& cuts) {
  std::string note;
  for (const auto& c : cuts) {
    if (!note.empty()) note += "; ";
    note += c.tag + " holds " + std::to_string(iptc_byte_limit(c.tag)) + " bytes: kept \"" +
            c.kept + "\", the whole text is in XMP";
  }
  return note;
}

}  // namespace tess
