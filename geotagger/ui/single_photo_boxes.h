// The single-photo modes' message boxes over a hidden Tk root.
#pragma once

#include "geotagger/single_photo.h"
#include "suite/tk/tk.h"

namespace tess::geotagger::ui {

class TkSinglePhotoBoxes : public SinglePhotoBoxes {
 public:
  // `tk`'s root should already be withdrawn; it is every box's parent.
  explicit TkSinglePhotoBoxes(tk::Tk& tk) : tk_(tk) {}
  void error(std::string_view title, std::string_view text) override;
  void warning(std::string_view title, std::string_view text) override;
  void info(std::string_view title, std::string_view text) override;

 private:
  tk::Tk& tk_;
};

}  // namespace tess::geotagger::ui
