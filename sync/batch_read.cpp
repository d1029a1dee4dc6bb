/*
 * Prepares a batch of photo paths for ExifTool and runs a single read over them. BatchFiles turns
 * each path into an argument and remembers which key it belongs to. run_read_command sends those
 * arguments through the given session or, without one, through a one-shot process, and returns the
 * raw output or throws. key_for then leads from a file name in that output back to the key.
 */
#include "sync/batch_read.h"

#include <algorithm>
#include <stdexcept>

#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"
#include "suite/log.h"
#include "suite/text.h"
#include "sync/exiftool_setup.h"

namespace tess::sync {

BatchFiles::BatchFiles(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::string key = normalize_path_text(p.string());
    std::string why;
    const auto sendable = et_sendable_file_arg(p, &why);
    if (!sendable) {
      log::warning(p.string() + ": " + why);
      refused.push_back({std::move(key), std::move(why)});
      continue;
    }
    std::string arg = normalize_path_text(*sendable);
    // keys and args grow together and a refused path enters neither, so the same index means the
    // same photo in both.
    keys.push_back(key);
    args.push_back(arg);
    key_of_arg.add(arg, key);
  }
}

std::string BatchFiles::key_for(const std::string& source_file) const {
  std::string norm = normalize_path_text(source_file);
  // A name that matches no argument falls back to its own normalised text, so the caller still
  // gets a key.
  return key_of_arg.find(norm).value_or(norm);
}

std::string run_read_command(const std::vector<std::string>& read_args, const BatchFiles& files,
                             ExiftoolSession* session, const OneShotOptions& one_shot) {
  if (files.args.empty()) return {};
  if (session) {
    std::vector<std::string> args = read_args;
    args.insert(args.end(), files.args.begin(), files.args.end());
    EtRunResult r = session->execute(args, SESSION_TIMEOUT);
    if (r.timed_out()) throw std::runtime_error("exiftool timeout");
    if (!r.ok()) throw std::runtime_error(r.error);
    return r.out;
  }
  std::optional<std::string> exe = one_shot.executable ? one_shot.executable : find_exiftool();
  if (!exe || exe->empty()) throw std::runtime_error("exiftool not found");
  std::vector<std::string> args{"-charset", "utf8"};
  args.insert(args.end(), read_args.begin(), read_args.end());
  args.insert(args.end(), files.args.begin(), files.args.end());
  EtRunOptions opts;
  opts.program = ProgramId::Concordell;
  opts.executable = *exe;
  // 50 files get 100 seconds; 10 files would get 20, so the minimum of 30 applies.
  opts.timeout = std::chrono::seconds(std::max<std::size_t>(30, 2 * files.args.size()));
  EtRunResult r = et_run(args, opts);
  if (!r.ok()) throw std::runtime_error(r.error);
  return r.out;
}

}  // namespace tess::sync
