/*
 * Runs the update check away from the GUI thread and brings its result back as a toast or in a
 * dialog. The start-up path posts a closure to the GUI thread once the check is over; the dialog
 * path has its worker fill a shared slot that a Tk timer polls. Both go through check(), which
 * turns a thrown exception into a failed result, and both lead a click to open_download(). Windows
 * may close while a check runs, so each path asks whether its window still exists before using it.
 */
#include "suite/tk/update_notices.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "suite/log.h"
#include "suite/platform/desktop.h"
#include "suite/tk/modal.h"
#include "suite/tk/theme.h"

namespace tess::tk {

namespace {

// Fixed colours of both notices, the same in every program.
constexpr const char* INK = "#1a1a2e";
constexpr const char* WHITE = "#ffffff";
constexpr const char* LINK = "#7068e0";
constexpr const char* DIM = "#6b7080";
constexpr const char* GOOD = "#1a8a52";

// The caller's opener replaces the desktop's entirely. A failure of the desktop's opener is only
// logged, since the click handler has nobody to return it to.
void open_download(const UpdateNoticeOptions& opts, const std::string& url) {
  if (opts.open_url) {
    opts.open_url(url);
    return;
  }
  std::string error;
  if (!tess::platform::open_url(url, &error))
    tess::log::warning("Cannot open the download page: " + error);
}

tess::UpdateCheck check(const std::string& app, const std::string& version, std::int64_t images,
                        const UpdateNoticeOptions& opts) {
  // Both callers run on a std::thread, where an exception leaving the thread's function would end
  // the program. The default result has the outcome Failed.
  try {
    return tess::check_for_update(app, version, images, opts.call_home);
  } catch (...) {
    return {};  // a check that threw checked nothing
  }
}

}  // namespace

void startup_update_check(Widget root, std::string app_name, std::string app_version,
                          std::int64_t images_processed, UpdateNoticeOptions opts) {
  // Blocks until the check has ended, which is why this function belongs on a background thread.
  const tess::UpdateCheck result = check(app_name, app_version, images_processed, opts);
  if (result.outcome != tess::UpdateOutcome::Newer) return;
  // The closure owns copies of the record and options, because this thread may be gone when it
  // runs. Whether root still exists is asked inside it, at the moment the toast would be built.
  post([root, record = result.record, opts = std::move(opts)] {
    if (root.exists()) show_update_toast(root, record.version, record.url, opts);
  });
}

void start_update_check(const Widget& root, std::string app_name, std::string app_version,
                        std::int64_t images_processed, UpdateNoticeOptions opts) {
  // The thread gets its own strings and options, but of call_home.cancel only the pointer is
  // copied: the flag it points to must outlive the detached thread.
  std::thread(startup_update_check, root, std::move(app_name), std::move(app_version),
              images_processed, std::move(opts))
      .detach();
}

Widget show_update_toast(const Widget& root, const std::string& version, const std::string& url,
                         const UpdateNoticeOptions& opts) {
  Tk& tk = root.tk();
  Widget toast = tk.create("toplevel", root, "-background", INK);
  tk.call("wm", "overrideredirect", toast, 1);
  tk.call("wm", "attributes", toast, "-topmost", 1);
  Widget frame = tk.create("frame", toast, "-background", INK, "-padx", 16, "-pady", 10);
  frame.pack();
  Widget title = tk.create("label", frame, "-text", "Tessavane " + version + " available", "-font",
                           font("Segoe UI", 10, "bold"), "-foreground", WHITE, "-background", INK);
  title.pack("-anchor", "w");
  Widget link = tk.create("label", frame, "-text", "Download update", "-font",
                          font("Segoe UI", 9, "underline"), "-foreground", LINK, "-background", INK,
                          "-cursor", "hand2");
  link.pack("-anchor", "w", "-pady", list(2, 0));
  // Captured by value, as the toast outlives this call and its reference parameters.
  link.bind("<Button-1>", [opts, url](const Event&) { open_download(opts, url); });

  // Lets Tk finish pending layout, so that the position and size read below are current.
  tk.update(true);
  // The offsets are fixed, not measured from the toast: a root at x 100 and 1000 wide puts its
  // left edge at 800.
  int x = root.winfo_int("rootx") + root.winfo_int("width") - 300;
  int y = root.winfo_int("rooty") + root.winfo_int("height") - 70;
  tk.call("wm", "geometry", toast, "+" + std::to_string(x) + "+" + std::to_string(y));
  // The toast may already have gone, for instance along with root.
  tk.after(opts.toast_ms, [toast] {
    if (toast.exists()) toast.destroy();
  });
  return toast;
}

Widget check_for_updates_dialog(const Widget& root, std::string app_name, std::string app_version,
                                std::int64_t images_processed, UpdateNoticeOptions opts) {
  Tk& tk = root.tk();
  Widget dialog = tk.create("toplevel", root, "-background", WHITE);
  tk.call("wm", "title", dialog, "Check for Updates");
  tk.call("wm", "resizable", dialog, 0, 0);
  tk.call("wm", "transient", dialog, root);

  Widget frame = tk.create("frame", dialog, "-background", WHITE, "-padx", 24, "-pady", 20);
  frame.pack("-fill", "both", "-expand", 1);
  Widget status =
      tk.create("label", frame, "-text", "Checking for updates...", "-font", font("Segoe UI", 10),
                "-foreground", DIM, "-background", WHITE, "-anchor", "w", "-justify", "left");
  status.pack("-anchor", "w", "-pady", list(0, 12));
  Widget buttons = tk.create("frame", frame, "-background", WHITE);
  buttons.pack("-side", "bottom", "-fill", "x");
  Widget close = tk.create("button", buttons, "-text", "Close", "-font", font("Segoe UI", 10),
                           "-padx", 16, "-pady", 4);
  close.configure("-command", tk.command([dialog] { dialog.destroy(); }, close));
  close.pack("-side", "right");

  fit_to_content(dialog, 360, 160);
  close_on_escape(dialog);
  grab_when_mapped(dialog);

  // Shared by the worker and the poller, so it lasts until the later of them is done. The worker
  // writes result first and then sets done with release order; the poller reads result only after
  // seeing done with acquire order, so result needs no lock.
  struct Slot {
    std::atomic<bool> done{false};
    tess::UpdateCheck result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, app_name, app_version, images_processed, call = opts] {
    slot->result = check(app_name, app_version, images_processed, call);
    slot->done.store(true, std::memory_order_release);
  }).detach();

