/*
 * Reads face regions and name lists from many photos, one ExifTool command per batch, and returns
 * them keyed by file. Each JSON entry has its IPTC text converted, then its group prefixes
 * removed, and only then is it handed to the parsers for the separate formats. Errors stay within
 * their batch: its files get empty records and are reported through `failed`, and the loop goes on
 * with the next batch. One running count feeds the progress callback throughout.
 */
#include "sync/face_read.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "suite/exiftool_json.h"
#include "suite/iptc_charset.h"
#include "suite/log.h"
#include "suite/text.h"

namespace tess::sync {
namespace {

// Converting a double outside long long's range is undefined.
long long truncated(double d, const char* what, const std::string& text) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // limits sit just inside the range of long long, about 9.22e18.
  if (!(d > -9.2e18 && d < 9.2e18))
    throw std::runtime_error(std::string(what) + " is out of range: " + text);
  return static_cast<long long>(d);
}

long long whole_number(const Json* v, const char* what) {
  // Must come before any use of v, since member() returns a null pointer for an absent key.
  if (json_is_empty(v)) return 0;
  if (v->is_number()) return truncated(v->get<double>(), what, v->dump());
  if (v->is_string()) {
    // Numbers arrive as ExifTool printed them; a stored "4000.0" is 4000.
    const std::string& s = v->get_ref<const std::string&>();
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string t = s.substr(b, e - b);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    size_t digits = 0, dots = 0;
    // Accepts digits and at most one dot after an optional sign. "4000.0" has five digits and one
    // dot and gives 4000; "12.7" is cut to 12; "1e3" and "1.2.3" throw.
    for (size_t k = i; k < t.size(); ++k) {
      if (std::isdigit(static_cast<unsigned char>(t[k])))
        ++digits;
      else if (t[k] == '.' && ++dots == 1)
        continue;
      else
        throw std::runtime_error(std::string(what) + " is not a whole number: " + s);
    }
    // Catches text such as "", "-" or ".", which gets through the loop without a digit.
    if (digits == 0) throw std::runtime_error(std::string(what) + " is not a whole number: " + s);
    return truncated(std::strtod(t.c_str(), nullptr), what, s);
  }
  throw std::runtime_error(std::string(what) + " is not a whole number");
}

// The returned pointer points into obj, so it is usable only while obj lives and is unchanged.
const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Drops everything up to the first colon, so "XMP-dc:Subject" becomes "Subject". Members of
// different groups can therefore land on one name, and only one value survives.
Json reduce_member_names(const Json& entry) {
  Json out = Json::object();
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& k = it.key();
    auto colon = k.find(':');
    std::string name = colon == std::string::npos ? k : k.substr(colon + 1);
    if (auto old = out.find(name); old != out.end()) out.erase(old);  // the later member wins
    out[name] = it.value();
  }
  return out;
}

std::unordered_map<std::string, ImageFaceTags> read_face_tags_batch(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size,
    const ProgressCallback& progress_callback, ExiftoolSession* et_batch,
    std::vector<std::string>* failed, const OneShotOptions& one_shot) {
  // A step of zero would keep the loop below at the same offset for ever.
  if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
  // -G1 puts the group name before each tag, and -struct keeps nested structures whole, as region
  // lists need.
  std::vector<std::string> read_args{"-json", "-G1", "-struct"};
  read_args.insert(read_args.end(), FACE_READ_TAGS.begin(), FACE_READ_TAGS.end());

  std::unordered_map<std::string, ImageFaceTags> results;
  const std::size_t total = filepaths.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < total; i += batch_size) {
    // The last slice may be short: 5 files in batches of 2 give slices of 2, 2 and 1.
    std::vector<std::filesystem::path> slice(
        filepaths.begin() + static_cast<std::ptrdiff_t>(i),
        filepaths.begin() + static_cast<std::ptrdiff_t>(std::min(total, i + batch_size)));
    BatchFiles files(slice);
    // A path no argument line can carry fails on its own (BatchFiles logged why).
    for (const auto& r : files.refused) {
      ImageFaceTags empty;
      empty.filepath = r.key;
      results[r.key] = std::move(empty);
      if (failed) failed->push_back(r.key);
      ++count;
      if (progress_callback) progress_callback(count, total);
    }
    // Taken after the refused paths were counted, so a later roll-back does not lose them.
    const std::size_t count_before = count;
    try {
      std::string out = run_read_command(read_args, files, et_batch, one_shot);
      if (out.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
      Json doc = parse_exiftool_json(out);
      if (!doc.is_array()) throw std::runtime_error("exiftool output is not a list");
      for (const Json& raw : doc) {
        if (!raw.is_object()) throw std::runtime_error("exiftool output entry is not an object");
        const Json* sf = member(raw, "SourceFile");
        if (json_is_empty(sf)) continue;
        std::string path = files.key_for(json_scalar_text(*sf));
        // The conversion works on a copy that still has its group prefixes; once they are gone, an
        // IPTC member can no longer be told from an XMP one of the same name.
        Json iptc_as_held = raw;
        iptc_entry_as_utf8(iptc_as_held);
        Json entry = reduce_member_names(iptc_as_held);
        ImageFaceTags tags;
        tags.filepath = path;
        tags.image_w = whole_number(member(entry, "ImageWidth"), "ImageWidth");
        tags.image_h = whole_number(member(entry, "ImageHeight"), "ImageHeight");
        auto [mwg, applied] = _parse_mwg_regions(entry);
        if (!applied.empty()) {
          long long aw = whole_number(member(applied, "W"), "AppliedToDimensions W");
          long long ah = whole_number(member(applied, "H"), "AppliedToDimensions H");
          // The dimensions the regions were drawn for replace the image's own only as a pair; if
          // either is missing or not positive, ImageWidth and ImageHeight stay.
          if (aw > 0 && ah > 0) {
            tags.image_w = aw;
            tags.image_h = ah;
            tags.applied_dimensions = true;
          }
        }
        tags.mwg_regions = std::move(mwg);
        tags.mp_regions = _parse_mp_regions(entry);
        tags.acdsee_regions = _parse_acdsee_regions(entry);
        tags.iptc_names = _parse_iptc_person_in_image(entry);
        tags.dc_subjects = json_name_list(member(entry, "Subject"));
        tags.iptc_keywords = json_name_list(member(entry, "Keywords"));
        results[path] = std::move(tags);
        ++count;
        if (progress_callback) progress_callback(count, total);
      }
    } catch (const std::exception& e) {
      log::warning("read_face_tags_batch error at offset " + std::to_string(i) + ": " + e.what());
      // One bad entry fails the whole batch, including entries already stored. If the count was 10
      // and two of three files were done before the throw, it falls from 12 back to 10, then
      // climbs to 13 as every key gets an empty record; a progress callback can thus see the
      // number drop.
      count = count_before;
      for (const auto& k : files.keys) {
        ImageFaceTags empty;
        empty.filepath = k;
        results[k] = std::move(empty);
        if (failed) failed->push_back(k);
        ++count;
        if (progress_callback) progress_callback(count, total);
      }
    }
  }
  return results;
}

}  // namespace tess::sync
