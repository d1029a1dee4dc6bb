// Judderby: finds poor-quality photos and rates, trashes or reviews them.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "rater/analysis.h"
#include "rater/ui/judderby_app.h"
#include "suite/exiftool.h"
#include "suite/process_start.h"
#include "suite/startup.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/tk.h"

// Sets up what the whole process shares (the suite's start-up, the exiftool choice, the image
// library) before any window exists. The command-line arguments then give the start folder, and
// the window, the app and its main loop live inside run_and_exit.
int main(int argc, char** argv) {
  tess::start_process();
  tess::StartupResult started = tess::start_program(tess::ProgramId::Judderby);
  // A failed start is printed and the program still goes on.
  if (!started.ok) std::fprintf(stderr, "%s\n", started.error.c_str());
  tess::select_exiftool_program(tess::ProgramId::Judderby);
  tess::rater::init_image_library();

  std::vector<std::string> args(argv + 1, argv + argc);
  tess::rater::ui::AppOptions options;
  options.start_folder = tess::rater::ui::start_folder_from_args(args);

  tess::run_and_exit([&] {
    tess::tk::Tk tk("Judderby");
    tess::rater::ui::JudderbyApp app(tk, options);
    tess::tk::show_start_warning(tk, "Judderby", started.warning);
    tk.mainloop();
  });
}
