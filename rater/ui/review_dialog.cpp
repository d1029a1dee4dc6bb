// The review dialog of choose mode: a preview with a five-star strip, the
// photo's reasons, and the answers skip, rate 1-5 and delete.
#include <vips/vips8>

#include <condition_variable>
#include <mutex>

#include "rater/analysis.h"
#include "rater/ui/judderby_app.h"
#include "suite/platform/desktop.h"
#include "suite/tk/modal.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace tess::rater::ui {

using tk::font;
using tk::list;
using tk::ToolTip;
using tk::Widget;

// The meeting point of the worker that asks and the GUI that answers. Both hold it by shared_ptr,
// so it outlives whichever side leaves first. The mutex guards answer and released, and released
// changes from false to true once and never back.
struct JudderbyApp::ReviewWait {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  ReviewAnswer answer;
};

// May be called several times for the same question, for example by the dialog and by the
// destructor; later calls change nothing. The lock is dropped before notifying, so the woken
// worker does not run straight into a held mutex.
void JudderbyApp::release_review(const std::shared_ptr<ReviewWait>& wait,
                                 const ReviewAnswer& answer) {
  {
    std::lock_guard lock(wait->mu);
    if (wait->released) return;  // the first answer counts
    wait->answer = answer;
    wait->released = true;
  }
  wait->cv.notify_all();
}

// Passes the shared cell on, because the window may be destroyed while ask_review() is still
// waiting.
ReviewAnswer JudderbyApp::show_review(const PoorImage& image, int current, std::optional<int> total,
                                      std::shared_ptr<RunFlags> run) {
  return ask_review(alive_, image, current, total, std::move(run));
}

// Blocks until there is an answer, so it must be called from a worker: on the GUI thread it would
// wait for a dialog that the same thread has yet to build.
ReviewAnswer JudderbyApp::ask_review(const Alive& alive, const PoorImage& image, int current,
                                     std::optional<int> total, std::shared_ptr<RunFlags> run) {
  auto wait = std::make_shared<ReviewWait>();
  // Decoded here, on the asking worker, so the window never waits on a photo.
  auto preview = std::make_shared<const ReviewPreview>(load_review_preview(image.path));
  // Everything is captured by copy, since ask_review() can return while this closure is still
  // queued and its reference parameters would then be gone.
  bool posted = tk::post([alive, wait, image, current, total, run, preview] {
    JudderbyApp* app = alive->load();
    // The run may have been cancelled, or the window closed, between asking and now. The question
    // is then answered without showing a dialog.
    if (!app || (run && run->cancel)) {
      release_review(wait, ReviewAnswer::skip());
      return;
    }
    try {
      app->build_review(wait, image, current, total, *preview);
    } catch (const std::exception& e) {
      // A dialog that cannot be built answers "skip" rather than leave the run waiting.
      if (app->review_dlg_ && app->review_dlg_->exists()) {
        try {
          app->review_dlg_->destroy();
        } catch (const std::exception&) {
          // Already going: the answer below is what counts.
        }
      }
      // The members are cleared so that they do not point to a failed dialog. The worker is
      // released before the error is reported, so it does not have to wait for the report.
      app->review_dlg_.reset();
      app->review_wait_.reset();
      release_review(wait, ReviewAnswer::skip());
      app->tk_.report_error(std::string("review dialog: ") + e.what());
    }
  });
  // A closure that was not accepted will never release the wait, so waiting for it would not end.
  if (!posted) return ReviewAnswer::skip();
  std::unique_lock lock(wait->mu);
  // An answer wakes the worker at once; without one it wakes every 200 ms to see whether the
  // window still exists. The predicate keeps a spurious wake-up from being taken for an answer.
  while (!wait->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return wait->released; })) {
    if (!alive->load())
      return ReviewAnswer::skip();  // the window went away with the question queued
  }
  return wait->answer;
}

namespace {

// Shared by the canvas handlers, which outlive the function that creates them. It keeps the
// picture alive while it can be redrawn. Entry i of star_items is star i + 1, and hover is 0 when
// no star is lit.
struct ReviewState {
  std::unique_ptr<tk::PhotoImage> preview;
  std::vector<std::string> star_items;
  int hover = 0;
};

// Numbers of the "starN" tags of the items near (x, y), lowest item first.
std::vector<int> stars_near(const Widget& canvas, int x, int y) {
  // The search area reaches 2 pixels to each side of the pointer, so a near miss still hits a
  // star. It can also touch two stars, which is why a list is returned.
  std::vector<int> out;
  for (const auto& item :
       canvas("find", "overlapping", x - 2, y - 2, x + 2, y + 2).to_string_list()) {
    for (const auto& tag : canvas("gettags", item).to_string_list()) {
      // Only "star" followed by digits passes: "star3" gives 3, while a bare "star" or the
      // "current" tag that Tk sets under the pointer is skipped. This also keeps std::stoi from
      // getting text it cannot convert.
      if (tag.rfind("star", 0) != 0 || tag.size() == 4) continue;
      std::string rest = tag.substr(4);
      if (rest.find_first_not_of("0123456789") != std::string::npos) continue;
      out.push_back(std::stoi(rest));
    }
  }
  return out;
}

}  // namespace

