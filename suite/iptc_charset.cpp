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

// Windows-1252's characters for the bytes 0x80..0x9F; 0 where the byte
// stands for itself.
constexpr std::array<char32_t, 32> CP1252_HIGH{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The next code point of valid UTF-8 text at `i`, which moves past it.
char32_t next_code_point(std::string_view t, std::size_t& i) {
  const auto b = static_cast<unsigned char>(t[i]);
  const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra && i + k < t.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  i += 1 + extra;
  return c;
}

}  // namespace

std::optional<std::string> iptc_stored_bytes(std::string_view latin_read) {
  if (!is_valid_utf8(latin_read)) return std::nullopt;
  std::string out;
  out.reserve(latin_read.size());
  for (std::size_t i = 0; i < latin_read.size();) {
    const char32_t c = next_code_point(latin_read, i);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    const auto* hit = std::find(CP1252_HIGH.begin(), CP1252_HIGH.end(), c);
    if (c >= 0x80 && c <= 0x9F && CP1252_HIGH[c - 0x80] == 0)
      out += static_cast<char>(c);
    else if (c > 0x9F && hit != CP1252_HIGH.end())
      out += static_cast<char>(0x80 + (hit - CP1252_HIGH.begin()));
    else
      return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> iptc_unmarked_utf8(
    const std::vector<std::string>& latin_reads) {
  std::vector<std::string> out;
  bool multi_byte = false;
  for (const auto& v : latin_reads) {
    auto bytes = iptc_stored_bytes(v);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    multi_byte = multi_byte ||
                 std::any_of(bytes->begin(), bytes->end(), [](char c) { return (c & 0x80) != 0; });
    out.push_back(std::move(*bytes));
  }
  if (!multi_byte) return std::nullopt;
  return out;
}

bool iptc_writes_need_block(const std::vector<IptcWrite>& writes) {
  return std::any_of(writes.begin(), writes.end(), [](const IptcWrite& w) {
    return std::any_of(w.second.begin(), w.second.end(), [](char c) { return (c & 0x80) != 0; });
  });
}

const std::vector<std::string>& iptc_block_read_args() {
  static const std::vector<std::string> args{"-json", "-IPTC:all"};
  return args;
}

IptcBlockText iptc_block_text(const Json& entry) {
  if (!entry.is_object()) return IptcBlockText::Standard;
  std::vector<std::string> reads;
  for (const auto& [key, value] : entry.items()) {
    if (key == "SourceFile") continue;
    if (bare_tag(key) == "CodedCharacterSet") return IptcBlockText::Standard;
    if (value.is_array()) {
      for (const auto& item : value)
        if (item.is_string()) reads.push_back(item.get<std::string>());
    } else if (value.is_string()) {
      reads.push_back(value.get<std::string>());
    }
  }
  return iptc_unmarked_utf8(reads) ? IptcBlockText::UnmarkedUtf8 : IptcBlockText::Standard;
}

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

IptcWritePlan plan_iptc_writes(const std::vector<IptcWrite>& writes, IptcBlockText block) {
  IptcWritePlan plan;
  const bool unmarked = block == IptcBlockText::UnmarkedUtf8;
  const bool utf8 = unmarked || !std::all_of(writes.begin(), writes.end(), [](const IptcWrite& w) {
                      return iptc_latin_text(w.second);
                    });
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
  if (unmarked) plan.options.insert(plan.options.end(), {"-charset", "iptc=UTF8"});
  if (!utf8 || unmarked) return plan;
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
