// The review dialog of choose mode: a preview with a five-star strip, the
// photo's reasons, and the answers skip, rate 1-5 and delete.
#include <vips/vips8>

#include <condition_variable>
#include <mutex>

#include "rater/analysis.h"
#include "rater/ui/judderby_app.h"
#include "suite/tk/modal.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace tess::rater::ui {

using tk::font;
using tk::list;
using tk::ToolTip;
using tk::Widget;

struct JudderbyApp::ReviewWait {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::string answer = "skip";
};

void JudderbyApp::release_review(const std::shared_ptr<ReviewWait>& wait,
                                 const std::string& answer) {
  {
    std::lock_guard lock(wait->mu);
    if (wait->released) return;  // the first answer counts
    wait->answer = answer;
    wait->released = true;
  }
  wait->cv.notify_all();
}

std::string JudderbyApp::show_review(const PoorImage& image, int current, std::optional<int> total,
                                     std::shared_ptr<RunFlags> run) {
  return ask_review(alive_, image, current, total, std::move(run));
}

std::string JudderbyApp::ask_review(const Alive& alive, const PoorImage& image, int current,
                                    std::optional<int> total, std::shared_ptr<RunFlags> run) {
  auto wait = std::make_shared<ReviewWait>();
  bool posted = tk::post([alive, wait, image, current, total, run] {
    JudderbyApp* app = alive->load();
    if (!app || (run && run->cancel)) {
      release_review(wait, "skip");
      return;
    }
    try {
      app->build_review(wait, image, current, total);
    } catch (const std::exception& e) {
      // A dialog that cannot be built answers "skip" rather than leave the run waiting.
      if (app->review_dlg_ && app->review_dlg_->exists()) {
        try {
          app->review_dlg_->destroy();
        } catch (const std::exception&) {
        }
      }
      app->review_dlg_.reset();
      app->review_wait_.reset();
      release_review(wait, "skip");
      app->tk_.report_error(std::string("review dialog: ") + e.what());
    }
  });
  if (!posted) return "skip";
  std::unique_lock lock(wait->mu);
  while (!wait->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return wait->released; })) {
    if (!alive->load()) return "skip";  // the window went away with the question queued
  }
  return wait->answer;
}

namespace {

struct ReviewState {
  std::unique_ptr<tk::PhotoImage> preview;
  std::vector<std::string> star_items;
  int hover = 0;
};

// Numbers of the "starN" tags of the items near (x, y), lowest item first.
std::vector<int> stars_near(const Widget& canvas, int x, int y) {
  std::vector<int> out;
  for (const auto& item :
       canvas("find", "overlapping", x - 2, y - 2, x + 2, y + 2).to_string_list()) {
    for (const auto& tag : canvas("gettags", item).to_string_list()) {
      if (tag.rfind("star", 0) != 0 || tag.size() == 4) continue;
      std::string rest = tag.substr(4);
      if (rest.find_first_not_of("0123456789") != std::string::npos) continue;
      out.push_back(std::stoi(rest));
    }
  }
  return out;
}

}  // namespace

