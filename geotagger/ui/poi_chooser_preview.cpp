// The chooser's photo preview, stepping through the cluster, and its pause button.
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <thread>

#include "geotagger/ui/poi_chooser.h"
#include "suite/tk/theme.h"

namespace tess::geotagger::ui {

FitSize fit_within(int width, int height, int max_w, int max_h) {
  if (width <= 0 || height <= 0) return {0, 0};
  if (width <= max_w && height <= max_h) return {width, height};
  double scale = std::min(static_cast<double>(max_w) / width, static_cast<double>(max_h) / height);
  int w = std::clamp(static_cast<int>(std::lround(width * scale)), 1, std::max(1, max_w));
  int h = std::clamp(static_cast<int>(std::lround(height * scale)), 1, std::max(1, max_h));
  return {w, h};
}

void PoiChooserDialog::_load_image(const std::filesystem::path& filepath) {
  // Decoded off the GUI thread, shrunk while it loads to the screen's size (no
  // pane is larger), as stored: no orientation applied. A newer load wins.
  int gen = ++load_gen_;
  decode_pending_ = true;
  int max_w = std::max(1, screen_w_), max_h = std::max(1, screen_h_);
  std::thread([tok = token_, filepath, gen, max_w, max_h] {
    std::string error;
    auto pixels = tk::load_pixels(filepath, max_w, max_h, &error, {.apply_orientation = false});
    std::shared_ptr<const tk::Pixels> shared;
    if (pixels) shared = std::make_shared<const tk::Pixels>(std::move(*pixels));
    tk::post([tok, gen, shared] {
      if (live(tok)) tok->self->loaded(gen, shared);
    });
  }).detach();
}

void PoiChooserDialog::loaded(int gen, std::shared_ptr<const tk::Pixels> pixels) {
  if (gen != load_gen_) return;  // a newer step asked for another photo
  decode_pending_ = false;
  original_ = std::move(pixels);
  drawn_ = {};
  ++fit_gen_;  // a scale of the previous photo still on its way is not drawn
  if (!original_) {
    opt_.flag_corrupt(filepaths_[current_idx_]);
    // Nothing of the previous photo stays under the new photo's labels.
    w_.preview_canvas("delete", "all");
    photo_.reset();
    nav_arrow_ids_.clear();
    int w = w_.right_frame.winfo_int("width"), h = w_.right_frame.winfo_int("height");
    if (w >= 20 && h >= 20) _draw_nav_arrows(w, h);
    return;
  }
  _fit_image();
}

void PoiChooserDialog::_fit_image() {
  if (!original_) return;
  tk_.update(/*idle_only=*/true);
  if (!live(token_)) return;
  int w = w_.right_frame.winfo_int("width");
  int h = w_.right_frame.winfo_int("height");
  if (w < 20 || h < 20) return;
  FitSize size = fit_within(original_->width, original_->height, w - 4, h - 4);
  if (photo_ && size.width == drawn_.width && size.height == drawn_.height) {
    draw_photo();
    return;
  }
  // Scaled off the GUI thread from the decode the thread shares; a newer fit
  // or photo wins.
  int gen = ++fit_gen_;
  std::thread([tok = token_, src = original_, size, gen] {
    auto scaled = std::make_shared<tk::Pixels>(scale_pixels(*src, size.width, size.height));
    tk::post([tok, scaled, size, gen] {
      if (live(tok)) tok->self->fitted(gen, scaled, size);
    });
  }).detach();
}

void PoiChooserDialog::fitted(int gen, std::shared_ptr<tk::Pixels> scaled, FitSize size) {
  if (gen != fit_gen_) return;
  photo_ = std::make_unique<tk::PhotoImage>(tk_, *scaled);
  drawn_ = size;
  draw_photo();
}

void PoiChooserDialog::draw_photo() {
  int w = w_.right_frame.winfo_int("width");
  int h = w_.right_frame.winfo_int("height");
  w_.preview_canvas("delete", "all");
  nav_arrow_ids_.clear();
  w_.preview_canvas("create", "image", w / 2, h / 2, "-image", photo_->name(), "-anchor", "center");
  _draw_nav_arrows(w, h);
  ++fits_drawn_;
}

void PoiChooserDialog::_draw_nav_arrows(int w, int h) {
  for (const auto& id : nav_arrow_ids_) {
    try {
      w_.preview_canvas("delete", id);
    } catch (const tk::TclError&) {
      // Already gone with the canvas's other items.
    }
  }
  nav_arrow_ids_.clear();
  if (filepaths_.size() <= 1) return;
  int y = h / 2;
  auto glyph = [&](int x, int gy, const char* text, const char* fill) {
    nav_arrow_ids_.push_back(w_.preview_canvas("create", "text", x, gy, "-text", text, "-font",
                                               tk::font("Segoe UI", 28, "bold"), "-fill", fill,
                                               "-anchor", "center")
                                 .str());
  };
  if (current_idx_ > 0) {
    glyph(32, y + 1, "\u276E", "#000000");
    glyph(31, y, "\u276E", "#ffffff");
  }
  if (current_idx_ + 1 < filepaths_.size()) {
    glyph(w - 30, y + 1, "\u276F", "#000000");
    glyph(w - 31, y, "\u276F", "#ffffff");
  }
}

void PoiChooserDialog::_navigate(int direction) {
  long next = static_cast<long>(current_idx_) + direction;
  if (next < 0 || next >= static_cast<long>(filepaths_.size())) return;
  current_idx_ = static_cast<std::size_t>(next);
  const auto& path = filepaths_[current_idx_];
  _load_image(path);
  // The labels follow at once; the photo is drawn when its decode arrives.
  int w = w_.right_frame.winfo_int("width"), h = w_.right_frame.winfo_int("height");
  if (w >= 20 && h >= 20) _draw_nav_arrows(w, h);
  if (w_.counter_label.valid())
    w_.counter_label.configure("-text", "Image " + std::to_string(current_idx_ + 1) + " of " +
                                            std::to_string(filepaths_.size()));
  w_.filepath_label.configure("-text", path.string());
  tk_.call("wm", "title", dlg_, "Choose POI - " + path.filename().string());
}

void PoiChooserDialog::_on_canvas_click(int x) {
  int w = w_.preview_canvas.winfo_int("width");
  if (x < w / 3)
    _navigate(-1);
  else if (x > (2 * w) / 3)
    _navigate(1);
}

void PoiChooserDialog::_on_preview_resize() {
  if (resize_after_id_) tk_.cancel(*resize_after_id_);
  resize_after_id_ = tk_.after(50, guarded([](auto& d) { d._fit_image(); }));
}

void PoiChooserDialog::_toggle_pause_from_dlg() {
  if (!pause_flags_) return;
  if (pause_flags_->pause.load()) {
    pause_flags_->pause.store(false);
    w_.pause_btn.configure("-text", "Pause processing", "-bg", "#3a7bd5");
  } else {
    pause_flags_->pause.store(true);
    w_.pause_btn.configure("-text", "Resume processing", "-bg", pal_.C_WARN);
  }
}

}  // namespace tess::geotagger::ui
