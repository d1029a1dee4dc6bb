/*
 * Turns edits of a photo's place, position, caption and keywords into ExifTool arguments, runs
 * them, and copies the written values into the catalogue record and the metadata cache. The two
 * save methods of FieldWriter build an argument list and a matching record edit and hand both to
 * write(), which runs them for a single photo. append_keywords() goes another way: it shares its
 * photos among resident sessions while holding et_write_lock(). On both routes a record changes
 * only after et_reports_updated() accepts ExifTool's output, and a failing cache is logged without
 * turning the save into a failure.
 */
#include "browser/field_writes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"
#include "suite/imagecache/browser_exiftool.h"
#include "suite/iptc_charset.h"
#include "suite/log.h"
#include "suite/text.h"

namespace tess::browser {

namespace {

using Json = nlohmann::json;

// A place value: missing -> "" (written, clears), null -> left alone.
std::optional<std::string> place_value(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::string();
  if (it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return it->get<std::string>();
}

// Missing and null both give nullopt, unlike place_value(): a position is either written or left
// alone, and has no clearing form. An integer such as 12 passes and becomes 12.0.
std::optional<double> number_value(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw std::invalid_argument(std::string(key) + " is not a number");
  return it->get<double>();
}

std::optional<std::string> text_or_null(const Json& v, const char* what) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string(what) + " is not text");
  return v.get<std::string>();
}

// Null means "keep the list", while an empty array gives an empty vector, which
// keyword_list_args() turns into clearing both lists. One element that is not text rejects the
// whole list.
std::optional<std::vector<std::string>> list_or_null(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw std::invalid_argument("keywords is not a list");
  std::vector<std::string> out;
  for (const auto& k : v) {
    if (!k.is_string()) throw std::invalid_argument("a keyword is not text");
    out.push_back(k.get<std::string>());
  }
  return out;
}

// The list as the file holds it after the write (trimmed, blanks dropped).
std::vector<std::string> written_keywords(const std::vector<std::string>& keywords) {
  // Must trim and drop just as keyword_list_args() does, or the record would differ from the file.
  // {" a ", "", "b"} gives {"a", "b"}; duplicates stay in both.
  std::vector<std::string> out;
  for (const auto& k : keywords)
    if (auto t = trim(k); !t.empty()) out.push_back(std::move(t));
  return out;
}

}  // namespace

// The field names are also the JSON keys of a save, so renaming one here makes
// location_field_args() throw for it.
const std::vector<LocationTag>& location_tag_map() {
  static const std::vector<LocationTag> map = {
      {"country", "IPTC:Country-PrimaryLocationName", "XMP-photoshop:Country"},
      {"state", "IPTC:Province-State", "XMP-photoshop:State"},
      {"city", "IPTC:City", "XMP-photoshop:City"},
      {"sublocation", "IPTC:Sub-location", "XMP-iptcCore:Location"},
      {"poi", "", "XMP-iptcExt:LocationShownLocationName"},
      {"description", "IPTC:Caption-Abstract", "XMP-dc:Description"},
  };
  return map;
}

// ("city", "Rome") gives "-IPTC:City=Rome" and "-XMP-photoshop:City=Rome". An empty value leaves
// "-IPTC:City=", which is ExifTool's form for deleting the tag, so clearing needs no code of its
// own.
std::vector<std::string> location_field_args(const std::string& field, const std::string& value) {
  for (const auto& t : location_tag_map()) {
    if (field != t.field) continue;
    std::vector<std::string> out;
    if (*t.iptc) out.push_back(std::string("-") + t.iptc + "=" + value);
    out.push_back(std::string("-") + t.xmp + "=" + value);
    return out;
  }
  throw std::invalid_argument("no tags for field " + field);
}

std::vector<std::string> keyword_list_args(const std::vector<std::string>& keywords) {
  // Without a usable keyword these two stand alone, so both {} and {"  "} empty the photo's lists.
  std::vector<std::string> out = {"-IPTC:Keywords=", "-XMP-dc:Subject="};
  for (const auto& k : keywords) {
    const std::string t = trim(k);
    if (t.empty()) continue;
    out.push_back("-IPTC:Keywords=" + t);
    out.push_back("-XMP-dc:Subject=" + t);
  }
  return out;
}

// to_chars ignores the locale, so the decimal sign is a point everywhere. A tiny value may come
// out in exponent form: 0.00001 becomes "1e-05".
std::string degrees_text(double v) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) throw std::invalid_argument("number out of range");
  return std::string(buf.data(), end);
}

