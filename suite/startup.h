// What every program does first: compute the data folder (migrating the old
// one), then set up its logging the way that program logs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "suite/paths.h"
#include "suite/program.h"

namespace tess {

struct StartupResult {
  bool ok = false;
  std::string error;               // why start-up failed (log folder or file unusable)
  std::filesystem::path log_file;  // empty when the program logs no file
  // Something the program needs is missing (it runs on, with less): shown
  // to the user once the window is up, already logged.
  std::string warning;
};

// Marrowick: log/batch_YYYYmmdd_HHMMSS.log, logger "Marrowick", three first lines.
// Ostrevel: log/ostrevel_YYYYmmdd_HHMMSS.log, two first lines.
// Judderby: info and above on standard error as "LEVEL:Judderby:message".
// Concordell and Glimmerand: only warnings and errors on standard error.
StartupResult start_program(ProgramId program, const std::filesystem::path& script_dir = {});

// Log file name for a start at local time `when`, e.g. "batch_20261217_181403.log".
std::string log_file_name(ProgramId program, std::time_t when);

// The run-time line: compiler, standard library and ", platform posix".
std::string runtime_line();

// Runs a program's window loop and ends the process: status 0 after `body`
// returns, 1 after an exception (its text on standard error). Work still under
// way on other threads ends with the process, so detached workers never meet
// static destructors.
[[noreturn]] void run_and_exit(const std::function<void()>& body);

}  // namespace tess
