// Update notices of the desktop programs, on top of the usage report and
// update check (suite/update_check.h):
// - start_update_check(): one check on a background thread at start; only when
//   a newer version exists, a toast near the bottom-right corner of the main
//   window for 8 s ("Tessavane X available" with a "Download update" link).
// - check_for_updates_dialog(): the Help menu's "Check for Updates" dialog,
//   which checks on a background thread and shows the result: a newer version,
//   up to date, or "Could not check for updates." when nothing answered.
// Both use plain Tk widgets in fixed colours, the same in every program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "suite/tk/tk.h"
#include "suite/update_check.h"

namespace tess::tk {

struct UpdateNoticeOptions {
  // Where and how long the check asks (tests point it at a local server).
  tess::CallHomeOptions call_home;
  // Opens the download page; defaults to the desktop's web browser.
  std::function<void(const std::string& url)> open_url;
  int toast_ms = 8000;
  int poll_ms = 100;
};

// The body of the start-up check thread: one report and check; on a newer
// version the toast is posted to the GUI thread. Never throws.
void startup_update_check(Widget root, std::string app_name, std::string app_version,
                          std::int64_t images_processed = 0, UpdateNoticeOptions opts = {});

// Runs startup_update_check on a detached background thread and returns.
void start_update_check(const Widget& root, std::string app_name, std::string app_version,
                        std::int64_t images_processed = 0, UpdateNoticeOptions opts = {});

// GUI thread: the borderless, top-most toast over `root`; it destroys itself
// after opts.toast_ms. Returns the toast window.
Widget show_update_toast(const Widget& root, const std::string& version, const std::string& url,
                         const UpdateNoticeOptions& opts = {});

// GUI thread: opens the modal dialog, starts the check and returns at once.
// Returns the dialog window.
Widget check_for_updates_dialog(const Widget& root, std::string app_name, std::string app_version,
                                std::int64_t images_processed = 0, UpdateNoticeOptions opts = {});

}  // namespace tess::tk
