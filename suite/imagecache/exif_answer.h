// ExifTool's JSON answer and the rules that turn one answer object into the
// metadata record kept by the catalogue and imagecache.db. The browser's
// batch reader and the sync program's cache builder share these rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/imagecache/cached_meta.h"

namespace tess {

// One value of an answer. Numbers keep the text ExifTool printed, so a
// keyword "2024" or "1.50" reads back as that text.
struct ExifValue {
  enum class Kind { Null, Bool, Int, Real, Text, List, Object };
  Kind kind = Kind::Null;
  std::string text;  // the text, or the number or boolean as printed
  double number = 0;
  std::vector<ExifValue> items;  // List

  // Missing, empty text, 0, false, null or an empty list.
  bool empty() const;
  // Text as printed; a list joins its elements with ", ".
  std::string as_text() const;
};

using ExifObject = std::map<std::string, ExifValue, std::less<>>;

// The array of objects of one answer (bytes that are not UTF-8 read as
// U+FFFD); nullopt when the text is not a JSON array (objects inside that are not objects are given
// as empty objects).
std::optional<std::vector<ExifObject>> parse_exif_answer(std::string_view text);

// The arguments both readers ask for, in order ("-G1", "-ImageWidth" ...).
// Members of the answer go by their bare tag names, but the XMP copies of the
// fields read from IPTC ("XMP-photoshop:City"), which keep their group.
const std::vector<std::string>& metadata_tag_args();

// Browser: keywords with "_" as blanks and without empty ones, empty region
// names dropped, the date whole. CacheBuilder: keywords and names as given,
// the date cut to 19 characters.
enum class ReadRules { Browser, CacheBuilder };

// Whether an Orientation value turns the picture by a quarter (5 to 8).
bool orientation_swaps(const ExifValue* orientation);

// IPTC keywords then XMP subjects, repeats dropped (exact comparison); an IPTC
// keyword that is a cut of an XMP one reads as the whole XMP keyword.
std::vector<std::string> merge_keywords(const ExifValue* keywords, const ExifValue* subject,
                                        ReadRules rules);

// A place field or the caption is IPTC's text, or the XMP copy's where IPTC
// holds none or a cut of it (iptc_whole_text).
CachedMeta meta_from_exiftool(const ExifObject& object, ReadRules rules);

const ExifValue* find_value(const ExifObject& object, std::string_view key);

}  // namespace tess
