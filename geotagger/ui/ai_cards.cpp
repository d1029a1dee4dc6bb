// The cards of the AI window: what each row shows, the photo decode off the GUI thread,
// and the zoom animations.
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <thread>

#include "geotagger/ui/ai_card.h"
#include "suite/corrupt_register.h"
#include "suite/tk/theme.h"

namespace tess::geotagger {

using tk::font;
using tk::Widget;

// Builds one card with its texts empty and its location label and SKIP button created but not
// placed; show_card fills and places them. create_column stores the card in cards_, which from
// then on owns it.
std::unique_ptr<AiAnalysisWindow::Card> AiAnalysisWindow::make_card(const Widget& parent, int col,
                                                                    std::string_view border,
                                                                    bool is_next, int row_type) {
  auto c = std::make_unique<Card>();
  c->row_type = row_type;
  c->frame = tk_.create("frame", parent, "-bg", pal_.C_SURFACE, "-highlightthickness", 1,
                        "-highlightbackground", border, "-highlightcolor", border);
  c->frame.grid("-row", 0, "-column", col, "-sticky", "nsew", "-padx", 2, "-pady", 1);
  // Without this the packer would resize the frame to fit its children, and a long result text
  // could push the card out of its grid cell.
  tk_.call("pack", "propagate", c->frame, 0);
  c->loc = tk_.create("label", c->frame, "-text", "", "-font", font("Segoe UI", 7), "-fg",
                      "#ffffff", "-bg", "#333333", "-anchor", "w", "-padx", 4);
  c->result =
      tk_.create("label", c->frame, "-text", "", "-font", font("Segoe UI", 8), "-fg", "#6a1b9a",
                 "-bg", pal_.C_SURFACE, "-wraplength", 280, "-anchor", "w", "-justify", "left");
  // Packed before the canvas, so the text claims its strip at the bottom and the canvas expands
  // into what is left. In the other rows the label exists but stays unpacked, so code can
  // configure it on any card.
  if (row_type == ROW_COMPLETED)
    c->result.pack("-side", "bottom", "-fill", "x", "-padx", 4, "-pady", 2);
  c->img = tk_.create("canvas", c->frame, "-bg", pal_.C_LOG_BG, "-highlightthickness", 0, "-width",
                      10, "-height", 10);
  c->img.pack("-fill", "both", "-expand", 1);
  if (is_next) {
    Widget b = tk_.create("button", c->img, "-text", "SKIP", "-font", font("Segoe UI", 10, "bold"),
                          "-bg", "#3a7bd5", "-fg", "#ffffff", "-activebackground", "#2e6bc4",
                          "-activeforeground", "#ffffff", "-bd", 0, "-relief", "flat",
                          "-highlightthickness", 0, "-padx", 16, "-pady", 4, "-cursor", "hand2");
    // The command holds the flag weakly and tests it before it touches `this`, since the
    // destructor sets the flag to false.
    std::weak_ptr<bool> alive = alive_;
    b.configure("-command", tk_.command(
                                [this, alive, col] {
                                  if (auto a = alive.lock(); a && *a) run_->skip_next(col);
                                },
                                b));
    c->skip_btn = b;
  }
  return c;
}

// Null when the column has been removed. Timers keep the key and look the card up again here,
// because remove_column may have erased the Card in between.
AiAnalysisWindow::Card* AiAnalysisWindow::find_card(const Key& key) const {
  auto it = cards_.find(key);
  return it == cards_.end() ? nullptr : it->second.get();
}

std::optional<AiAnalysisWindow::CardWidgets> AiAnalysisWindow::card_widgets(int row,
                                                                            int col) const {
  const Card* c = find_card({row, col});
  if (!c) return std::nullopt;
  return CardWidgets{c->frame, c->loc, c->img, c->result, c->skip_btn};
}

bool AiAnalysisWindow::card_has_photo(int row, int col) const {
  const Card* c = find_card({row, col});
  return c && c->original;
}

// The size of the picture last drawn, so during a zoom it is the size of the current frame, not of
// the canvas or the decoded photo.
std::pair<int, int> AiAnalysisWindow::card_image_size(int row, int col) const {
  const Card* c = find_card({row, col});
  if (!c || !c->photo) return {0, 0};
  return {c->photo->width(), c->photo->height()};
}

// Joins the non-empty parts from country down to point of interest: "Italy", "", "", "Pantheon"
// gives "Italy, Pantheon". With all four empty the line is empty and show_card hides the label.
std::string AiAnalysisWindow::location_line(const Location& loc) {
  std::string line;
  for (const std::string* v : {&loc.country, &loc.city, &loc.sublocation, &loc.poi}) {
    if (v->empty()) continue;
    if (!line.empty()) line += ", ";
    line += *v;
  }
  return line;
}

// A result without an error wins over the status; one with an error falls through to the status
// text. Keywords "old_town" and "river" with the description "A bridge" give "#old town #river", a
// line break, then "A bridge". At most three keywords are used.
std::pair<std::string, std::string> AiAnalysisWindow::result_text(
    const std::optional<AiResult>& result, const std::string& status, const Palette& pal) {
  if (result && !result->error) {
    std::string tags;
    for (std::size_t i = 0; i < result->keywords.size() && i < 3; ++i) {
      std::string kw = result->keywords[i];
      std::replace(kw.begin(), kw.end(), '_', ' ');
      tags += (i ? " #" : "#") + kw;
    }
    const std::string text = tags.empty() ? result->description : tags + "\n" + result->description;
    // The trim also removes the line break left behind when there are tags but no description.
    // Text of whitespace alone becomes empty.
    const auto b = text.find_first_not_of(" \t\r\n\v\f");
    const std::string trimmed =
        b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(" \t\r\n\v\f") - b + 1);
    return {trimmed, "#6a1b9a"};
  }
  if (!status.empty())
    return {status,
            std::string(status.find("❌") != std::string::npos ? pal.C_ERROR : pal.C_ACCENT)};
  return {"", ""};
}

