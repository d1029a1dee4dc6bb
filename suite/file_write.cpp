#include "suite/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace tess {
namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(10, 'x');
  for (char& c : s) c = digits[rng() % (sizeof digits - 1)];
  return s;
}

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::error_code write_file_atomic(const fs::path& target, std::string_view data,
                                  const FileWriteOptions& opts) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::optional<mode_t> mode = opts.mode;
  if (!mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  // Created with 0666 so the umask shapes a plain new file's bits. The file
  // has no name until it is whole (a process killed while writing leaves
  // nothing behind); a file system without unnamed files gets a named one.
  fs::path tmp;
  // Naming it later goes through /proc, which a sandbox may lack.
  static const bool can_name_later = ::access("/proc/self/fd", X_OK) == 0;
  int fd = can_name_later ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
  const bool unnamed = fd >= 0;
  if (can_name_later && !unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return {errno, std::system_category()};
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + "." + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {errno, std::system_category()};

  int err = 0;
  auto step = [&](bool ok) {
    if (!ok && err == 0) err = errno;
    return err == 0;
  };
  step(write_fully(fd, data));
  if (err == 0 && mode) step(::fchmod(fd, *mode) == 0);
  if (err == 0 && opts.times) step(::futimens(fd, opts.times->data()) == 0);
  if (err == 0 && opts.durable) step(::fsync(fd) == 0);
  if (unnamed && err == 0) {
    // Named only now, and renamed over the target at once.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      tmp = dir / ("." + target.filename().string() + "." + random_suffix());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      tmp.clear();
      if (errno != EEXIST) break;
    }
    step(!tmp.empty());
  }
  const bool closed = ::close(fd) == 0;
  step(closed);
  if (err == 0) step(::rename(tmp.c_str(), target.c_str()) == 0);
  if (err != 0) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return {err, std::system_category()};
  }
  if (opts.durable) {
    // The rename itself reaches the disk with the folder.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);  // best effort: the file itself is already whole on disk
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace tess
