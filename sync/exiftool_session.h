// One resident ExifTool process in stay-open mode that takes command after
// command on its standard input, so a run pays ExifTool's start-up once.
//
//   ExiftoolBatch et;                        // throws ExiftoolNotFound
//   std::string out = et.execute({"-json", "-IPTC:City", "/abs/a.jpg"});
//   if (out == ExiftoolBatch::TIMEOUT) ...   // the child was replaced
//   et.close();
//
// Arguments travel one per line; a value that a plain line would not carry
// exactly (a line break, leading blank, leading "#") goes as a "#[CSTR]" line.
// The child is killed when the session is destroyed, when the program exits,
// and (through its parent-death signal) when the program dies.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess::platform {
class Child;
}

namespace tess::sync {

struct ExiftoolNotFound : std::runtime_error {
  ExiftoolNotFound() : std::runtime_error("exiftool not found") {}
};

// Concordell's ExifTool: next to the program, else on the search path; found
// once and remembered, a miss is searched again next time.
std::optional<std::string> find_exiftool();

// The ExifTool configuration file that makes the ACDSee region structure
// writable ("XMP-acdsee-rs:Regions"), kept in the per-user private temporary
// folder (written again when missing or changed); empty when that fails.
std::string regions_config_path();

class ExiftoolBatch {
 public:
  static constexpr const char* TIMEOUT = "[TIMEOUT]";
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};

  // Starts the child at once. Without a path, find_exiftool() decides and
  // none throws ExiftoolNotFound. A child that cannot start throws
  // std::runtime_error.
  explicit ExiftoolBatch(std::optional<std::string> et_path = std::nullopt);
  ~ExiftoolBatch();
  ExiftoolBatch(const ExiftoolBatch&) = delete;
  ExiftoolBatch& operator=(const ExiftoolBatch&) = delete;

  // ExifTool's standard output for one command, lines joined by "\n" without
  // a trailing one; TIMEOUT when the command could not be delivered or gave no
  // end of response in time (the child is then already replaced). Throws
  // std::invalid_argument for an argument no line can carry (nothing is sent),
  // std::runtime_error on a closed session or a failed restart.
  std::string execute(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // Asks the child to leave, waits up to 5 s, kills it if need be. Idempotent.
  void close();

  // The current child's process id (tests); -1 when there is none.
  int child_pid() const;

 private:
  struct Shared;
  void _start();
  void _stop_child(bool kill_first);

  std::string _et_path;
  std::unique_ptr<platform::Child> _proc;
  mutable std::mutex _lock;  // one command at a time
  std::shared_ptr<Shared> _shared;
  bool _closed = false;
};

}  // namespace tess::sync
