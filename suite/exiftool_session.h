// One resident ExifTool process in stay-open mode that takes command after
// command on its standard input, so a program pays ExifTool's start-up once
// (about 0.2 s, several times the work of one photo).
//
//   ExiftoolSession et;                      // throws ExiftoolNotFound
//   EtRunResult r = et.execute({"-json", "-IPTC:City", et_file_arg(photo)});
//   if (r.timed_out()) ...;                  // the child was already replaced
//   else if (!r.ok()) ...;                   // not sent, or no child to send to
//   parse(r.out);
//   et.close();
//
// The runner's guarantees hold (suite/exiftool_run.h): arguments travel one per
// line, encoded by encode_exiftool_arg; file arguments should be absolute
// (et_file_arg); writes hold et_write_lock() around the call; a command killed
// mid-write leaves no "_exiftool_tmp" file beside the photo. The child is
// killed when the session is destroyed, when the program exits and when the
// program dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "suite/exiftool_run.h"
#include "suite/program.h"

namespace tess::platform {
class Child;
}

namespace tess {

struct ExiftoolNotFound : std::runtime_error {
  ExiftoolNotFound() : std::runtime_error("exiftool not found") {}
};

struct EtSessionOptions {
  // Default: exiftool_command() of the process's locator. A bare name is
  // looked up in the absolute entries of PATH only.
  std::optional<std::string> executable;
  // Given to ExifTool before the stay-open options, e.g. {"-config", file}.
  std::vector<std::string> config_args;
  // Whose runner profile applies (common arguments, default time-out, what is
  // logged). Default: the process's program.
  std::optional<ProgramId> program;
};

class ExiftoolSession {
 public:
  // Starts the child at once. No executable: ExiftoolNotFound; a child that
  // cannot start: std::runtime_error.
  explicit ExiftoolSession(EtSessionOptions opts = {});
  ~ExiftoolSession();
  ExiftoolSession(const ExiftoolSession&) = delete;
  ExiftoolSession& operator=(const ExiftoolSession&) = delete;

  // One command; never throws. `out` and `err` are the command's standard
  // output and error as UTF-8 text, lines joined by "\n" without a trailing
  // one; `exit_code` is the command's status where ExifTool reports it.
  // timed_out(): no whole answer before the time-out (default: the profile's),
  // the child died or stopped reading; the child is then already replaced.
  // Other failures: an argument no line can carry (nothing is sent), a closed
  // session, a child that could not be restarted.
  EtRunResult execute(const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> timeout = {});

  // Asks the child to leave, waits up to 5 s, kills it if need be. Idempotent.
  void close();

  // The current child's process id (tests); -1 when there is none.
  int child_pid() const;

 private:
  struct Shared;
  enum class Answer { Whole, Late, Died };
  void start();
  void stop_child(bool kill_first);
  EtRunResult fail(EtFailure failure, std::string why) const;
  // With lock_ held: one command on the current child, which is replaced
  // when no whole answer comes.
  EtRunResult send_and_wait(const std::vector<std::string>& args, std::string text,
                            std::chrono::milliseconds timeout);
  Answer await_answer(std::chrono::steady_clock::time_point deadline);
  EtRunResult replace_child(const std::vector<std::string>& args, std::string why);

  std::string exe_;
  std::vector<std::string> config_args_;
  ProgramId program_;
  std::unique_ptr<platform::Child> proc_;
  mutable std::mutex lock_;  // one command at a time
  std::shared_ptr<Shared> shared_;
  std::uint64_t sent_ = 0;  // commands sent to the current child
  bool closed_ = false;
};

// One ExifTool command: the arguments after the program's leading options, run with the
// given time-out (none: the profile's) and answered as et_run answers. A run keeps one
// resident session and passes it as this, so each call costs no ExifTool start.
using EtCommand = std::function<EtRunResult(const std::vector<std::string>& args,
                                            std::optional<std::chrono::milliseconds> timeout)>;

// Each call started as its own ExifTool process through et_run.
EtCommand et_command(const EtRunOptions& run = {});
// Each call sent to the session (which must outlive the command).
EtCommand et_command(ExiftoolSession& session);

}  // namespace tess