// (-33.5, 151.25) gives 33.5 with S, 151.25 with E, and the XMP values -33.5 and 151.25. Zero
// counts as N and E.
std::vector<std::string> field_save_gps_args(double lat, double lon) {
  return {"-GPSLatitude=" + degrees_text(std::abs(lat)),
          std::string("-GPSLatitudeRef=") + (lat >= 0 ? "N" : "S"),
          "-GPSLongitude=" + degrees_text(std::abs(lon)),
          std::string("-GPSLongitudeRef=") + (lon >= 0 ? "E" : "W"),
          "-XMP-exif:GPSLatitude=" + degrees_text(lat),
          "-XMP-exif:GPSLongitude=" + degrees_text(lon)};
}

// The lambda holds a reference, so the session must outlive the returned function.
IptcReadFn iptc_read_fn(ExiftoolSession& session) {
  return iptc_read_through(
      [&session](const std::vector<std::string>& a) { return session.execute(a); });
}

// The count must begin with 1 to 9: "10 image files updated" matches, "0 image files updated" does
// not. A line that reports a file as unchanged does not match either, so such a photo counts as
// not written.
bool et_reports_updated(const std::string& out) {
  // "    1 image files updated"; a failed write says "0 image files updated".
  static const std::regex updated(R"((^|\n)\s*([1-9]\d*) image files? updated)");
  return std::regex_search(out, updated);
}

void read_unread_records(ImageStore& store, const std::vector<int>& indices) {
  std::vector<int> unread;
  for (const int idx : indices)
    if (auto e = store.get(idx); e && !e->meta_loaded) unread.push_back(idx);
  // Neighbours must be adjacent and unique for the runs below. {7, 3, 4, 4, 5} becomes 3, 4, 5, 7
  // and is read as (3, 3) and (7, 1), start and count.
  std::sort(unread.begin(), unread.end());
  unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
  for (std::size_t i = 0; i < unread.size();) {
    std::size_t j = i + 1;
    while (j < unread.size() && unread[j] == unread[j - 1] + 1 && j - i < 50) ++j;
    try {
      store.read_metadata_batch(unread[i], static_cast<int>(j - i));
    } catch (const std::exception& e) {
      // Those photos stay unread; the tools then leave them unwritten.
      log::warning(std::string("reading photos before a write: ") + e.what());
    }
    i = j;
  }
}

namespace {

// A worker fills this in and append_keywords() reads it after the join. merged is set before
// ExifTool runs, so it can be filled for a photo that was not written; test written first.
struct AppendOutcome {
  bool written = false;
  std::string error;  // when not written
  std::string path;
  std::vector<std::string> merged;
};

// One photo's command: its keywords followed by the new ones, exact duplicates
// kept once.
AppendOutcome append_one(ImageStore& store, ExiftoolSession& session, int idx,
                         const std::vector<std::string>& add) {
  AppendOutcome out;
  const auto entry = store.get(idx);
  // Still unread here means the read ahead of the run failed, so the photo is refused.
  if (!entry || !entry->meta_loaded) {
    out.error = "metadata could not be read";
    return out;
  }
  // Kept because a scan during the run can give the index to another photo; the record is looked
  // up by path afterwards.
  out.path = entry->path;
  // {a, b} with {b, c} added gives {a, b, c}. The comparison is exact, so "B" would be added
  // beside "b", and duplicates the photo already had are folded too.
  std::vector<std::string> all = entry->keywords;
  all.insert(all.end(), add.begin(), add.end());
  for (const auto& k : all)
    if (std::find(out.merged.begin(), out.merged.end(), k) == out.merged.end())
      out.merged.push_back(k);
  const auto arg = et_sendable_file_arg(entry->path);
  if (!arg) {
    out.error = "file name cannot be passed to ExifTool";
    return out;
  }
  std::vector<std::string> args = {"-overwrite_original", "-IPTC:Keywords=", "-XMP-dc:Subject="};
  for (const auto& k : out.merged) {
    args.push_back("-IPTC:Keywords=" + k);
    args.push_back("-XMP-dc:Subject=" + k);
  }
  // The 1 matches the single option ahead of the assignments; write() passes 3 for its three. Keep
  // it in step when adding an option. The file name is appended only after this planning.
  args = iptc_planned_args(
      args, 1, iptc_block_texts({*arg}, iptc_assignments(args), iptc_read_fn(session))[*arg]);
  args.push_back(*arg);
  const EtRunResult r = session.execute(args);
  // A run can succeed and still update nothing, so both tests are needed. The error text is the
  // session's own, else ExifTool's error output, else a fixed phrase.
  if (!r.ok() || !et_reports_updated(r.out)) {
    out.error = !r.ok() ? r.error : (r.err.empty() ? std::string("file not updated") : r.err);
    return out;
  }
  out.written = true;
  return out;
}

}  // namespace

