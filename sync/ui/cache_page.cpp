// The " Cache + Thumbnails " page: the action choice, Start with the shared
// Pause and Quit, two bars with their counts, the status line and the log.
#include "suite/tk/theme.h"
#include "sync/ui/concordell_app.h"

namespace tess::sync::ui {

using tk::font;
using tk::list;
using tk::Widget;

// Builds the page from top to bottom and stores its widgets in w_.cache, where the handlers find
// them later. The packer stacks widgets in call order, so moving a block in the code moves it on
// the page.
void ConcordellApp::build_cache_page() {
  // Made before the radio buttons, which refer to it by name. Its start value must equal the first
  // column of one of the choices below, or no button is selected at first.
  cache_action_var_ = std::make_unique<tk::Var>(tk_, "build");
  PageWidgets& pw = w_.cache;
  pw.frame = page_frame(" Cache + Thumbnails ");
  Widget head = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 8);
  head.pack("-fill", "x");
  page_header(head, "GLIMMERAND CACHE", 6);
  tk_.create("label", head, "-text",
             "Build or refresh the metadata cache and thumbnail files\n"
             "used by Glimmerand. Pre-building makes folder opening instant.",
             "-font", font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE,
             "-justify", "left")
      .pack("-anchor", "w");

  Widget actions = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 4);
  actions.pack("-fill", "x");
  // Each row holds the value stored in the variable, the button's label and the explanation beside
  // it. Only the first is seen by code that reads the variable, so the other two can be reworded
  // freely.
  const char* const choices[3][3] = {
      {"build", "Build cache", "Read metadata + generate thumbnails for all images"},
      {"refresh", "Refresh stale", "Update only images modified since last cache"},
      {"cleanup", "Cleanup orphans", "Remove cache entries for deleted images"}};
  for (const auto& c : choices) {
    Widget row = tk_.create("frame", actions, "-bg", pal_.C_SURFACE);
    row.pack("-fill", "x");
    tk_.create("ttk::radiobutton", row, "-text", c[1], "-variable", cache_action_var_->name(),
               "-value", c[0], "-style", "Card.TRadiobutton")
        .pack("-side", "left");
    tk_.create("label", row, "-text", std::string("  \u2014 ") + c[2], "-font", font("Segoe UI", 8),
               "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
        .pack("-side", "left");
  }

  Widget controls = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 8);
  controls.pack("-fill", "x");
  pw.start_btn = run_button(controls, "Start", 10, true, "#2d8a4e", "#246e3e", 20);
  // The button has to exist before its command is made, because the command is registered with
  // that widget. The handler captures this.
  pw.start_btn.configure("-command", tk_.command([this] { cache_start(); }, pw.start_btn));
  pw.start_btn.pack("-side", "left");
  // Pause and Quit are created here but, unlike Start, not packed, so they stay out of sight until
  // they are packed elsewhere.
  pw.pause_btn = run_button(controls, "Pause", 9, false, "#e8a838", "#d49a30", 14);
  pw.pause_btn.configure("-command",
                         tk_.command([this] { toggle_pause(Page::Cache); }, pw.pause_btn));
  pw.quit_btn = run_button(controls, "Quit", 9, false, pal_.C_ERROR, "#b71c1c", 14);
  pw.quit_btn.configure("-command", tk_.command([this] { quit(Page::Cache); }, pw.quit_btn));

  // The bars get a frame of their own because grid and pack must not manage the same parent.
  Widget grid = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12);
  grid.pack("-fill", "x");
  // Only the bar's column has a weight, so it alone takes up extra width when the window grows.
  tk_.call("grid", "columnconfigure", grid, 1, "-weight", 1);
  const char* const captions[2] = {"Metadata:", "Thumbnails:"};
  // Pointers into the page's widgets let one loop fill both rows; captions, bars and labels must
  // keep the same order. Row 0 is the metadata bar, row 1 the thumbnail bar.
  Widget* bars[2] = {&pw.progress, &pw.thumb_progress};
  Widget* labels[2] = {&pw.meta_lbl, &pw.thumb_lbl};
  for (int row = 0; row < 2; ++row) {
    // The first row gets 4 pixels above it and the second 2; list(above, 0) leaves nothing below.
    const int above = row == 0 ? 4 : 2;
    tk_.create("label", grid, "-text", captions[row], "-width", 10, "-anchor", "w", "-font",
               font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE)
        .grid("-row", row, "-column", 0, "-sticky", "w", "-pady", list(above, 0));
    *bars[row] = tk_.create("ttk::progressbar", grid, "-mode", "determinate");
    bars[row]->grid("-row", row, "-column", 1, "-sticky", "ew", "-padx", list(0, 8), "-pady",
                    list(above, 0));
    *labels[row] = tk_.create("label", grid, "-text", "", "-width", 22, "-anchor", "w", "-font",
                              font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE);
    labels[row]->grid("-row", row, "-column", 2, "-sticky", "w", "-pady", list(above, 0));
  }
  pw.status_lbl = tk_.create("label", pw.frame, "-text", "Select a folder and click Start.",
                             "-font", font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM, "-bg",
                             pal_.C_SURFACE, "-anchor", "w");
  pw.status_lbl.pack("-fill", "x", "-padx", 12, "-pady", 4);
  page_log(pw);
}

}  // namespace tess::sync::ui
