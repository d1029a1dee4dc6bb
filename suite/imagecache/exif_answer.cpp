/*
 * Turns ExifTool's JSON output into metadata records in two stages. parse_exif_answer cleans the
 * text and feeds it to a SAX handler, which builds one map of values per photo and shortens the
 * member names on the way. meta_from_exiftool then settles the encoding of the IPTC text and fills
 * a record by looking names up in that map. The tags requested, the names the handler leaves and
 * the names looked up must agree, so a new field usually touches all three.
 */
#include "suite/imagecache/exif_answer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "suite/exiftool_run.h"
#include "suite/imagecache/text_utils.h"
#include "suite/iptc_charset.h"
#include "suite/json_read.h"

namespace tess {
namespace {

// The XMP copies of fields read from IPTC keep their group ("City" is both).
constexpr std::array<std::string_view, 5> GROUPED_KEYS = {
    "XMP-photoshop:Country", "XMP-photoshop:State", "XMP-photoshop:City", "XMP-iptcCore:Location",
    "XMP-dc:Description"};

// The IPTC text values read by name, in a fixed order.
constexpr std::array<std::string_view, 6> IPTC_TEXT = {"Country-PrimaryLocationName",
                                                       "Province-State",
                                                       "City",
                                                       "Sub-location",
                                                       "Caption-Abstract",
                                                       "Keywords"};

// The IPTC group of a "-G1" answer; its members beyond the ones read by name
// keep it, as they count only for judging the block's encoding.
constexpr std::string_view IPTC_GROUP = "IPTC:";

// A member of a "-G1" answer under its bare tag name, but for GROUPED_KEYS
// and the IPTC members not read by name.
std::string answer_key(std::string key) {
  // "XMP-dc:Subject" becomes "Subject", while "XMP-photoshop:City" stays whole and so cannot
  // overwrite the "City" that came from IPTC. A key without a colon passes unchanged.
  const auto colon = key.find(':');
  if (colon == std::string::npos ||
      std::find(GROUPED_KEYS.begin(), GROUPED_KEYS.end(), key) != GROUPED_KEYS.end())
    return key;
  const std::string_view bare = std::string_view(key).substr(colon + 1);
  // CodedCharacterSet loses its group although it is not a text value, because iptc_read_as_utf8
  // looks it up by the bare name.
  if (key.starts_with(IPTC_GROUP) && bare != "CodedCharacterSet" &&
      std::find(IPTC_TEXT.begin(), IPTC_TEXT.end(), bare) == IPTC_TEXT.end())
    return key;
  return std::string(bare);
}

// Builds ExifValues straight from the parser, keeping each float's text.
class AnswerSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  ExifValue root;
  // Set when a complete top-level value has arrived, which a default `root` alone could not show.
  bool have_root = false;

  bool null() override { return put(ExifValue{}); }
  bool boolean(bool v) override {
    ExifValue x;
    x.kind = ExifValue::Kind::Bool;
    // The number lets empty() treat false like zero; the text is what as_text() returns.
    x.number = v ? 1 : 0;
    x.text = v ? "true" : "false";
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    // The text comes from the integer itself, so it stays exact even where a large value is
    // rounded as a double.
    return integer(std::to_string(v), static_cast<double>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return integer(std::to_string(v), static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t& s) override {
    ExifValue x;
    x.kind = ExifValue::Kind::Real;
    x.number = v;
    // The parser's own token is kept: 1.50 has the number 1.5 but the text "1.50".
    x.text = s;
    return put(std::move(x));
  }
  bool string(string_t& s) override {
    ExifValue x;
    x.kind = ExifValue::Kind::Text;
    x.text = std::move(s);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return put(ExifValue{}); }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{});
    stack_.back().value.kind = ExifValue::Kind::Object;
    return true;
  }
  bool key(string_t& k) override {
    // At depth 2 the open containers are the top-level array and one photo's object, so only that
    // object's members are renamed; deeper keys stay as given. The key waits in its frame until
    // the value arrives, even when that value is a container with frames of its own.
    stack_.back().key = stack_.size() == 2 ? answer_key(std::move(k)) : std::move(k);
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{});
    stack_.back().value.kind = ExifValue::Kind::List;
    return true;
  }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false stops the parse, and parse_exif_answer then gives nullopt.
    return false;
  }

  // Top-level array elements that are objects, in order.
  std::vector<ExifObject> objects;

 private:
  // One container still open. Its value is attached to the parent only when it closes.
  struct Frame {
    ExifValue value;
    std::string key;
    ExifObject members;  // for objects
  };
  std::vector<Frame> stack_;

  bool integer(std::string text, double n) {
    ExifValue x;
    x.kind = ExifValue::Kind::Int;
    x.number = n;
    x.text = std::move(text);
    return put(std::move(x));
  }

  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open. `members` is set only by end(), for an object that has just closed.
  bool put(ExifValue v, ExifObject* members = nullptr) {
    if (stack_.empty()) {
      root = std::move(v);
      have_root = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == ExifValue::Kind::Object) {
      // A later value replaces an earlier one under the same key, which includes two groups whose
      // tags share a bare name after shortening.
      top.members[top.key] = std::move(v);
    } else {
      // The top-level array collects its objects' members separately.
      if (stack_.size() == 1) objects.push_back(members ? std::move(*members) : ExifObject{});
      // An object is stored here by kind alone. Its members survive only through `objects`, so
      // those of a nested object are dropped.
      top.value.items.push_back(std::move(v));
    }
    return true;
  }

  bool end() {
    // The frame has to leave the stack before put() runs, or the container would be added to
    // itself. The local copy keeps the members alive for the pointer passed on.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    const bool is_object = f.value.kind == ExifValue::Kind::Object;
    return put(std::move(f.value), is_object ? &f.members : nullptr);
  }
};