void JudderbyApp::build_review(const std::shared_ptr<ReviewWait>& wait, const PoorImage& image,
                               int current, std::optional<int> total) {
  Widget root = tk_.root();
  Widget dlg = tk_.create("toplevel", root, "-bg", pal_.C_BG);
  review_dlg_ = dlg;
  review_wait_ = wait;
  std::string title =
      "Image Review \u2014 " + (total ? std::to_string(current) + " of " + std::to_string(*total)
                                      : "#" + std::to_string(current));
  tk_.call("wm", "title", dlg, title);
  tk_.call("wm", "geometry", dlg, "900x700");
  tk_.call("wm", "resizable", dlg, 1, 1);
  tk_.call("wm", "minsize", dlg, 600, 450);
  tk_.call("wm", "transient", dlg, root);
  tk::grab_when_mapped(dlg);
  set_icon(dlg);

  auto state = std::make_shared<ReviewState>();
  auto choose = [this, dlg, wait](const std::string& answer) {
    {
      std::lock_guard lock(wait->mu);
      if (!wait->released) wait->answer = answer;
    }
    if (review_wait_ == wait) {
      review_dlg_.reset();
      review_wait_.reset();
    }
    if (dlg.exists()) dlg.destroy();
    release_review(wait, answer);
  };
  tk_.call("wm", "protocol", dlg, "WM_DELETE_WINDOW",
           tk_.command([choose] { choose("skip"); }, dlg));

  Widget main = tk_.create("frame", dlg, "-bg", pal_.C_BG, "-padx", 16, "-pady", 12);
  main.pack("-fill", "both", "-expand", 1);
  Widget image_frame =
      tk_.create("frame", main, "-bg", "#1a1a2e", "-highlightbackground", pal_.C_BORDER,
                 "-highlightcolor", pal_.C_BORDER, "-highlightthickness", 1);
  image_frame.pack("-fill", "both", "-expand", 1, "-pady", list(0, 8));
  Widget canvas = tk_.create("canvas", image_frame, "-bg", "#1a1a2e", "-highlightthickness", 0);
  canvas.pack("-fill", "both", "-expand", 1);

  // Preview: the stored pixels (no orientation applied), never enlarged.
  int width = 0, height = 0;
  try {
    init_image_library();
    vips::VImage header = vips::VImage::new_from_file(image.path.c_str());
    width = header.width();
    height = header.height();
    vips::VImage small = vips::VImage::thumbnail(image.path.c_str(), PREVIEW_W,
                                                 vips::VImage::option()
                                                     ->set("height", PREVIEW_H)
                                                     ->set("size", VIPS_SIZE_DOWN)
                                                     ->set("no_rotate", true));
    state->preview = std::make_unique<tk::PhotoImage>(tk_, tk::to_pixels(small));
  } catch (const std::exception&) {
    vips_error_clear();
    state->preview.reset();
  }

  Widget info = tk_.create("frame", main, "-bg", pal_.C_BG);
  info.pack("-fill", "x", "-pady", list(0, 8));
  std::string name = file_name(image.path);
  if (width != 0) name += "  (" + std::to_string(width) + " x " + std::to_string(height) + ")";
  tk_.create("label", info, "-text", name, "-font", font("Segoe UI", 11, "bold"), "-fg",
             pal_.C_TEXT, "-bg", pal_.C_BG)
      .pack("-anchor", "w");
  for (const auto& reason : image.reasons)
    tk_.create("label", info, "-text", "  " + reason, "-font", font("Segoe UI", 9), "-fg",
               pal_.C_WARN, "-bg", pal_.C_BG)
        .pack("-anchor", "w");

  Widget buttons = tk_.create("frame", main, "-bg", pal_.C_BG);
  buttons.pack("-fill", "x");
  auto button = [&](const char* text, tk::Obj fnt, std::string_view bg, std::string_view active,
                    int px, int py, const char* tip) {
    Widget b = tk_.create("button", buttons, "-text", text, "-font", fnt, "-bg", bg, "-fg",
                          "#ffffff", "-activebackground", active, "-activeforeground", "#ffffff",
                          "-bd", 0, "-padx", px, "-pady", py, "-cursor", "hand2");
    ToolTip::attach(b, tip);
    return b;
  };
  struct Answer {
    const char* text;
    const char* style;
    std::string_view bg, active;
    const char* answer;
    int gap;
    const char* tip;
  };
  const Answer answers[] = {
      {"Skip", "", pal_.C_SKIP, "#7a8290", "skip", 6,
       "Skip this image without any action.\nKeyboard: S"},
      {"Rate 1 star", "bold", pal_.C_ACCENT, pal_.C_ACCENT_HOVER, "rate1", 6,
       "Write XMP:Rating=1 to this image.\nKeyboard: 1"},
      {"Rate 2 stars", "", "#d4a017", "#b8900f", "rate2", 6,
       "Write XMP:Rating=2 to this image.\nKeyboard: 2"},
      {"Delete", "", pal_.C_ERROR, "#b82838", "delete", 0,
       "Send this image to the Recycle Bin.\nKeyboard: D"},
  };
  for (const Answer& a : answers) {
    Widget b = button(a.text, font("Segoe UI", 10, a.style), a.bg, a.active, 16, 8, a.tip);
    b.configure("-command", tk_.command([choose, ans = std::string(a.answer)] { choose(ans); }, b));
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
            if (flags_->pause) {
              flags_->pause = false;
              pause.configure("-text", "Pause", "-bg", "#3a7bd5");
              w_.pause_btn.configure("-text", "Pause", "-bg", "#3a7bd5", "-state", "normal");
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

  auto draw = [canvas, state] {
    canvas("delete", "all");
    state->star_items.clear();
    int w = canvas.winfo_int("width"), h = canvas.winfo_int("height");
    if (w < 10 || h < 10) return;
    if (state->preview) canvas("create", "image", w / 2, h / 2, "-image", state->preview->name());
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
    if (rating == state->hover) return;
    state->hover = rating;
    for (size_t i = 0; i < state->star_items.size(); ++i)
      canvas("itemconfigure", state->star_items[i], "-fill",
             state->hover >= static_cast<int>(i) + 1 ? "#ffc107" : "#555555");
  });
  canvas.bind("<ButtonPress-1>", [canvas, choose](const tk::Event& e) {
    std::vector<int> near = stars_near(canvas, e.x, e.y);
    if (!near.empty()) choose("rate" + std::to_string(near.front()));
  });

  struct Key {
    const char* seq;
    const char* answer;
  };
  for (Key k :
       {Key{"<KeyPress-s>", "skip"}, Key{"<KeyPress-S>", "skip"}, Key{"<KeyPress-1>", "rate1"},
        Key{"<KeyPress-2>", "rate2"}, Key{"<KeyPress-3>", "rate3"}, Key{"<KeyPress-4>", "rate4"},
        Key{"<KeyPress-5>", "rate5"}, Key{"<KeyPress-d>", "delete"}, Key{"<KeyPress-D>", "delete"},
        Key{"<Escape>", "skip"}}) {
    // On the dialog: its children carry its tag, so a key works wherever the focus is.
    std::string answer = k.answer;
    dlg.bind(k.seq, [choose, answer](const tk::Event&) { choose(answer); });
  }
  tk_.call("focus", "-force", dlg);
}

}  // namespace tess::rater::ui