KeywordPaint append_keywords(ImageStore& store, const std::vector<ExiftoolSession*>& sessions,
                             const std::vector<int>& indices,
                             const std::vector<std::string>& keywords) {
  KeywordPaint result;
  std::vector<std::string> add;
  for (const auto& k : keywords)
    if (auto t = trim(k); !t.empty()) add.push_back(t);
  // Nothing is read or written in this case, and the result shows neither updates nor errors.
  if (add.empty() || sessions.empty()) return result;
  // Each photo once: two sessions must never write one file at the same time.
  std::vector<int> order;
  // Keeps the order of first appearance: {5, 2, 5} becomes {5, 2}. An index outside the catalogue
  // is dropped without an error entry.
  for (const int idx : indices)
    if (idx >= 0 && idx < store.total() &&
        std::find(order.begin(), order.end(), idx) == order.end())
      order.push_back(idx);
  // An unread record has no keywords yet; merging into it would erase them.
  // Read before the run, which then holds the write lock to its end.
  read_unread_records(store, order);
  std::vector<AppendOutcome> outcomes(order.size());
  {
    // This thread holds the lock for its helpers as well. A helper that tried to take it would
    // wait for ever, since this thread waits in join().
    std::lock_guard run_lock(et_write_lock());
    std::atomic<std::size_t> next{0};
    // next++ gives an index to one worker only, and that worker writes only its own slot of
    // outcomes, so the slots need no lock. A faster session simply takes more photos.
    auto work = [&](ExiftoolSession* session) {
      for (std::size_t i; (i = next++) < order.size();)
        outcomes[i] = append_one(store, *session, order[i], add);
    };
    std::vector<std::thread> helpers;
    // The calling thread works through the first session itself, so two sessions need one helper.
    for (std::size_t k = 1; k < sessions.size(); ++k) helpers.emplace_back(work, sessions[k]);
    work(sessions.front());
    for (auto& t : helpers) t.join();
  }
  std::vector<std::pair<std::string, CachedMeta>> rows;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto& o = outcomes[i];
    if (!o.written) {
      result.errors.push_back({{"idx", order[i]}, {"error", o.error}});
      continue;
    }
    ++result.updated;
    // A photo that has left the catalogue still counts as updated, because its file was written.
    if (const auto pos = store.index_of(o.path))
      store.update(*pos, [&](ImageEntry& e) {
        e.keywords = o.merged;
        rows.emplace_back(e.path, e);
      });
  }
  // One transaction for the run: a commit per photo would cost more than its write.
  if (MetadataCache* cache = store.meta_cache(); cache && !rows.empty()) {
    try {
      cache->store_batch(rows);
    } catch (const std::exception& e) {
      log::warning(std::string("metadata cache keeps the old keywords of appended photos: ") +
                   e.what());
    }
  }
  return result;
}

FieldWriter::FieldWriter(ImageStore& store, EtRunFn run_exiftool)
    : store_(store), run_(run_exiftool ? std::move(run_exiftool) : EtRunFn(browser_et_run)) {}

