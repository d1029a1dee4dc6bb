/*
 * Both public readers share one descriptor loop and differ only in container type and byte limit;
 * a failed open or read gives nullopt, so bytes read before the failure are dropped.
 */
#include "suite/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tess {

namespace {

template <class Out>
std::optional<Out> read_into(const std::filesystem::path& file, std::size_t limit,
                             std::error_code* error) {
  // Success leaves `error` as it was, so callers must test the returned optional.
  auto fail = [&](int err) -> std::optional<Out> {
    if (error) *error = std::error_code(err, std::generic_category());
    return std::nullopt;
  };
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  Out data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(std::min(limit, static_cast<std::size_t>(st.st_size)));  // the file may still grow
  char buf[65536];
  while (data.size() < limit) {
    // Capping the request keeps `limit` exact: for 100000, a full first read of 65536 leaves 34464
    // to ask for.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int err = errno;  // a folder answers EISDIR here
      ::close(fd);
      return fail(err);
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& file,
                                           std::error_code* error) {
  return read_into<std::string>(file, SIZE_MAX, error);
}

// A limit of 0 still opens the file, so a missing one gives an error, not an empty vector.
std::optional<std::vector<std::uint8_t>> read_file_start(const std::filesystem::path& file,
                                                         std::size_t limit,
                                                         std::error_code* error) {
  return read_into<std::vector<std::uint8_t>>(file, limit, error);
}

}  // namespace tess
