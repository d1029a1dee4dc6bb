// Choosing the folder, counting its photos, the AI cost warning, and handing
// the folder to the photo browser.
#include <thread>

#include "geotagger/browser_handoff.h"
#include "geotagger/main_window_rules.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/log.h"
#include "suite/platform/process.h"
#include "suite/text.h"
#include "suite/tk/dialogs.h"

namespace tess::geotagger::ui {

// The chooser runs on the current interpreter, not on one reached through parent. The result is an
// empty string both when there is no interpreter and when nothing was chosen, and _browse takes it
// as "leave everything as it was".
std::string _pick_folder_dialog(const tk::Widget& parent, const std::string& title) {
  tk::Tk* tk = tk::Tk::current();
  if (!tk) return {};
  // No shell folder dialog here: Tk's chooser, owned by the main window.
  (void)parent;
  auto chosen = tk::ask_directory(*tk, title);
  return chosen ? chosen->string() : std::string();
}

// Keeps the path twice: as given, and as the variable reads back after the set. The read must
// follow the set, because folder_text compares against it.
void MarrowickApp::set_folder(const std::string& folder) {
  folder_var_->set(folder);
  folder_bytes_ = folder;
  folder_shown_ = folder_var_->str();
}

// While the field still shows what set_folder put there, the exact original string is returned;
// once the user has edited it, the typed text counts. Either is trimmed.
std::string MarrowickApp::folder_text() const {
  const std::string shown = folder_var_->str();
  return trim_unicode(shown == folder_shown_ ? folder_bytes_ : shown);
}

void MarrowickApp::_browse() {
  const std::string folder = opt_.pick_folder(tk_.root(), "Select image folder");
  if (folder.empty()) return;
  set_folder(folder);
  _count_images(folder);
}

void MarrowickApp::_count_images(const std::string& folder) {
  // Zeroed before the walk starts, so that _on_ai_toggle does not judge the new folder by the
  // previous folder's count.
  image_count_ = 0;
  const bool recursive = subfolder_var_->get_bool();
  Alive alive = alive_;
  std::thread([alive, folder, recursive] {
    const long long n = count_images(folder, recursive);
    // The count that ends last wins, whichever folder it counted.
    if (MarrowickApp* app = alive->load()) app->image_count_ = n;
    // Tk is touched on the GUI thread only, so the label update is posted; alive yields null once
    // the window is gone.
    tk::post([alive, n] {
      if (MarrowickApp* app = alive->load()) app->_update_image_count(n);
    });
  }).detach();
}

void MarrowickApp::_update_image_count(long long count) {
  status_var_->set(image_count_text(count));
}

void MarrowickApp::_on_ai_toggle() {
  if (!ai_analyze_var_->get_bool()) return;
  // Judged by the count known at this moment, which is still 0 while the walk runs.
  std::optional<std::string> warning = ai_cost_warning(image_count_.load());
  if (!warning) return;
  if (tk::message_box(tk_, tk::MessageIcon::Warning, AI_COST_WARNING_TITLE, *warning, "yesno",
                      tk_.root()) != "yes")
    ai_analyze_var_->set(false);
}

void MarrowickApp::_launch_glimmerand() {
  const std::string folder = folder_text();
  const bool subfolders = subfolder_var_->get_bool();
  // With no folder the browser still starts, just without a hand-off. A failed write is only
  // logged, since the folder is also passed to browser_arguments below.
  if (!folder.empty()) {
    std::string error;
    if (!write_handoff_file(folder, subfolders, opt_.data_dir / ".glimmerand_open", &error))
      log::warning("Hand-off file not written: " + error);
  }
  std::optional<std::filesystem::path> exe = find_browser(opt_.launch_places);
  if (!exe) {
    tk::show_info(tk_, "Glimmerand not found",
                  "Glimmerand is not installed.\nIt should be in the same folder as Marrowick.",
                  tk_.root());
    return;
  }
  std::vector<std::string> argv{exe->string()};
  for (auto& a : browser_arguments(folder, subfolders)) argv.push_back(std::move(a));
  std::string error;
  if (!platform::launch_detached(argv, &error))
    tk::show_error(tk_, "Error", "Could not launch Glimmerand:\n" + error, tk_.root());
}

}  // namespace tess::geotagger::ui
