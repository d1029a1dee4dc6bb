// Progress feedback: the two views, per-photo results, the filmstrip, the log.
#include <vips/vips8>

#include "rater/analysis.h"
#include "rater/ui/judderby_app.h"
#include "suite/tk/theme.h"

namespace tess::rater::ui {

using tk::font;
using tk::list;

void JudderbyApp::log(const std::string& level, const std::string& message) {
  // Captures copies, because the caller's strings may be gone by the time the posted work runs.
  post_to_gui([level, message](JudderbyApp& app) { app.log_now(level, message); });
}

// GUI thread only; other threads go through log(). The text widget ignores inserts and deletes
// while disabled, even from code, so it is opened for the edit and closed again at the end.
void JudderbyApp::log_now(const std::string& level, const std::string& message) {
  tk::Widget t = w_.log_text;
  t.configure("-state", "normal");
  t("insert", "end", message + "\n", level);
  long long lines = 0;
  // The index reads "line.column", and the newline after each message leaves an empty last line
  // that is counted too. After 2001 one-line messages it is 2002.0, so the delete runs from 1.0 to
  // 2.0 and 2000 messages stay.
  std::string end = t("index", "end-1c").str();
  lines = std::stoll(end.substr(0, end.find('.')));
  if (lines > LOG_MAX_LINES) t("delete", "1.0", std::to_string(lines - LOG_MAX_LINES) + ".0");
  t("see", "end");
  t.configure("-state", "disabled");
}

// An empty status moves the bar and leaves the current text standing.
void JudderbyApp::update_progress(double pct, const std::string& status) {
  post_to_gui([pct, status](JudderbyApp& app) {
    app.progress_var_->set(pct);
    if (!status.empty()) app.status_var_->set(status);
  });
}

// Has to come before a run's first result, since it zeroes the counters and the filmstrip position
// that on_image_result builds on. The setup cards are only unpacked, so they keep their contents
// for show_setup_ui.
void JudderbyApp::show_processing_ui() {
  tk_.call("pack", "forget", w_.analysis_card, w_.action_card);
  w_.fs_canvas("delete", "all");
  fs_items_.clear();
  fs_count_ = 0;
  for (const tk::Widget& l : {w_.st_analysed, w_.st_poor, w_.st_blurry, w_.st_dark, w_.st_bright,
                              w_.st_contrast, w_.st_entropy})
    l.configure("-text", "0");
  reason_counts_ = {{"blurry", 0}, {"dark", 0}, {"bright", 0}, {"contrast", 0}, {"entropy", 0}};
  poor_shown_ = 0;
  // The lower card stands on the button bar, so in a short window the
  // filmstrip gives way before the counters.
  w_.stats_frame.pack("-side", "bottom", "-after", w_.action_bar, "-fill", "x", "-pady",
                      list(0, 6));
  w_.filmstrip_frame.pack("-side", "top", "-after", w_.paths_card, "-fill", "x", "-pady",
                          list(0, 6));
}

void JudderbyApp::show_setup_ui() {
  tk_.call("pack", "forget", w_.filmstrip_frame, w_.stats_frame);
  // As above: the sliders give way before the action choice.
  w_.action_card.pack("-side", "bottom", "-after", w_.action_bar, "-fill", "x", "-pady",
                      list(0, 6));
  w_.analysis_card.pack("-side", "top", "-after", w_.paths_card, "-fill", "x", "-pady", list(0, 6));
}

void JudderbyApp::on_image_result(const std::string& path, bool is_poor,
                                  const std::vector<std::string>& reasons, int analysed,
                                  int total) {
  w_.st_analysed.configure("-text", std::to_string(analysed) + " / " + std::to_string(total));
  if (is_poor) {
    static const std::pair<const char*, const char*> prefixes[] = {{REASON_BLURRY, "blurry"},
                                                                   {REASON_DARK, "dark"},
                                                                   {REASON_BRIGHT, "bright"},
                                                                   {REASON_CONTRAST, "contrast"},
                                                                   {REASON_ENTROPY, "entropy"}};
    // Each reason counts under the first prefix it starts with, and one that matches none is not
    // counted. A photo that is both blurry and dark raises two counters but poor_shown_ once, so
    // the reasons can add up to more than the poor total.
    for (const auto& r : reasons)
      for (const auto& [prefix, key] : prefixes)
        if (r.rfind(prefix, 0) == 0) {
          ++reason_counts_[key];
          break;
        }
    w_.st_poor.configure("-text", std::to_string(++poor_shown_));
    w_.st_blurry.configure("-text", std::to_string(reason_counts_["blurry"]));
    w_.st_dark.configure("-text", std::to_string(reason_counts_["dark"]));
    w_.st_bright.configure("-text", std::to_string(reason_counts_["bright"]));
    w_.st_contrast.configure("-text", std::to_string(reason_counts_["contrast"]));
    w_.st_entropy.configure("-text", std::to_string(reason_counts_["entropy"]));
  }
  // Good photos are thinned out, poor ones always shown. In a run of 10 good photos, numbers 3, 6,
  // 9 and the last one get a cell.
  if (analysed % 3 == 0 || is_poor || analysed == total) add_filmstrip_thumb(path, is_poor);
}

namespace {

// The photo's stored pixels (no orientation applied) fitted in the box.
std::optional<tk::Pixels> stored_pixels(const std::string& path, int box_w, int box_h) {
  try {
    init_image_library();
    // Fits the box by shrinking only; smaller photos keep their size. libvips decodes on demand,
    // so the conversion to pixels belongs inside the try as well.
    vips::VImage img = vips::VImage::thumbnail(path.c_str(), box_w,
                                               vips::VImage::option()
                                                   ->set("height", box_h)
                                                   ->set("size", VIPS_SIZE_DOWN)
                                                   ->set("no_rotate", true));
    return tk::to_pixels(img);
  } catch (const std::exception&) {
    // libvips collects its messages in a buffer that would otherwise grow with each unreadable
    // photo.
    vips_error_clear();
    return std::nullopt;
  }
}

}  // namespace

// Counts only cells that hold a picture, so it falls below filmstrip_cells() when a photo couldn't
// be decoded.
int JudderbyApp::filmstrip_photos() const {
  int n = 0;
  for (const auto& c : fs_items_) n += c.image ? 1 : 0;
  return n;
}

void JudderbyApp::add_filmstrip_thumb(const std::string& path, bool is_poor) {
  // Cells fill two rows, column by column. With n = 5 the cell lands in column 2, row 1, at x = 4
  // + 2 * 84 = 172 and y = 4 + 64 = 68.
  const int n = fs_count_;
  const int col = n / 2, row = n % 2;
  const int x = THUMB_GAP + col * (THUMB_W + THUMB_GAP);
  const int y = THUMB_GAP + row * (THUMB_H + THUMB_GAP);
  const int cx = x + THUMB_W / 2, cy = y + THUMB_H / 2;
  tk::Widget c = w_.fs_canvas;
  Cell cell;
  if (auto px = stored_pixels(path, THUMB_W - 4, THUMB_H - 4)) {
    try {
      // The canvas knows the image by name only, so the cell must own it for as long as the item
      // exists.
      cell.image = std::make_unique<tk::PhotoImage>(tk_, *px);
      cell.items.push_back(c("create", "image", cx, cy, "-image", cell.image->name()).str());
    } catch (const std::exception&) {
      // Without a picture the cell still gets its frame and label, so the result stays visible.
      cell.image.reset();
    }
  }
  // Later canvas items lie above earlier ones, so the frame and label must follow the picture.
  cell.items.push_back(c("create", "rectangle", x, y, x + THUMB_W, y + THUMB_H, "-outline",
                         is_poor ? pal_.C_ERROR : pal_.C_SUCCESS, "-width", 2)
                           .str());
  cell.items.push_back(c("create", "text", cx, cy, "-text", is_poor ? "BAD" : "OK", "-fill",
                         is_poor ? "#ff4444" : "#44ff44", "-font", font("Segoe UI", 9, "bold"))
                           .str());
  fs_items_.push_back(std::move(cell));
  ++fs_count_;
  // The oldest cell goes once the limit is passed, its canvas items before the image they use.
  // fs_count_ isn't lowered, so new cells keep moving right instead of landing on occupied places.
  if (static_cast<int>(fs_items_.size()) > THUMB_MAX) {
    for (const auto& id : fs_items_.front().items) c("delete", id);
    fs_items_.pop_front();  // releases its image
  }
  // Rounds up so that a half-filled column counts: 5 cells need 3 columns, a width of 4 + 3 * 84 =
  // 256. The region must grow before the scroll below can reach the newest cell.
  const int columns = (fs_count_ + 1) / 2;
  const int width = THUMB_GAP + columns * (THUMB_W + THUMB_GAP);
  c.configure("-scrollregion", list(0, 0, width, 2 * THUMB_H + 3 * THUMB_GAP));
  c("xview", "moveto", 1.0);
}

}  // namespace tess::rater::ui
