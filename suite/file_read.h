// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tess {

// The bytes of `file`, or nullopt when it cannot be opened or read through; then
// `error`, when given, holds the system error of the open or of the read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file,
                                           std::error_code* error = nullptr);

}  // namespace tess
