// Windows of other parts of Marrowick that this build does not have yet. Each
// definition moves to the file of its window when that window is built.
#include "geotagger/ui/marrowick_app.h"
#include "suite/log.h"

namespace tess::geotagger::ui {

namespace {

void missing(const char* what) {
  log::warning(std::string(what) + " is not part of this build yet.");
}

}  // namespace

void MarrowickApp::_check_expired_geonames() { missing("The outdated offline POI data check"); }

bool MarrowickApp::_auto_download_country(const std::string& country_code, const std::string&,
                                          double, double) {
  missing(("The offline POI data offer (" + country_code + ")").c_str());
  return false;
}

}  // namespace tess::geotagger::ui
