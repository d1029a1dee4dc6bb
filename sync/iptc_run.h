// The IPTC ↔ XMP run: scan the folder, read both copies of the six fields 50
// photos at a time, write every photo whose copies differ through one
// resident ExifTool session, and report to the page through a RunSink.
#pragma once

#include <optional>
#include <string>

#include "sync/batch_read.h"
#include "sync/run_control.h"

namespace tess::sync {

inline constexpr long IPTC_BATCH = 50;

struct IptcRunOptions {
  std::string folder;
  bool include_subfolders = true;
  bool iptc_master = true;
  // The ExifTool to run; default: find_exiftool().
  std::optional<std::string> exiftool;
};

struct IptcRunResult {
  long total = 0, ok = 0, in_sync = 0, failed = 0;
  bool cancelled = false;  // this run left its loop on Quit
  bool session_started = false;
};

// The whole run on the calling thread (the page's worker). Returns after
// sink.end(), whatever happened; never throws.
IptcRunResult run_iptc_sync(const IptcRunOptions& options, const RunControl& control,
                            RunSink& sink);

}  // namespace tess::sync
