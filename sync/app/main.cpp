// Concordell: makes the IPTC and XMP copies of a folder's fields agree and
// merges face regions across formats.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "suite/exiftool.h"
#include "suite/process_start.h"
#include "suite/startup.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/tk.h"
#include "sync/folder_card.h"
#include "sync/ui/concordell_app.h"

int main(int argc, char** argv) {
  tess::start_process();
  tess::StartupResult started = tess::start_program(tess::ProgramId::Concordell);
  if (!started.ok) std::fprintf(stderr, "%s\n", started.error.c_str());
  tess::select_exiftool_program(tess::ProgramId::Concordell);

  const std::vector<std::string> args(argv + 1, argv + argc);
  tess::run_and_exit([&] {
    tess::tk::Tk tk("Concordell");
    tess::sync::ui::ConcordellApp app(tk);
    tess::tk::show_start_warning(tk, "Concordell", started.warning);
    // A folder from the command line starts no count.
    if (std::string folder = tess::sync::folder_from_args(args); !folder.empty())
      app.folder_var().set(folder);
    tk.mainloop();
  });
}
