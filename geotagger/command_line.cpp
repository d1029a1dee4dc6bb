/*
 * Strips "--headless" wherever it stands, then tries the "--mode" form and after it the POI
 * manager form. A "--mode" form applies only with a known word and a non-empty target; otherwise
 * the plan keeps its defaults, which open the main window.
 */
#include "geotagger/command_line.h"

#include <filesystem>
#include <system_error>

namespace tess::geotagger {

LaunchPlan parse_command_line(const std::vector<std::string>& all_args,
                              const std::function<bool(const std::string&)>& is_regular_file) {
  auto is_file = [&](const std::string& p) {
    if (is_regular_file) return is_regular_file(p);
    std::error_code ec;
    // The error_code overload does not throw: a path that is missing or cannot be queried counts
    // as not a file.
    return std::filesystem::is_regular_file(std::filesystem::path(p), ec);
  };
  LaunchPlan plan;
  std::vector<std::string> args;
  for (const auto& a : all_args) {
    if (a == "--headless")
      plan.headless = true;
    else
      args.push_back(a);
  }

  if (args.size() >= 2 && args[0] == "--mode") {
    const std::string& mode = args[1];
    const std::string target = args.size() >= 3 ? args[2] : std::string();
    const bool known =
        mode == "show-location" || mode == "geocode" || mode == "ai" || mode == "sync";
    if (known && !target.empty()) {
      plan.mode = mode;
      plan.target = target;
      if (mode == "show-location") {
        plan.kind = is_file(target) ? ProcessKind::ShowLocation : ProcessKind::FileNotFound;
      } else if (mode == "sync") {
        plan.kind = ProcessKind::SyncError;
      } else if (is_file(target)) {
        plan.kind = ProcessKind::SingleFile;
      } else {
        // With {"--mode", "ai", "photos"} and photos a folder, preset_folder becomes "photos" and
        // preset_ai true; a path that does not exist lands here too.
        plan.kind = ProcessKind::MainWindow;
        plan.preset_folder = target;
        plan.preset_location = mode == "geocode";
        plan.preset_ai = mode == "ai";
      }
      return plan;
    }
  }
  if (!args.empty() && args[0] == "--poi-manager") plan.kind = ProcessKind::PoiManager;
  return plan;
}

}  // namespace tess::geotagger
