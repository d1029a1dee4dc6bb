// The usage report and update check at start, and Help > Check for Updates.
#include "rater/ui/judderby_app.h"
#include "suite/paths.h"
#include "suite/tk/update_notices.h"

namespace tess::rater::ui {

void JudderbyApp::start_update_check() {
  tk::start_update_check(tk_.root(), "judderby", APP_VERSION, 0);
}

void JudderbyApp::check_for_updates() {
  tk::check_for_updates_dialog(tk_.root(), "judderby", APP_VERSION, 0);
}

}  // namespace tess::rater::ui
