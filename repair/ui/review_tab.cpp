/*
 * Fills the Review tab: the original on one side, the best repair output on the other, and below
 * them the buttons that fit the result. A request clears both sides and draws the texts and
 * buttons at once, then decodes the two images on a detached thread. The pixels come back through
 * a posted call and are drawn only if no newer request was made meanwhile. Widgets and window
 * members are touched on the GUI thread alone; the decoding thread works on copies. The button bar
 * keeps its current items in a list, from which the lines can be laid out again.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "repair/file_bytes.h"
#include "repair/repairer.h"
#include "repair/review_model.h"
#include "repair/ui/ostrevel_app.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/pixels.h"
#include "suite/text.h"
#include "suite/tk/theme.h"

namespace fs = std::filesystem;

namespace tess::repair::ui {

using tk::font;
using tk::Widget;

namespace {

// Tk reports a width of 1 for a canvas that was never laid out; the preview box is then 200 pixels
// instead.
constexpr int MIN_BOX = 200;

// One side of the comparison, decoded on a worker.
struct Side {
  // Empty when loading failed; `error` then holds a text to draw in place of the image.
  std::optional<tk::Pixels> pixels;
  std::string size_text;  // full size "W×H"
  std::string error;      // why it cannot be shown
};

// RGB pixels of `img` shrunk to fit box_w×box_h, keeping the aspect ratio and
// never enlarging.
tk::Pixels fit_pixels(const Image& src_any, int box_w, int box_h) {
  // The copy below declares three channels, so an image in any other mode has to become RGB first.
  const Image src = src_any.mode == PixelMode::Rgb ? src_any : convert(src_any, PixelMode::Rgb);
  tk::Pixels px;
  px.width = src.width;
  px.height = src.height;
  px.channels = 3;
  px.data = src.pixels;
  // A 4000×3000 image in an 800×600 box gives min(1, 0.2, 0.2) = 0.2. The 1.0 in the list is what
  // keeps a small image at its own size.
  const double scale = std::min(
      {1.0, static_cast<double>(box_w) / src.width, static_cast<double>(box_h) / src.height});
  if (scale >= 1.0) return px;
  // A long strip can round to nothing: 5000×2 in a 200×200 box has scale 0.04 and height 0.08, so
  // each side is held at 1 or more.
  return tess::scale_pixels(px, std::max(1, static_cast<int>(std::lround(src.width * scale))),
                            std::max(1, static_cast<int>(std::lround(src.height * scale))));
}

std::string times_text(int w, int h) { return std::to_string(w) + "\u00d7" + std::to_string(h); }

// Decodes a JPEG tolerantly at the smallest DCT scale that still fills the
// box; any other image (a PNG output) through the toolkit's loader.
Side load_side(const std::string& path, int box_w, int box_h) {
  // Tries the JPEG path first and falls through to the toolkit's loader when either the header or
  // the decode fails. Every way out leaves pixels or an error text.
  Side side;
  int read_err = 0;
  auto bytes = read_file_bytes(path, SIZE_MAX, &read_err);
  if (!bytes) {
    side.error = errno_text(read_err, tess::utf8_text(path, false));
    return side;
  }
  const Bytes data = std::move(*bytes);
  std::string err;
  if (auto hdr = read_jpeg_header(data, &err)) {
    // Sizes are rounded up as (n + d - 1) / d. For 2400×1800 in a 400×300 box, 8 gives 300×225,
    // too small, and 4 gives 600×450, which covers it, so 4 is taken. If none of them covers the
    // box, the image is decoded at full size.
    int denom = 1;
    for (int d : {8, 4, 2})
      if ((hdr->width + d - 1) / d >= box_w && (hdr->height + d - 1) / d >= box_h) {
        denom = d;
        break;
      }
    DecodeResult dec =
        decode_jpeg(data, DecodeMode::Tolerant, {.scale_denom = denom, .fast = true});
    if (dec) {
      side.pixels = fit_pixels(*dec.image, box_w, box_h);
      // Taken from the header, since the decoded image may be a reduced one.
      side.size_text = times_text(hdr->width, hdr->height);
      return side;
    }
    err = dec.error;
  }
  std::string load_err;
  auto wh = image_file_size(path);
  if (auto px = tk::load_pixels(path, box_w, box_h, &load_err); px && wh) {
    side.pixels = std::move(*px);
    side.size_text = times_text(wh->first, wh->second);
    return side;
  }
  // The JPEG reason takes precedence over the loader's, and the fixed phrase steps in when neither
  // gave one.
  side.error = !err.empty() ? err : load_err;
  if (side.error.empty()) side.error = "cannot identify image file";
  return side;
}

}  // namespace

// What the decoding thread hands back. `after_wanted` tells an output that could not be loaded
// from no output at all, for which update_compare has already drawn its text. The centre is the
// one measured when the request was made.
struct OstrevelApp::Preview {
  Side before, after;
  bool after_wanted = false;
  int cx = 0, cy = 0;
};

void OstrevelApp::update_compare(const std::string& filepath) {
  w_.before_canvas("delete", "all");
  w_.after_canvas("delete", "all");
  // Dropped only after the canvases were emptied, so that no canvas item still names them.
  before_photo_.reset();
  after_photo_.reset();
  w_.before_info.configure("-text", "");
  w_.after_info.configure("-text", "");
  const BatchFiles::ResultPtr result = files_->result(filepath);
  w_.review_file_label.configure(
      "-text", display_name(filepath) + "  \u2014  " +
                   std::string(status_word(result ? result->final_status : FileStatus::Pending)));
  // Layout still pending, as after a switch to this tab, must be worked off before the canvas is
  // measured.
  tk_.update(true);
  const int cw = std::max(w_.before_canvas.winfo_int("width"), MIN_BOX);
  const int ch = std::max(w_.before_canvas.winfo_int("height"), MIN_BOX);
  const int cx = cw / 2, cy = ch / 2;

  std::optional<std::string> after_path;
  if (result) {
    if (auto best = result->best_output()) {
      std::error_code ec;
      // An output that no longer exists on disk counts as none; the error_code form keeps a failed
      // lookup from throwing.
      if (fs::exists(fs::path(*best), ec)) after_path = *best;
    }
  }
  if (!after_path) {
    w_.after_canvas("create", "text", cx, cy, "-text",
                    result ? "Repair failed \u2014 no output" : "Not yet processed", "-fill",
                    pal_.C_TEXT_DIM, "-font", font("Segoe UI", 9));
  }
  update_review_buttons(result.get());

  // Decoding happens off the GUI thread; a late answer for an older call is dropped.
  const std::uint64_t gen = ++preview_gen_;
  // Counted up per request and down per answer, stale answers included, so previews_pending()
  // stays true until each decode started has reported back.
  ++previews_pending_;
  // The thread holds this shared pointer and not `this`, because the window may go away while it
  // decodes; the posted step then finds null and does nothing.
  Alive alive = alive_;
  std::thread([alive, gen, filepath, after_path, cw, ch, cx, cy] {
    auto p = std::make_shared<Preview>();
    p->before = load_side(filepath, cw, ch);
    if (after_path) {
      p->after_wanted = true;
      p->after = load_side(*after_path, cw, ch);
    }
    p->cx = cx;
    p->cy = cy;
    tk::post([alive, gen, p] {
      if (OstrevelApp* app = alive->load()) {
        --app->previews_pending_;
        app->show_preview(*p, gen);
      }
    });
  }).detach();
}

void OstrevelApp::show_preview(const Preview& p, std::uint64_t generation) {
  // If one request got number 7 and the next got 8, the answer carrying 7 is dropped here whenever
  // it arrives.
  if (generation != preview_gen_) return;
  auto draw = [&](const Widget& canvas, const Widget& info, const Side& side,
                  std::unique_ptr<tk::PhotoImage>& keep, bool failure_word) {
    if (side.pixels) {
      // A canvas refers to an image by name only, so the photo has to live in a member for as long
      // as it is shown.
      keep = std::make_unique<tk::PhotoImage>(tk_, *side.pixels);
      canvas("create", "image", p.cx, p.cy, "-image", keep->name(), "-anchor", "center");
      info.configure("-text", side.size_text);
    } else {
      canvas("create", "text", p.cx, p.cy, "-text",
             "Cannot display\n" + tess::utf8_prefix(tess::utf8_text(side.error, false), 60),
             "-fill", pal_.C_ERROR, "-font", font("Segoe UI", 9), "-justify", "center");
      // Only the original gets this word; below an output that cannot be shown the info line stays
      // empty.
      if (failure_word) info.configure("-text", "Corrupt / unreadable");
    }
  };
  draw(w_.before_canvas, w_.before_info, p.before, before_photo_, true);
  if (p.after_wanted) draw(w_.after_canvas, w_.after_info, p.after, after_photo_, false);
}

void OstrevelApp::update_review_buttons(const RepairResult* result) {
  // Indexed by the value of ReviewItem further down, so the order here must match that enum.
  const Widget all[] = {w_.btn_accept_fix,      w_.btn_accept_thumb, w_.btn_save_copy,
                        w_.btn_save_thumb_copy, w_.btn_reject_keep,  w_.btn_reject_trash};
  // Everything is taken down first, so no button of the file shown before stays on offer.
  for (const Widget& b : all) {
    tk_.call("pack", "forget", b);
    b.configure("-state", "disabled");
  }
  if (separator_) {
    separator_->destroy();
    separator_.reset();
  }
  const ReviewAdvice advice = review_advice(result, static_cast<bool>(opt_.trash));
  std::string_view colour = pal_.C_TEXT_DIM;
  switch (advice.colour) {
    case AdviceColour::Success:
      colour = pal_.C_SUCCESS;
      break;
    case AdviceColour::Warn:
      colour = pal_.C_WARN;
      break;
    case AdviceColour::Error:
      colour = pal_.C_ERROR;
      break;
    case AdviceColour::Dim:
      break;
  }
  w_.suggested_action_label.configure("-text", advice.suggestion, "-fg", colour);
  w_.reason_label.configure("-text", advice.reason);
  shown_items_.clear();
  for (ReviewItem item : advice.items) {
    if (item == ReviewItem::Separator) {
      separator_ = tk_.create("ttk::separator", w_.button_flow, "-orient", "vertical");
      shown_items_.push_back(*separator_);
      continue;
    }
    const Widget& b = all[static_cast<int>(item)];
    b.configure("-state", "normal");
    shown_items_.push_back(b);
  }
  layout_review_buttons();
}

void OstrevelApp::layout_review_buttons() {
  for (const Widget& item : shown_items_) tk_.call("pack", "forget", item);
  for (const Widget& row : flow_rows_) row.destroy();
  flow_rows_.clear();
  // The row wraps where the tab is too narrow for every button; each line is a
  // frame of its own so that the lines do not share column widths.
  int width = w_.button_flow.winfo_int("width");
  // Not laid out yet: a width this large puts every item on one line.
  if (width <= 1) width = 100000;
  int x = 0;
  for (const Widget& item : shown_items_) {
    const bool sep = separator_ && item.path() == separator_->path();
    // The extra pixels equal the padding given to pack below: 0 + 6 for a button, 6 + 6 for the
    // separator.
    const int w = item.winfo_int("reqwidth") + (sep ? 12 : 6);
    // With a width of 300 and three buttons of 120, two take 252 and the third would reach 378, so
    // it opens a new line. The test for x > 0 keeps an item wider than the tab from leaving an
    // empty line before it.
    if (flow_rows_.empty() || (x > 0 && x + w > width)) {
      flow_rows_.push_back(tk_.create("frame", w_.button_flow, "-bg", pal_.C_SURFACE));
      flow_rows_.back().pack("-side", "top", "-anchor", "w", "-pady", 1);
      x = 0;
    }
    item.pack("-in", flow_rows_.back(), "-side", "left", "-fill", sep ? "y" : "none", "-padx",
              sep ? tk::list(6, 6) : tk::list(0, 6));
    tk_.call("raise", item);  // above its line's frame, which was made after it
    x += w;
  }
  flow_width_ = width;
}

std::vector<Widget> OstrevelApp::packed_review_buttons() const { return shown_items_; }

void OstrevelApp::update_review_count() {
  int n = 0;
  for (const auto& [path, r] : files_->results())
    if (is_reviewable(r->final_status)) ++n;
  w_.review_status.configure("-text",
                             n > 0 ? std::to_string(n) + " awaiting review" : "All reviewed");
}

void OstrevelApp::advance_to_next_reviewable() {
  // Searches from the top of the list, not from the current file. If nothing awaits review, the
  // display stays as it is.
  for (const std::string& path : files_->list()) {
    auto r = files_->result(path);
    if (r && is_reviewable(r->final_status)) {
      select_row(path);
      update_compare(path);
      return;
    }
  }
}

void OstrevelApp::summary_jump_to_review() {
  const auto sel = w_.summary_tree("selection").to_string_list();
  if (sel.empty()) return;
  auto it = summary_paths_.find(sel.front());
  if (it == summary_paths_.end()) return;
  const std::string path = it->second;
  // Summary rows outlast their files, so a row may have no result any more.
  if (!files_->result(path)) return;
  select_row(path);
  // The tab comes to the front before update_compare measures its canvas.
  w_.notebook("select", 2);
  update_compare(path);
}

}  // namespace tess::repair::ui
