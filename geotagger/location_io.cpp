#include "geotagger/location_io.h"

#include <algorithm>
#include <chrono>
#include <regex>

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

constexpr std::size_t LEADING_WRITE_ARGS = 3;

// Leading write options, then the IPTC and XMP assignments of the non-empty fields.
std::vector<std::string> write_args(const LocationFields& f) {
  std::vector<std::string> args{"-overwrite_original", "-charset", "utf8"};
  std::vector<IptcWrite> iptc;
  for (const auto& t : FIELDS) {
    const std::string& value = f.*t.field;
    if (value.empty()) continue;
    const std::string one_line = line_breaks_to_blanks(value);
    if (t.iptc != nullptr) {
      args.push_back(tag_assignment(t.iptc, one_line));
      iptc.emplace_back(t.iptc, one_line);
    }
    args.push_back(tag_assignment(t.xmp, one_line));
  }
  const auto utf8 = iptc_utf8_args(iptc);
  args.insert(args.begin() + LEADING_WRITE_ARGS, utf8.begin(), utf8.end());
  return args;
}

EtRunResult locked_run(const EtCommand& command, const std::vector<std::string>& args,
                       std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(et_write_lock());
  return command(args, timeout);
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// What a write run printed, its errors included ("Error: File not found - ...").
std::string output_text(const EtRunResult& r) {
  if (trim_unicode(r.err).empty()) return r.out;
  return r.out + "\n" + r.err;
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

EtCommand et_command(const EtRunOptions& run) {
  return [run](const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> timeout) {
    EtRunOptions opts = run;
    if (timeout) opts.timeout = timeout;
    return et_run(args, opts);
  };
}

EtCommand et_command(ExiftoolSession& session) {
  return [&session](const std::vector<std::string>& args,
                    std::optional<std::chrono::milliseconds> timeout) {
    return session.execute(args, timeout);
  };
}

WriteResult et_write_iptc(const std::filesystem::path& filepath, const LocationFields& fields,
                          const EtRunOptions& run) {
  return et_write_iptc(filepath, fields, et_command(run));
}

WriteResult et_write_iptc(const std::filesystem::path& filepath, const LocationFields& fields,
                          const EtCommand& command) {
  auto args = write_args(fields);
  if (args.size() == LEADING_WRITE_ARGS) return {false, "nothing to write"};
  args.push_back(et_file_arg(filepath));
  const EtRunResult r = locked_run(command, args, std::nullopt);
  if (r.timed_out()) return {false, "exiftool timeout"};
  if (!r.ok()) return {false, r.error};
  return judge_write_output(output_text(r));
}

BatchWriteResult et_write_iptc_batch(const std::vector<std::filesystem::path>& filepaths,
                                     const LocationFields& fields, const EtRunOptions& run) {
  return et_write_iptc_batch(filepaths, fields, et_command(run));
}

BatchWriteResult et_write_iptc_batch(const std::vector<std::filesystem::path>& filepaths,
                                     const LocationFields& fields, const EtCommand& command) {
  const int n = static_cast<int>(filepaths.size());
  auto args = write_args(fields);
  if (args.size() == LEADING_WRITE_ARGS) return {0, n, "nothing to write"};
  for (const auto& p : filepaths) args.push_back(et_file_arg(p));
  const EtRunResult r = locked_run(command, args, seconds(std::max<long long>(60, 3LL * n)));
  if (r.timed_out()) return {0, n, "exiftool timeout"};
  if (!r.ok()) return {0, n, r.error};
  static const std::regex UPDATED(R"((\d+) image files? updated)");
  std::smatch m;
  int num_ok = 0;
  if (std::regex_search(r.out, m, UPDATED)) {
    try {
      num_ok = std::stoi(m[1].str());
    } catch (...) {
      num_ok = 0;
    }
  }
  return {num_ok, n - num_ok, trim_unicode(output_text(r))};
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
  std::vector<std::string> args{"-json",
                                "-IPTC:Country-PrimaryLocationName",
                                "-IPTC:Province-State",
                                "-IPTC:City",
                                "-IPTC:Sub-location",
                                "-XMP-iptcExt:LocationShownLocationName"};
  for (const auto& p : filepaths) {
    str_paths.push_back(path_text(p));
    args.push_back(et_file_arg(p));
    by_arg.add(args.back(), str_paths.back());
  }
  try {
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
        auto field = [&](const char* name) {
          auto it = entry.find(name);
          return it == entry.end() ? std::string() : json_text(*it);
        };
        results[key] = LocationFields{field("Country-PrimaryLocationName"), field("Province-State"),
                                      field("City"), field("Sub-location"),
                                      field("LocationShownLocationName")};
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
  try {
    std::string exe = run.executable.value_or(get_exiftool());
    std::vector<std::string> argv{exe, "-overwrite_original", "-charset", "utf8"};
    std::vector<IptcWrite> iptc;
    for (const auto& t : FIELDS) {
      const std::string& value = fields.*t.field;
      if (value.empty()) continue;
      argv.push_back(tag_assignment(t.iptc != nullptr ? t.iptc : t.xmp, value));
      if (t.iptc != nullptr) iptc.emplace_back(t.iptc, value);
    }
    if (argv.size() == 4) return {false, "nothing to write"};
    const auto utf8 = iptc_utf8_args(iptc);
    argv.insert(argv.begin() + 4, utf8.begin(), utf8.end());
    if (exe.find('/') == std::string::npos) {
      // A bare name is looked up in absolute PATH entries only, never in the
      // working folder (which may be the photo folder).
      auto resolved = lookup_on_search_path(exe);
      if (!resolved) return {false, exe + ": not found on the search path"};
      argv[0] = *resolved;
    }
    // Absolute, so a file name starting with "-" cannot be taken for an option.
    argv.push_back(et_file_arg(filepath));
    platform::ProcessOptions po;
    po.timeout = run.timeout.value_or(seconds(30));
    const platform::ProcessResult r = platform::run_process(argv, po);
    if (!r.started) return {false, r.error};
    if (r.timed_out) return {false, "exiftool timeout"};
    return {r.exit_code == 0 && r.signal == 0, trim_unicode(utf8_text(r.out, true))};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace tess::geotagger
