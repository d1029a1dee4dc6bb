/*
 * Hands a folder choice to the photo browser in two forms, a small JSON file and a list of
 * command-line arguments, and finds the browser's executable. The functions share no state and
 * start no process; the argument list leaves out the program path, which comes from find_browser.
 */
#include "geotagger/browser_handoff.h"

#include "suite/file_write.h"
#include "suite/json_ascii.h"
#include "suite/paths.h"

namespace fs = std::filesystem;

namespace tess::geotagger {

std::string handoff_text(const std::string& folder, bool subfolders) {
  return "{\"folder\": " + json_ascii_string(folder) +
         ", \"subfolders\": " + (subfolders ? "true" : "false") + "}";
}

bool write_handoff_file(const std::string& folder, bool subfolders, const fs::path& file_arg,
                        std::string* error) {
  const fs::path file = file_arg.empty() ? paths().glimmerand_open : file_arg;
  // Mode 0600 keeps the folder's name readable by the owner alone.
  const std::error_code ec =
      write_file_atomic(file, handoff_text(folder, subfolders), {.mode = 0600});
  // The error text is touched only on failure, and the pointer may be null.
  if (ec && error) *error = file.string() + ": " + ec.message();
  return !ec;
}

std::vector<std::string> browser_arguments(const std::string& folder, bool subfolders) {
  std::vector<std::string> args;
  if (!folder.empty()) {
    args.push_back("--folder");
    args.push_back(folder);
  }
  if (subfolders) args.push_back("--subfolders");
  return args;
}

std::optional<fs::path> find_browser(const std::optional<LaunchPlaces>& places) {
  const ToolEntry* tool = find_tool(ProgramId::Marrowick, "glimmerand");
  if (!tool) return std::nullopt;
  auto argv = find_tool_command(ProgramId::Marrowick, *tool,
                                places ? *places : default_launch_places(ProgramId::Marrowick));
  if (!argv || argv->empty()) return std::nullopt;
  // Only the program is returned; any further words of the found command are dropped.
  return fs::path(argv->front());
}

}  // namespace tess::geotagger
