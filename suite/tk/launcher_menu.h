// The Tools menu's side of the companion launcher: starting a sibling
// program by tool key and, when it is not installed, the "Not found" box.
// The search itself is suite/launcher.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "suite/launcher.h"
#include "suite/program.h"
#include "suite/tk/tk.h"

namespace tess::tk {

// GUI thread. Starts the sibling and returns at once; an unknown key does
// nothing; a sibling that is not installed gets the information box "Not
// found" ("<script> is not installed.\nIt should be in the same folder as
// <Program>."). A sibling that exists but cannot start is logged as an error
// of the menu command, without a box.
tess::LaunchResult launch_tool(Tk& tk, tess::ProgramId program, std::string_view key,
                               const Widget& parent = Widget(),
                               const std::optional<tess::LaunchPlaces>& places = std::nullopt);

// Adds a Tools menu entry `label` that calls launch_tool with `key`.
void add_tool_entry(const Widget& menu, std::string_view label, tess::ProgramId program,
                    std::string key,
                    const std::optional<tess::LaunchPlaces>& places = std::nullopt);

}  // namespace tess::tk
