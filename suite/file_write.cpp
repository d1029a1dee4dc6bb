#include "suite/file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "suite/platform/process.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

constexpr std::string_view MARK = ".tess-", END = ".tmp";
// "." before the name, and the longest mark, process number, unique part and end.
constexpr std::size_t RESERVED = 1 + MARK.size() + 10 + 1 + 10 + END.size();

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

std::size_t name_limit(const fs::path& dir) {
  const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > static_cast<long>(RESERVED) ? static_cast<std::size_t>(n) : 255;
}

// The file's name cut to fit beside the temporary part, never inside a
// UTF-8 character.
std::string name_part(const fs::path& target, std::size_t limit) {
  std::string name = target.filename().string();
  const std::size_t room = limit > RESERVED ? limit - RESERVED : 0;
  if (name.size() <= room) return name;
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// The file a chain of symbolic links ends at (the path itself when it is no
// link); ELOOP after too many.
std::optional<fs::path> final_target(const fs::path& path, std::error_code& ec) {
  fs::path cur = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    fs::path to = fs::read_symlink(cur, ec);
    if (ec) return std::nullopt;
    cur = to.is_absolute() ? to : cur.parent_path() / to;
  }
  ec = {ELOOP, std::system_category()};
  return std::nullopt;
}

// The writer's process number and the name part, from a temporary file's name.
std::optional<std::pair<pid_t, std::string>> parse_temp_name(const std::string& name) {
  if (name.size() < 2 + MARK.size() + END.size() || name[0] != '.' || !name.ends_with(END))
    return std::nullopt;
  const std::size_t mark = name.rfind(MARK);
  if (mark == std::string::npos || mark < 1) return std::nullopt;
  const std::string rest =
      name.substr(mark + MARK.size(), name.size() - mark - MARK.size() - END.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() - dash - 1 != 10)
    return std::nullopt;
  pid_t pid = 0;
  for (std::size_t i = 0; i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    pid = pid * 10 + (rest[i] - '0');
  }
  return std::make_pair(pid, name.substr(1, mark - 1));
}

// Whether a live process may still own the temporary file `st` describes,
// named by process `pid`.
bool owner_may_live(pid_t pid, const struct stat& st) {
  return platform::process_may_own(pid, st.st_ctim.tv_sec);
}

// A temporary file of an earlier version: "." + name + "." + 10 letters or
// digits, beside the file it was for. It names no process: one that no
// process holds open is taken for a leftover.
bool old_leftover(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.size() < 13 || name[0] != '.' || name[name.size() - 11] != '.') return false;
  for (std::size_t k = name.size() - 10; k < name.size(); ++k)
    if (!std::islower(static_cast<unsigned char>(name[k])) &&
        !std::isdigit(static_cast<unsigned char>(name[k])))
      return false;
  std::error_code ec;
  const fs::path own = file.parent_path() / name.substr(1, name.size() - 12);
  return fs::is_regular_file(own, ec) && !platform::file_held_open(file);
}

struct Sweep {
  const std::string* only;  // the name part of one target's files, or all
  bool recursive;
  bool old_names;
};

// Removes `dir`'s leftover temporary files. Read with readdir: a cache
// folder holds a hundred thousand names, nearly none of them hidden.
std::size_t clear_in(const fs::path& dir, const Sweep& sweep) {
  std::size_t removed = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::error_code ec;
    if (e->d_type == DT_DIR ||
        (e->d_type == DT_UNKNOWN && fs::is_directory(fs::symlink_status(dir / name, ec)))) {
      if (sweep.recursive) removed += clear_in(dir / name, sweep);
      continue;
    }
    if (name[0] != '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
    const auto parsed = parse_temp_name(std::string(name));
    if (parsed && sweep.only && parsed->second != *sweep.only) continue;
    if (!parsed && !sweep.old_names) continue;
    const fs::path file = dir / name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
      continue;
    const bool left = parsed ? !owner_may_live(parsed->first, st) : old_leftover(file);
    if (left && ::unlink(file.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::string temp_file_name(const fs::path& target, pid_t pid, std::string_view unique) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  return "." + name_part(target, name_limit(dir)) + std::string(MARK) + std::to_string(pid) + "-" +
         std::string(unique) + std::string(END);
}

std::size_t clear_leftover_temp_files(const fs::path& dir, bool recursive) {
  return clear_in(dir, {.only = nullptr, .recursive = recursive, .old_names = true});
}

std::error_code write_file_atomic(const fs::path& link_or_target, std::string_view data,
                                  const FileWriteOptions& opts) {
  std::error_code link_ec;
  const std::optional<fs::path> resolved = final_target(link_or_target, link_ec);
  if (!resolved) return link_ec;
  const fs::path& target = *resolved;
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (opts.clear_leftovers) {
    const std::string part = name_part(target, name_limit(dir));
    clear_in(dir, {.only = &part, .recursive = false, .old_names = false});
  }
  std::optional<mode_t> mode = opts.mode;
  if (!mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  auto temp_name = [&] { return dir / temp_file_name(target, ::getpid(), random_suffix()); };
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
    tmp = temp_name();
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
      tmp = temp_name();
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
