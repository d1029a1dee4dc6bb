#include "suite/image_library.h"

#include <vips/vips.h>

#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tess {

namespace {

// Whether an error line names a file other than `file`: the library puts a
// file's name before the colon ("/a/b.heic: bad seek") or quotes it
// ("\"/a/b.jpg\" is not a known file format").
bool names_another_file(const std::string& line, const std::string& file) {
  const std::size_t colon = line.find(": ");
  if (colon != std::string::npos) {
    const std::string domain = line.substr(0, colon);
    if (domain.find('/') != std::string::npos && domain != file) return true;
  }
  for (std::size_t open = line.find('"'); open != std::string::npos;) {
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string quoted = line.substr(open + 1, close - open - 1);
    if (quoted.find('/') != std::string::npos && quoted != file) return true;
    open = line.find('"', close + 1);
  }
  return false;
}

}  // namespace

void start_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tessavane") != 0) {
      vips_error_clear();
      throw std::runtime_error("cannot start the image library");
    }
  });
}

std::string take_image_library_error(const std::filesystem::path& file, std::string_view thrown) {
  char* buffer = vips_error_buffer_copy();  // copies and empties under the library's lock
  std::string text = buffer ? buffer : "";
  g_free(buffer);
  if (text.empty()) text = thrown;
  std::istringstream lines(text);
  const std::string name = file.string();
  std::string out, line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || (!name.empty() && names_another_file(line, name))) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

void discard_image_library_errors() { vips_error_clear(); }

}  // namespace tess
