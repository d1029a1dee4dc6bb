#include "geotagger/location_io.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>

#include "geotagger/et_text.h"
#include "suite/exiftool.h"
#include "suite/exiftool_json.h"
#include "suite/iptc_charset.h"
#include "suite/log.h"
#include "suite/platform/process.h"

namespace tess::geotagger {

namespace {

using std::chrono::seconds;

struct FieldTags {
  std::string LocationFields::*field;
  const char* iptc;  // nullptr: XMP only
  const char* xmp;
};

const FieldTags FIELDS[] = {
    {&LocationFields::country, "IPTC:Country-PrimaryLocationName", "XMP-photoshop:Country"},
    {&LocationFields::state, "IPTC:Province-State", "XMP-photoshop:State"},
    {&LocationFields::city, "IPTC:City", "XMP-photoshop:City"},
    {&LocationFields::sublocation, "IPTC:Sub-location", "XMP-iptcCore:Location"},
    {&LocationFields::poi, nullptr, "XMP-iptcExt:LocationShownLocationName"},
};

// What a photo holds of each field, from its "-G1" entry: the IPTC text (the
// whole XMP text where IPTC holds a cut of it), else the XMP copy, which is
// all a format without IPTC (HEIC) can hold.
LocationFields held_fields(Json entry) {
  iptc_entry_as_utf8(entry);
  const auto text = [&](const char* tag) {
    auto it = tag == nullptr ? entry.end() : entry.find(tag);
    return it == entry.end() ? std::string() : json_text(*it);
  };
  LocationFields out;
  for (const auto& t : FIELDS) {
    const std::string xmp = text(t.xmp);
    out.*t.field = t.iptc == nullptr ? xmp : iptc_whole_text(t.iptc, text(t.iptc), xmp);
  }
  return out;
}

// A write's arguments and the values IPTC could not hold whole.
struct WriteArgs {
  std::vector<std::string> args;
  std::vector<IptcCut> cuts;
};

bool nothing_to_write(const LocationFields& f) {
  return std::all_of(std::begin(FIELDS), std::end(FIELDS),
                     [&](const FieldTags& t) { return (f.*t.field).empty(); });
}

std::vector<IptcWrite> iptc_writes(const LocationFields& f) {
  std::vector<IptcWrite> iptc;
  for (const auto& t : FIELDS) {
    const std::string& value = f.*t.field;
    if (!value.empty() && t.iptc != nullptr)
      iptc.emplace_back(t.iptc, line_breaks_to_blanks(value));
  }
  return iptc;
}

// Leading write options, then the assignments of the non-empty fields: with
// `xmp_copies`, IPTC and XMP for each field; else IPTC alone where there is an
// IPTC tag (and XMP too for a value IPTC cannot hold whole).
WriteArgs write_args(const LocationFields& f, bool xmp_copies, IptcBlockText block) {
  IptcWritePlan plan = plan_iptc_writes(iptc_writes(f), block);
  WriteArgs w{{"-overwrite_original", "-charset", "utf8"}, std::move(plan.cuts)};
  w.args.insert(w.args.end(), plan.options.begin(), plan.options.end());
  std::size_t next_iptc = 0;
  for (const auto& t : FIELDS) {
    const std::string& value = f.*t.field;
    if (value.empty()) continue;
    const std::string one_line = line_breaks_to_blanks(value);
    bool xmp = xmp_copies || t.iptc == nullptr;
    if (t.iptc != nullptr) {
      const std::string& held = plan.writes[next_iptc++].second;
      w.args.push_back(tag_assignment(t.iptc, held));
      if (held != one_line) xmp = true;
    }
    if (xmp) w.args.push_back(tag_assignment(t.xmp, one_line));
  }
  return w;
}

// The photos (file arguments) in groups that one write serves: by how their
// IPTC blocks hold text, read first only when the write needs to know. Called
// under the write lock, so no block changes before its write.
std::vector<std::pair<IptcBlockText, std::vector<std::string>>> by_block_text(
    const LocationFields& f, const std::vector<std::string>& file_args, const EtCommand& command,
    std::optional<std::chrono::milliseconds> timeout) {
  std::vector<std::pair<IptcBlockText, std::vector<std::string>>> groups;
  if (file_args.empty()) return groups;
  auto blocks = et_iptc_block_texts(file_args, iptc_writes(f), command, timeout);
  for (const auto& arg : file_args) {
    const IptcBlockText b = blocks[arg];
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == b; });
    if (g == groups.end()) g = groups.insert(groups.end(), {b, {}});
    g->second.push_back(arg);
  }
  return groups;
}

