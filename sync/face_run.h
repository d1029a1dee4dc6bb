// The face tag run: scan the folder, read every photo's face regions through
// one resident ExifTool session, merge them, ask the user about names that
// differ between formats, and write the merged list back, reporting to the
// page through a RunSink.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/face_merge.h"
#include "sync/face_write.h"
#include "sync/run_control.h"

namespace tess::sync {

inline constexpr std::size_t FACE_READ_BATCH = 50;

// The user's answer to one conflict. `name` empty: the region was skipped (or
// the window closed); `cancelled`: the whole run stops.
struct ConflictAnswer {
  std::string name;
  bool apply_all = false;
  bool cancelled = false;
};

// Asks the user about one conflict of the photo at `path` and blocks until
// answered. nullopt (no answer at all) counts as Cancel, and so does a throw.
using ConflictAsk =
    std::function<std::optional<ConflictAnswer>(const std::string& path, const FaceConflict&)>;

// The key under which an answer is remembered for the rest of a run: the
// option names sorted by character code, duplicates kept.
std::vector<std::string> conflict_key(const FaceConflict& conflict);

struct FaceRunOptions {
  std::string folder;
  bool include_subfolders = true;
  FaceWriteTargets targets;
  // The ExifTool to run; default: find_exiftool().
  std::optional<std::string> exiftool;
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

struct FaceRunResult {
  long total = 0, images_with_faces = 0, total_regions = 0, total_conflicts = 0, total_orphans = 0,
       synced = 0, skipped = 0, failed = 0;
  // Of the skipped: photos that already held what the run would write.
  long in_sync = 0;
  bool cancelled = false;  // Quit, or Cancel in the dialog
  // Answers given with "Apply to all similar conflicts in this session".
  std::map<std::vector<std::string>, std::string> auto_resolve;
};

// The whole run on the calling thread (the page's worker). Returns after
// sink.end(), whatever happened; never throws.
FaceRunResult run_face_sync(const FaceRunOptions& options, const RunControl& control, RunSink& sink,
                            const ConflictAsk& ask);

// The "  IMG_1.jpg: X, Y  [MWG, IPTC]" line of a photo with face data; empty
// when it names nobody.
std::string found_faces_line(const std::string& path, const ImageFaceTags& tags);

}  // namespace tess::sync
