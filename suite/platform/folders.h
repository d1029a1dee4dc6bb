// Linux stand-ins for the per-user folders the programs rely on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tess::platform {

// Value of an environment variable; unset and empty both give nullopt.
std::optional<std::string> env(const char* name);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// Root under which the suite's data folder lives: $LOCALAPPDATA when set,
// else $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path local_appdata_root();

// Folder of the running executable (resolved from /proc/self/exe).
std::filesystem::path executable_dir();

// The suite's per-user configuration root for things kept outside the data
// folder: $XDG_CONFIG_HOME/Tessavane, else ~/.config/Tessavane.
std::filesystem::path config_root();

// The system temporary folder ($TMPDIR, else /tmp).
std::filesystem::path system_temp_dir();

// A per-user private folder under the system temporary folder, created with
// mode 0700: "<name>-<uid>". `name` is a plain folder name (no separators).
// Before it is returned the folder is checked: a real directory (not a
// symlink), owned by this user, with no group or other access. When that
// name is taken by a folder that fails the check (another user made it
// first), a folder this process makes with a random name is used instead.
// Returns nullopt and fills `error` when no private folder can be had.
std::optional<std::filesystem::path> private_temp_dir(const std::string& name,
                                                      std::string* error = nullptr);

// Creates `dir` (mode 0700) if missing and checks it as above.
bool ensure_private_dir(const std::filesystem::path& dir, std::string* error = nullptr);

// Takes group and other access away from `path`, a file or folder of this
// user (a symbolic link is left as it is). False when it stays open to others.
bool restrict_to_owner(const std::filesystem::path& path);

// Creates `dir` with any missing parents, and leaves `dir` itself open to its
// owner only, also when it already existed with looser modes.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

// Writes all of `data` to the open descriptor `fd`, going on after
// interruptions; false (errno set) on a write error.
bool write_all(int fd, std::string_view data);

}  // namespace tess::platform
