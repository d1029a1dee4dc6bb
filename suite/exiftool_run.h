// Running ExifTool once per call through a temporary argument file.
//
//   EtRunResult r = et_run({"-json", "-IPTC:City", "/abs/photo.jpg"});
//   if (r.timed_out()) ...; else if (!r.ok()) ...;   // could not run at all
//   parse(r.out);                                    // whatever the exit code
//
// The argument file ("et_XXXXXX.args" in the per-user private temporary
// folder, mode 0600) holds the program's leading options ("-P", "-charset",
// "utf8", "-charset", "filename=utf8") and then the caller's arguments, one
// per line. An argument that ExifTool would not read back unchanged from a
// plain line (a CR or LF anywhere, a leading "#" or white space, an empty
// argument, white space before "=" after a tag name) is written as a
// "#[CSTR]" line with C escapes, so no value can become a second argument;
// other control characters pass unchanged on plain lines. A value starting
// with a space after "-TAG=" gets one extra space, which ExifTool drops.
// Arguments holding a NUL byte, or needing a C-string line while holding "$"
// or "@" (which those lines cannot carry), are refused.
// The file is removed on every way out.
//
// File arguments should be absolute paths (et_file_arg), so none can be read
// as an option.
//
// Writes (and Glimmerand's every run) hold et_write_lock() around the call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/exiftool_leftovers.h"
#include "suite/program.h"
#include "suite/text.h"

namespace tess {

// How a program's runner behaves; keyed by ProgramId.
struct EtRunnerProfile {
  std::vector<std::string> leading;  // written before the caller's arguments
  // A resident session's common arguments (ExiftoolSession).
  std::vector<std::string> session_leading;
  std::chrono::milliseconds default_timeout{30000};
  bool log_failures = true;         // "exiftool rc=", "exiftool TIMEOUT ", "exiftool exception: "
  bool normalise_line_ends = true;  // CR LF and CR become LF in the output text
  bool strict_utf8 = false;         // output that is not UTF-8 fails the call
};

const EtRunnerProfile& et_runner_profile(ProgramId program);

// The line that carries `arg` in an argument file or a -stay_open stream,
// without its line break. nullopt (with `error`) when it cannot be carried.
std::optional<std::string> encode_exiftool_arg(std::string_view arg, std::string* error = nullptr);

// `path` made absolute against the working folder (never starts with "-").
std::string et_file_arg(const std::filesystem::path& path);

// et_file_arg(path) when an argument file or session can carry it; else
// nullopt with the reason in `why`. A batch leaves such a path out, so it
// fails on its own and the rest of the batch runs.
std::optional<std::string> et_sendable_file_arg(const std::filesystem::path& path,
                                                std::string* why = nullptr);

enum class EtFailure { None, Timeout, Error };

struct EtRunResult {
  EtFailure failure = EtFailure::None;
  std::string error;   // why the call failed (empty on success)
  int exit_code = -1;  // ExifTool's exit code when it ran to the end
  std::string out;     // standard output (text unless binary_output)
  std::string err;     // standard error, as text
  bool ok() const { return failure == EtFailure::None; }  // ran to the end; exit code not judged
  bool timed_out() const { return failure == EtFailure::Timeout; }
};

struct EtRunOptions {
  // Default: the profile's (30 s; Concordell 60 s).
  std::optional<std::chrono::milliseconds> timeout;
  // Default: the process's program (select_exiftool_program).
  std::optional<ProgramId> program;
  // Default: exiftool_command() of the process's locator. A bare name is
  // looked up in the absolute entries of PATH only.
  std::optional<std::string> executable;
  // Return standard output untouched (e.g. "-b" extractions).
  bool binary_output = false;
};

// "exiftool timed out after 2.5s"
std::string et_timeout_error(std::chrono::milliseconds timeout);

// Logs a finished call as the profile says: "exiftool TIMEOUT 2.5s",
// "exiftool exception: <error>", "exiftool rc=<code>, stderr=<start>".
void et_log_result(const EtRunnerProfile& profile, const EtRunResult& res,
                   std::chrono::milliseconds timeout);

// One ExifTool run. Never throws.
EtRunResult et_run(const std::vector<std::string>& args, const EtRunOptions& opts = {});

// One multi-file command: the files ExifTool named as failed or left
// unchanged, with the text it gave for each, or the command's own failure.
struct EtMultiFileRun {
  bool ran = false;
  std::string error;                          // when !ran
  std::map<std::string, std::string> failed;  // file argument -> why
  int updated = 0;                            // "N image files updated"
};

// `args` followed by the file arguments `files`, sent through `run` (a
// one-shot run or a resident session's command) with "-efile3" and a private
// temporary list, so each file not updated is known by name. Never throws.
EtMultiFileRun et_run_multi(
    const std::function<EtRunResult(const std::vector<std::string>& args)>& run,
    std::vector<std::string> args, const std::vector<std::string>& files);

// The process-wide lock that serialises ExifTool writes (plain, not
// re-entrant). Glimmerand holds it around every run.
std::mutex& et_write_lock();

}  // namespace tess
