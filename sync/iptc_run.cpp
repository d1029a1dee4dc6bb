/*
 * Runs a whole sync: scans the folder, reads photos in batches, writes those whose copies differ,
 * and reports through the sink. Reads use one-shot ExifTool runs, while writes share one session
 * that run_iptc_sync owns and closes. Counts build up in a result passed by reference, so they
 * survive a cancel or an exception.
 */
#include "sync/iptc_run.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "suite/number_text.h"
#include "sync/exiftool_setup.h"
#include "sync/field_sync.h"
#include "sync/one_shot.h"
#include "sync/run_text.h"

namespace tess::sync {
namespace {

// A field absent from the map is skipped, so an empty map needs no sync.
bool needs_sync(const FieldMap& fields) {
  for (const auto& row : FIELD_MAP) {
    auto it = fields.find(row.name);
    if (it != fields.end() && !copies_in_step(row.name, it->second)) return true;
  }
  return false;
}

// The cancelled case is tested first: a run stopped before its first write also has no successes
// or failures and would otherwise be reported as all in sync.
void write_summary(const IptcRunResult& r, bool iptc_master, RunSink& sink) {
  const std::string n_ok = std::to_string(r.ok), n_sync = std::to_string(r.in_sync);
  if (r.cancelled) {
    sink.log(summary_rule(), LineTag::Dim);
    sink.log("  Sync cancelled by user.", LineTag::Warn);
    sink.log("  " + n_ok + " synced, " + n_sync + " in sync before cancel", LineTag::Dim);
    sink.status("Cancelled: " + n_ok + " synced, " + n_sync + " in sync.");
    return;
  }
  if (r.ok == 0 && r.failed == 0) {
    sink.log("\u2713 All " + std::to_string(r.total) + " images already in sync!", LineTag::Ok);
    sink.status("All " + std::to_string(r.total) + " images already in sync.");
    return;
  }
  const std::string master = iptc_master ? "IPTC" : "XMP", other = iptc_master ? "XMP" : "IPTC";
  sink.log(summary_rule(), LineTag::Dim);
  sink.log("  " + n_ok + " images synced (" + master + " \u2192 " + other + ")", LineTag::Ok);
  sink.log("  " + n_sync + " images already in sync", LineTag::Dim);
  if (r.failed) sink.log("  " + std::to_string(r.failed) + " images failed", LineTag::Err);
  sink.log("  " + std::to_string(r.total) + " images total", LineTag::Bold);
  sink.status("Done: " + n_ok + " synced, " + n_sync + " in sync, " + std::to_string(r.failed) +
              " failed.");
}

void fail_line(RunSink& sink, const std::string& path, const std::string& why) {
  sink.log("\u2717 " + shown_name(path) + " \u2014 " + shown_text(why), LineTag::Err);
}

// The batch loop; the session is the caller's.
void sync_batches(const IptcRunOptions& o, const std::vector<std::string>& images,
                  ExiftoolSession& session, const RunControl& control, RunSink& sink,
                  IptcRunResult& r) {
  OneShotOptions one_shot;
  one_shot.executable = o.exiftool;
  long processed = 0;
  for (size_t start = 0; start < images.size(); start += IPTC_BATCH) {
    std::vector<std::filesystem::path> batch;
    for (size_t i = start; i < images.size() && i < start + IPTC_BATCH; ++i)
      batch.emplace_back(images[i]);
    // Taken before the read: a photo written after it is read again before its write.
    std::unordered_map<std::string, std::optional<PhotoStamp>> stamps;
    for (const auto& p : batch) stamps[p.string()] = photo_stamp(p.string());
    std::vector<std::string> unread;
    // The null session makes this a separate ExifTool run. Unread photos are put in a set so that
    // each can be told apart from one with empty fields.
    auto field_data = read_fields_batch(batch, IPTC_BATCH, {}, nullptr, &unread, one_shot);
    std::unordered_set<std::string> unread_set(unread.begin(), unread.end());
    for (const auto& p : batch) {
      // Asked between photos, so a quit seen here leaves the current photo untouched and the
      // earlier ones finished.
      if (control.wait_then_quit()) {
        r.cancelled = true;
        break;
      }
      const std::string key = p.string();
      if (unread_set.count(key)) {
        // Photos whose batch could not be read are not "in sync".
        ++r.failed;
        fail_line(sink, key, "could not read the fields");
      } else {
        auto it = field_data.find(key);
        const FieldMap fields = it == field_data.end() ? FieldMap{} : it->second;
        if (!needs_sync(fields)) {
          ++r.in_sync;
        } else {
          // Three outcomes follow: success, where only records with a cut note are logged; false
          // without records, meaning nothing was left to write; and false with a record, whose
          // `field` holds the failure text rather than a field name.
          auto [success, changes] =
              sync_file_batch(session, key, fields, o.iptc_master, stamps[key]);
          if (success) {
            ++r.ok;
            for (const auto& c : changes)
              if (!c.note.empty())
                sink.log("\u26a0 " + shown_name(key) + " \u2014 " + shown_text(c.note),
                         LineTag::Warn);
          } else if (changes.empty()) {
            ++r.in_sync;  // another program brought the copies together meanwhile
          } else {
            ++r.failed;
            fail_line(sink, key, changes.front().field);
          }
        }
      }
      // Counts failures too, so it equals ok, in_sync and failed together.
      ++processed;
    }
    // The second test catches a quit that arrives during the batch's last photo, after the loop
    // has stopped asking. The bar is then not advanced for this batch.
    if (r.cancelled || control.quit_requested()) {
      r.cancelled = true;
      break;
    }
    sink.bar(processed);
    sink.status(iptc_progress_text(processed, r.total, r.ok, r.in_sync));
  }
}

}  // namespace

IptcRunResult run_iptc_sync(const IptcRunOptions& o, const RunControl& control, RunSink& sink) {
  IptcRunResult r;
  // Declared outside the try block so that the handler can still close it.
  std::unique_ptr<ExiftoolSession> session;
  try {
    std::vector<std::string> images = scan_images(o.folder, o.include_subfolders);
    r.total = static_cast<long>(images.size());
    if (images.empty()) {
      sink.log("No images found.", LineTag::Warn);
      sink.end();
      return r;
    }
    sink.status("Syncing " + with_separators(r.total) + " images (" +
                std::string(o.iptc_master ? "IPTC" : "XMP") + " as master)...");
    sink.bar(0, std::max(r.total, 1L));
    try {
      session = std::make_unique<ExiftoolSession>(session_options(o.exiftool));
      r.session_started = true;
    } catch (const ExiftoolNotFound&) {
      // Only a missing ExifTool is handled here; other exceptions from starting the session reach
      // the outer handler. This return calls sink.end() itself because it skips the call at the
      // bottom.
      sink.log("exiftool not found!", LineTag::Err);
      sink.bar(r.total);
      sink.end();
      return r;
    }
    sync_batches(o, images, *session, control, sink, r);
    session->close();
    sink.bar(r.total);
    write_summary(r, o.iptc_master, sink);
  } catch (const std::exception& e) {
    // The session is null when the scan or its own start threw.
    if (session) session->close();
    sink.log(std::string("Error: ") + e.what(), LineTag::Err);
  }
  sink.end();
  return r;
}

}  // namespace tess::sync
