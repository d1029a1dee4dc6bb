/*
 * Finds the user's base folders from the environment, with fixed fallbacks, and creates folders
 * and files' access rights that shut out other users. private_temp_dir builds on
 * ensure_private_dir, which refuses a folder it cannot vouch for, while create_private_dirs builds
 * on restrict_to_owner, which narrows what is already there. Several failures travel through
 * errno, so no other call should slip in between a failure and its reading.
 */
#include "suite/platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace tess::platform {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset, so callers move on to their next choice.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path local_appdata_root() {
  if (auto v = env("LOCALAPPDATA")) return fs::path(*v);
  if (auto v = env("XDG_DATA_HOME")) return fs::path(*v);
  return home_dir() / ".local" / "share";
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

fs::path config_root() {
  if (auto v = env("XDG_CONFIG_HOME")) return fs::path(*v) / "Tessavane";
  return home_dir() / ".config" / "Tessavane";
}

fs::path system_temp_dir() {
  if (auto v = env("TMPDIR")) return fs::path(*v);
  return fs::path("/tmp");
}

bool ensure_private_dir(const fs::path& dir, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = dir.string() + ": " + why;
    return false;
  };
  // An existing entry is no failure yet; the checks below decide whether it will do. Any other
  // error may mean a missing parent, so the parents are made and the call is tried once more.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report on its target.
  if (::lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("is not a folder");
  if (st.st_uid != ::getuid()) return fail("is owned by another user");
  // Mask 077 picks the group and other bits: 0755 gives 055, so the mode is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail("cannot restrict access");
  return true;
}

bool restrict_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Links are left alone because chmod would change their target.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return true;
  if (st.st_uid != ::getuid()) {
    // create_private_dirs reads errno for its error code, and the successful lstat has set none.
    errno = EPERM;
    return false;
  }
  // Keeps the owner's bits and the special bits: 0644 becomes 0600, 01755 becomes 01700.
  return ::chmod(path.c_str(), st.st_mode & 07700) == 0;
}

bool create_private_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) return false;
  if (!restrict_to_owner(dir)) {
    ec = {errno ? errno : EPERM, std::system_category()};
    return false;
  }
  return true;
}

std::optional<fs::path> private_temp_dir(const std::string& name, std::string* error) {
  // The name must stay a single path component, or the folder could land outside the temporary
  // folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    if (error) *error = "invalid private folder name";
    return std::nullopt;
  }
  const fs::path base = system_temp_dir();
  const std::string usual = name + "-" + std::to_string(::getuid());
  std::string why;
  if (ensure_private_dir(base / usual, &why)) return base / usual;
  // Anyone may make the usual name first (another user, or a link): that
  // folder is never used. One this process makes itself serves instead, the
  // same for the rest of its life.
  static std::mutex mutex;
  // Never freed, so it stays usable by threads still running while the process exits.
  static auto* made = new std::map<std::string, fs::path>();
  std::lock_guard lock(mutex);
  // Checked again on each call: a folder removed meanwhile is made anew, and one that no longer
  // passes is replaced by a fresh one.
  if (auto it = made->find(name); it != made->end() && ensure_private_dir(it->second))
    return it->second;
  std::string tmpl = (base / (usual + "-XXXXXX")).string();
  std::string made_why;
  // mkdtemp creates the folder and writes its final name over the X's, so tmpl holds the real path
  // afterwards.
  if (!::mkdtemp(tmpl.data())) {
    made_why = base.string() + ": " + std::strerror(errno);
  } else if (ensure_private_dir(tmpl, &made_why)) {
    (*made)[name] = tmpl;
    return fs::path(tmpl);
  }
  if (error) *error = "no private temporary folder: " + why + "; " + made_why;
  return std::nullopt;
}

bool write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data; the next round continues after it.
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tess::platform
