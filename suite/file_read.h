// Reading a file, or its start, into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tess {

// The bytes of `file`, or nullopt when it cannot be opened or read through; then
// `error`, when given, holds the system error of the open or of the read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file,
                                           std::error_code* error = nullptr);

// At most `limit` bytes from the start of `file`, as read_whole_file otherwise.
std::optional<std::vector<std::uint8_t>> read_file_start(const std::filesystem::path& file,
                                                         std::size_t limit,
                                                         std::error_code* error = nullptr);

}  // namespace tess
