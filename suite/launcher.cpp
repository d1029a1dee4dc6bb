/*
 * Finds and starts another program of the suite from a menu key. launch_tool is the whole path:
 * find_tool looks the key up in the calling program's map, tool_candidates lists where the
 * executable could be, find_tool_command takes the first path that exists, and the platform layer
 * starts it. The maps are built once and only read afterwards, while the disk is searched anew at
 * each launch of a known key.
 */
#include "suite/launcher.h"

#include <system_error>

#include "suite/paths.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

// The menu key is separate from the target's own key: "sync" leads to Concordell, whose file names
// and messages come from program_key and program_name.
ToolEntry entry(std::string key, ProgramId target, std::vector<std::string> extra = {}) {
  const std::string script(program_key(target));
  return {std::move(key), script, {script, std::string(program_name(target))}, std::move(extra)};
}

std::vector<ToolEntry> make_map(ProgramId program) {
  using P = ProgramId;
  // Not a program of its own: it starts Marrowick with an extra argument, which is why Marrowick's
  // map holds it too.
  const ToolEntry poi = entry("poimanager", P::Marrowick, {"--poi-manager"});
  switch (program) {
    case P::Marrowick:
      return {entry("glimmerand", P::Glimmerand), entry("sync", P::Concordell),
              entry("judderby", P::Judderby), entry("ostrevel", P::Ostrevel), poi};
    case P::Glimmerand:
      return {entry("marrowick", P::Marrowick), entry("glimmerand", P::Glimmerand),
              entry("sync", P::Concordell),     entry("judderby", P::Judderby),
              entry("ostrevel", P::Ostrevel),   poi};
    case P::Judderby:
      return {entry("marrowick", P::Marrowick), entry("glimmerand", P::Glimmerand),
              entry("sync", P::Concordell), entry("ostrevel", P::Ostrevel), poi};
    case P::Ostrevel:
      // The key here is "concordell", not "sync" as in the other maps that list this program, so
      // looking up "sync" for Ostrevel finds nothing.
      return {entry("marrowick", P::Marrowick), entry("glimmerand", P::Glimmerand),
              entry("concordell", P::Concordell), entry("judderby", P::Judderby), poi};
    case P::Concordell:
      return {entry("marrowick", P::Marrowick), entry("glimmerand", P::Glimmerand),
              entry("judderby", P::Judderby), entry("ostrevel", P::Ostrevel), poi};
  }
  return {};
}

}  // namespace

const std::vector<ToolEntry>& tool_map(ProgramId program) {
  // Indexed by the enum's integer value, so the order here must match the order of the ProgramId
  // enumerators. Being static, the maps stay in place, and the pointers find_tool returns into
  // them remain valid after the call.
  static const std::vector<ToolEntry> maps[] = {
      make_map(ProgramId::Marrowick), make_map(ProgramId::Glimmerand),
      make_map(ProgramId::Ostrevel), make_map(ProgramId::Judderby),
      make_map(ProgramId::Concordell)};
  return maps[static_cast<int>(program)];
}

const ToolEntry* find_tool(ProgramId program, std::string_view key) {
  for (const auto& t : tool_map(program))
    if (t.key == key) return &t;
  return nullptr;
}

LaunchPlaces default_launch_places(ProgramId program) {
  LaunchPlaces p;
  p.exe_dir = platform::executable_dir();
  p.program_folder = paths().script_dir;
  if (program == ProgramId::Glimmerand)
    p.install_dir = platform::local_appdata_root() / "Programs" / "Tessavane";
  return p;
}

std::vector<fs::path> tool_candidates(ProgramId program, const ToolEntry& tool,
                                      const LaunchPlaces& places) {
  std::vector<fs::path> out;
  auto add_each = [&](const fs::path& dir) {
    // An empty folder joined with a name would give a relative path, which is of no use to the
    // search.
    if (dir.empty()) return;
    for (const auto& name : tool.executables) out.push_back(dir / name);
  };
  if (program == ProgramId::Glimmerand) {
    add_each(places.install_dir);
    add_each(places.exe_dir);
    if (!places.program_folder.empty())
      add_each(places.program_folder / "dist" / (tool.script_name + ".dist"));
    return out;
  }
  add_each(places.exe_dir);
  if (!places.program_folder.empty())
    for (const auto& name : tool.executables) {
      // Both folders are tried for one name before the next name: for "concordell" and
      // "Concordell" that is concordell.dist/concordell, dist/concordell,
      // concordell.dist/Concordell, dist/Concordell.
      out.push_back(places.program_folder / (tool.script_name + ".dist") / name);
      out.push_back(places.program_folder / "dist" / name);
    }
  return out;
}

std::optional<std::vector<std::string>> find_tool_command(ProgramId program, const ToolEntry& tool,
                                                          const LaunchPlaces& places) {
  for (const auto& cand : tool_candidates(program, tool, places)) {
    std::error_code ec;
    // Relative places would depend on the working folder; they are never used.
    if (!cand.is_absolute() || !fs::exists(cand, ec)) continue;
    std::vector<std::string> argv{cand.string()};
    argv.insert(argv.end(), tool.extra_args.begin(), tool.extra_args.end());
    return argv;
  }
  return std::nullopt;
}

LaunchResult launch_tool(ProgramId program, std::string_view key,
                         const std::optional<LaunchPlaces>& places) {
  LaunchResult res;
  const ToolEntry* tool = find_tool(program, key);
  // The status is still its initial UnknownTool here, and script_name stays empty.
  if (!tool) return res;
  res.script_name = tool->script_name;
  auto argv = find_tool_command(program, *tool, places ? *places : default_launch_places(program));
  if (!argv) {
    res.status = LaunchStatus::NotFound;
    return res;
  }
  if (!platform::launch_detached(*argv, &res.error)) {
    res.status = LaunchStatus::StartFailed;
    return res;
  }
  res.status = LaunchStatus::Started;
  return res;
}

std::string tool_not_found_text(ProgramId program, const std::string& script_name) {
  return script_name + " is not installed.\nIt should be in the same folder as " +
         std::string(program_name(program)) + ".";
}

}  // namespace tess