// Touches no widgets, so it can run on the worker. Width and height are those of the file, while
// the pixels are a reduced copy: a 6000 x 4000 photo is still described by those numbers under its
// small preview.
ReviewPreview load_review_preview(const std::string& path) {
  ReviewPreview p;
  try {
    init_image_library();
    // Read before the thumbnail, so the size is still known for the caption if only the reduction
    // fails.
    vips::VImage header = vips::VImage::new_from_file(path.c_str());
    p.width = header.width();
    p.height = header.height();
    // The stored pixels (no orientation applied), never enlarged.
    vips::VImage small = vips::VImage::thumbnail(path.c_str(), PREVIEW_W,
                                                 vips::VImage::option()
                                                     ->set("height", PREVIEW_H)
                                                     ->set("size", VIPS_SIZE_DOWN)
                                                     ->set("no_rotate", true));
    p.pixels = tk::to_pixels(small);
  } catch (const std::exception&) {
    // No preview: the dialog still asks, with an empty picture area.
    vips_error_clear();
    p.pixels.reset();
  }
  return p;
}

// Runs on the GUI thread and returns as soon as the dialog is built; the answer comes later
// through choose, which the buttons, stars, keys and window close all share.
void JudderbyApp::build_review(const std::shared_ptr<ReviewWait>& wait, const PoorImage& image,
                               int current, std::optional<int> total,
                               const ReviewPreview& preview) {
  Widget dlg = tk_.create("toplevel", tk_.root(), "-bg", pal_.C_BG);
  // Both are stored before anything else is built, so that ask_review() can remove a half-built
  // dialog and the destructor can release the worker.
  review_dlg_ = dlg;
  review_wait_ = wait;
  // With a known total the title ends in "3 of 12"; without one it ends in "#3".
  std::string title =
      "Image Review \u2014 " + (total ? std::to_string(current) + " of " + std::to_string(*total)
                                      : "#" + std::to_string(current));
  tk_.call("wm", "title", dlg, title);
  tk_.call("wm", "geometry", dlg, "900x700");
  tk_.call("wm", "resizable", dlg, 1, 1);
  tk_.call("wm", "minsize", dlg, 600, 450);
  tk_.call("wm", "transient", dlg, tk_.root());
  tk::grab_when_mapped(dlg);
  set_icon(dlg);

  // Records the answer, closes the dialog and releases the worker last. The worker can ask about
  // the next photo as soon as it is released, so this dialog has to be gone by then.
  auto choose = [this, dlg, wait](const ReviewAnswer& answer) {
    {
      std::lock_guard lock(wait->mu);
      if (!wait->released) wait->answer = answer;
    }
    // The members are cleared only if they still belong to this question, so that a different
    // review is not forgotten by mistake.
    if (review_wait_ == wait) {
      review_dlg_.reset();
      review_wait_.reset();
    }
    if (dlg.exists()) dlg.destroy();
    release_review(wait, answer);
  };
  // Closing the window by its title bar counts as "skip"; without this the worker would go on
  // waiting for an answer.
  tk_.call("wm", "protocol", dlg, "WM_DELETE_WINDOW",
           tk_.command([choose] { choose(ReviewAnswer::skip()); }, dlg));

  Widget main = tk_.create("frame", dlg, "-bg", pal_.C_BG, "-padx", 16, "-pady", 12);
  main.pack("-fill", "both", "-expand", 1);
  // Buttons and texts are packed from the bottom first: in a small dialog the
  // picture shrinks, never the buttons.
  review_buttons(main, choose, current, total);
  review_info(main, image, preview);
  review_picture(main, preview, choose);
  bind_review_keys(dlg, choose);
  // Key presses go to the focused window, so the shortcuts work at once without a click into the
  // dialog first.
  tk_.call("focus", "-force", dlg);
}

