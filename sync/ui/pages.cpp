// The pages of the notebook and the run controls they share.
#include "suite/tk/theme.h"
#include "sync/ui/concordell_app.h"

namespace tess::sync::ui {

using tk::font;
using tk::list;
using tk::Widget;

namespace {

constexpr const char* PAUSE_BG = "#e8a838";
constexpr const char* PAUSE_ACTIVE = "#d49a30";
constexpr const char* QUIT_ACTIVE = "#b71c1c";
// Shared by the start button of the face page and the "purple" tag of its log.
constexpr const char* PURPLE = "#7c3aed";

// Removes spaces, tabs and line ends from the end. The empty test comes first because back() on an
// empty string is undefined; a string of blanks ends up empty.
std::string rstrip(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

}  // namespace

// Makes the frame a child of the notebook and adds it as a tab, so w_.notebook must exist. The
// caller fills the frame afterwards.
Widget ConcordellApp::page_frame(const std::string& title) {
  Widget f = tk_.create("frame", w_.notebook, "-bg", pal_.C_SURFACE);
  w_.notebook("add", f, "-text", title);
  return f;
}

// The rule is a frame one pixel high, stretched across the parent by its fill. rule_below is the
// gap under it: 8 gives 2 pixels above the rule and 8 below.
void ConcordellApp::page_header(const Widget& parent, const std::string& caption, int rule_below) {
  tk_.create("label", parent, "-text", caption, "-font", font("Segoe UI", 8, "bold"), "-fg",
             pal_.C_ACCENT, "-bg", pal_.C_SURFACE)
      .pack("-anchor", "w");
  tk_.create("frame", parent, "-bg", pal_.C_ACCENT, "-height", 1)
      .pack("-fill", "x", "-pady", list(2, rule_below));
}

// Returns the button unpacked and without a command. The caller adds both, which lets Pause and
// Quit stay hidden until show_sync_controls packs them.
Widget ConcordellApp::run_button(const Widget& parent, const std::string& text, int size, bool bold,
                                 std::string_view bg, std::string_view active, int padx) {
  return tk_.create("button", parent, "-text", text, "-font",
                    font("Segoe UI", size, bold ? "bold" : ""), "-bg", bg, "-fg", "#ffffff",
                    "-activebackground", active, "-activeforeground", "#ffffff", "-bd", 0,
                    "-highlightthickness", 0, "-padx", padx, "-pady", 6, "-cursor", "hand2");
}

// Needs pw.frame with its option and button rows already packed, because packing goes from top to
// bottom and these parts belong under them.
void ConcordellApp::page_progress_and_log(PageWidgets& pw, const std::string& status) {
  pw.progress = tk_.create("ttk::progressbar", pw.frame, "-mode", "determinate");
  pw.progress.pack("-fill", "x", "-padx", 12, "-pady", list(4, 0));
  pw.status_lbl = tk_.create("label", pw.frame, "-text", status, "-font", font("Segoe UI", 8),
                             "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE, "-anchor", "w");
  pw.status_lbl.pack("-fill", "x", "-padx", 12, "-pady", list(2, 4));
  page_log(pw);
}

// Builds a read-only text pane with its scrollbar and the named tags that log_msg puts on lines. A
// tag that is not configured here gives its text no colour of its own.
void ConcordellApp::page_log(PageWidgets& pw) {
  Widget log_frame = tk_.create("frame", pw.frame, "-bg", pal_.C_LOG_BG, "-padx", 2, "-pady", 2,
                                "-highlightbackground", pal_.C_BORDER, "-highlightcolor",
                                pal_.C_BORDER, "-highlightthickness", 1);
  log_frame.pack("-fill", "both", "-expand", 1, "-padx", 12, "-pady", list(4, 8));
  pw.log = tk_.create("text", log_frame, "-font", font("Consolas", 9), "-bg", pal_.C_LOG_BG, "-fg",
                      pal_.C_TEXT, "-bd", 0, "-highlightthickness", 0, "-wrap", "word", "-state",
                      "disabled", "-height", 6);
  // The two widgets point at each other: the bar scrolls the text through yview, and the text
  // reports its position through set. The second half has to wait until the bar has a path.
  Widget sb = tk_.create("ttk::scrollbar", log_frame, "-orient", "vertical", "-command",
                         list(pw.log.path(), "yview"));
  pw.log.configure("-yscrollcommand", list(sb.path(), "set"));
  pw.log.pack("-side", "left", "-fill", "both", "-expand", 1);
  sb.pack("-side", "right", "-fill", "y");
  pw.log("tag", "configure", "ok", "-foreground", pal_.C_SUCCESS);
  pw.log("tag", "configure", "err", "-foreground", pal_.C_ERROR);
  pw.log("tag", "configure", "warn", "-foreground", pal_.C_WARN);
  pw.log("tag", "configure", "dim", "-foreground", pal_.C_TEXT_DIM);
  pw.log("tag", "configure", "bold", "-font", font("Consolas", 9, "bold"));
}

void ConcordellApp::build_iptc_page() {
  // Both radio buttons write to this one variable. iptc_sync compares it with "iptc", so the
  // -value strings below must match that spelling.
  master_var_ = std::make_unique<tk::Var>(tk_, "iptc");
  PageWidgets& pw = w_.iptc;
  pw.frame = page_frame(" IPTC \u2194 XMP ");
  Widget opts = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 8);
  opts.pack("-fill", "x");
  page_header(opts, "OPTIONS", 8);
  Widget master = tk_.create("frame", opts, "-bg", pal_.C_SURFACE);
  master.pack("-fill", "x");
  tk_.create("ttk::radiobutton", master, "-text", "IPTC as master", "-variable",
             master_var_->name(), "-value", "iptc", "-style", "Card.TRadiobutton")
      .pack("-side", "left", "-padx", list(0, 12));
  tk_.create("ttk::radiobutton", master, "-text", "XMP as master", "-variable", master_var_->name(),
             "-value", "xmp", "-style", "Card.TRadiobutton")
      .pack("-side", "left");
  Widget action = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 4);
  action.pack("-fill", "x");
  pw.start_btn =
      run_button(action, "Sync IPTC \u2194 XMP", 10, true, pal_.C_ACCENT, pal_.C_ACCENT_HOVER, 20);
  pw.start_btn.configure("-command", tk_.command([this] { iptc_sync(); }, pw.start_btn));
  pw.start_btn.pack("-side", "left");
  // Created but not packed: the button is out of sight until a run starts.
  pw.pause_btn = run_button(action, "Pause", 9, false, PAUSE_BG, PAUSE_ACTIVE, 14);
  pw.pause_btn.configure("-command",
                         tk_.command([this] { toggle_pause(Page::Iptc); }, pw.pause_btn));
  pw.quit_btn = run_button(action, "Quit", 9, false, pal_.C_ERROR, QUIT_ACTIVE, 14);
  pw.quit_btn.configure("-command", tk_.command([this] { quit(Page::Iptc); }, pw.quit_btn));
  page_progress_and_log(pw, "Select a folder and click Sync.");
}

void ConcordellApp::build_face_page() {
  PageWidgets& pw = w_.face;
  pw.frame = page_frame(" Face Tags ");
  Widget head = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 8);
  head.pack("-fill", "x");
  page_header(head, "FACE TAG SYNC", 6);
  tk_.create("label", head, "-text",
             "Reads face/person regions from MWG, Microsoft, and ACDSee formats.\n"
             "Merges all into XMP-mwg-rs:Regions (MWG standard) as master.\n"
             "Conflicts (same face, different names) are shown for manual resolution.",
             "-font", font("Segoe UI", 8), "-fg", pal_.C_TEXT_DIM, "-bg", pal_.C_SURFACE,
             "-justify", "left")
      .pack("-anchor", "w");
  Widget opts = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 4);
  opts.pack("-fill", "x");
  tk_.create("label", opts, "-text", "Sync data also to:", "-font", font("Segoe UI", 9, "bold"),
             "-fg", pal_.C_TEXT, "-bg", pal_.C_SURFACE)
      .pack("-anchor", "w", "-pady", list(0, 4));
  Widget checks = tk_.create("frame", opts, "-bg", pal_.C_SURFACE);
  checks.pack("-fill", "x");
  // The order matters beyond the display: face_sync reads face_vars_ by index 0 to 3 to fill the
  // targets. Moving a row here without changing that code would switch on the wrong format.
  const std::pair<const char*, bool> boxes[] = {
      {"Microsoft MP tags", true},
      {"ACDSee regions", true},
      {"IPTC PersonInImage (names only, no coordinates)", false},
      {"Add names to dc:Subject keywords (write-only, never read back)", false}};
  for (const auto& [text, on] : boxes) {
    // Held through a pointer, so the variable stays where it is when the vector grows. The
    // checkbox refers to it by name for as long as the page lives.
    face_vars_.push_back(std::make_unique<tk::Var>(tk_, on));
    Widget cb = tk_.create("ttk::checkbutton", checks, "-text", text, "-variable",
                           face_vars_.back()->name(), "-style", "Card.TCheckbutton");
    cb.pack("-anchor", "w");
    w_.face_checks.push_back(cb);
  }
  Widget row = tk_.create("frame", pw.frame, "-bg", pal_.C_SURFACE, "-padx", 12, "-pady", 4);
  row.pack("-fill", "x");
  pw.start_btn = run_button(row, "Sync Face Tags", 10, true, PURPLE, "#6d28d9", 20);
  pw.start_btn.configure("-command", tk_.command([this] { face_sync(); }, pw.start_btn));
  pw.start_btn.pack("-side", "left");
  pw.pause_btn = run_button(row, "Pause", 9, false, PAUSE_BG, PAUSE_ACTIVE, 14);
  pw.pause_btn.configure("-command",
                         tk_.command([this] { toggle_pause(Page::Face); }, pw.pause_btn));
  pw.quit_btn = run_button(row, "Quit", 9, false, pal_.C_ERROR, QUIT_ACTIVE, 14);
  pw.quit_btn.configure("-command", tk_.command([this] { quit(Page::Face); }, pw.quit_btn));
  page_progress_and_log(pw, "Select a folder and click Sync Face Tags.");
  // Comes after page_progress_and_log, which is what creates pw.log.
  pw.log("tag", "configure", "purple", "-foreground", PURPLE);
}

