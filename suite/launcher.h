// Starting a sibling program of the suite from a Tools menu: each program's
// tool map (key -> sibling and extra arguments) and the search for the
// sibling's executable. The "Not found" box (or Glimmerand's page answer)
// is the caller's; this only finds and starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/program.h"

namespace tess {

struct ToolEntry {
  std::string key;                       // e.g. "sync"
  std::string script_name;               // e.g. "concordell": build sub-folder and messages
  std::vector<std::string> executables;  // tried in order, e.g. "concordell", "Concordell"
  std::vector<std::string> extra_args;   // e.g. "--poi-manager"
};

// The program's tool map in table order (Glimmerand's includes itself).
const std::vector<ToolEntry>& tool_map(ProgramId program);
const ToolEntry* find_tool(ProgramId program, std::string_view key);

// Where the search looks.
struct LaunchPlaces {
  std::filesystem::path exe_dir;         // folder of the running executable
  std::filesystem::path program_folder;  // SCRIPT_DIR (build sub-folders below it)
  std::filesystem::path install_dir;     // Glimmerand only; empty: skipped
};

// executable_dir(), paths().script_dir and, for Glimmerand,
// <local data root>/Programs/Tessavane.
LaunchPlaces default_launch_places(ProgramId program);

// The candidate paths in search order. Glimmerand: the install folder, the
// executable's folder, then dist/<script>.dist; the others: the executable's
// folder, then <script>.dist and dist for each name in turn.
std::vector<std::filesystem::path> tool_candidates(ProgramId program, const ToolEntry& tool,
                                                   const LaunchPlaces& places);

// The first candidate that exists (a file or a folder), as its command line
// (the path, then the extra arguments). nullopt: not installed.
std::optional<std::vector<std::string>> find_tool_command(ProgramId program, const ToolEntry& tool,
                                                          const LaunchPlaces& places);

enum class LaunchStatus { Started, UnknownTool, NotFound, StartFailed };

struct LaunchResult {
  LaunchStatus status = LaunchStatus::UnknownTool;
  std::string script_name;  // of the tool, when the key was known
  std::string error;        // StartFailed: why (the later candidates are not tried)
};

// Finds the tool and starts it detached (its own session, no terminal, not
// waited for; it keeps running when this program exits).
LaunchResult launch_tool(ProgramId program, std::string_view key,
                         const std::optional<LaunchPlaces>& places = std::nullopt);

// "<script> is not installed.\nIt should be in the same folder as <Program>."
std::string tool_not_found_text(ProgramId program, const std::string& script_name);

}  // namespace tess
