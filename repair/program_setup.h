// Ostrevel's start-up values that need no window: the files named on the
// command line (and in the browser's list file) and the program's settings
// section of config.json.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "suite/config.h"

namespace tess::repair {

inline constexpr const char* OSTREVEL_SETTINGS_KEY = "ostrevelsettings";

// The program's settings with their defaults: {"auto_open_result": true}.
Json default_ostrevel_settings();

// The defaults overlaid with the keys of the defaults that `config_file`'s
// "ostrevelsettings" object holds (values as stored). A missing or unreadable
// file, or a section that is not an object, leaves the defaults. The section
// also sets the codec's decode limit.
Json load_ostrevel_settings(const std::filesystem::path& config_file);

// The paths to hand to the window, from the arguments after the program name:
// "--files" takes every following argument up to the next one beginning with
// "--", untested; "--filelist" takes the next argument (the last one wins);
// any other argument only when something exists there. The list file's
// existing paths follow the command line's.
std::vector<std::string> files_from_command_line(const std::vector<std::string>& args);

// The list file's lines, trimmed, blank ones skipped, each kept when something
// exists at that path. Reading ends at a line that is not UTF-8.
std::vector<std::string> read_file_list(const std::filesystem::path& list_file);

// Every file under `folder`, at any depth, whose name ends in ".jpg" or
// ".jpeg" in any letter case, without following folder links, sorted as paths:
// component by component, each compared in lower case (a.jpg, sub/c.jpg, z.jpg).
std::vector<std::string> jpeg_files_in_folder(const std::filesystem::path& folder);

// Whether a path names a JPEG by its suffix (".jpg", ".jpeg", any case).
bool has_jpeg_suffix(const std::string& path);

}  // namespace tess::repair
