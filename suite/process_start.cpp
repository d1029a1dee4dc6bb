#include "suite/process_start.h"

#include <unistd.h>
#include <vips/vips.h>
// Needs vips.h first.
#include <vips/vector.h>

#include <cstdlib>
#include <exception>
#include <locale>
#include <mutex>
#include <string>

#include "suite/image_library.h"
#include "suite/log.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"

namespace tess {
namespace {

ProcessStartReport g_report;

bool runtime_dir_usable() {
  const auto dir = platform::env("XDG_RUNTIME_DIR");
  return dir && std::filesystem::is_directory(*dir) && ::access(dir->c_str(), W_OK | X_OK) == 0;
}

// libstdc++ fills ctype<char>'s narrow cache lazily, a character at a time, from
// whichever thread asks first (std::regex asks); filled here, before any thread of
// ours starts, it is only read after.
void fill_narrow_cache() {
  for (const std::locale& loc : {std::locale::classic(), std::locale()}) {
    const auto& ct = std::use_facet<std::ctype<char>>(loc);
    for (int c = 1; c < 256; ++c) ct.narrow(static_cast<char>(c), '\0');
  }
}

}  // namespace

void start_process(const ProcessStart& start) {
  if (g_report.started) return;
  g_report.started = true;
  const std::vector<std::string> started_with = platform::environment_copy();
  g_report.threads_before = platform::threads_started_since_load().size();
  fill_narrow_cache();
  for (const auto& [name, value] : start.own_env) ::setenv(name.c_str(), value.c_str(), 0);
  if (!runtime_dir_usable()) {
    g_report.vector_code_off = true;
    ::setenv("VIPS_NOVECTOR", "1", 0);
  }
  try {
    start_image_library();
    if (g_report.vector_code_off) vips_vector_set_enabled(FALSE);
  } catch (const std::exception& e) {
    // Retried where the library is used; logged by log_process_start.
    g_report.image_library_error = e.what();
  }
  platform::keep_own_environment(started_with);
}

const ProcessStartReport& process_start_report() { return g_report; }

void log_process_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_report.vector_code_off && vips_vector_isenabled() == FALSE)
      log::warning(
          "The image library's vector code is off for this run: there is no runtime folder "
          "(XDG_RUNTIME_DIR) to keep its generated code in");
    if (!g_report.image_library_error.empty())
      log::error("At start: " + g_report.image_library_error);
    if (g_report.threads_before > 0)
      log::warning("The process started " + std::to_string(g_report.threads_before) +
                   " thread(s) before its settings were made");
  });
}

}  // namespace tess
