/*
 * Starts convert and ExifTool as separate processes to prepare and inspect test photos.
 */
#include "sync/tests/sync_support.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "suite/platform/process.h"

namespace fs = std::filesystem;

namespace tess::sync::testing {

void make_jpeg(const fs::path& path, int w, int h) {
  auto r = platform::run_process(
      {"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:gray", path.string()});
  // ASSERT leaves only this function; the calling test goes on without the picture.
  ASSERT_TRUE(r.ok()) << r.error << r.err;
}

std::string exiftool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{EXIFTOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(argv, opts);
  // Checks only that ExifTool started and finished within 60 seconds; its exit code is not looked
  // at.
  EXPECT_TRUE(r.started && !r.timed_out) << r.error;
  return r.out;
}

}  // namespace tess::sync::testing
