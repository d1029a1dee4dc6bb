#include "suite/iptc_charset.h"

#include <algorithm>
#include <array>

#include "suite/log.h"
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

namespace {

// Calls `each` with every IPTC text value of an entry, in its order.
template <typename Entry, typename Each>
void each_iptc_value(Entry& entry, Each each) {
  for (auto&& [key, value] : entry.items()) {
    if (key == "SourceFile") continue;
    if (const auto colon = key.rfind(':');
        colon != std::string::npos && std::string_view(key).substr(0, colon) != "IPTC")
      continue;
    if (value.is_array()) {
      for (auto& item : value)
        if (item.is_string()) each(item);
    } else if (value.is_string()) {
      each(value);
    }
  }
}

bool has_marker(const Json& entry) {
  for (const auto& [key, value] : entry.items())
    if (bare_tag(key) == "CodedCharacterSet") return true;
  return false;
}

std::optional<std::vector<std::string>> entry_as_utf8(const Json& entry) {
  if (!entry.is_object() || has_marker(entry)) return std::nullopt;
  std::vector<std::string> reads;
  each_iptc_value(entry, [&](const Json& v) { reads.push_back(v.get<std::string>()); });
  return iptc_unmarked_utf8(reads);
}

}  // namespace

std::map<std::string, IptcBlockText> iptc_block_texts(const std::vector<std::string>& file_args,
                                                      const std::vector<IptcWrite>& writes,
                                                      const IptcReadFn& read) {
  std::map<std::string, IptcBlockText> blocks;
  for (const auto& a : file_args) blocks[a] = IptcBlockText::Standard;
  if (file_args.empty() || !iptc_writes_need_block(writes)) return blocks;
  std::vector<std::string> args = iptc_block_read_args();
  SourceFileMatcher by_arg;
  for (const auto& a : file_args) {
    args.push_back(a);
    by_arg.add(a, a);
  }
  try {
    const auto out = read(args);
    if (!out || trim(*out).empty()) return blocks;
    const Json doc = parse_exiftool_json(*out);
    if (!doc.is_array()) return blocks;
    for (const Json& entry : doc) {
      auto sf = entry.is_object() ? entry.find("SourceFile") : entry.end();
      if (sf == entry.end()) continue;
      if (auto arg = by_arg.find(json_text(*sf))) blocks[*arg] = iptc_block_text(entry);
    }
  } catch (const std::exception& e) {
    // Unknown blocks are written as ExifTool reads them, as before the check.
    log::warning(std::string("reading IPTC blocks before a write: ") + e.what());
  }
  return blocks;
}

IptcBlockText iptc_block_text(const Json& entry) {
  return entry_as_utf8(entry) ? IptcBlockText::UnmarkedUtf8 : IptcBlockText::Standard;
}

bool iptc_entry_as_utf8(Json& entry) {
  auto utf8 = entry_as_utf8(entry);
  if (!utf8) return false;
  auto next = utf8->begin();
  each_iptc_value(entry, [&](Json& v) { v = std::move(*next++); });
  return true;
}

std::vector<IptcWrite> iptc_assignments(const std::vector<std::string>& args) {
  std::vector<IptcWrite> out;
  for (const auto& a : args) {
    const auto eq = a.find('=');
    if (a.rfind("-IPTC:", 0) == 0 && eq != std::string::npos)
      out.emplace_back(a.substr(1, eq - 1), a.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> iptc_planned_args(const std::vector<std::string>& args,
                                           std::size_t leading, IptcBlockText block,
                                           std::vector<IptcCut>* cuts) {
  leading = std::min(leading, args.size());
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(leading),
                                      args.end());
  IptcWritePlan plan = plan_iptc_writes(iptc_assignments(rest), block);
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(leading));
  out.insert(out.end(), plan.options.begin(), plan.options.end());
  auto next = plan.writes.begin();
  for (const auto& a : rest) {
    const bool iptc = a.rfind("-IPTC:", 0) == 0 && a.find('=') != std::string::npos;
    out.push_back(iptc ? "-" + next->first + "=" + next->second : a);
    if (iptc) ++next;
  }
  if (cuts) cuts->insert(cuts->end(), plan.cuts.begin(), plan.cuts.end());
  return out;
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

bool iptc_cut_of(std::string_view tag, std::string_view held, std::string_view whole) {
  if (held.empty() || whole.size() <= held.size() || whole.substr(0, held.size()) != held)
    return false;
  for (const bool utf8_block : {true, false}) {
    const std::string kept = iptc_kept_text(tag, whole, utf8_block);
    // A writer may have dropped the blank the cut ended on.
    if (kept.size() < whole.size() && (held == kept || held == trim_unicode(kept))) return true;
  }
  return false;
}

std::string iptc_whole_text(std::string_view tag, std::string_view iptc, std::string_view xmp) {
  return std::string(iptc.empty() || iptc_cut_of(tag, iptc, xmp) ? xmp : iptc);
}

std::vector<std::string> iptc_whole_items(std::string_view tag, std::vector<std::string> iptc,
                                          const std::vector<std::string>& xmp) {
  for (auto& item : iptc)
    for (const auto& whole : xmp)
      if (iptc_cut_of(tag, item, whole)) {
        item = whole;
        break;
      }
  return iptc;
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
  // ExifTool cuts a value longer than its tag's limit, counted in the
  // block's own encoding, unless told to ignore minor errors. In a UTF-8
  // block Latin text takes more bytes than characters: values carried over
  // into a block switched to UTF-8, and Latin values written into a block
  // already marked UTF-8, could lose their end, maybe inside a character.
  // -m covers more than lengths (ExifTool then also writes past its other
  // minor warnings), so only writes that can meet this get it: Latin text
  // within its limit even in UTF-8 never does.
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
