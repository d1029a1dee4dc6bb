/*
 * Connects Tools menu entries to the launcher. add_tool_entry() registers a callback that calls
 * launch_tool(), which tries the start and turns its status into a box, a log line or nothing; the
 * result goes back to the caller in every case.
 */
#include "suite/tk/launcher_menu.h"

#include "suite/log.h"
#include "suite/tk/dialogs.h"

namespace tess::tk {

tess::LaunchResult launch_tool(Tk& tk, tess::ProgramId program, std::string_view key,
                               const Widget& parent,
                               const std::optional<tess::LaunchPlaces>& places) {
  tess::LaunchResult r = tess::launch_tool(program, key, places);
  switch (r.status) {
    case tess::LaunchStatus::Started:
    case tess::LaunchStatus::UnknownTool:
      break;
    case tess::LaunchStatus::NotFound:
      show_info(tk, "Not found", tess::tool_not_found_text(program, r.script_name), parent);
      break;
    case tess::LaunchStatus::StartFailed:
      tess::log::error("Cannot start " + r.script_name + ": " + r.error);
      break;
  }
  return r;
}

void add_tool_entry(const Widget& menu, std::string_view label, tess::ProgramId program,
                    std::string key, const std::optional<tess::LaunchPlaces>& places) {
  Tk& tk = menu.tk();
  // The entry fires after this function has returned, so the closure keeps its own copies of the
  // program, key and places.
  std::string cmd = tk.command(
      [&tk, program, key, places] { launch_tool(tk, program, key, Widget(), places); }, menu);
  menu("add", "command", "-label", label, "-command", cmd);
}

}  // namespace tess::tk
