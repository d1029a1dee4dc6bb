/*
 * Moves photos to the desktop's trash one at a time, drops the metadata cache row of each one
 * moved, and collects successes and failures for the page.
 */
#include "browser/trashcan.h"

#include "suite/log.h"
#include "suite/platform/desktop.h"

namespace tess::browser {

nlohmann::json TrashOutcome::to_json() const {
  return {{"deleted", deleted_indices.size()},
          {"deleted_indices", deleted_indices},
          {"errors", errors}};
}

TrashOutcome delete_images(ImageStore& store, const std::vector<int>& indices) {
  TrashOutcome out;
  for (const int idx : indices) {
    const auto entry = store.get(idx);
    // An unknown index lands in neither list.
    if (!entry) continue;
    std::string error;
    // A failed move is noted and the rest still go on.
    if (!platform::move_to_trash(entry->path, &error)) {
      out.errors.push_back({{"idx", idx}, {"path", entry->path}, {"error", error}});
      continue;
    }
    // Noted before the cache is touched, so a cache error cannot hide a completed move.
    out.deleted_indices.push_back(idx);
    if (MetadataCache* cache = store.meta_cache()) {
      try {
        cache->delete_meta({entry->path});
      } catch (const std::exception& e) {
        // The row is checked against the file at the next load, which is gone.
        log::warning("metadata cache keeps the row of trashed " + entry->path + ": " + e.what());
      }
    }
  }
  return out;
}

}  // namespace tess::browser