// The whole text must be a number, trailing blanks aside: "12 " gives 12, "12 mm" fails. On
// failure *out is left untouched.
bool parse_number_text(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // Text that does not start with a number leaves `end` on its first letter and fails here; "inf"
  // and "nan" parse but are not finite.
  if (!end || *end != '\0' || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// The range is checked before the cast, as converting a double that does not fit an int is
// undefined. 3.9 gives 3, -3.9 gives -3, and 1e12 gives the largest int.
int clamp_int(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

// An integer field (size, rating): numbers truncated toward zero, numeric
// text read the same way, anything else 0.
int int_of(const ExifValue* v) {
  if (!v || v->empty()) return 0;
  switch (v->kind) {
    case ExifValue::Kind::Int:
    case ExifValue::Kind::Real:
    case ExifValue::Kind::Bool:
      return clamp_int(v->number);
    case ExifValue::Kind::Text: {
      double d = 0;
      return parse_number_text(v->text, &d) ? clamp_int(d) : 0;
    }
    default:
      return 0;
  }
}

// Keeps the fraction, unlike int_of, and reads a boolean as 0. Missing values and unreadable text
// also give 0.
double real_of(const ExifValue* v) {
  if (!v || v->empty()) return 0;
  if (v->kind == ExifValue::Kind::Int || v->kind == ExifValue::Kind::Real) return v->number;
  double d = 0;
  if (v->kind == ExifValue::Kind::Text && parse_number_text(v->text, &d)) return d;
  return 0;
}

// Follows empty(), so a numeric 0 or false reads as no text, while the text "0" is kept.
std::string text_of(const ExifValue* v) { return !v || v->empty() ? std::string() : v->as_text(); }

// A single value becomes a one-element list; a list gives its elements.
std::vector<std::string> list_of(const ExifValue* v) {
  std::vector<std::string> out;
  // Tests for null rather than empty(), so a keyword printed as the number 0 survives as "0".
  if (!v || v->kind == ExifValue::Kind::Null) return out;
  if (v->kind == ExifValue::Kind::List) {
    for (const auto& e : v->items)
      if (e.kind != ExifValue::Kind::Null) out.push_back(e.as_text());
    return out;
  }
  // A lone empty text gives no element, but empty texts inside a list are passed on;
  // merge_keywords and the region loop decide on those by their rules.
  if (v->kind == ExifValue::Kind::Text && v->text.empty()) return out;
  out.push_back(v->as_text());
  return out;
}

}  // namespace

bool ExifValue::empty() const {
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Real:
      return number == 0;
    case Kind::Text:
      return text.empty();
    case Kind::List:
      return items.empty();
    case Kind::Object:
      // An object counts as present even though its members are not held in the value.
      return false;
  }
  return true;
}

std::string ExifValue::as_text() const {
  switch (kind) {
    case Kind::Null:
    case Kind::Object:
      return {};
    // Nested lists are joined by the same rule; an object or null among the items leaves an empty
    // piece between separators.
    case Kind::List: {
      std::string out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].as_text();
      }
      return out;
    }
    default:
      return text;
  }
}

