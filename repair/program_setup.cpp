/*
 * Turns the arguments, the list file, a folder and config.json into plain values for the program's
 * start. The command line is walked once into a list of paths, and the list file it names is read
 * after that walk, so its paths come last. Settings begin as a full set of defaults and are
 * overlaid, so a failed read still yields a usable object. Folder listing gathers the matches
 * first and sorts them afterwards.
 */
#include "repair/program_setup.h"

#include <algorithm>
#include <fstream>

#include "repair/codec_settings.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::repair {

namespace {

// The error_code overload makes a path that cannot be looked up count as absent instead of
// throwing.
bool exists_at(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(fs::path(p), ec);
}

}  // namespace

Json default_ostrevel_settings() { return Json{{"auto_open_result", true}}; }

Json load_ostrevel_settings(const fs::path& config_file) {
  Json fs_map = default_ostrevel_settings();
  const LoadedConfig cfg = read_config(config_file);
  if (cfg.state != ConfigState::Ok) return fs_map;
  auto it = cfg.doc.find(OSTREVEL_SETTINGS_KEY);
  if (it == cfg.doc.end() || !it->is_object()) return fs_map;
  for (auto& [key, value] : fs_map.items())
    if (it->contains(key)) value = (*it)[key];
  // Reached only when the section is an object; on the earlier returns the decode limit stays as
  // it was.
  apply_decode_limit_setting(*it);
  return fs_map;
}

std::vector<std::string> read_file_list(const fs::path& list_file) {
  std::vector<std::string> out;
  std::ifstream in(list_file, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!tess::is_valid_utf8(line)) break;
    line = trim(line);
    if (!line.empty() && exists_at(line)) out.push_back(line);
  }
  return out;
}

std::vector<std::string> files_from_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::string filelist;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--files") {
      while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) files.push_back(args[++i]);
    } else if (a == "--filelist") {
      // Unlike --files, this takes the next argument even if it begins with "--". As the last
      // argument it has no effect.
      if (i + 1 < args.size()) filelist = args[++i];
    } else if (exists_at(a)) {
      files.push_back(a);
    }
  }
  if (exists_at(filelist))
    for (auto& p : read_file_list(filelist)) files.push_back(std::move(p));
  return files;
}

namespace {

// Comparing whole strings would put sub-a/x.jpg before sub/c.jpg, because '-' sorts below '/'. By
// components "sub" comes before "sub-a", so a folder's files stay together.
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const std::string ca = ascii_lower(ia->string()), cb = ascii_lower(ib->string());
    if (ca != cb) return ca < cb;
  }
  return ia == a.end() && ib != b.end();
}

}  // namespace

bool has_jpeg_suffix(const std::string& path) {
  const std::string l = ascii_lower(path);
  return l.ends_with(".jpg") || l.ends_with(".jpeg");
}

std::vector<std::string> jpeg_files_in_folder(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  // Folder links are not followed, so a link loop cannot run away.
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && has_jpeg_suffix(it->path().filename().string()))
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end(), path_less);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& p : found) out.push_back(p.string());
  return out;
}

}  // namespace tess::repair
