// Finding the ExifTool executable. Every program of the suite has its own
// search rule (which places, in which order, whether a candidate is test-run,
// whether the result is remembered and saved to config.json); the rules live
// here as data keyed by ProgramId, the search itself is written once.
//
// Start-up: a program calls select_exiftool_program() once before any other
// thread runs, then the discovery that its windows need (init_exiftool() off
// the GUI thread where a window waits for it). The argument-file runner
// (suite/exiftool_run.h) asks exiftool_command() for the executable to start.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "suite/program.h"

namespace tess {

// The ExifTool program's file name on this platform, as texts name it.
inline constexpr const char* EXIFTOOL_FILE = "exiftool";

// One step of a search, in a program's order.
enum class ExiftoolStep {
  Configured,     // top-level "exiftool_path" of config.json
  SearchPath,     // "exiftool" found on PATH
  ProgramFolder,  // SCRIPT_DIR/exiftool
  FixedPlaces,    // the usual install places (ExiftoolPlaces::fixed)
  BareName,       // "exiftool", unconditionally (a last resort left to PATH)
};

struct ExiftoolSearchRule {
  std::vector<ExiftoolStep> order;
  // Each candidate must answer "-ver" with exit code 0 within 10 s.
  bool test_run = false;
  // A configured path must name a regular file (else: anything that exists).
  bool configured_must_be_file = false;
  // Keep the full path found on PATH instead of the bare name.
  bool keep_resolved_search_path = false;
  // init_exiftool() logs "exiftool found: " and writes exiftool_path back.
  bool save_found = false;
  // command() searches when no path is stored yet (else it answers get()).
  bool search_on_run = false;
  // command(): store what such a search found for the rest of the process.
  bool remember_found = true;
  // command() when nothing is stored or found: "exiftool" (left to the
  // search path when started), or no command at all.
  bool fall_back_to_bare_name = true;
};

const ExiftoolSearchRule& exiftool_search_rule(ProgramId program);

// The places a search looks at besides config.json and PATH.
struct ExiftoolPlaces {
  std::filesystem::path program_folder;      // SCRIPT_DIR; empty: skipped
  std::vector<std::filesystem::path> fixed;  // tried in order
};

// SCRIPT_DIR (paths().script_dir) and /usr/local/bin/exiftool,
// /opt/exiftool/exiftool, ~/.local/bin/exiftool (skipped when HOME is unset).
ExiftoolPlaces default_exiftool_places();

// "exiftool" found on PATH: the full path of the first executable regular
// file, looking only in absolute PATH entries.
std::optional<std::string> lookup_on_search_path(const std::string& name = "exiftool");

// Runs `path` once with "-ver" (10 s time-out); true when it exits with 0.
// A missing file, a folder, a non-program, a time-out or a NUL byte give false.
// A bare name is resolved by lookup_on_search_path (never the working folder).
bool test_exiftool(const std::string& path);

// One program's discovery with its state (the path found or chosen).
class ExiftoolLocator {
 public:
  // Without `places` the defaults are computed at every search, so a later
  // init_paths() is seen.
  explicit ExiftoolLocator(ProgramId program, std::optional<ExiftoolPlaces> places = std::nullopt);

  ProgramId program() const;
  void set_program(ProgramId program);

  // The first candidate in the program's order; changes nothing.
  std::optional<std::string> auto_find() const;

  // Search and store. Marrowick and Judderby log "exiftool found: <path>" and
  // write exiftool_path to config.json; a failed write is logged and leaves
  // the path in use (error filled). Nothing found: false, nothing changes.
  // Glimmerand always succeeds (the bare name is its last resort).
  bool init(std::string* error = nullptr);

  // The user's choice: accepted when it passes the "-ver" test; then stored
  // and written to config.json.
  bool set_path(const std::string& path, std::string* error = nullptr);

  // The path found or chosen; empty when none.
  std::string path() const;

  // The path found or chosen, else "exiftool". Never empty; runs nothing.
  std::string get() const;

  // The executable an ExifTool run starts, by the program's rule: the stored
  // path, or a fresh search (remembered when the rule says so), or "exiftool".
  // nullopt: the program has no ExifTool to run.
  std::optional<std::string> command();

 private:
  mutable std::mutex mutex_;
  ProgramId program_;
  std::optional<ExiftoolPlaces> places_;
  std::string path_;
};

// The process's locator (Marrowick's rule until a program selects its own).
ExiftoolLocator& exiftool_locator();
void select_exiftool_program(ProgramId program);

// Shorthands for the process's locator.
inline std::string get_exiftool() { return exiftool_locator().get(); }
inline std::optional<std::string> auto_find_exiftool() { return exiftool_locator().auto_find(); }
inline bool init_exiftool(std::string* error = nullptr) { return exiftool_locator().init(error); }
inline bool set_exiftool_path(const std::string& p, std::string* error = nullptr) {
  return exiftool_locator().set_path(p, error);
}
inline std::optional<std::string> exiftool_command() { return exiftool_locator().command(); }

}  // namespace tess
