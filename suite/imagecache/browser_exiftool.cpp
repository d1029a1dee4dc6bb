/*
 * Runs ExifTool for Glimmerand under the shared write lock, repacks the result as an EtAnswer, and
 * forwards corrupt-image paths.
 */
#include "suite/imagecache/browser_exiftool.h"

#include <mutex>

#include "suite/corrupt_register.h"
#include "suite/exiftool_run.h"

namespace tess {

EtAnswer browser_et_run(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  EtRunOptions opts;
  opts.timeout = timeout;
  opts.program = ProgramId::Glimmerand;
  EtRunResult r;
  {
    std::lock_guard g(et_write_lock());
    r = et_run(args, opts);
  }
  EtAnswer a;
  a.ran = r.ok();
  a.exit_code = r.exit_code;
  a.out = std::move(r.out);
  // When the run is not ok, `err` carries the runner's own error instead.
  a.err = r.ok() ? std::move(r.err) : std::move(r.error);
  return a;
}

void browser_flag_corrupt(const std::string& path) { tess::flag_corrupt(path); }

}  // namespace tess
