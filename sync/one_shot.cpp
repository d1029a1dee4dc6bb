#include "sync/one_shot.h"

#include "suite/image_scan.h"
#include "sync/exiftool_json.h"
#include "sync/exiftool_setup.h"

namespace tess::sync {

EtRunResult et_run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto exe = find_exiftool();
  if (!exe || exe->empty()) {
    EtRunResult r;
    r.failure = EtFailure::Error;
    r.error = "exiftool not found";
    return r;
  }
  EtRunOptions opts;
  opts.program = ProgramId::Concordell;
  opts.executable = *exe;
  opts.timeout = timeout;
  return tess::et_run(args, opts);
}

std::vector<std::string> scan_images(const std::filesystem::path& folder, bool include_subfolders) {
  std::vector<std::string> out;
  for (const auto& p : tess::scan_images(folder, include_subfolders, ProgramId::Concordell))
    out.push_back(normalize_path_text(p.string()));
  return out;
}

const std::vector<std::string>& image_extensions() {
  return tess::image_extensions(ProgramId::Concordell);
}

}  // namespace tess::sync
