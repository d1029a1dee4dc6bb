// Marrowick: reverse-geocodes photos and writes their location fields.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "geotagger/app/poi_manager_window.h"
#include "geotagger/command_line.h"
#include "geotagger/settings.h"
#include "geotagger/single_photo.h"
#include "geotagger/ui/location_window.h"
#include "geotagger/ui/marrowick_app.h"
#include "geotagger/ui/single_photo_boxes.h"
#include "suite/corrupt_register.h"
#include "suite/exiftool.h"
#include "suite/process_start.h"
#include "suite/startup.h"
#include "suite/text.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/tk.h"
#include "suite/webview/webview.h"

namespace {

using tess::geotagger::LaunchPlan;
using tess::geotagger::ProcessKind;

// The POI manager's own loop; the bridge object outlives the window.
int run_poi_manager() {
  namespace gt = tess::geotagger;
  gt::CustomPOIManagerAPI api;
  tess::webview::Host host;
  const char* tiles = std::getenv("TESSAVANE_TILE_URL");
  auto win = gt::open_poi_manager_window(host, api, tiles && *tiles ? tiles : gt::DEFAULT_TILE_URL);
  host.run();
  api.close();
  return 0;
}

// One photo geocoded or analysed; windowed runs answer in boxes over a hidden root.
int run_single_file(const LaunchPlan& plan) {
  namespace gt = tess::geotagger;
  const auto mode = gt::single_mode_from_word(plan.mode);
  if (!mode) return 1;
  const std::filesystem::path file(tess::normalize_path_text(plan.target));
  if (plan.headless)
    return gt::_process_single_file(file, *mode, true, nullptr, std::cout, std::cerr);
  tess::tk::Tk tk("Marrowick");
  tk.call("wm", "withdraw", ".");
  gt::ui::TkSinglePhotoBoxes boxes(tk);
  return gt::_process_single_file(file, *mode, false, &boxes, std::cout, std::cerr);
}

// The main window until it is closed or File > Exit.
int run_main_window(const LaunchPlan& plan, const std::string& start_warning) {
  tess::tk::Tk tk("Marrowick");
  tess::geotagger::ui::MarrowickApp app(tk);
  tess::tk::show_start_warning(tk, "Marrowick", start_warning);
  // Presets run no handler: no count, no AI cost warning.
  if (!plan.preset_folder.empty()) app.set_folder(plan.preset_folder);
  if (plan.preset_location) {
    app.tag_location_var().set(true);
    app.poi_sweep_var().set(true);
  }
  if (plan.preset_ai) app.ai_analyze_var().set(true);
  tk.mainloop();
  return 0;
}

int run(const std::vector<std::string>& args, const std::string& start_warning) {
  const LaunchPlan plan = tess::geotagger::parse_command_line(args);
  switch (plan.kind) {
    case ProcessKind::MainWindow:
      return run_main_window(plan, start_warning);
    case ProcessKind::FileNotFound:
      std::printf("File not found: %s\n", plan.target.c_str());
      return 0;
    case ProcessKind::SyncError: {
      tess::tk::Tk tk("Marrowick");
      tk.call("wm", "withdraw", ".");
      tess::tk::show_error(tk, "Error", "Concordell module not found.");
      return 0;
    }
    case ProcessKind::SingleFile:
      return run_single_file(plan);
    case ProcessKind::ShowLocation:
      tess::geotagger::ui::show_location_data_window(tess::normalize_path_text(plan.target));
      return 0;
    case ProcessKind::PoiManager:
      return run_poi_manager();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process({.own_env = tess::webview::process_settings()});
  tess::StartupResult started = tess::start_program(tess::ProgramId::Marrowick);
  if (!started.ok) {
    std::fprintf(stderr, "Marrowick cannot start: %s\n", started.error.c_str());
    return 1;
  }
  tess::select_exiftool_program(tess::ProgramId::Marrowick);
  tess::start_corrupt_writer();
  tess::_apply_settings();
  int status = 1;
  try {
    status = run(std::vector<std::string>(argv + 1, argv + argc), started.warning);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Marrowick: %s\n", e.what());
  }
  // A run, an endpoint check or a count still under way ends with the process,
  // wherever it is: File > Exit waits for nothing.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