// Gives nullopt for broken JSON, nesting that is too deep, or a root that is not an array. An
// empty array is a success with no objects.
std::optional<std::vector<ExifObject>> parse_exif_answer(std::string_view text) {
  AnswerSax sax;
  std::string clean = utf8_text(text, false);
  try {
    // "-0" and numbers beyond a double stay the text ExifTool printed.
    if (auto guarded = json_guard(clean, JsonNumbers::Text)) clean = std::move(*guarded);
  } catch (const JsonTooDeep&) {
    return std::nullopt;
  }
  if (!nlohmann::json::sax_parse(clean, &sax)) return std::nullopt;
  // A lone object at the root is refused too, since `objects` is filled only from a top-level
  // array.
  if (!sax.have_root || sax.root.kind != ExifValue::Kind::List) return std::nullopt;
  return std::move(sax.objects);
}

// "-IPTC:all" as well: an unmarked block's encoding is judged from all its
// texts.
const std::vector<std::string>& metadata_tag_args() {
  // "-G1" makes ExifTool prefix each name with its group, which answer_key relies on. The "#" on
  // the GPS tags asks for plain signed numbers, the form real_of can read; Orientation has none
  // and so usually arrives as words.
  static const std::vector<std::string> tags = {"-G1",
                                                "-ImageWidth",
                                                "-ImageHeight",
                                                "-Orientation",
                                                "-IPTC:Country-PrimaryLocationName",
                                                "-IPTC:Province-State",
                                                "-IPTC:City",
                                                "-IPTC:Sub-location",
                                                "-XMP-iptcExt:LocationShownLocationName",
                                                "-IPTC:Caption-Abstract",
                                                "-IPTC:Keywords",
                                                "-XMP-dc:Subject",
                                                "-XMP-xmp:Rating",
                                                "-EXIF:DateTimeOriginal",
                                                "-GPSLatitude#",
                                                "-GPSLongitude#",
                                                "-XMP-xmp:Label",
                                                "-XMP-mwg-rs:RegionName",
                                                "-IPTC:CodedCharacterSet",
                                                "-XMP-photoshop:Country",
                                                "-XMP-photoshop:State",
                                                "-XMP-photoshop:City",
                                                "-XMP-iptcCore:Location",
                                                "-XMP-dc:Description",
                                                "-IPTC:all"};
  return tags;
}

// The pointer leads into the map and lasts only as long as that entry. A missing key gives null,
// which the reading helpers here accept.
const ExifValue* find_value(const ExifObject& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// Handles both printed forms: "Rotate 90 CW" and "Rotate 270 CW" swap, "Rotate 180" does not, and
// as numbers only 5 to 8 do.
bool orientation_swaps(const ExifValue* o) {
  if (!o) return false;
  if (o->kind == ExifValue::Kind::Text)
    return o->text.find("90") != std::string::npos || o->text.find("270") != std::string::npos;
  if (o->kind == ExifValue::Kind::Int) return o->number >= 5 && o->number <= 8;
  return false;
}

std::vector<std::string> merge_keywords(const ExifValue* keywords, const ExifValue* subject,
                                        ReadRules rules) {
  std::vector<std::string> xmp = list_of(subject);
  // Must run before the loop below, which moves the XMP strings away.
  std::vector<std::string> joined = iptc_whole_items("IPTC:Keywords", list_of(keywords), xmp);
  for (auto& s : xmp) joined.push_back(std::move(s));
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& k : joined) {
    // Repeats are judged on the raw text, before "_" is replaced. "old_town" and "old town"
    // therefore both pass and come out equal under the Browser rules, which apply_grouping allows
    // for.
    if (!seen.insert(k).second) continue;
    if (rules == ReadRules::Browser) {
      if (k.empty()) continue;
      for (char& c : k)
        if (c == '_') c = ' ';
    }
    out.push_back(std::move(k));
  }
  return out;
}