// The result's words with the cuts told, which are logged too.
std::string with_cut_note(std::string message, const std::vector<IptcCut>& cuts,
                          const std::string& what) {
  const std::string note = iptc_cut_note(cuts);
  if (note.empty()) return message;
  log::warning(what + ": " + note);
  return message + (message.empty() ? "" : "\n") + note;
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// What a write run printed, its errors included ("Error: File not found - ...").
std::string output_text(const EtRunResult& r) {
  if (trim_unicode(r.err).empty()) return r.out;
  return r.out + "\n" + r.err;
}

std::string with_refused(std::string message, const std::string& refused) {
  if (refused.empty()) return message;
  return message + (message.empty() ? "" : "\n") + refused;
}

// Success as ExifTool's words for a one-file write tell it.
WriteResult judge_write_output(const std::string& out) {
  const std::string lower = ascii_lower(out);
  const std::string trimmed = trim_unicode(out);
  const bool zero = lower.find("0 image") != std::string::npos;
  if (lower.find("updated") != std::string::npos && !zero) return {true, trimmed};
  if (lower.find("error") != std::string::npos || zero) return {false, trimmed};
  if (!trimmed.empty()) return {true, trimmed};
  return {false, "unexpected: "};
}

}  // namespace

WriteResult et_write_iptc(const std::filesystem::path& filepath, const LocationFields& fields,
                          const EtRunOptions& run) {
  return et_write_iptc(filepath, fields, et_command(run));
}

std::map<std::string, IptcBlockText> et_iptc_block_texts(
    const std::vector<std::string>& file_args, const std::vector<IptcWrite>& writes,
    const EtCommand& command, std::optional<std::chrono::milliseconds> timeout) {
  return iptc_block_texts(
      file_args, writes,
      iptc_read_through([&](const std::vector<std::string>& a) { return command(a, timeout); }));
}

namespace {

// One photo's location write under the write lock, its IPTC block read first
// so that its encoding is kept; judge reads a finished run's answer.
template <class Judge>
WriteResult write_one(const std::filesystem::path& filepath, const LocationFields& fields,
                      bool xmp_copies, const EtCommand& command, Judge judge) {
  if (nothing_to_write(fields)) return {false, "nothing to write"};
  const std::string file = et_file_arg(filepath);
  EtRunResult r;
  std::vector<IptcCut> cuts;
  {
    std::lock_guard lock(et_write_lock());
    const auto block = et_iptc_block_texts({file}, iptc_writes(fields), command)[file];
    auto w = write_args(fields, xmp_copies, block);
    cuts = std::move(w.cuts);
    w.args.push_back(file);
    r = command(w.args, std::nullopt);
  }
  if (r.timed_out()) return {false, "exiftool timeout"};
  if (!r.ok()) return {false, r.error};
  WriteResult w = judge(r);
  if (w.ok) w.message = with_cut_note(w.message, cuts, filepath.string());
  return w;
}

}  // namespace

WriteResult et_write_iptc(const std::filesystem::path& filepath, const LocationFields& fields,
                          const EtCommand& command) {
  return write_one(filepath, fields, true, command,
                   [](const EtRunResult& r) { return judge_write_output(output_text(r)); });
}

BatchWriteResult et_write_iptc_batch(const std::vector<std::filesystem::path>& filepaths,
                                     const LocationFields& fields, const EtRunOptions& run) {
  return et_write_iptc_batch(filepaths, fields, et_command(run));
}

