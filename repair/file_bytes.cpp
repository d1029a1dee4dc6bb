/*
 * Turns a failed read into an error number, and such a number into a line of text.
 */
#include "repair/file_bytes.h"

#include <cstring>
#include <system_error>

#include "suite/file_read.h"

namespace tess::repair {

std::optional<Bytes> read_file_bytes(const std::filesystem::path& file, std::size_t limit,
                                     int* err) {
  std::error_code ec;
  auto data = tess::read_file_start(file, limit, &ec);
  // A successful read leaves `err` untouched, so callers test the result, not the number.
  if (!data && err) *err = ec.value();  // the run log names errno values
  return data;
}

std::string errno_text(int err, const std::string& shown) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + shown + "'";
}

}  // namespace tess::repair
