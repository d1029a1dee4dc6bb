// Reading photos and repair outputs into memory, and the text that names a
// file the program cannot read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "suite/jpeg/jpeg_segment.h"  // Bytes

namespace tess::repair {

// At most `limit` bytes from the start of `file` (all of it by default); nullopt
// when it cannot be opened or read (a folder cannot), with the errno in `err`.
std::optional<Bytes> read_file_bytes(const std::filesystem::path& file,
                                     std::size_t limit = SIZE_MAX, int* err = nullptr);

// "[Errno 2] No such file or directory: 'beach.jpg'" for `shown`, the file's name as shown.
std::string errno_text(int err, const std::string& shown);

}  // namespace tess::repair
