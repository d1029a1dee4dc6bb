// Marrowick's Settings dialog: a notebook of four tabs built in one pass
// (General, Distances, POI Database, AI). The General, Distances and AI tabs
// are built by the dialog itself; the POI Database tab is built by
// build_poi_database_tab(), defined in poi_database_tab.cpp, which the offline
// POI data work fills in.
#pragma once

#include <filesystem>

#include "suite/palette.h"
#include "suite/tk/tk.h"

namespace tess::geotagger::ui {

class MarrowickApp;

// What a tab builder gets from the dialog being built.
struct SettingsDialogContext {
  tk::Tk& tk;
  MarrowickApp& app;
  tk::Widget dlg;  // the dialog: parent of message boxes, target of post(); destroy() closes all
  tk::Widget nb;   // the notebook
  const Palette& pal;
  std::filesystem::path data_dir;  // the data folder (geocache.db lives there)
};

// Adds the third tab, titled "  POI Database  ", to ctx.nb (the caller has
// already added General and Distances and adds AI afterwards). Widget changes
// from its threads go through tk::post and must check that ctx.dlg still
// exists. Returns the tab's frame.
tk::Widget build_poi_database_tab(const SettingsDialogContext& ctx);

}  // namespace tess::geotagger::ui
