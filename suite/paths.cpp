#include "suite/paths.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "suite/platform/folders.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

// Each computed set of paths is kept for the life of the process and never
// changed: threads that outlive main() (the corrupt-image writer) and threads
// reading while a test computes them again keep a valid reference.
std::mutex g_mutex;
std::atomic<const Paths*> g_current{nullptr};

std::vector<std::unique_ptr<Paths>>& made_paths() {
  static auto* made = new std::vector<std::unique_ptr<Paths>>;
  return *made;
}

// Also a dangling symbolic link: the name is taken.
bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The folder holds the user's photo paths, positions and settings: it and
// what lies directly in it (also from older starts or a copied old folder)
// are the user's alone. Deeper entries are reached only through it.
void keep_private(const fs::path& dir) {
  platform::restrict_to_owner(dir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    platform::restrict_to_owner(it->path());
}

}  // namespace

fs::path compute_data_dir(const fs::path& script_dir) {
  fs::path data_dir = script_dir;
  const bool have_root =
      platform::env("LOCALAPPDATA") || platform::env("XDG_DATA_HOME") || platform::env("HOME");
  if (!have_root) return data_dir;
  const fs::path root = platform::local_appdata_root();
  const fs::path old_dir = root / "Marrowick";
  const fs::path new_dir = root / "Tessavane";

  std::error_code ec;
  if (fs::is_directory(old_dir, ec) && !exists_at_all(new_dir)) {
    // A failed copy leaves what was copied; start-up goes on either way.
    fs::copy(old_dir, new_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  }
  ec.clear();
  fs::create_directories(new_dir, ec);
  if (ec || !fs::is_directory(new_dir, ec)) return data_dir;
  keep_private(new_dir);
  return new_dir;
}

const Paths& init_paths(const fs::path& script_dir) {
  std::lock_guard lock(g_mutex);
  Paths* made = made_paths().emplace_back(std::make_unique<Paths>()).get();
  Paths& p = *made;
  p.script_dir = script_dir.empty() ? platform::executable_dir() : script_dir;
  p.user_data_dir = compute_data_dir(p.script_dir);
  p.config_file = p.user_data_dir / "config.json";
  p.corrupt_db = p.user_data_dir / "corrupt_images.db";
  p.log_dir = p.user_data_dir / "log";
  p.geocache_db = p.user_data_dir / "geocache.db";
  p.imagecache_db = p.user_data_dir / "imagecache.db";
  p.thumbcache_dir = p.user_data_dir / "thumbcache";
  p.glimmerand_open = p.user_data_dir / ".glimmerand_open";
  g_current.store(made, std::memory_order_release);
  return p;
}

const Paths& paths() {
  if (const Paths* p = g_current.load(std::memory_order_acquire)) return *p;
  return init_paths();
}

}  // namespace tess
