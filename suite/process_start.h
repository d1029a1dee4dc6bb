// The first call of every program's main (and every test and benchmark
// main): the settings the process makes for itself, made while no thread of
// ours runs, and kept from the programs it starts.
//
//   int main(int argc, char** argv) {
//     tess::start_process({.own_env = tess::webview::process_settings()});
//     ...
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tess {

struct ProcessStart {
  // Variables for this process alone (a web view's rendering settings, read
  // by the web process it starts); a value the user set stays. Children
  // started through suite/platform never get them.
  std::vector<std::pair<std::string, std::string>> own_env;
};

struct ProcessStartReport {
  bool started = false;
  // Threads that began after load and before the call: a thread of ours
  // (or a library's started by our code) that could read the environment
  // while it changed.
  std::size_t threads_before = 0;
  // The image library's vector code is off: with no runtime folder it keeps
  // its generated code in a file in the home folder, and a full disk there
  // kills the process (SIGBUS) at the first resize.
  bool vector_code_off = false;
  std::string image_library_error;  // empty: the library started
};

// Sets `start.own_env`, starts the image library and keeps what both set in
// the environment from child processes. Once per process; later calls do
// nothing.
void start_process(const ProcessStart& start = {});

// What the first call found and did (empty before it).
const ProcessStartReport& process_start_report();

// Logs the report's warnings once logging is set up (start_program does).
void log_process_start();

}  // namespace tess