void AiAnalysisWindow::show_card(int row, int col, const std::optional<AiTask>& task,
                                 const std::optional<AiResult>& result, const std::string& status,
                                 bool animate_in) {
  const Key key{row, col};
  Card* c = find_card(key);
  if (!c) return;
  // Invalidates a label timer still pending from the card's previous content: it compares the
  // generation it captured and then does nothing.
  ++c->generation;
  c->original.reset();
  c->source.reset();
  c->photo.reset();
  c->waiting = false;
  c->img("delete", "all");
  if (!task) {
    tk_.call("place", "forget", c->loc);
    c->result.configure("-text", "");
    c->path.clear();
    if (c->skip_btn) tk_.call("place", "forget", *c->skip_btn);
    forget_unused_photos();
    return;
  }
  c->path = task->path.string();
  // The path must be set before this call. A photo already decoded is drawn right here, while one
  // still on its way is matched to the card by path in photo_arrived.
  request_photo(key, c->path, animate_in);

  const std::string line = location_line(task->location);
  if (!line.empty() && row == ROW_NEXT) {
    c->loc.configure("-text", " " + line + " ");
    std::weak_ptr<bool> alive = alive_;
    const unsigned gen = c->generation;
    // The delay gives the layout time to size a new canvas. By then the window, the card or its
    // content may have changed, so each is checked before the label is placed.
    tk_.after(50, [this, alive, key, gen] {
      if (auto a = alive.lock(); !a || !*a || !live()) return;
      if (Card* now = find_card(key); now && now->generation == gen) place_loc(key);
    });
  } else {
    tk_.call("place", "forget", c->loc);
  }
  if (row == ROW_COMPLETED) {
    auto [text, colour] = result_text(result, status, pal_);
    c->result.configure("-text", text);
    // An empty colour comes with an empty text; Tk would reject it as a colour name, so the label
    // keeps the one it had.
    if (!colour.empty()) c->result.configure("-fg", colour);
  }
  if (c->skip_btn) {
    if (row == ROW_NEXT)
      c->skip_btn->place("-in", c->img, "-relx", 0.5, "-y", 5, "-anchor", "n");
    else
      tk_.call("place", "forget", *c->skip_btn);
  }
  // Runs once the new path is in place, so the photo shown before is dropped only if no other card
  // names it.
  forget_unused_photos();
}

void AiAnalysisWindow::place_loc(const Key& key) {
  Card* c = find_card(key);
  if (!c) return;
  tk_.update(true);
  // The canvas is created 10 pixels wide, so a width of 10 or less means the layout has not given
  // it room yet.
  if (c->img.winfo_int("width") <= 10) return;
  // The label was created before the canvas, its sibling, and would otherwise be stacked beneath
  // it.
  tk_.call("raise", c->loc);
  c->loc.place("-in", c->img, "-x", 2, "-rely", 1.0, "-y", -2, "-anchor", "sw");
}

