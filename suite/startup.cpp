/*
 * Brings a program to a working state (paths, logging, removal of leftovers, private temporary
 * folder) and offers a way to end it that skips static destruction. The order in start_program
 * matters: the log file and the removal need the folders from init_paths, and later steps report
 * through the logging set up before them. Failing to set up a log file ends the start, while a
 * missing temporary folder only leaves a warning.
 */
#include "suite/startup.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>

#include "suite/exiftool.h"
#include "suite/file_write.h"
#include "suite/log.h"
#include "suite/platform/folders.h"
#include "suite/platform/secret.h"
#include "suite/process_start.h"

namespace fs = std::filesystem;

namespace tess {

std::string log_file_name(ProgramId program, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  // The stamp is 15 characters plus the zero, within the buffer; year first makes names with one
  // prefix sort by local time.
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  const char* prefix = program == ProgramId::Ostrevel ? "ostrevel_" : "batch_";
  return std::string(prefix) + stamp + ".log";
}

std::string runtime_line() {
  // The integer division keeps year digits only: 202002 / 100 gives "C++ 2020".
  std::string line = "C++ " + std::to_string(__cplusplus / 100) + " (GCC " __VERSION__ ")";
  utsname u{};
  if (::uname(&u) == 0) line += std::string(", ") + u.sysname + " " + u.release;
  return line + ", platform posix";
}

StartupResult start_program(ProgramId program, const fs::path& script_dir) {
  StartupResult res;
  const Paths& p = init_paths(script_dir);
  const std::string name(program_name(program));
  select_exiftool_program(program);

  log::Config cfg;
  cfg.logger_name = name;
  switch (program) {
    case ProgramId::Marrowick:
    case ProgramId::Ostrevel: {
      std::error_code ec;
      platform::create_private_dirs(p.log_dir, ec);
      if (ec) {
        res.error = "cannot create the log folder " + p.log_dir.string() + ": " + ec.message();
        return res;
      }
      res.log_file = p.log_dir / log_file_name(program, std::time(nullptr));
      cfg.style = log::Style::File;
      cfg.min_level = log::Level::Info;
      cfg.file = res.log_file;
      // A program that logs to a file does not start without it: this returns before res.ok is
      // set.
      if (!log::configure(cfg, &res.error)) return res;
      log::info(std::string(60, '='));
      log::info(name + " " + APP_VERSION + " started, log: " + res.log_file.string());
      if (program == ProgramId::Marrowick) log::info(runtime_line());
      break;
    }
    case ProgramId::Judderby:
      cfg.style = log::Style::StderrNamed;
      cfg.min_level = log::Level::Info;
      log::configure(cfg);
      break;
    case ProgramId::Concordell:
    case ProgramId::Glimmerand:
      cfg.style = log::Style::StderrBare;
      cfg.min_level = log::Level::Warning;
      log::configure(cfg);
      break;
  }
  // start_process runs before logging exists, so what it found is reported only here.
  log_process_start();
  platform::restrict_secret_key();
  // What writers killed part-way left in the data folder (config, caches,
  // logs), now that no live process can own it.
  clear_leftover_temp_files(p.user_data_dir, true);
  std::string why;
  if (!platform::private_temp_dir("tessavane", &why)) {
    res.warning = "Photo fields cannot be read or written: " + why;
    log::error(res.warning);
  }
  res.ok = true;
  return res;
}

void run_and_exit(const std::function<void()>& body) {
  int status = 0;
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output could
  // be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tess
