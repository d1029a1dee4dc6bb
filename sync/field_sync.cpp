/*
 * Turns a photo's two copies of each field into lists of texts, decides which list replaces the
 * other, and has ExifTool write the result. Reading ends in a FieldMap; copies_in_step compares
 * its pairs, and _build_sync_args uses that comparison to build arguments and change records.
 * sync_file_batch ties the steps together: under the write lock it checks the photo's stamp, reads
 * again if needed, builds, and executes. Names carried by face regions are set aside before
 * keywords are compared and put back before they are written.
 */
#include "sync/field_sync.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"
#include "suite/iptc_charset.h"
#include "suite/log.h"
#include "suite/text.h"
#include "sync/exiftool_setup.h"
#include "sync/face_merge.h"
#include "sync/run_text.h"

namespace tess::sync {
namespace {

bool is_keywords(const std::string& field) { return field == KEYWORDS_FIELD; }

// A copy as ExifTool printed it: a list or a single value.
FieldValues copy_values(const Json* v, bool list_field) {
  // An empty list stands for an empty copy, so null items and empty texts are dropped here. A list
  // found in a single-valued field becomes one text: ["a","b"] gives "a, b", while as keywords it
  // stays two items.
  FieldValues out;
  if (json_is_empty(v)) return out;
  if (v->is_array()) {
    std::vector<std::string> items;
    for (const Json& item : *v) {
      if (item.is_null()) continue;
      items.push_back(json_scalar_text(item));
    }
    if (list_field) {
      for (auto& i : items)
        if (!i.empty()) out.push_back(std::move(i));
    } else {
      std::string joined = field_text(items);
      if (!joined.empty()) out.push_back(std::move(joined));
    }
    return out;
  }
  std::string t = json_scalar_text(*v);
  if (!t.empty()) out.push_back(std::move(t));
  return out;
}

// An empty string counts as blank too. The unsigned char parameter matters: isspace is undefined
// for the negative values that UTF-8 bytes can have as plain char.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Keywords start with an empty assignment, which clears the list, followed by one assignment per
// keyword that is not blank: {"a","b"} gives "-T=", "-T=a", "-T=b". Other fields get a single
// assignment, and an empty source clears the tag.
void write_copy(std::vector<std::string>& args, const std::string& field, const char* tag,
                const FieldValues& src) {
  if (is_keywords(field)) {
    args.push_back(std::string("-") + tag + "=");
    for (const auto& k : src)
      if (!blank(k)) args.push_back(std::string("-") + tag + "=" + k);
  } else {
    args.push_back(std::string("-") + tag + "=" + field_text(src));
  }
}

// The region names of the formats the face run writes (it always writes MWG).
constexpr std::array<const char*, 2> REGION_NAME_TAGS{"XMP-mwg-rs:RegionName",
                                                      "XMP-MP:RegionPersonDisplayName"};

// One photo's field map from its "-G1" entry, whose IPTC values are already
// as the block holds them.
FieldMap field_map_of(const Json& entry, bool unmarked_utf8) {
  // Each row of FIELD_MAP gets a pair even if the photo lacks both tags. The encoding flag belongs
  // to the photo but is repeated in each pair, since the map has no other place for it.
  FieldMap fm;
  for (const auto& row : FIELD_MAP) {
    auto a = entry.find(row.iptc_tag);
    auto b = entry.find(row.xmp_tag);
    fm[row.name] = FieldPair{copy_values(a == entry.end() ? nullptr : &*a, is_keywords(row.name)),
                             copy_values(b == entry.end() ? nullptr : &*b, is_keywords(row.name)),
                             unmarked_utf8};
  }
  // Names from both region formats are gathered here, so the same name may appear twice. That does
  // no harm, as without_face_names puts them in a set.
  FieldValues& names = fm[KEYWORDS_FIELD].face_names;
  for (const char* tag : REGION_NAME_TAGS)
    if (auto n = entry.find(tag); n != entry.end())
      for (auto& name : copy_values(&*n, true)) names.push_back(std::move(name));
  return fm;
}

// A keyword copy without the names a face region carries (the face run adds
// those to both copies); `removed` receives them.
FieldValues without_face_names(const FieldValues& list, const FieldValues& face_names,
                               FieldValues* removed = nullptr) {
  // Matching is on the fold_name form, but the returned keywords keep their spelling and order.
  // With the face name "Ann", {"Sea","Ann"} returns {"Sea"} and appends "Ann" to `removed`.
  if (face_names.empty()) return list;
  std::set<std::string> faces;
  for (const auto& n : face_names) faces.insert(fold_name(n));
  FieldValues out;
  for (const auto& k : list) {
    if (!faces.count(fold_name(k)))
      out.push_back(k);
    else if (removed)
      removed->push_back(k);
  }
  return out;
}

}  // namespace

std::string field_text(const FieldValues& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

FieldMap empty_field_map() {
  FieldMap m;
  for (const auto& row : FIELD_MAP) m[row.name] = FieldPair{};
  return m;
}

std::unordered_map<std::string, FieldMap> read_fields_batch(
    const std::vector<std::filesystem::path>& filepaths, std::size_t batch_size,
    const ProgressCallback& progress_callback, ExiftoolSession* et_batch,
    std::vector<std::string>* failed, const OneShotOptions& one_shot) {
  // A size of zero would leave the loop's offset standing still for ever.
  if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
  // The whole IPTC block: its encoding is judged from all its texts.
  std::vector<std::string> read_args{"-json", "-G1", "-IPTC:all"};
  for (const auto& row : FIELD_MAP) read_args.push_back(std::string("-") + row.xmp_tag);
  for (const char* tag : REGION_NAME_TAGS) read_args.push_back(std::string("-") + tag);
  std::unordered_map<std::string, FieldMap> results;
  const std::size_t total = filepaths.size();
  // The last slice is clamped to the list: 120 paths in batches of 50 give slices of 50, 50 and
  // 20.
  for (std::size_t i = 0; i < total; i += batch_size) {
    std::vector<std::filesystem::path> slice(
        filepaths.begin() + static_cast<std::ptrdiff_t>(i),
        filepaths.begin() + static_cast<std::ptrdiff_t>(std::min(total, i + batch_size)));
    BatchFiles files(slice);
    // A path no argument line can carry fails on its own (BatchFiles logged why).
    for (const auto& r : files.refused) {
      results[r.key] = empty_field_map();
      if (failed) failed->push_back(r.key);
    }
    try {
      std::string out = run_read_command(read_args, files, et_batch, one_shot);
      // Blank output is not treated as a failure: the batch's files then have no entry in the
      // result and are not added to `failed`, so callers must allow for a missing key.
      if (!blank(out)) {
        Json doc = parse_exiftool_json(out);
        if (!doc.is_array()) throw std::runtime_error("exiftool output is not a list");
        // Entries are collected aside and stored only after the whole output has been accepted, so
        // a malformed entry fails its batch as a unit.
        std::vector<std::pair<std::string, FieldMap>> parsed;
        for (const Json& entry : doc) {
          if (!entry.is_object())
            throw std::runtime_error("exiftool output entry is not an object");
          auto sf = entry.find("SourceFile");
          if (sf == entry.end() || json_is_empty(&*sf)) continue;
          // Works on a copy because the entry is const here. The conversion must come before
          // field_map_of, which expects converted texts and receives the flag it returns.
          Json as_held = entry;
          const bool unmarked_utf8 = iptc_entry_as_utf8(as_held);
          parsed.emplace_back(files.key_for(json_scalar_text(*sf)),
                              field_map_of(as_held, unmarked_utf8));
        }
        for (auto& [k, fm] : parsed) results[k] = std::move(fm);
      }
    } catch (const std::exception& e) {
      log::warning("read_fields_batch error at offset " + std::to_string(i) + ": " + e.what());
      for (const auto& k : files.keys) {
        results[k] = empty_field_map();
        if (failed) failed->push_back(k);
      }
    }
    if (progress_callback) progress_callback(std::min(i + batch_size, total), total);
  }
  return results;
}

// Items are compared by position, so keyword order counts: {"a","b"} against {"b","a"} compares
// "a" with "b". Lists of different length differ at once, and a field name not in FIELD_MAP agrees
// only when both lists are equal, as there is no IPTC tag to judge a cut by.
bool copies_in_step(const std::string& field, const FieldPair& pair) {
  FieldValues iptc = pair.iptc, xmp = pair.xmp;
  if (is_keywords(field)) {
    iptc = without_face_names(iptc, pair.face_names);
    xmp = without_face_names(xmp, pair.face_names);
  }
  if (iptc == xmp) return true;
  if (iptc.size() != xmp.size()) return false;
  const FieldRow* row = nullptr;
  for (const auto& r : FIELD_MAP)
    if (field == r.name) row = &r;
  if (row == nullptr) return false;
  for (std::size_t i = 0; i < iptc.size(); ++i)
    if (iptc[i] != xmp[i] && !iptc_cut_of(row->iptc_tag, iptc[i], xmp[i])) return false;
  return true;
}

namespace {

// Which copy of a field is written from which.
struct SyncStep {
  // Points into the constant FIELD_MAP, so it stays valid while steps are moved about.
  const FieldRow* row;
  bool to_xmp;
  FieldPair pair;  // keywords: both copies without the face names
  // Taken before face names are split off, so the change record shows the whole former copy.
  std::string old_iptc, old_xmp;
  FieldValues kept_names;  // the written copy's face names, kept after the keywords
};

}  // namespace

// Works in two passes. The first picks a direction for each field and lists all IPTC values; the
// plan then sees them together, because the block has one encoding. The second pass turns steps
// into arguments, taking planned values back in the order they were listed.
std::pair<std::optional<std::vector<std::string>>, std::vector<ChangeRecord>> _build_sync_args(
    const std::string& filepath, const FieldMap& fields, bool iptc_master) {
  std::vector<SyncStep> steps;
  std::vector<IptcWrite> iptc_written;
  for (const auto& row : FIELD_MAP) {
    FieldPair pair;
    if (auto it = fields.find(row.name); it != fields.end()) pair = it->second;
    if (copies_in_step(row.name, pair)) continue;
    const std::string old_iptc = field_text(pair.iptc), old_xmp = field_text(pair.xmp);
    FieldValues iptc_names, xmp_names;
    if (is_keywords(row.name)) {
      pair.iptc = without_face_names(pair.iptc, pair.face_names, &iptc_names);
      pair.xmp = without_face_names(pair.xmp, pair.face_names, &xmp_names);
    }
    // With IPTC as master, an empty IPTC copy and "Rome" in XMP give false, so IPTC is filled. For
    // keywords this is judged after the face names are removed: a master holding only face names
    // counts as empty.
    const bool to_xmp = iptc_master ? !pair.iptc.empty() : pair.xmp.empty();
    // The written copy gets the face names of both, after the keywords.
    FieldValues& kept_names = to_xmp ? xmp_names : iptc_names;
    // The written copy's own names come first, then those only the other copy has: {"Ann"} beside
    // {"Ann","Bob"} becomes {"Ann","Bob"}. The loop runs over a separate result, so appending to
    // kept_names is allowed.
    for (const auto& n : without_face_names(to_xmp ? iptc_names : xmp_names, kept_names))
      kept_names.push_back(n);
    if (!to_xmp) {
      // Names bound for IPTC join the keywords before planning, so they are encoded and cut by the
      // same rules. Clearing kept_names leaves them in one place only.
      pair.xmp.insert(pair.xmp.end(), kept_names.begin(), kept_names.end());
      kept_names.clear();
      if (is_keywords(row.name)) {
        for (const auto& k : pair.xmp)
          if (!blank(k)) iptc_written.emplace_back(row.iptc_tag, k);
      } else {
        iptc_written.emplace_back(row.iptc_tag, field_text(pair.xmp));
      }
    }
    steps.push_back({&row, to_xmp, std::move(pair), old_iptc, old_xmp, std::move(kept_names)});
  }
  if (steps.empty()) return {std::nullopt, {}};

  const bool unmarked = std::any_of(fields.begin(), fields.end(),
                                    [](const auto& f) { return f.second.iptc_unmarked_utf8; });
  const IptcWritePlan plan = plan_iptc_writes(
      iptc_written, unmarked ? IptcBlockText::UnmarkedUtf8 : IptcBlockText::Standard);
  std::vector<std::string> args{"-overwrite_original"};
  args.insert(args.end(), plan.options.begin(), plan.options.end());
  std::vector<ChangeRecord> changes;
  // Runs across all fields and indexes iptc_written and plan.writes alike, so both must hold the
  // same values in the same order.
  std::size_t next_iptc = 0;
  for (const auto& step : steps) {
    const std::string field = step.row->name;
    if (step.to_xmp) {
      FieldValues written = step.pair.iptc;
      written.insert(written.end(), step.kept_names.begin(), step.kept_names.end());
      write_copy(args, field, step.row->xmp_tag, written);
      changes.push_back({field, step.old_xmp, field_text(written), "XMP←IPTC"});
      continue;
    }
    // The planned IPTC values of this field, in the order they were listed.
    FieldValues kept;
    std::vector<IptcCut> cuts;
    // Must equal the number of values the first pass listed for this field, or later fields would
    // take the wrong ones. Keywords {"a"," ","b"} listed two, so this is 2; a single-valued field
    // listed one.
    const std::size_t n = is_keywords(field) ? static_cast<std::size_t>(std::count_if(
                                                   step.pair.xmp.begin(), step.pair.xmp.end(),
                                                   [](const std::string& k) { return !blank(k); }))
                                             : 1;
    for (std::size_t i = 0; i < n; ++i, ++next_iptc) {
      const std::string& whole = iptc_written[next_iptc].second;
      const std::string& held = plan.writes[next_iptc].second;
      // A planned value that differs from its source was shortened; both texts go into the note.
      if (held != whole) cuts.push_back({step.row->iptc_tag, whole, held});
      kept.push_back(held);
    }
    if (is_keywords(field)) {
      write_copy(args, field, step.row->iptc_tag, kept);
    } else {
      args.push_back(std::string("-") + step.row->iptc_tag + "=" + kept.front());
    }
    ChangeRecord change{field, step.old_iptc, field_text(kept), "IPTC←XMP"};
    change.note = iptc_cut_note(cuts);
    if (!change.note.empty()) log::warning(filepath + ": " + change.note);
    changes.push_back(std::move(change));
  }
  args.push_back(et_file_arg(filepath));
  return {std::move(args), std::move(changes)};
}

// Any "error" in the output overrules a count of updated files. Otherwise the count decides: "1
// image files updated" confirms the write, "0 image files updated" does not.
bool write_confirmed(const std::string& output) {
  const std::string lower = ascii_lower(output);
  if (lower.find("error") != std::string::npos ||
      lower.find("weren't updated") != std::string::npos)
    return false;
  static const std::regex updated(R"((\d+) image files updated)");
  std::smatch m;
  if (!std::regex_search(lower, m, updated)) return false;
  return std::stoll(m[1].str()) > 0;
}

// Change time is used because programs can set a file's modification time back, but not this one
// by ordinary means.
std::optional<PhotoStamp> photo_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return PhotoStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::pair<bool, std::vector<ChangeRecord>> sync_file_batch(
    ExiftoolSession& et_batch, const std::string& filepath, const FieldMap& fields,
    bool iptc_master, const std::optional<PhotoStamp>& read_stamp) {
  EtRunResult r;
  std::vector<ChangeRecord> changes;
  {
    // Held from the stamp check until the write ends, so no other holder of this lock can change
    // the photo between decision and write.
    std::lock_guard lock(et_write_lock());
    // The batch read may be seconds or a pause old, and another program may
    // have edited the photo since: its old decision would put back a value
    // just replaced. Such a photo is decided from what it holds now.
    std::unordered_map<std::string, FieldMap> now;
    // Without a read_stamp the fields are read again in any case. A photo that can no longer be
    // examined yields nullopt, which also differs from a real stamp.
    if (!read_stamp || photo_stamp(filepath) != read_stamp) {
      std::vector<std::string> unread;
      now = read_fields_batch({std::filesystem::path(filepath)}, 1, {}, &et_batch, &unread);
      // A hung or failing session would fail the write too, after as long a wait.
      if (!unread.empty())
        return {false, {{"Could not read the fields again before writing", "", "", ""}}};
    }
    // One path was asked for, so the only entry is taken directly instead of by a key that may be
    // spelled differently from `filepath`.
    const auto held = now.size() == 1 ? now.begin() : now.end();
    auto built = _build_sync_args(filepath, held == now.end() ? fields : held->second, iptc_master);
    // The empty record list tells the caller that nothing was needed; failures below carry a
    // record.
    if (!built.first) return {false, {}};
    changes = std::move(built.second);
    r = et_batch.execute(*built.first, SESSION_TIMEOUT);
  }
  if (r.timed_out()) return {false, {{"Timeout (exiftool restarted)", "", "", ""}}};
  if (!r.ok()) return {false, {{"Error: " + r.error, "", "", ""}}};
  if (write_confirmed(r.out)) return {true, std::move(changes)};
  return {false, {{"exiftool: " + exiftool_failure_text(r.out, r.err), "", "", ""}}};
}

}  // namespace tess::sync
