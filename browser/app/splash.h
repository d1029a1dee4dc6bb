// Glimmerand's splash: a small frameless window with the program's name and
// "Loading...", shown by a child process of the program itself (its toolkit
// and the web-view host each need a main thread of their own) until the
// gallery page has painted its first frame, or 15 seconds at most.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "suite/platform/process.h"

namespace tess::browser {

// The option that starts the program in splash mode, recognised before any
// other argument: `glimmerand -c splash <program folder>`.
inline constexpr const char* SPLASH_OPTION = "-c";

// Top-left corner of the 340 x 160 splash centred on a screen.
std::pair<int, int> splash_position(int screen_width, int screen_height);

// The splash window's own process body: shows it and returns when it is
// gone (15 s at most). Returns the exit code.
int run_splash(const std::filesystem::path& program_folder);

// Starts this executable in splash mode; null when it cannot be started.
std::unique_ptr<platform::Child> show_splash(const std::filesystem::path& program_folder);

}  // namespace tess::browser
