// The real services behind the window's seams.
#include "geotagger/ui/ai_handoff.h"
#include "geotagger/ui/ai_window.h"
#include "geotagger/ui/marrowick_app.h"
#include "geotagger/ui/poi_chooser.h"
#include "suite/log.h"

namespace tess::geotagger::ui {

void MarrowickApp::install_default_services() {
  if (!opt_.seams.overpass) opt_.seams.overpass = opt_.overpass;
  if (!opt_.run) {
    opt_.run = [seams = opt_.seams](const RunOptions& o, std::shared_ptr<RunCallbacks> cb,
                                    std::shared_ptr<RunFlags> flags) {
      process_images(o, std::move(cb), std::move(flags), seams);
    };
  }
  if (!opt_.ai_window) opt_.ai_window = ai_window_factory(tk_);
  if (!opt_.chooser) {
    // Built here, waited for without a time limit, read once its window is
    // gone; a failure reaches run_chooser, which logs it and answers none.
    opt_.chooser = [pool = opt_.overpass, flag = opt_.seams.flag_corrupt](
                       tk::Tk& tk, const tk::Widget& parent, const ChooserRequest& request) {
      PoiChooserOptions o;
      o.overpass = pool;  // the wider search asks the servers the run asks
      o.flag_corrupt = flag;
      PoiChooserDialog dlg(tk, parent, request, std::move(o));
      tk.pump_until([&] { return !dlg.is_open(); }, tk::NO_TIME_LIMIT);
      return dlg.answer();
    };
  }
}

void MarrowickApp::install_ai_window(RunCallbacks& cb) {
  cb.open_ai_window = ai_window_opener(opt_.ai_window);
}

}  // namespace tess::geotagger::ui