bool FieldWriter::save_all_fields(int idx, const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("field edits are not a map");
  // write() counts on exactly these three arguments at the front.
  std::vector<std::string> args = {"-overwrite_original", "-charset", "utf8"};
  static constexpr std::array<const char*, 5> PLACE_KEYS = {"country", "state", "city",
                                                            "sublocation", "poi"};
  std::array<std::optional<std::string>, 5> places;
  // With {"city": "Rome", "state": null} the city is written, the state is left alone, and
  // country, sublocation and poi are cleared because their keys are missing. A caller must
  // therefore send the fields it wants kept.
  for (std::size_t i = 0; i < PLACE_KEYS.size(); ++i) {
    places[i] = place_value(data, PLACE_KEYS[i]);
    if (places[i]) {
      auto a = location_field_args(PLACE_KEYS[i], *places[i]);
      args.insert(args.end(), a.begin(), a.end());
    }
  }
  const auto lat = number_value(data, "gps_lat");
  const auto lon = number_value(data, "gps_lon");
  // One coordinate alone is left out without an error: {"gps_lat": 48.1} writes no position.
  const bool gps = lat && lon;
  if (gps) {
    auto a = field_save_gps_args(*lat, *lon);
    args.insert(args.end(), a.begin(), a.end());
  }
  // The null default makes a missing key mean "keep", unlike the place keys above. An empty text
  // clears the caption.
  const auto description = text_or_null(data.value("description", Json()), "description");
  const auto keywords = list_or_null(data.value("keywords", Json()));
  if (description) {
    auto a = location_field_args("description", *description);
    args.insert(args.end(), a.begin(), a.end());
  }
  if (keywords) {
    auto a = keyword_list_args(*keywords);
    args.insert(args.end(), a.begin(), a.end());
  }
  return write(idx, std::move(args), [&](ImageEntry& e) {
    // Must list the members in the order of PLACE_KEYS, since places[i] goes into fields[i].
    std::array<std::string*, 5> fields = {&e.country, &e.state, &e.city, &e.sublocation, &e.poi};
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (places[i]) *fields[i] = *places[i];
    // Only a position whose both values were written changes in memory.
    if (gps) {
      e.gps_lat = *lat;
      e.gps_lon = *lon;
    }
    if (description) e.description = *description;
    if (keywords) e.keywords = written_keywords(*keywords);
  });
}

// Only null leaves a field alone: an empty text clears the caption and an empty list clears the
// keywords.
bool FieldWriter::save_image_edits(int idx, const Json& description, const Json& keywords) {
  const auto d = text_or_null(description, "description");
  const auto k = list_or_null(keywords);
  std::vector<std::string> args = {"-overwrite_original", "-charset", "utf8"};
  if (d) {
    auto a = location_field_args("description", *d);
    args.insert(args.end(), a.begin(), a.end());
  }
  if (k) {
    auto a = keyword_list_args(*k);
    args.insert(args.end(), a.begin(), a.end());
  }
  return write(idx, std::move(args), [&](ImageEntry& e) {
    if (d) e.description = *d;
    if (k) e.keywords = written_keywords(*k);
  });
}

// False covers an index without an entry, a path that cannot be passed on, a run that did not take
// place and one that reported no update. apply is called before this returns, so callers may
// capture their locals by reference.
bool FieldWriter::write(int idx, std::vector<std::string> args,
                        const std::function<void(ImageEntry&)>& apply) {
  const auto entry = store_.get(idx);
  if (!entry) return false;
  const auto arg = et_sendable_file_arg(entry->path);
  if (!arg) return false;
  // The planning reads go through this writer's own runner; a run that did not take place gives
  // nullopt instead of empty text.
  const IptcReadFn read = [&](const std::vector<std::string>& a) {
    const EtAnswer r = run_(a, std::chrono::seconds(30));
    return r.ran ? std::optional(r.out) : std::nullopt;
  };
  args = iptc_planned_args(args, 3, iptc_block_texts({*arg}, iptc_assignments(args), read)[*arg]);
  args.push_back(*arg);
  const EtAnswer answer = run_(args, std::chrono::seconds(30));
  // A read-only or damaged photo ends the run too; only a reported update
  // counts, else the record would show values the file does not hold.
  if (!answer.ran || !et_reports_updated(answer.out)) return false;

  // Found by path: a scan may have replaced the catalogue meanwhile.
  const auto pos = store_.index_of(entry->path);
  // The file holds the new values, so the save succeeded even though no record is left to change.
  if (!pos) return true;
  // Copied inside the update and stored after it, which keeps the database write out of the
  // callback.
  std::optional<ImageEntry> stored;
  store_.update(*pos, [&](ImageEntry& e) {
    apply(e);
    // An unread record would put empty metadata into the cache as if read.
    if (e.meta_loaded) stored = e;
  });
  if (MetadataCache* cache = store_.meta_cache(); cache && stored) {
    try {
      cache->store_batch({{stored->path, *stored}});
    } catch (const std::exception& e) {
      log::warning("metadata cache keeps the old fields of " + stored->path + ": " + e.what());
    }
  }
  return true;
}

}  // namespace tess::browser
