/*
 * Runs a face sync over a folder on the calling thread. Every photo's tags are read before the
 * first write; then each photo in turn is merged, has its conflicts settled, is compared with what
 * it already holds, and is written only if something differs. A Run object carries the options,
 * counters, remembered answers and the ExifTool session through the helpers. A photo that fails is
 * counted and the loop goes on, while a cancel stops the loop and leaves earlier writes in place.
 * Both normal and failed runs end with the session closed and sink.end() called.
 */
#include "sync/face_run.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "suite/exiftool_run.h"
#include "suite/iptc_charset.h"
#include "suite/number_text.h"
#include "suite/text.h"
#include "sync/exiftool_setup.h"
#include "sync/face_read.h"
#include "sync/field_sync.h"
#include "sync/one_shot.h"
#include "sync/run_text.h"

namespace tess::sync {
namespace {

// The references point at run_face_sync's arguments, so a Run must not outlive that call. The
// result and the session are its own; `session` stays null until read_merge_write creates it.
struct Run {
  const FaceRunOptions& o;
  const RunControl& control;
  RunSink& sink;
  const ConflictAsk& ask;
  FaceRunResult r;
  std::unique_ptr<ExiftoolSession> session;
};

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

std::optional<ConflictAnswer> ask_safely(const ConflictAsk& ask, const std::string& path,
                                         const FaceConflict& c) {
  // Without a callback nobody can decide, which counts as Cancel: the first conflict lacking a
  // remembered answer then stops the run.
  if (!ask) return std::nullopt;
  try {
    return ask(path, c);
  } catch (const std::exception&) {
    return std::nullopt;  // a dialog that failed answers Cancel
  }
}

// Resolves the photo's conflicts in order; false when the user cancelled.
bool resolve_conflicts(Run& run, const std::string& path, std::vector<FaceConflict>& conflicts) {
  for (FaceConflict& c : conflicts) {
    // Counted before it is settled, so the total includes conflicts answered from memory, skipped
    // ones and the one the user cancelled on.
    ++run.r.total_conflicts;
    std::vector<std::string> key = conflict_key(c);
    if (auto it = run.r.auto_resolve.find(key); it != run.r.auto_resolve.end()) {
      c.resolved_name = it->second;
      continue;
    }
    std::optional<ConflictAnswer> answer = ask_safely(run.ask, path, c);
    if (!answer || answer->cancelled) return false;
    // A skipped region keeps the name the merge gave it. The skip isn't remembered even with
    // apply_all set, so the same names are asked about again on a later photo.
    if (answer->name.empty()) continue;
    c.resolved_name = answer->name;
    if (answer->apply_all) run.r.auto_resolve[key] = answer->name;
  }
  return true;
}

void apply_resolved(const std::vector<FaceConflict>& conflicts, std::vector<FaceRegion>& merged) {
  for (const FaceConflict& c : conflicts) {
    if (c.resolved_name.empty()) continue;
    // `region` is an index into the merged list and is used while it is in range. Otherwise the
    // first region whose centre lies within 0.01 on both axes is renamed: for an area at 0.50,
    // 0.40 a region at 0.505, 0.396 matches and one at 0.52, 0.40 doesn't.
    if (c.region < merged.size()) {
      merged[c.region].name = c.resolved_name;
      continue;
    }
    for (FaceRegion& m : merged) {
      if (std::fabs(m.x - c.region_area[0]) < 0.01 && std::fabs(m.y - c.region_area[1]) < 0.01) {
        m.name = c.resolved_name;
        break;
      }
    }
  }
}

// Writes one photo and counts it: synced only when ExifTool confirms the
// write, skipped when it reports the file unchanged, failed otherwise.
void write_photo(Run& run, const std::string& path, const std::vector<FaceRegion>& merged,
                 const std::vector<std::string>& args, const std::string& desc) {
  const std::string name = shown_name(path);
  std::string why;
  try {
    EtRunResult res;
    {
      // Held across both the look at the IPTC block and the write planned from it, so no other
      // holder of this lock can change the file in between. It is released before the output is
      // judged and logged.
      std::lock_guard lock(et_write_lock());
      // Names added to IPTC are stored as its block holds text.
      const std::string& file = args.back();
      // `file` is the last argument because build_face_write_args puts the path there.
      const auto block = iptc_block_texts({file}, iptc_assignments(args),
                                          iptc_read_through([&](const std::vector<std::string>& a) {
                                            return run.session->execute(a, run.o.write_timeout);
                                          }))[file];
      // The 3 equals the number of options build_face_write_args places ahead of the first tag
      // assignment; keep the two in step.
      res = run.session->execute(iptc_planned_args(args, 3, block), run.o.write_timeout);
    }
    const std::string out = res.out + (res.err.empty() ? "" : "\n" + res.err);
    // Tested first so that a timeout gets its own wording. Each later branch assumes that the ones
    // before it did not apply.
    if (res.timed_out()) {
      why = "exiftool timeout";
    } else if (!res.ok()) {
      why = res.error;
    } else if (write_confirmed(out)) {
      ++run.r.synced;
      std::vector<std::string> names;
      for (const FaceRegion& m : merged) names.push_back(shown_text(m.name));
      run.sink.log("\u2713 " + name + ": " + join(names, ", ") + " (" + desc + ")", LineTag::Ok);
      return;
    } else {
      std::string l = ascii_lower(out);
      // "0 image files updated, 1 image files unchanged" counts as skipped. The other two tests
      // keep a message that also speaks of an error or of files that "weren't updated" among the
      // failures.
      if (l.find("unchanged") != std::string::npos && l.find("error") == std::string::npos &&
          l.find("weren't updated") == std::string::npos) {
        ++run.r.skipped;
        return;
      }
      why = exiftool_failure_text(res.out, res.err);
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Reached by every outcome except a confirmed write and an unchanged file, exceptions included,
  // so a photo is counted once.
  ++run.r.failed;
  run.sink.log("\u2717 " + name + ": " + shown_text(why), LineTag::Err);
}

void report_found_faces(Run& run, const std::vector<std::string>& images,
                        const std::unordered_map<std::string, ImageFaceTags>& face_data,
                        const std::unordered_set<std::string>& unread) {
  // Walks the scanned list because the map has no useful order. Unread photos are left out here;
  // sync_photo reports them as failures.
  for (const std::string& path : images) {
    if (unread.count(path)) continue;
    auto it = face_data.find(path);
    if (it == face_data.end() || !it->second.has_any_faces()) continue;
    std::string line = found_faces_line(path, it->second);
    if (!line.empty()) run.sink.log(line, LineTag::Dim);
  }
}

// One photo of the sync loop; false when the run was cancelled on it.
bool sync_photo(Run& run, const std::string& path, long pos,
                const std::unordered_map<std::string, ImageFaceTags>& face_data,
                const std::unordered_set<std::string>& unread) {
  FaceRunResult& r = run.r;
  auto progress = [&] {
    run.sink.bar(pos + 1);
    run.sink.status(face_progress_text(pos + 1, r.total, r.synced, r.failed));
  };
  // Must come before the look into face_data: a failed batch leaves empty records there, and its
  // photos would pass as photos without faces.
  if (unread.count(path)) {
    ++r.failed;
    run.sink.log("\u2717 " + shown_name(path) + ": could not read the face tags", LineTag::Err);
    progress();
    return true;
  }
  auto it = face_data.find(path);
  if (it == face_data.end() || !it->second.has_any_faces()) {
    ++r.skipped;
    run.sink.bar(pos + 1);
    return true;
  }
  const ImageFaceTags& tags = it->second;
  ++r.images_with_faces;
  FaceMergeResult m = merge_face_tags(tags);
  r.total_regions += static_cast<long>(m.merged.size());
  r.total_orphans += static_cast<long>(m.orphan_names.size());
  for (const std::string& n : m.orphan_names)
    run.sink.log("\u26a0 " + shown_name(path) + ": IPTC name \"" + shown_text(n) +
                     "\" has no matching region",
                 LineTag::Warn);
  // On a cancel the photo is left unwritten and isn't counted as synced, skipped or failed, though
  // its regions and conflicts are already in the totals.
  if (!resolve_conflicts(run, path, m.conflicts)) return false;
  // Done before the comparison below, so that a name the user chose counts as a difference from
  // the stored tags.
  apply_resolved(m.conflicts, m.merged);
  if (m.merged.empty()) {
    ++r.skipped;
    return true;
  }
  // Names without a region stay in PersonInImage (the warning above says
  // so); names already in dc:Subject are not added again.
  const FaceWriteKeep keep{m.orphan_names, tags.dc_subjects, tags.iptc_keywords};
  // Takes the same targets and `keep` as build_face_write_args, so the check and the write judge
  // the same values.
  if (face_tags_hold(tags, m.merged, run.o.targets, keep)) {
    // Rewriting the same values would only change the file's time.
    ++r.skipped;
    ++r.in_sync;
    progress();
    return true;
  }
  auto [args, desc] =
      build_face_write_args(path, m.merged, tags.image_w, tags.image_h, run.o.targets, keep);
  if (!args) {
    ++r.skipped;
    return true;
  }
  write_photo(run, path, m.merged, *args, desc);
  progress();
  return true;
}

// Also runs after a cancel. The face counts then cover the photos reached so far, while the last
// line still gives the size of the whole scan. Apart from the three lines logged unconditionally,
// a count of zero is left out.
void write_summary(const FaceRunResult& r, RunSink& sink) {
  auto n = [](long v) { return std::to_string(v); };
  sink.log(summary_rule(), LineTag::Dim);
  if (r.cancelled) sink.log("  Sync cancelled by user.", LineTag::Warn);
  sink.log("  " + n(r.images_with_faces) + " images with face tags", LineTag::Bold);
  sink.log("  " + n(r.total_regions) + " total face regions found", LineTag::Dim);
  if (r.synced > 0) sink.log("  " + n(r.synced) + " images synced", LineTag::Ok);
  if (r.in_sync > 0) sink.log("  " + n(r.in_sync) + " images already in sync", LineTag::Dim);
  if (r.total_conflicts > 0)
    sink.log("  " + n(r.total_conflicts) + " conflicts resolved", LineTag::Purple);
  if (r.total_orphans > 0)
    sink.log("  " + n(r.total_orphans) + " orphan IPTC names (no region)", LineTag::Warn);
  if (r.failed > 0) sink.log("  " + n(r.failed) + " images failed", LineTag::Err);
  sink.log("  " + n(r.total) + " images scanned total", LineTag::Dim);
  sink.status(face_done_text(r.synced, r.skipped, r.total_conflicts, r.failed));
}

// From the reading to the summary; false when ExifTool could not be found.
bool read_merge_write(Run& run, const std::vector<std::string>& images) {
  FaceRunResult& r = run.r;
  run.sink.status("Reading face tags from " + with_separators(r.total) + " images...");
  run.sink.bar_bounce();
  try {
    run.session = std::make_unique<ExiftoolSession>(session_options(run.o.exiftool));
  } catch (const ExiftoolNotFound&) {
    // Nothing has been read yet, so no summary is written. Other exceptions pass through to
    // run_face_sync, which logs them.
    run.sink.bar(0);
    run.sink.log("exiftool not found!", LineTag::Err);
    return false;
  }
  std::vector<std::filesystem::path> paths(images.begin(), images.end());
  std::vector<std::string> unread_list;
  OneShotOptions one_shot;
  // One-shot commands get the same program setting as the session.
  one_shot.executable = run.o.exiftool;
  auto face_data = read_face_tags_batch(
      paths, FACE_READ_BATCH,
      [&](std::size_t done, std::size_t tot) {
        run.sink.status("Reading face tags... " + with_separators(static_cast<long long>(done)) +
                        " / " + with_separators(static_cast<long long>(tot)));
      },
      run.session.get(), &unread_list, one_shot);
  std::unordered_set<std::string> unread(unread_list.begin(), unread_list.end());
  report_found_faces(run, images, face_data, unread);

  run.sink.bar(0, std::max(r.total, 1L));
  run.sink.status("Syncing face tags...");
  for (long pos = 0; pos < r.total; ++pos) {
    // The control is asked first, so once it says quit the next photo isn't started. A false from
    // sync_photo, a Cancel in the dialog, ends the loop the same way.
    if (run.control.wait_then_quit() ||
        !sync_photo(run, images[static_cast<size_t>(pos)], pos, face_data, unread)) {
      r.cancelled = true;
      break;
    }
  }
  run.session->close();
  // Moves the bar to its end even after a cancel, and also covers photos that returned without
  // reporting progress.
  run.sink.bar(r.total);
  write_summary(r, run.sink);
  return true;
}

}  // namespace

std::vector<std::string> conflict_key(const FaceConflict& conflict) {
  std::vector<std::string> key;
  // The format is left out, so an answer holds whichever program stored which name: MWG "Bob" with
  // MP "Al" and MWG "Al" with MP "Bob" share the key "Al", "Bob".
  for (const auto& [name, source] : conflict.options) key.push_back(name);
  std::sort(key.begin(), key.end());
  return key;
}

std::string found_faces_line(const std::string& path, const ImageFaceTags& tags) {
  // The set sorts the names and merges duplicates, so a person tagged in three formats is shown
  // once; the labels tell which formats had data.
  std::set<std::string> names;
  for (const auto* list : {&tags.mwg_regions, &tags.mp_regions, &tags.acdsee_regions})
    for (const FaceRegion& r : *list) names.insert(r.name);
  names.insert(tags.iptc_names.begin(), tags.iptc_names.end());
  if (names.empty()) return {};
  std::vector<std::string> shown;
  for (const std::string& n : names) shown.push_back(shown_text(n));
  std::vector<std::string> labels;
  if (!tags.mwg_regions.empty()) labels.push_back("MWG");
  if (!tags.mp_regions.empty()) labels.push_back("MP");
  if (!tags.acdsee_regions.empty()) labels.push_back("ACDSee");
  if (!tags.iptc_names.empty()) labels.push_back("IPTC");
  return "  " + shown_name(path) + ": " + join(shown, ", ") + "  [" + join(labels, ", ") + "]";
}

FaceRunResult run_face_sync(const FaceRunOptions& options, const RunControl& control, RunSink& sink,
                            const ConflictAsk& ask) {
  Run run{options, control, sink, ask, {}, nullptr};
  try {
    std::vector<std::string> images = scan_images(options.folder, options.include_subfolders);
    run.r.total = static_cast<long>(images.size());
    if (images.empty())
      sink.log("No images found.", LineTag::Warn);
    else
      read_merge_write(run, images);
  } catch (const std::exception& e) {
    // Null if the scan or the creation of the session threw. Counters reached before the error are
    // still returned.
    if (run.session) run.session->close();
    sink.bar(0);
    sink.log(std::string("Error: ") + e.what(), LineTag::Err);
  }
  sink.end();
  return std::move(run.r);
}

}  // namespace tess::sync
