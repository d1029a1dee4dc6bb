/*
 * Counts photos by file name without opening them, and picks a folder from command-line arguments.
 * Directory errors arrive as error codes, so a listing that fails ends quietly instead of
 * throwing.
 */
#include "sync/folder_card.h"

#include <system_error>

#include "suite/image_scan.h"
#include "suite/number_text.h"
#include "suite/program.h"

namespace fs = std::filesystem;

namespace tess::sync {
namespace {

bool is_photo_name(const fs::path& p) {
  return is_image_name(p.filename().string(), ProgramId::Concordell);
}

}  // namespace

void count_images(const fs::path& folder, bool include_subfolders,
                  const std::function<void(const std::string&)>& post) {
  long long n = 0;
  std::error_code ec;
  if (!include_subfolders) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (is_photo_name(it->path())) ++n;
    post(with_separators(n) + " images found");
    return;
  }
  // Top-down, one directory at a time; directory links are not followed.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::path> subdirs;
    std::error_code lec;
    for (fs::directory_iterator it(dir, lec), end; !lec && it != end; it.increment(lec)) {
      std::error_code tec;
      if (it->is_directory(tec)) {
        // A linked directory is neither entered nor counted; following one that points to a parent
        // could walk in circles.
        if (!it->is_symlink(tec)) subdirs.push_back(it->path());
      } else if (is_photo_name(it->path())) {
        ++n;
      }
    }
    if (lec) continue;  // an unreadable folder is passed over
    // Zero also passes this test, whereas a directory taking the total from 499 to 501 posts
    // nothing.
    if (n % 500 == 0) post("Scanning... " + with_separators(n) + " images so far");
    // Reversed onto the stack, so sub-folders are walked in listing order.
    pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
  }
  post(with_separators(n) + " images found");
}

std::string folder_from_args(const std::vector<std::string>& args) {
  std::error_code ec;
  // Once this form matches, a path that is no directory gives an empty result without trying the
  // other form.
  if (args.size() >= 2 && args[0] == "--folder")
    return fs::is_directory(args[1], ec) ? args[1] : std::string();
  if (args.size() == 1 && fs::is_directory(args[0], ec)) return args[0];
  return {};
}

}  // namespace tess::sync
