// The real services behind the window's seams, and the ones still missing
// from this build.
#include "geotagger/ui/ai_handoff.h"
#include "geotagger/ui/ai_window.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/log.h"

namespace tess::geotagger::ui {

void MarrowickApp::install_default_services() {
  if (!opt_.run) {
    opt_.run = [](const RunOptions&, std::shared_ptr<RunCallbacks> cb, std::shared_ptr<RunFlags>) {
      log::warning("The geotagging run is not part of this build yet.");
      if (cb->log) cb->log(LogLevel::Error, "The geotagging run is not part of this build yet.");
      if (cb->done) cb->done(RunStats{});
    };
  }
  if (!opt_.chooser) {
    // Until the POI chooser dialog is built, every cluster that would ask is skipped.
    opt_.chooser = [](tk::Tk&, const tk::Widget&, const ChooserRequest&) {
      log::warning("POI chooser is not part of this build yet; the cluster is skipped.");
      return ChooserAnswer::skip();
    };
  }
}

void MarrowickApp::install_ai_window(RunCallbacks& cb) {
  cb.open_ai_window = ai_window_opener(ai_window_factory(tk_));
}

}  // namespace tess::geotagger::ui
