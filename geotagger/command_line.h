// What a Marrowick process is, decided once from its command line: the main
// window (plain or with a folder and options preset), a single-photo mode, the
// location data window, the custom POI manager, or the sync error box.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tess::geotagger {

enum class ProcessKind {
  MainWindow,    // the main window, possibly with presets
  ShowLocation,  // the location data window for `target`
  FileNotFound,  // show-location with a target that is not a regular file
  SingleFile,    // `mode` ("geocode" or "ai") on the photo `target`
  SyncError,     // the "Concordell module not found." box
  PoiManager,    // the custom POI manager window
};

struct LaunchPlan {
  ProcessKind kind = ProcessKind::MainWindow;
  bool headless = false;  // some argument was "--headless"
  std::string mode;       // the mode word of a --mode form that applied
  std::string target;     // the third argument, exactly as given
  // Main window presets (only with a geocode or ai target that is not a file).
  std::string preset_folder;     // empty: none
  bool preset_location = false;  // tick "Tag country..." and "Tag Point of Interest"
  bool preset_ai = false;        // tick "Use AI ..."
};

// The first form that applies decides; arguments are compared exactly. Every
// "--headless" is removed before the forms are tried. `is_regular_file`
// defaults to the file system's answer.
LaunchPlan parse_command_line(const std::vector<std::string>& args,
                              const std::function<bool(const std::string&)>& is_regular_file = {});

}  // namespace tess::geotagger
