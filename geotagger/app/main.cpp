// Marrowick: reverse-geocodes photos and writes their location fields.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "geotagger/settings.h"
#include "suite/corrupt_register.h"
#include "suite/startup.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/tk.h"

namespace fs = std::filesystem;

namespace {

int not_built_yet() {
  std::fprintf(stderr,
               "Marrowick: the main window, the single-photo modes and the custom POI manager "
               "are not part of this build yet.\n");
  return 2;
}

// Decides what this process is from its arguments; the forms whose windows
// exist are run, the others say that they are missing.
int run(const std::vector<std::string>& all_args) {
  std::vector<std::string> args;
  for (const auto& a : all_args)
    if (a != "--headless") args.push_back(a);

  if (args.size() >= 2 && args[0] == "--mode") {
    const std::string& mode = args[1];
    const std::string target = args.size() >= 3 ? args[2] : std::string();
    if (!target.empty()) {
      std::error_code ec;
      if (mode == "show-location") {
        if (!fs::is_regular_file(fs::path(target), ec)) {
          std::printf("File not found: %s\n", target.c_str());
          return 0;
        }
        return not_built_yet();
      }
      if (mode == "sync") {
        tess::tk::Tk tk("Marrowick");
        tk.call("wm", "withdraw", ".");
        tess::tk::show_error(tk, "Error", "Concordell module not found.");
        return 0;
      }
    }
  }
  return not_built_yet();
}

}  // namespace

int main(int argc, char** argv) {
  tess::StartupResult started = tess::start_program(tess::ProgramId::Marrowick);
  if (!started.ok) {
    std::fprintf(stderr, "Marrowick cannot start: %s\n", started.error.c_str());
    return 1;
  }
  tess::start_corrupt_writer();
  tess::_apply_settings();
  int status = run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  return status;
}