namespace {

// Calls `each` with every text of a value, its items for a list.
template <typename Value, typename Each>
void each_text(Value& v, Each& each) {
  // Looks one level into a list; lists inside lists are not entered. Value may be const or not, so
  // one walk serves both reading and rewriting.
  if (v.kind == ExifValue::Kind::Text) each(v);
  if (v.kind == ExifValue::Kind::List)
    for (auto& item : v.items)
      if (item.kind == ExifValue::Kind::Text) each(item);
}

// Calls `each` with every IPTC text value of `o` (the block's texts the
// display does not show as well, which count for its encoding), in a fixed
// order.
template <typename Object, typename Each>
void each_iptc_text(Object& o, Each each) {
  for (const auto key : IPTC_TEXT)
    if (auto it = o.find(key); it != o.end()) each_text(it->second, each);
  // The map is ordered, so all keys starting with "IPTC:" lie together from this point. The names
  // walked above have lost that prefix and are not visited twice.
  for (auto it = o.lower_bound(IPTC_GROUP); it != o.end() && it->first.starts_with(IPTC_GROUP);
       ++it)
    each_text(it->second, each);
}

// The answer with the IPTC text of a block without the marker as UTF-8, when
// the suite's check finds phone apps stored it so; nullopt keeps the reading.
std::optional<ExifObject> iptc_read_as_utf8(const ExifObject& o) {
  // A block that declares its character set is left as read.
  if (find_value(o, "CodedCharacterSet")) return std::nullopt;
  // Most photos hold ASCII only, which reads alike either way.
  bool beyond_ascii = false;
  each_iptc_text(o, [&](const ExifValue& v) {
    beyond_ascii = beyond_ascii || std::any_of(v.text.begin(), v.text.end(),
                                               [](char c) { return (c & 0x80) != 0; });
  });
  if (!beyond_ascii) return std::nullopt;
  std::vector<std::string> reads;
  each_iptc_text(o, [&](const ExifValue& v) { reads.push_back(v.text); });
  auto utf8 = iptc_unmarked_utf8(reads);
  if (!utf8) return std::nullopt;
  ExifObject copy = o;
  // Results are paired with values by position alone. The walk over the copy must visit the same
  // texts in the same order as the one that filled `reads`, and the check has to return one string
  // for each.
  auto next = utf8->begin();
  each_iptc_text(copy, [&](ExifValue& v) { v.text = std::move(*next++); });
  return copy;
}

}  // namespace

CachedMeta meta_from_exiftool(const ExifObject& answer, ReadRules rules) {
  // Has to live as long as `o`, which refers into it when the text was read again.
  const std::optional<ExifObject> utf8 = iptc_read_as_utf8(answer);
  const ExifObject& o = utf8 ? *utf8 : answer;
  CachedMeta m;
  m.w = int_of(find_value(o, "ImageWidth"));
  m.h = int_of(find_value(o, "ImageHeight"));
  // Swapped before the aspect is computed: 4000 by 3000 with "Rotate 90 CW" becomes 3000 by 4000,
  // aspect 0.75.
  if (orientation_swaps(find_value(o, "Orientation"))) std::swap(m.w, m.h);
  // A missing or zero height would divide by zero, so the aspect falls back to 1.333.
  m.aspect = m.h > 0 ? static_cast<double>(m.w) / m.h : 1.333;
  // IPTC's text, or the XMP text where IPTC holds none or a cut of it.
  const auto whole = [&o](const char* iptc, const char* xmp) {
    return iptc_whole_text(std::string("IPTC:") + iptc, text_of(find_value(o, iptc)),
                           text_of(find_value(o, xmp)));
  };
  m.country = whole("Country-PrimaryLocationName", "XMP-photoshop:Country");
  m.state = whole("Province-State", "XMP-photoshop:State");
  m.city = whole("City", "XMP-photoshop:City");
  m.sublocation = whole("Sub-location", "XMP-iptcCore:Location");
  m.poi = text_of(find_value(o, "LocationShownLocationName"));
  m.description = whole("Caption-Abstract", "XMP-dc:Description");
  m.keywords = merge_keywords(find_value(o, "Keywords"), find_value(o, "Subject"), rules);
  // Stored without limiting its range, so -1 stays -1.
  m.rating = int_of(find_value(o, "Rating"));
  m.date = text_of(find_value(o, "DateTimeOriginal"));
  // Drops what follows the seconds: "2023:07:14 18:30:05+02:00" becomes "2023:07:14 18:30:05".
  if (rules == ReadRules::CacheBuilder) m.date = utf8_prefix(m.date, 19);
  // A photo without a position gets 0 for both values, the same as one at exactly 0, 0.
  m.gps_lat = real_of(find_value(o, "GPSLatitude"));
  m.gps_lon = real_of(find_value(o, "GPSLongitude"));
  std::string label;
  if (const ExifValue* l = find_value(o, "Label")) label = l->as_text();
  // The whole label has to match, in any ASCII case: "Private" sets the flag, "private copy" does
  // not.
  m.personal = ascii_lower(label) == "private" ? 1 : 0;
  for (auto& p : list_of(find_value(o, "RegionName")))
    if (rules == ReadRules::CacheBuilder || !p.empty()) m.persons.push_back(std::move(p));
  return m;
}

}  // namespace tess
