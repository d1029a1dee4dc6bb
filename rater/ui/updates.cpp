// The usage report and update check at start, and Help > Check for Updates.
#include <thread>

#include "rater/ui/judderby_app.h"
#include "suite/paths.h"
#include "suite/update_check.h"

namespace tess::rater::ui {

void JudderbyApp::start_update_check() {
  std::thread([] { (void)call_home("judderby", APP_VERSION, 0); }).detach();
}

void JudderbyApp::check_for_updates() {}

}  // namespace tess::rater::ui