void JudderbyApp::review_info(const Widget& main, const PoorImage& image,
                              const ReviewPreview& preview) {
  Widget info = tk_.create("frame", main, "-bg", pal_.C_BG);
  info.pack("-side", "bottom", "-fill", "x", "-pady", list(0, 8));
  std::string name = file_name(image.path);
  // A width of 0 means that the file could not be opened as an image, and the name is then shown
  // without a size.
  if (preview.width != 0)
    name += "  (" + std::to_string(preview.width) + " x " + std::to_string(preview.height) + ")";
  tk_.create("label", info, "-text", name, "-font", font("Segoe UI", 11, "bold"), "-fg",
             pal_.C_TEXT, "-bg", pal_.C_BG)
      .pack("-anchor", "w");
  for (const auto& reason : image.reasons)
    tk_.create("label", info, "-text", "  " + reason, "-font", font("Segoe UI", 9), "-fg",
               pal_.C_WARN, "-bg", pal_.C_BG)
        .pack("-anchor", "w");
}

// Each answer button runs the same choose callback with its own answer. Ratings 3 to 5 have no
// button and are given by the stars or the number keys.
void JudderbyApp::review_buttons(const Widget& main, const ReviewChoose& choose, int current,
                                 std::optional<int> total) {
  Widget buttons = tk_.create("frame", main, "-bg", pal_.C_BG);
  buttons.pack("-side", "bottom", "-fill", "x");
  auto button = [&](const char* text, tk::Obj fnt, std::string_view bg, std::string_view active,
                    int px, int py, const char* tip) {
    Widget b = tk_.create("button", buttons, "-text", text, "-font", fnt, "-bg", bg, "-fg",
                          "#ffffff", "-activebackground", active, "-activeforeground", "#ffffff",
                          "-bd", 0, "-padx", px, "-pady", py, "-cursor", "hand2");
    ToolTip::attach(b, tip);
    return b;
  };
  // The gap is the space to the right of the button; the last one has 0.
  struct Answer {
    const char* text;
    const char* style;
    std::string_view bg, active;
    ReviewAnswer answer;
    int gap;
    std::string tip;
  };
  const Answer answers[] = {
      {"Skip", "", pal_.C_SKIP, "#7a8290", ReviewAnswer::skip(), 6,
       "Skip this image without any action.\nKeyboard: S"},
      {"Rate 1 star", "bold", pal_.C_ACCENT, pal_.C_ACCENT_HOVER, ReviewAnswer::rate(1), 6,
       "Write XMP:Rating=1 to this image.\nKeyboard: 1"},
      {"Rate 2 stars", "", "#d4a017", "#b8900f", ReviewAnswer::rate(2), 6,
       "Write XMP:Rating=2 to this image.\nKeyboard: 2"},
      {"Delete", "", pal_.C_ERROR, "#b82838", ReviewAnswer::remove(), 0,
       std::string("Send this image to the ") + platform::TRASH_NAME + ".\nKeyboard: D"},
  };
  for (const Answer& a : answers) {
    Widget b = button(a.text, font("Segoe UI", 10, a.style), a.bg, a.active, 16, 8, a.tip.c_str());
    // The answer is copied into the callback, because the array is local and no longer exists when
    // the button is pressed.
    b.configure("-command", tk_.command([choose, ans = a.answer] { choose(ans); }, b));
    b.pack("-side", "left", "-padx", list(0, a.gap));
  }
  Widget pause =
      button("Pause", font("Segoe UI", 9), "#3a7bd5", "#2e6bc4", 12, 6,
             "Pause processing after this image.\nMake your choice first, then processing pauses\n"
             "before showing the next image.");
  pause.configure(
      "-command",
      tk_.command(
          [this, pause, current, total] {
            // Only switches the shared pause flag; the dialog stays open and the question still
            // needs an answer. The main window's Pause button is changed along with it, so both
            // show the same state.
            if (flags_->pause) {
              flags_->pause = false;
              pause.configure("-text", "Pause", "-bg", "#3a7bd5");
              w_.pause_btn.configure("-text", "Pause", "-bg", "#3a7bd5", "-state", "normal");
              // Resuming replaces "Paused" with the position in the run, such as "Reviewing 3 of
              // 12..." or "Reviewing #3..." when the total is unknown.
              status_var_->set(total ? "Reviewing " + std::to_string(current) + " of " +
                                           std::to_string(*total) + "..."
                                     : "Reviewing #" + std::to_string(current) + "...");
            } else {
              flags_->pause = true;
              pause.configure("-text", "Resume", "-bg", pal_.C_ACCENT);
              w_.pause_btn.configure("-text", "Resume", "-bg", pal_.C_ACCENT, "-state", "normal");
              status_var_->set("Paused");
            }
          },
          pause));
  pause.pack("-side", "right");
}