// Takes one of three ways: a decoded photo is drawn at once, one on its way only marks the card as
// waiting, and an unknown one starts a thread. The card must exist; it is not checked here.
void AiAnalysisWindow::request_photo(const Key& key, const std::string& path, bool animate_in) {
  Card* c = find_card(key);
  auto it = decoded_.find(path);
  // Failed decodes stay in the map too, so another card asking for the same path is flagged
  // without a second attempt.
  if (it != decoded_.end() && it->second->ready) {
    if (it->second->failed) {
      flag_corrupt(path);
      return;
    }
    c->original = it->second->image;
    c->source = it->second;
    if (animate_in)
      animate_zoom_in(key, 0);
    else
      draw_image_full(key);
    return;
  }
  c->waiting = true;
  c->animate_in = animate_in;
  if (it != decoded_.end()) return;  // already on its way
  // The unready entry goes in before the thread starts, so further requests for the path wait for
  // this decode instead of starting their own.
  decoded_[path] = std::make_shared<Decoded>();
  // The rows' canvas boxes now, so the decoding thread fits the photo to them as well.
  std::vector<std::pair<int, int>> boxes;
  // Column 0 stands for its whole row, as create_column gives the columns of a row equal widths.
  // The boxes are measured here because Tk is used on the GUI thread only.
  for (int row = 0; row < 3; ++row)
    if (const Card* first = find_card({row, 0})) boxes.push_back(canvas_box(*first));
  std::weak_ptr<bool> alive = alive_;
  // The thread works on copies and leaves decoded_ and the cards alone; its result travels back
  // through tk::post. Being detached it can outlive the window, hence the flag test in the posted
  // function.
  std::thread([this, alive, path, boxes] {
    std::shared_ptr<const Pixels> image;
    decltype(Decoded::fits) fits;
    try {
      image = std::make_shared<const Pixels>(to_pixels(
          jpeg_ready(*decode_photo_bounded(path, AI_CARD_DECODE_PX, DecodeUse::Preview))));
      for (const auto& [cw, ch] : boxes) {
        auto [tw, th] = ai_card_detail::fit_within(image->width, image->height, cw, ch);
        fits.push_back(
            {{cw, ch}, std::make_shared<const Pixels>(ai_card_detail::reduce(*image, tw, th))});
      }
    } catch (const std::exception&) {
      vips_error_clear();  // reported below as a corrupt photo
      // A null image is what marks the failure. Without the reset, an exception thrown while
      // fitting would leave a decoded image that passes for success.
      image.reset();
    }
    tk::post([this, alive, path, image, fits = std::move(fits)]() mutable {
      if (auto a = alive.lock(); !a || !*a || !live()) return;
      auto it = decoded_.find(path);
      if (it == decoded_.end()) return;  // no card wants it any more
      it->second->ready = true;
      it->second->failed = !image;
      // If the path was forgotten and requested again meanwhile, a second decode may replace the
      // image here. Cards already drawn keep their own, and refit uses these fits only when source
      // and original still match.
      it->second->image = image;
      it->second->fits = std::move(fits);
      photo_arrived(path);
    });
  }).detach();
}

void AiAnalysisWindow::photo_arrived(const std::string& path) {
  auto it = decoded_.find(path);
  if (it == decoded_.end()) return;
  const auto decoded = it->second;
  // The keys are gathered first, so cards_ is no longer being iterated when drawing or flagging
  // starts. Each card is then looked up again.
  std::vector<Key> keys;
  for (auto& [key, card] : cards_)
    if (card->waiting && card->path == path) keys.push_back(key);
  for (const Key& key : keys) {
    Card* c = find_card(key);
    if (!c) continue;
    c->waiting = false;
    if (decoded->failed) {
      flag_corrupt(path);
      continue;
    }
    c->original = decoded->image;
    c->source = decoded;
    if (c->animate_in)
      animate_zoom_in(key, 0);
    else
      draw_image_full(key);
  }
  forget_unused_photos();
}

// Entries still being decoded can go as well; their result is then discarded on arrival. Cards
// share ownership of their pixels, so erasing an entry takes no picture from a card.
void AiAnalysisWindow::forget_unused_photos() {
  for (auto it = decoded_.begin(); it != decoded_.end();) {
    bool used = false;
    for (auto& [key, card] : cards_) used = used || card->path == it->first;
    if (used)
      ++it;
    else
      it = decoded_.erase(it);
  }
}

