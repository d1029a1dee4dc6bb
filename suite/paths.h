// The suite's per-user data folder and the shared file paths inside it.
#pragma once

#include <filesystem>

namespace tess {

inline constexpr const char* APP_VERSION = "1.4.2";

// Data folder rule shared by all five programs: <root>/Tessavane, copied once
// from <root>/Marrowick when only the old folder exists; `script_dir` when no
// root is known or the folder cannot be created. Root: platform's
// local_appdata_root() unless LOCALAPPDATA, XDG_DATA_HOME and HOME are all
// unset.
std::filesystem::path compute_data_dir(const std::filesystem::path& script_dir);

struct Paths {
  std::filesystem::path script_dir;      // folder of the running executable
  std::filesystem::path user_data_dir;   // the data folder
  std::filesystem::path config_file;     // config.json
  std::filesystem::path corrupt_db;      // corrupt_images.db
  std::filesystem::path log_dir;         // log
  std::filesystem::path geocache_db;     // geocache.db
  std::filesystem::path imagecache_db;   // imagecache.db
  std::filesystem::path thumbcache_dir;  // thumbcache
  // Folder hand-off from Marrowick's Show Photos to Glimmerand's next start.
  std::filesystem::path glimmerand_open;  // .glimmerand_open
};

// Computes the folder (migrating once) and fills paths(). Called once at
// program start; tests call it again after changing the environment.
const Paths& init_paths(const std::filesystem::path& script_dir = {});

// The paths computed by init_paths(); computes them on first use.
const Paths& paths();

}  // namespace tess