void JudderbyApp::review_picture(const Widget& main, const ReviewPreview& preview,
                                 const ReviewChoose& choose) {
  Widget image_frame =
      tk_.create("frame", main, "-bg", "#1a1a2e", "-highlightbackground", pal_.C_BORDER,
                 "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  image_frame.pack("-side", "top", "-fill", "both", "-expand", 1, "-pady", list(0, 8));
  Widget canvas = tk_.create("canvas", image_frame, "-bg", "#1a1a2e", "-highlightthickness", 0);
  canvas.pack("-fill", "both", "-expand", 1);
  auto state = std::make_shared<ReviewState>();
  // The Tk image is created here because Tk calls belong on the GUI thread; the worker delivered
  // only pixels. Without pixels the pointer stays null and just the stars are drawn.
  if (preview.pixels) state->preview = std::make_unique<tk::PhotoImage>(tk_, *preview.pixels);

  // Redraws the whole canvas for its present size. Deleting the items makes their ids useless, so
  // star_items is emptied and filled again. The picture is drawn before the stars, which therefore
  // stay on top of it.
  auto draw = [canvas, state] {
    canvas("delete", "all");
    state->star_items.clear();
    int w = canvas.winfo_int("width"), h = canvas.winfo_int("height");
    if (w < 10 || h < 10) return;
    if (state->preview) canvas("create", "image", w / 2, h / 2, "-image", state->preview->name());
    // Stars stand 28 pixels apart from x = 16, so star 1 is at 16 and star 5 at 128. Their colours
    // follow hover, so a lit rating survives a resize.
    for (int r = 1; r <= 5; ++r)
      state->star_items.push_back(canvas("create", "text", 16 + 28 * (r - 1), h - 12, "-text",
                                         "\u2605", "-font", font("Segoe UI", 18), "-anchor", "sw",
                                         "-fill", state->hover >= r ? "#ffc107" : "#555555",
                                         "-tags", "star" + std::to_string(r))
                                      .str());
  };
  canvas.bind("<Configure>", [draw](const tk::Event&) { draw(); });
  canvas.bind("<Motion>", [canvas, state](const tk::Event& e) {
    int rating = 0;
    for (int r : stars_near(canvas, e.x, e.y)) rating = r;  // the highest-numbered wins
    // Motion events arrive in quick succession, so the stars are recoloured only when the rating
    // changes. For rating 3, indexes 0 to 2 are lit; 0 turns all of them off.
    if (rating == state->hover) return;
    state->hover = rating;
    for (size_t i = 0; i < state->star_items.size(); ++i)
      canvas("itemconfigure", state->star_items[i], "-fill",
             state->hover >= static_cast<int>(i) + 1 ? "#ffc107" : "#555555");
  });
  canvas.bind("<ButtonPress-1>", [canvas, choose](const tk::Event& e) {
    std::vector<int> near = stars_near(canvas, e.x, e.y);
    // A click away from the stars gives no answer and leaves the dialog open.
    if (!near.empty()) choose(ReviewAnswer::rate(near.front()));
  });
}

// Tk key names distinguish case, so both forms of the letters are bound and the shortcuts also
// work with Shift or Caps Lock. Escape skips, like closing the window.
void JudderbyApp::bind_review_keys(const Widget& dlg, const ReviewChoose& choose) {
  struct Key {
    const char* seq;
    ReviewAnswer answer;
  };
  const auto skip = ReviewAnswer::skip(), remove = ReviewAnswer::remove();
  for (const Key& k :
       {Key{"<KeyPress-s>", skip}, Key{"<KeyPress-S>", skip},
        Key{"<KeyPress-1>", ReviewAnswer::rate(1)}, Key{"<KeyPress-2>", ReviewAnswer::rate(2)},
        Key{"<KeyPress-3>", ReviewAnswer::rate(3)}, Key{"<KeyPress-4>", ReviewAnswer::rate(4)},
        Key{"<KeyPress-5>", ReviewAnswer::rate(5)}, Key{"<KeyPress-d>", remove},
        Key{"<KeyPress-D>", remove}, Key{"<Escape>", skip}}) {
    // On the dialog: its children carry its tag, so a key works wherever the focus is.
    const ReviewAnswer answer = k.answer;
    dlg.bind(k.seq, [choose, answer](const tk::Event&) { choose(answer); });
  }
}

}  // namespace tess::rater::ui
