// The POI Database tab's place in the Settings dialog. The offline POI data
// screens replace this body with the real tab.
#include "geotagger/ui/settings_dialog.h"
#include "suite/tk/theme.h"

namespace tess::geotagger::ui {

tk::Widget build_poi_database_tab(const SettingsDialogContext& ctx) {
  tk::Widget tab = ctx.tk.create("frame", ctx.nb, "-bg", ctx.pal.C_BG);
  ctx.nb("add", tab, "-text", "  POI Database  ");
  tk::Widget outer = ctx.tk.create("frame", tab, "-bg", ctx.pal.C_BG, "-padx", 16, "-pady", 12);
  outer.pack("-fill", "both", "-expand", 1);
  ctx.tk
      .create("label", outer, "-text", "Offline POI data is not part of this build yet.", "-font",
              tk::font("Segoe UI", 9), "-fg", ctx.pal.C_TEXT_DIM, "-bg", ctx.pal.C_BG)
      .pack("-anchor", "w");
  return tab;
}

}  // namespace tess::geotagger::ui
