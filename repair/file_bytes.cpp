#include "repair/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tess::repair {

std::optional<Bytes> read_file_bytes(const std::filesystem::path& file, std::size_t limit,
                                     int* err) {
  auto fail = [&](int e) -> std::optional<Bytes> {
    if (err) *err = e;
    return std::nullopt;
  };
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  Bytes data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(std::min(limit, static_cast<std::size_t>(st.st_size)));
  std::uint8_t buf[1 << 16];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;  // a folder answers EISDIR here
      ::close(fd);
      return fail(e);
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

std::string errno_text(int err, const std::string& shown) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + shown + "'";
}

}  // namespace tess::repair
