/*
 * Writes the chosen paths to a list file and starts another program on it, answering the caller in
 * JSON. The steps run in a fixed order (folder, list, program lookup, start), and the first to
 * fail ends the call with its cause under "error".
 */
#include "browser/ostrevel_handoff.h"

#include "suite/file_write.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"

namespace tess::browser {

using Json = nlohmann::json;

std::string ostrevel_list_text(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The separator goes before each path but the first: "a" and "b" give "a\r\nb", one path
    // stands bare, and no paths give an empty text.
    if (i) out += "\r\n";
    out += paths[i];
  }
  return out;
}

Json launch_ostrevel(const std::vector<std::string>& paths, const OstrevelHandoffOptions& opts) {
  if (paths.empty()) return {{"error", "No files provided"}};
  std::string why;
  std::optional<std::filesystem::path> dir = opts.list_dir;
  // A private folder: in the shared temporary folder another user could
  // plant or read the list under this fixed name.
  if (!dir) dir = platform::private_temp_dir("tessavane", &why);
  if (!dir) return {{"error", why}};
  const auto list = *dir / "ostrevel_files.txt";
  // Written before the start, so the new process finds a complete list; mode 0600 keeps it to its
  // owner. The name is fixed, so a later call into the same folder replaces the list.
  if (const auto ec = write_file_atomic(list, ostrevel_list_text(paths), {.mode = 0600}))
    return {{"error", ec.message()}};
  const ToolEntry* tool = find_tool(ProgramId::Glimmerand, "ostrevel");
  const LaunchPlaces places =
      opts.places ? *opts.places : default_launch_places(ProgramId::Glimmerand);
  const auto command =
      tool ? find_tool_command(ProgramId::Glimmerand, *tool, places) : std::nullopt;
  if (!command)
    return {{"error", "Ostrevel not found. It should be in the same folder as Glimmerand."}};
  std::vector<std::string> argv = *command;
  argv.push_back("--filelist");
  argv.push_back(list.string());
  if (!platform::launch_detached(argv, &why)) return {{"error", why}};
  // Says only that the start succeeded, not that the program has read the list.
  return {{"ok", true}};
}

}  // namespace tess::browser