// A disabled Tk text ignores inserts from code as well as from the keyboard, so the pane is opened
// for the insert and closed again. Scrolling to the end keeps the newest line in view. Must run on
// the GUI thread; workers get here through a Poster.
void ConcordellApp::log_msg(Page p, const std::string& text, const std::string& tag) {
  Widget log = page(p).log;
  log.configure("-state", "normal");
  if (tag.empty())
    log("insert", "end", text + "\n");
  else
    log("insert", "end", text + "\n", tag);
  log("see", "end");
  log.configure("-state", "disabled");
}

void ConcordellApp::clear_log(Page p) {
  Widget log = page(p).log;
  log.configure("-state", "normal");
  log("delete", "1.0", "end");
  log.configure("-state", "disabled");
}

// Called before the worker thread is created, so the shared control is prepared before the worker
// can look at it. The button text is reset because a run that was quit while paused leaves it at
// "Resume".
void ConcordellApp::show_sync_controls(Page p) {
  control_->start_run();
  PageWidgets& pw = page(p);
  pw.pause_btn.configure("-text", "Pause");
  pw.pause_btn.pack("-side", "left", "-padx", list(12, 4));
  pw.quit_btn.pack("-side", "left", "-padx", 4);
}

// pack forget hides the buttons without destroying them, so their commands and texts survive until
// they are packed again.
void ConcordellApp::hide_sync_controls(Page p) {
  PageWidgets& pw = page(p);
  tk_.call("pack", "forget", pw.pause_btn, pw.quit_btn);
}