// The minimum keeps fitting usable before the layout is done: a canvas still at 10 x 10 counts as
// 100 x 60.
std::pair<int, int> AiAnalysisWindow::canvas_box(const Card& c) const {
  tk_.update(true);
  return {std::max(c.img.winfo_int("width"), 100), std::max(c.img.winfo_int("height"), 60)};
}

void AiAnalysisWindow::draw_image_full(const Key& key) {
  Card* c = find_card(key);
  if (!c || !c->original) return;
  auto [cw, ch] = canvas_box(*c);
  c->refit(cw, ch);
  // The canvas item refers to the picture by name only, so the card has to own the image for as
  // long as it is shown.
  c->photo = std::make_unique<tk::PhotoImage>(tk_, *c->fit);
  c->img("delete", "all");
  c->img("create", "image", cw / 2, 0, "-image", c->photo->name(), "-anchor", "n");
}

// Draws the photo fitted into the fraction s of the canvas box. False means there was nothing to
// draw, which ends the animation. A 1200 x 800 photo in a 300 x 200 box at s = 0.5 gets a 150 x
// 100 frame.
bool AiAnalysisWindow::draw_frame(const Key& key, double s) {
  Card* c = find_card(key);
  if (!c || !c->original) return false;
  auto [cw, ch] = canvas_box(*c);
  c->refit(cw, ch);
  const int bw = std::max(static_cast<int>(cw * s), 10);
  const int bh = std::max(static_cast<int>(ch * s), 10);
  // Sized from the original by the same rule as the fit, so at s = 1 both sizes agree and reduce
  // returns the fit unchanged.
  auto [tw, th] = ai_card_detail::fit_within(c->original->width, c->original->height, bw, bh);
  // Frames scale the fitted photo (never the previous frame); the last one is it.
  const Pixels frame = ai_card_detail::reduce(*c->fit, tw, th);
  c->photo = std::make_unique<tk::PhotoImage>(tk_, frame);
  c->img("delete", "all");
  c->img("create", "image", cw / 2, ch / 2, "-image", c->photo->name(), "-anchor", "center");
  return true;
}

void AiAnalysisWindow::animate_zoom_in(const Key& key, int step) {
  if (run_->done()) {
    draw_image_full(key);
    return;
  }
  // t climbs to exactly 1 on the last step. Squaring it makes the zoom start slowly: t = 0.5 gives
  // a scale of 0.475, t = 1 gives 1.0.
  const double t = static_cast<double>(step + 1) / ANIM_STEPS;
  if (!draw_frame(key, 0.3 + 0.7 * t * t)) return;
  if (step + 1 < ANIM_STEPS) {
    std::weak_ptr<bool> alive = alive_;
    tk_.after(ANIM_DELAY, [this, alive, key, step] {
      if (auto a = alive.lock(); a && *a && live()) animate_zoom_in(key, step + 1);
    });
  }
}

void AiAnalysisWindow::zoom_out(int row, int col, std::function<void()> then) {
  animate_zoom_out({row, col}, 0, std::move(then));
}

// Shrinks from near full size to 0.3, the reverse range of the zoom in; halfway the scale is
// 0.825. `then` is handed from step to step and runs after the last one.
void AiAnalysisWindow::animate_zoom_out(const Key& key, int step, std::function<void()> then) {
  // A finished run or a card without a photo skips the animation but still calls `then`, so the
  // caller's next step is not lost.
  if (run_->done() || !draw_frame(key, 1.0 - 0.7 * std::pow((step + 1.0) / ANIM_STEPS, 2))) {
    if (then) then();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  if (step + 1 < ANIM_STEPS) {
    tk_.after(ANIM_DELAY, [this, alive, key, step, then = std::move(then)]() mutable {
      // If only the Tk window is gone, `then` still runs; once this object is being destroyed it
      // is dropped.
      if (auto a = alive.lock(); a && *a) {
        if (live())
          animate_zoom_out(key, step + 1, std::move(then));
        else if (then)
          then();
      }
    });
  } else if (then) {
    // Leaves the smallest frame visible for one more delay before the caller continues.
    tk_.after(ANIM_DELAY, [alive, then = std::move(then)] {
      if (auto a = alive.lock(); a && *a) then();
    });
  }
}

}  // namespace tess::geotagger
