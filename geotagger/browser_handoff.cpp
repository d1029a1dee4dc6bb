#include "geotagger/browser_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "suite/json_ascii.h"
#include "suite/paths.h"
#include "suite/platform/folders.h"

namespace fs = std::filesystem;

namespace tess::geotagger {

std::string handoff_text(const std::string& folder, bool subfolders) {
  return "{\"folder\": " + json_ascii_string(folder) +
         ", \"subfolders\": " + (subfolders ? "true" : "false") + "}";
}

bool write_handoff_file(const std::string& folder, bool subfolders, const fs::path& file_arg,
                        std::string* error) {
  const fs::path file = file_arg.empty() ? paths().glimmerand_open : file_arg;
  std::string tmpl = (file.parent_path() / ".glimmerand_open.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    if (error) *error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0644);
  bool ok = platform::write_all(fd, handoff_text(folder, subfolders)) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(tmpl.c_str(), file.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    if (error) *error = file.string() + ": " + std::strerror(saved);
  }
  return ok;
}

std::vector<std::string> browser_arguments(const std::string& folder, bool subfolders) {
  std::vector<std::string> args;
  if (!folder.empty()) {
    args.push_back("--folder");
    args.push_back(folder);
  }
  if (subfolders) args.push_back("--subfolders");
  return args;
}

std::optional<fs::path> find_browser(const std::optional<LaunchPlaces>& places) {
  const ToolEntry* tool = find_tool(ProgramId::Marrowick, "glimmerand");
  if (!tool) return std::nullopt;
  auto argv = find_tool_command(ProgramId::Marrowick, *tool,
                                places ? *places : default_launch_places(ProgramId::Marrowick));
  if (!argv || argv->empty()) return std::nullopt;
  return fs::path(argv->front());
}

}  // namespace tess::geotagger
