// Replacing a file's content so that readers see either the old file or the
// whole new one, never a part: the data goes to a temporary file in the same
// folder, reaches the disk, and is renamed over the target. The temporary file
// has no name until it is whole (where the file system allows); its name,
// given just before the rename, says it is ours and which process wrote it,
// so what a killed process leaves is recognised and cleared later.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tess {

struct FileWriteOptions {
  // Permission bits of the new file. Default: those of the file it replaces,
  // else what a plain new file gets (0666 less the umask).
  std::optional<mode_t> mode;
  // Access and modification times to give the new file.
  std::optional<std::array<timespec, 2>> times;
  // Flush the file, and the folder after the rename, to the disk. Off only
  // for caches that are rebuilt when lost.
  bool durable = true;
  // Before writing, remove the target's own temporary files that no live
  // process can own (left by a writer that was killed). Off for caches whose
  // folder is cleared at start instead.
  bool clear_leftovers = true;
};

// Writes `data` to `target` as above. A symbolic link is kept: the file it
// names is replaced. On failure the temporary file is gone, `target` is as it
// was, and the result holds the cause (a system error).
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                  const FileWriteOptions& opts = {});

// The temporary name write_file_atomic gives `target`'s new content in the
// process `pid`: "." + the file's name + ".tess-<pid>-<unique>.tmp", the
// file's name shortened so that the whole fits the folder's name limit.
std::string temp_file_name(const std::filesystem::path& target, pid_t pid, std::string_view unique);

// Clears one of the suite's own folders (the data folder at start): removes
// the temporary files of write_file_atomic that no live process can own (its
// process has ended, or its number now belongs to a later one) from `dir`,
// and from its subfolders when `recursive`; also those an earlier version
// named "." + name + "." + 10 letters or digits, beside their file, that no
// process holds open. Files of other users stay. Returns how many went.
std::size_t clear_leftover_temp_files(const std::filesystem::path& dir, bool recursive);

}  // namespace tess