  // The function refers to itself through a weak pointer, because a strong one stored inside it
  // would form a cycle and never be freed.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&tk, dialog, status, buttons, close, slot, app_version, opts,
           weak = std::weak_ptr(poll)] {
    if (!dialog.exists()) return;  // closed while checking: the result is dropped
    if (!slot->done.load(std::memory_order_acquire)) {
      // With the default of 100 ms, an answer after 250 ms is shown by the third poll, at about
      // 300 ms.
      if (auto again = weak.lock()) tk.after(opts.poll_ms, [again] { (*again)(); });
      return;
    }
    const tess::UpdateCheck& result = slot->result;
    if (result.outcome == tess::UpdateOutcome::Newer) {
      status.configure("-text", "New version available: " + result.record.version, "-foreground",
                       GOOD, "-font", font("Segoe UI", 11, "bold"));
      Widget download = tk.create("button", buttons, "-text", "Download", "-cursor", "hand2",
                                  "-font", font("Segoe UI", 10, "bold"), "-padx", 16, "-pady", 4);
      std::string url = result.record.url;
      download.configure("-command",
                         tk.command([opts, url] { open_download(opts, url); }, download));
      // Close was packed to the right first, so Download lands on its left, 8 pixels away.
      download.pack("-side", "right", "-padx", list(0, 8));
    } else if (result.outcome == tess::UpdateOutcome::UpToDate) {
      status.configure("-text", "You're up to date (v" + app_version + ")", "-foreground", GOOD);
    } else {
      // No address in this build, no network or no readable answer: nothing was checked.
      status.configure("-text", "Could not check for updates.", "-foreground", DIM);
    }
    // The new text and the possible extra button change the space needed.
    fit_to_content(dialog, 360, 160);
  };
  // Each pending poll keeps the poller alive; the chain ends with the dialog.
  tk.after(opts.poll_ms, [poll] { (*poll)(); });
  return dialog;
}

}  // namespace tess::tk
