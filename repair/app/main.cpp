// Ostrevel: repairs damaged JPEG files and lets the user review each repair.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "repair/program_setup.h"
#include "repair/ui/ostrevel_app.h"
#include "suite/exiftool.h"
#include "suite/paths.h"
#include "suite/process_start.h"
#include "suite/startup.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/tk.h"

int main(int argc, char** argv) {
  tess::start_process();
  tess::StartupResult started = tess::start_program(tess::ProgramId::Ostrevel);
  // A failed start is only reported on stderr; the program still goes on to open its window.
  if (!started.ok) std::fprintf(stderr, "%s\n", started.error.c_str());
  tess::select_exiftool_program(tess::ProgramId::Ostrevel);
  tess::repair::load_ostrevel_settings(tess::paths().config_file);

  const std::vector<std::string> files =
      tess::repair::files_from_command_line(std::vector<std::string>(argv + 1, argv + argc));
  // The app is declared after the Tk object it is built on, so it is destroyed first.
  tess::run_and_exit([&] {
    tess::tk::Tk tk("Ostrevel");
    tess::repair::ui::OstrevelApp app(tk);
    tess::tk::show_start_warning(tk, "Ostrevel", started.warning);
    // The window is complete before any file is added.
    if (!files.empty()) tk.after(100, [&app, files] { app.load_files(files); });
    // Blocks while the event loop runs, which keeps the app alive for the delayed load that refers
    // to it; that callback holds its own copy of the file list.
    tk.mainloop();
  });
}
