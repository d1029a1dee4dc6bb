/*
 * Fixes the suite's folder scan and suffix list to ProgramId::Concordell for callers; the scan
 * also turns each path into its normalised text, in the order the suite returned it.
 */
#include "sync/one_shot.h"

#include "suite/exiftool_json.h"
#include "suite/image_scan.h"
#include "suite/text.h"
#include "sync/exiftool_setup.h"

namespace tess::sync {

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