namespace {
constexpr std::string_view PAUSED = " (paused)";

// Takes one mark off the end, after any trailing blanks. "Reading (paused)" has 16 characters and
// the mark 9, so 7 remain: "Reading". The size test keeps the unsigned subtraction from wrapping
// on shorter texts.
std::string without_paused(std::string text) {
  text = rstrip(std::move(text));
  if (text.size() >= PAUSED.size() &&
      text.compare(text.size() - PAUSED.size(), PAUSED.size(), PAUSED.data(), PAUSED.size()) == 0)
    text.resize(text.size() - PAUSED.size());
  return text;
}
}  // namespace

void ConcordellApp::show_status(Page p, const std::string& text) {
  // Workers still finishing their batch report while paused; the mark stays.
  const bool paused = !control_->running() && !control_->quit_requested() && running(p);
  // The old mark is removed before one is added, so handing a marked text back in does not double
  // it.
  page(p).status_lbl.configure("-text", paused ? without_paused(text) + std::string(PAUSED) : text);
}

// Acts on the control shared by the runs of every page, but updates just the button and status
// line of page p. Another page's button can therefore keep a text that no longer fits the state.
void ConcordellApp::toggle_pause(Page p) {
  PageWidgets& pw = page(p);
  // Decided by the shared event, not by this button's text.
  if (control_->running()) {
    // Must come before show_status, which asks the control whether to add the mark.
    control_->pause();
    pw.pause_btn.configure("-text", "Resume");
    show_status(p, pw.status_lbl.cget("-text"));
  } else {
    control_->resume();
    pw.pause_btn.configure("-text", "Pause");
    // Written directly, since the mark has to go whatever show_status would decide.
    pw.status_lbl.configure("-text", without_paused(pw.status_lbl.cget("-text")));
  }
}

// The page does not matter, as the control is shared. The buttons stay until each worker's end()
// reaches run_ended.
void ConcordellApp::quit(Page) { control_->quit(); }

}  // namespace tess::sync::ui
