// The filmstrip of the GPS phase: thumbnails framed by whether the photo has a
// position, growing to the right and easing the view to the newest one.
#include "geotagger/filmstrip_feed.h"
#include "geotagger/filmstrip_layout.h"
#include "geotagger/ui/marrowick_app.h"
#include "suite/log.h"

namespace tess::geotagger::ui {

using tk::list;

namespace {

constexpr const char* STRIP_BG = "#1a1a2e";
constexpr const char* NO_GPS_FRAME = "#555555";

}  // namespace

void MarrowickApp::clear_filmstrip() {
  w_.filmstrip_canvas("delete", "all");
  strip_.clear();
  strip_released_ = 0;
  strip_next_x_ = 0;
}

void MarrowickApp::_show_filmstrip() {
  tk_.call("pack", "forget", w_.log_card);
  w_.filmstrip_card.pack("-fill", "both", "-expand", 1);
  // Laid out now, so the first thumbnail gets the canvas's real height rather
  // than the fallback, which can be taller than the view.
  tk_.update(true);
  strip_feed_->set_height(w_.filmstrip_canvas.winfo_int("height"));
  clear_filmstrip();
  filmstrip_x_ = 0;
  filmstrip_target_x_ = 0;
  w_.filmstrip_canvas("xview", "moveto", 0);
}

void MarrowickApp::_hide_filmstrip() {
  if (filmstrip_anim_id_ != 0) {
    tk_.cancel(filmstrip_anim_id_);
    filmstrip_anim_id_ = 0;
  }
  tk_.call("pack", "forget", w_.filmstrip_card);
  w_.log_card.pack("-fill", "both", "-expand", 1);
  // What is still on its way would not be seen; the next strip's thumbnails
  // wait for its height.
  strip_feed_->set_height(0);
  strip_feed_->clear();
  clear_filmstrip();
}

void MarrowickApp::drain_filmstrip() {
  if (strip_drain_id_ != 0) tk_.cancel(strip_drain_id_), strip_drain_id_ = 0;
  StripBatch batch = strip_feed_->take(FILMSTRIP_PER_FRAME);
  const int height = w_.filmstrip_canvas.winfo_int("height");
  for (std::size_t i = 0; i < batch.thumbnails.size(); ++i) {
    StripThumbnail& t = batch.thumbnails[i];
    if (t.run != 0 && t.run != active_run_) continue;
    const ThumbPlace p = place_thumbnail(height, t.pixels.width, t.pixels.height, 0);
    if (p.width != t.pixels.width || p.height != t.pixels.height) {
      // Scaled for a strip height that has changed since: scaled again on
      // the feed's thread, never here.
      strip_feed_->set_height(height);
      strip_feed_->requeue({std::make_move_iterator(batch.thumbnails.begin() + i),
                            std::make_move_iterator(batch.thumbnails.end())});
      return;
    }
    add_thumbnail(std::move(t));
  }
  if (!batch.more) return;
  // The rest next frame, so timers and redraws come between.
  Alive alive = alive_;
  strip_drain_id_ = tk_.after(FILMSTRIP_FRAME_MS, [alive] {
    if (MarrowickApp* app = alive->load()) {
      app->strip_drain_id_ = 0;
      app->drain_filmstrip();
    }
  });
}

void MarrowickApp::add_thumbnail(StripThumbnail thumb) {
  const Pixels& px = thumb.pixels;
  try {
    const tk::Widget& canvas = w_.filmstrip_canvas;
    const int x = filmstrip_count() == 0 ? FILMSTRIP_GAP : strip_next_x_;
    ThumbPlace p = place_thumbnail(canvas.winfo_int("height"), px.width, px.height, x);
    StripThumb t;
    t.x = p.x;
    t.width = p.width;
    t.photo = std::make_unique<tk::PhotoImage>(tk_, px);
    t.frame_item = canvas("create", "rectangle", p.frame_x0, p.frame_y0, p.frame_x1, p.frame_y1,
                          "-outline", thumb.has_gps ? pal_.C_SUCCESS : NO_GPS_FRAME, "-width",
                          FILMSTRIP_FRAME, "-fill", STRIP_BG)
                       .str();
    t.image_item =
        canvas("create", "image", p.image_cx, p.centre_y, "-image", t.photo->name()).str();
    strip_.push_back(std::move(t));
    strip_next_x_ = p.total_width;
    canvas.configure("-scrollregion", list(0, 0, p.total_width, p.canvas_height));
    const int visible = canvas.winfo_int("width");
    if (p.total_width > visible) {
      filmstrip_target_x_ = p.total_width - visible;
      if (filmstrip_anim_id_ == 0) _filmstrip_animate();
    }
  } catch (const std::exception& e) {
    // That thumbnail is simply missing.
    log::warning(std::string("filmstrip: ") + e.what());
  }
}

void MarrowickApp::_filmstrip_animate() {
  try {
    ScrollStep step = filmstrip_scroll_step(filmstrip_x_, filmstrip_target_x_);
    filmstrip_x_ = step.x;
    if (step.arrived) {
      filmstrip_anim_id_ = 0;
    } else {
      Alive alive = alive_;
      filmstrip_anim_id_ = tk_.after(FILMSTRIP_FRAME_MS, [alive] {
        if (MarrowickApp* app = alive->load()) {
          app->filmstrip_anim_id_ = 0;
          app->_filmstrip_animate();
        }
      });
    }
    std::vector<tk::Obj> region =
        w_.filmstrip_canvas.cget("-scrollregion").empty()
            ? std::vector<tk::Obj>{}
            : tk::Obj(w_.filmstrip_canvas.cget("-scrollregion")).to_list();
    const long long total = region.empty() ? 1 : region.at(2).to_int();
    if (total > 0)
      w_.filmstrip_canvas("xview", "moveto", filmstrip_x_ / static_cast<double>(total));
    release_scrolled_out();
  } catch (const std::exception& e) {
    if (filmstrip_anim_id_ != 0) tk_.cancel(filmstrip_anim_id_);
    filmstrip_anim_id_ = 0;
    log::warning(std::string("filmstrip scroll: ") + e.what());
  }
}

void MarrowickApp::release_scrolled_out() {
  // The strip never scrolls back; images a whole view width left of it are
  // freed so a long run keeps its memory flat. Their frames go with them.
  const int visible = w_.filmstrip_canvas.winfo_int("width");
  const double keep_from = filmstrip_x_ - visible;
  while (!strip_.empty() && strip_.front().x + strip_.front().width + FILMSTRIP_FRAME < keep_from) {
    w_.filmstrip_canvas("delete", strip_.front().frame_item, strip_.front().image_item);
    strip_.pop_front();
    ++strip_released_;
  }
}

}  // namespace tess::geotagger::ui