BatchWriteResult et_write_iptc_batch(const std::vector<std::filesystem::path>& filepaths,
                                     const LocationFields& fields, const EtCommand& command) {
  const int n = static_cast<int>(filepaths.size());
  if (nothing_to_write(fields)) return {0, n, "nothing to write"};
  // A path no argument line can carry fails on its own; the others are written.
  std::string refused;
  std::vector<std::string> sent;
  for (const auto& p : filepaths) {
    std::string why;
    if (auto arg = et_sendable_file_arg(p, &why)) {
      sent.push_back(std::move(*arg));
    } else {
      log::warning("et_write_iptc_batch: " + p.string() + ": " + why);
      refused += (refused.empty() ? "" : "\n") + p.string() + ": " + why;
    }
  }
  if (sent.empty()) return {0, n, refused};
  static const std::regex UPDATED(R"((\d+) image files? updated)");
  int num_ok = 0;
  std::vector<IptcCut> cuts;
  std::string said;
  {
    std::lock_guard lock(et_write_lock());
    // One write per kind of block, each in its own encoding.
    for (const auto& [block, files] :
         by_block_text(fields, sent, command, seconds(std::max<long long>(30, 2LL * n)))) {
      auto w = write_args(fields, true, block);
      if (cuts.empty()) cuts = std::move(w.cuts);
      w.args.insert(w.args.end(), files.begin(), files.end());
      const EtRunResult r = command(
          w.args, seconds(std::max<long long>(60, 3LL * static_cast<long long>(files.size()))));
      std::string text = r.timed_out() ? "exiftool timeout"
                         : !r.ok()     ? r.error
                                       : trim_unicode(output_text(r));
      std::smatch m;
      if (r.ok() && std::regex_search(r.out, m, UPDATED)) {
        try {
          num_ok += std::stoi(m[1].str());
        } catch (const std::out_of_range&) {
          // Digits only (the pattern): a count beyond int is no count of this batch.
          tess::log::warning("ExifTool reported an impossible count of updated files: " +
                             m[1].str());
        }
      }
      said += (said.empty() ? "" : "\n") + text;
    }
  }
  std::string message = with_refused(said, refused);
  if (num_ok > 0) message = with_cut_note(message, cuts, "et_write_iptc_batch");
  return {num_ok, n - num_ok, message};
}

std::map<std::string, LocationFields> et_read_iptc_batch(
    const std::vector<std::filesystem::path>& filepaths, const EtRunOptions& run) {
  return et_read_iptc_batch(filepaths, et_command(run));
}

std::map<std::string, LocationFields> et_read_iptc_batch(
    const std::vector<std::filesystem::path>& filepaths, const EtCommand& command) {
  std::map<std::string, LocationFields> results;
  if (filepaths.empty()) return results;
  std::vector<std::string> str_paths;
  SourceFileMatcher by_arg;
  std::vector<std::string> args{"-json", "-G1"};
  for (const auto& t : FIELDS) {
    if (t.iptc != nullptr) args.push_back(std::string("-") + t.iptc);
    args.push_back(std::string("-") + t.xmp);
  }
  bool any_sent = false;
  for (const auto& p : filepaths) {
    str_paths.push_back(path_text(p));
    std::string why;
    auto arg = et_sendable_file_arg(p, &why);
    if (!arg) {
      // Fails on its own (an empty record, like an unreadable photo); the rest are read.
      log::error("et_read_iptc_batch failed: " + p.string() + ": " + why);
      continue;
    }
    args.push_back(std::move(*arg));
    by_arg.add(args.back(), str_paths.back());
    any_sent = true;
  }
  try {
    if (!any_sent) throw std::runtime_error("no file to read");
    const EtRunResult r = command(
        args, seconds(std::max<long long>(30, 2LL * static_cast<long long>(filepaths.size()))));
    if (r.timed_out()) throw std::runtime_error(r.error);
    if (!r.ok()) throw std::runtime_error(r.error);
    if (!trim_unicode(r.out).empty()) {
      const Json doc = parse_exiftool_json(r.out);
      if (!doc.is_array()) throw std::runtime_error("exiftool answer is not a list");
      for (std::size_t i = 0; i < doc.size(); ++i) {
        const Json& entry = doc[i];
        if (!entry.is_object()) throw std::runtime_error("exiftool answer entry is not an object");
        // ExifTool leaves unreadable files out of its list, so entries are matched to the
        // inputs by the name it echoes, not by their place in the list.
        std::string key;
        if (auto sf = entry.find("SourceFile"); sf != entry.end()) {
          const std::string source = json_text(*sf);
          key = by_arg.find(source).value_or(source);
        } else if (i < str_paths.size()) {
          key = str_paths[i];
        }
        results[key] = held_fields(entry);
      }
    }
  } catch (const std::exception& e) {
    log::error(std::string("et_read_iptc_batch failed: ") + e.what());
  }
  for (const auto& p : str_paths) results.try_emplace(p);
  return results;
}

WriteResult write_iptc_location(const std::filesystem::path& filepath, const LocationFields& fields,
                                const EtRunOptions& run) {
  // Through the runner like every write: its time-out removes a killed
  // write's temporary file, which would refuse every later write.
  return write_one(filepath, fields, false, et_command(run), [](const EtRunResult& r) {
    return WriteResult{r.exit_code == 0, trim_unicode(output_text(r))};
  });
}

}  // namespace tess::geotagger
