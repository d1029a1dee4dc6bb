/*
 * Forwards the single-photo modes' errors, warnings and notices to the matching Tk dialogs, each
 * one parented to the root of the Tk held by reference.
 */
#include "geotagger/ui/single_photo_boxes.h"

#include "suite/tk/dialogs.h"

namespace tess::geotagger::ui {

void TkSinglePhotoBoxes::error(std::string_view title, std::string_view text) {
  tk::show_error(tk_, title, text, tk_.root());
}

void TkSinglePhotoBoxes::warning(std::string_view title, std::string_view text) {
  tk::show_warning(tk_, title, text, tk_.root());
}

void TkSinglePhotoBoxes::info(std::string_view title, std::string_view text) {
  tk::show_info(tk_, title, text, tk_.root());
}

}  // namespace tess::geotagger::ui
