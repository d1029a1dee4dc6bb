// Replacing a file's content so that readers see either the old file or the
// whole new one, never a part: the data goes to a temporary file in the same
// folder, reaches the disk, and is renamed over the target. The temporary file
// has no name until it is whole (where the file system allows), so a process
// killed while writing leaves nothing behind.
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
};

// Writes `data` to `target` as above. On failure the temporary file is gone,
// `target` is as it was, and the result holds the cause (a system error).
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                  const FileWriteOptions& opts = {});

}  // namespace tess
