// Pieces the Settings dialog's own tabs share. Internal to the dialog's files.
#pragma once

#include <memory>
#include <string>

#include "geotagger/ui/settings_dialog.h"

namespace tess::geotagger::ui {

void build_distances_tab(const SettingsDialogContext& ctx);
void build_ai_tab(const SettingsDialogContext& ctx);

// save_settings into the window's config.json.
bool store_settings(const SettingsDialogContext& ctx, std::string* error);
// The error box of a Save whose write failed (S has been put back).
void show_save_error(tk::Tk& tk, const tk::Widget& dlg, const std::string& error);
// Keeps `state` alive exactly as long as the dialog.
void keep_with_dialog(const tk::Widget& dlg, std::shared_ptr<void> state);

}  // namespace tess::geotagger::ui
