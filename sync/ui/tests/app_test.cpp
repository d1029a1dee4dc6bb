/*
 * Tests the window by building it for real and pressing its own buttons, with ExifTool run on
 * small photos made for the purpose. A Window fixture owns the Tk interpreter and the app, and
 * lets a test change the options before the app is built. Runs report back through the event loop,
 * so a test has to pump it, usually with run_done, before it reads labels, logs or files. Message
 * boxes and conflict dialogs block the call that opens them, so their answers are scheduled with a
 * timer beforehand.
 */
#include "sync/ui/concordell_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "suite/exiftool_leftovers.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;

namespace tess::sync::ui {
namespace {

using tess::testing::TempDir;
using tk::Widget;
namespace st = tess::sync::testing;

// tk is declared before app, so the app is destroyed first and its interpreter is still there at
// that moment. The lookup callback holds this, so a Window must stay where it was built.
struct Window {
  tk::Tk tk{"Concordell"};
  std::unique_ptr<ConcordellApp> app;
  // Has its value before the constructor body runs, which matters because the app calls the lookup
  // while it is being built.
  std::optional<std::string> exiftool = std::string(st::EXIFTOOL);

  explicit Window(std::function<void(AppOptions&)> adjust = {}) {
    AppOptions o;
    o.update_check = false;
    o.find_exiftool = [this] { return exiftool; };
    // Runs after the fixture's own settings, so a test can replace those too.
    if (adjust) adjust(o);
    app = std::make_unique<ConcordellApp>(tk, o);
    tk.update();
  }
  const ConcordellApp::Widgets& w() { return app->widgets(); }
  // Handles pending layout work first, since ismapped reports what Tk has really put on the
  // screen. A widget on an unselected notebook page counts as unmapped even when packed, so tests
  // select the page before asking.
  bool mapped(const Widget& x) {
    tk.update();
    return x.winfo("ismapped") == "1";
  }
  std::string text(const Widget& x) { return x.cget("-text"); }
  std::string log(Page p) {
    const Widget& l = p == Page::Iptc   ? w().iptc.log
                      : p == Page::Face ? w().face.log
                                        : w().cache.log;
    // end-1c leaves out the newline that a Tk text keeps at its end, so an empty log reads as "".
    return l("get", "1.0", "end-1c").str();
  }
  // Pumps events until done() is true or the time is up, and returns whether it became true.
  // Sleeping instead would leave the workers' posted updates unhandled.
  bool wait(const std::function<bool()>& done, int seconds = 60) {
    return tk.pump_until(done, std::chrono::seconds(seconds));
  }
  // running turns false in run_ended, which is queued behind the run's earlier reports. Once this
  // returns true, the log and status lines posted before the end can be read.
  bool run_done(Page p) {
    return wait([&] { return !app->running(p); });
  }
  // Answers the next message box with OK and returns its title and text.
  std::string answer_message_box(const std::function<void()>& trigger) {
    std::string seen;
    // Scheduled before trigger(), which does not return while the box is open. Capturing seen by
    // reference works because the timer fires during that call.
    tk.after(100, [&] {
      // These are the widget paths of Tk's own scripted message box when its parent is the root
      // window.
      seen = tk.call("wm", "title", ".__tk__messagebox").str() + " / " +
             tk.call(".__tk__messagebox.msg", "cget", "-text").str();
      tk.call(".__tk__messagebox.ok", "invoke");
    });
    trigger();
    return seen;
  }
  void screenshot(const std::string& name) {
    // Only when asked for (the closing note's pictures).
    const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
    if (!dir) return;
    tk.update();
    // Gives the display time to draw; the second update handles events that came in meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tk.update();
    // Captures the whole screen and not one window, so dialogs and their position are in the
    // picture.
    platform::run_process({"import", "-window", "root", (fs::path(dir) / name).string()});
  }
};

// Every widget below `w` whose text is `text`, in creation order.
std::vector<Widget> find_by_text(const Widget& w, const std::string& text) {
  std::vector<Widget> out;
  auto kids = w.tk().call("winfo", "children", w).to_string_list();
  for (const auto& k : kids) {
    Widget c(w.tk(), k);
    // Asking for -text on a widget class without that option raises a Tcl error. It is caught per
    // widget, so the search still goes on into the children of a frame.
    try {
      if (c.cget("-text") == text) out.push_back(c);
    } catch (const tk::TclError&) {
      // frames have no text
    }
    auto more = find_by_text(c, text);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Creates the missing folders and returns the target, so the call can be used as a value.
// copy_file throws if the target already exists, so each name can be used once.
fs::path copy_photo(const fs::path& base, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(base, to);
  return to;
}

// Writes one face twice under different names. MWG gives the centre: 0.5 with size 0.2 starts at
// 0.5 - 0.1 = 0.4, which is the corner given in the Microsoft rectangle. The areas coincide, so
// Anna and Ann are in conflict. The bar before a comma keeps ExifTool from ending the field there.
void conflict_photo(const fs::path& p) {
  st::exiftool({"-overwrite_original",
                "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=32,H=24,Unit=pixel},RegionList=[{"
                "Area={X=0.5,Y=0.5,W=0.2,H=0.2,Unit=normalized},Type=Face,Name=Anna}]}",
                "-XMP-MP:RegionInfoMP={Regions=[{PersonDisplayName=Ann,Rectangle=0.4|, 0.4|, "
                "0.2|, 0.2}]}",
                p.string()});
}

TEST(ConcordellWindow, OpensWithThreePagesAndHiddenRunControls) {
  Window win;
  EXPECT_EQ(win.tk.call("wm", "title", ".").str(), "Concordell");
  std::vector<std::string> tabs;
  for (const auto& t : win.w().notebook("tabs").to_string_list())
    tabs.push_back(win.w().notebook("tab", t, "-text").str());
  EXPECT_EQ(tabs,
            (std::vector<std::string>{" IPTC \u2194 XMP ", " Face Tags ", " Cache + Thumbnails "}));
  for (Page p : {Page::Iptc, Page::Face}) {
    const auto& pw = p == Page::Iptc ? win.w().iptc : win.w().face;
    // Both the visible start button and the hidden run buttons are checked on the selected page;
    // elsewhere the two hidden ones would pass for the wrong reason.
    win.w().notebook("select", pw.frame);
    EXPECT_TRUE(win.mapped(pw.start_btn));
    EXPECT_FALSE(win.mapped(pw.pause_btn));
    EXPECT_FALSE(win.mapped(pw.quit_btn));
  }
  EXPECT_EQ(win.text(win.w().iptc.status_lbl), "Select a folder and click Sync.");
  EXPECT_EQ(win.text(win.w().face.status_lbl), "Select a folder and click Sync Face Tags.");
  EXPECT_EQ(win.text(win.w().cache.status_lbl), "Select a folder and click Start.");
  // Tools: the POI manager, a separator, the four siblings; Help: the update check.
  std::vector<std::string> menus, tools;
  const Widget& bar = win.w().menu;
  for (int i = 0; i <= bar("index", "end").to_int(); ++i)
    menus.push_back(bar("entrycget", i, "-label").str());
  EXPECT_EQ(menus, (std::vector<std::string>{"Tools", "Help"}));
  const Widget tools_menu(win.tk, bar("entrycget", 0, "-menu").str());
  // The last index is included in the loop. The type is asked first because a separator has no
  // label to read.
  for (int i = 0; i <= tools_menu("index", "end").to_int(); ++i)
    tools.push_back(tools_menu("type", i).str() == "separator"
                        ? "-"
                        : tools_menu("entrycget", i, "-label").str());
  EXPECT_EQ(tools, (std::vector<std::string>{"Custom POI Manager...", "-", "Marrowick",
                                             "Glimmerand", "Judderby", "Ostrevel"}));
  EXPECT_EQ(win.app->master_var().str(), "iptc");
  EXPECT_TRUE(win.app->subfolder_var().get_bool());
  // The log panes cannot be typed into.
  win.tk.call("event", "generate", win.w().iptc.log, "<KeyPress>", "-keysym", "a");
  EXPECT_EQ(win.log(Page::Iptc), "");
}

TEST(ConcordellWindow, ToolsMenuSaysWhenASiblingIsMissing) {
  TempDir dir;
  // Points the launcher at an empty folder, so no sibling can be found there.
  Window win([&](AppOptions& o) { o.launch_places = LaunchPlaces{dir.path(), dir.path(), {}}; });
  const Widget tools(win.tk, win.w().menu("entrycget", 0, "-menu").str());
  EXPECT_EQ(
      win.answer_message_box([&] { tools("invoke", 4); }),
      "Not found / judderby is not installed.\nIt should be in the same folder as Concordell.");
}

TEST(ConcordellWindow, MissingExiftoolWarnsOnEveryPageAndStopsTheStart) {
  TempDir dir;
  // Replaces the fixture's lookup before the app is built, so the search made by the constructor
  // fails as well.
  Window win([](AppOptions& o) { o.find_exiftool = [] { return std::optional<std::string>(); }; });
  win.exiftool.reset();
  for (const Widget& lbl :
       {win.w().iptc.status_lbl, win.w().face.status_lbl, win.w().cache.status_lbl}) {
    EXPECT_EQ(win.text(lbl), "\u26a0 exiftool not found! Place exiftool in the same folder.");
    EXPECT_EQ(lbl.cget("-fg"), "#d94452");
  }
  // A valid folder is needed to get past the first test in start_checks and reach the one for
  // exiftool.
  win.app->folder_var().set(dir.path().string());
  EXPECT_EQ(win.answer_message_box([&] { win.app->face_sync(); }),
            "exiftool not found / Cannot find exiftool.");
  EXPECT_FALSE(win.app->running(Page::Face));
}

TEST(ConcordellWindow, StartWithoutAValidFolderAsksForOne) {
  TempDir dir;
  tess::testing::write_file(dir / "file.jpg", "");
  Window win;
  // Three ways to fail the folder test: nothing entered, a file that is not a folder, and a path
  // that does not exist.
  for (const std::string& folder :
       {std::string(), (dir / "file.jpg").string(), (dir / "missing").string()}) {
    win.app->folder_var().set(folder);
    for (Page p : {Page::Iptc, Page::Face}) {
      EXPECT_EQ(win.answer_message_box(
                    [&] { p == Page::Iptc ? win.app->iptc_sync() : win.app->face_sync(); }),
                "No folder / Please select a valid folder.")
          << folder;
      EXPECT_FALSE(win.app->running(p));
    }
  }
}

TEST(ConcordellWindow, BrowseCountsTheChosenFolder) {
  TempDir dir;
  // All 700 files lie one level down, so the count is 700 with subfolders and 0 without. The last
  // part of the test needs that difference.
  for (int i = 0; i < 700; ++i)
    tess::testing::write_file(dir / "top" / "sub" / ("p" + std::to_string(i) + ".jpg"), "");
  fs::path picked;
  Window win([&](AppOptions& o) {
    o.pick_folder = [&]() -> std::optional<fs::path> {
      // An empty path stands for a dialog the user has cancelled.
      if (picked.empty()) return std::nullopt;
      return picked;
    };
  });
  std::vector<std::string> shown;
  // Records each text set on the count line, so the order of the messages can be checked and not
  // just the last one.
  win.app->count_var().on_change([&] { shown.push_back(win.app->count_var().str()); });
  win.app->browse();  // cancelled: nothing changes
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(win.app->folder_var().str(), "");

  picked = dir / "top";
  win.app->browse();
  ASSERT_TRUE(win.wait([&] { return win.app->count_var().str() == "700 images found"; }));
  EXPECT_EQ(shown, (std::vector<std::string>{"Scanning...", "Scanning... 0 images so far",
                                             "700 images found"}));
  EXPECT_EQ(win.app->folder_var().str(), picked.string());

  // A count that is not the latest never shows.
  win.app->count_images((dir / "top").string());
  // The second count now has a different right answer, 0 where the first has 700, so a late text
  // from the first would be visible.
  win.app->subfolder_var().set(false);
  win.app->count_images((dir / "top").string());
  ASSERT_TRUE(win.wait([&] { return win.app->count_var().str() == "0 images found"; }));
  // Pumps for another half second, giving the first count time to report before the line is read
  // again.
  win.tk.pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(win.app->count_var().str(), "0 images found");
}

TEST(ConcordellWindow, IptcRunThroughTheWidgets) {
  TempDir dir;
  st::make_jpeg(dir / "base.jpg");
  fs::path a = copy_photo(dir / "base.jpg", dir / "in" / "a.jpg");
  copy_photo(dir / "base.jpg", dir / "in" / "b.jpg");
  // Just a.jpg gets an IPTC city that its XMP lacks. With IPTC as master it has to be synced,
  // while b.jpg has nothing to copy: one synced, one in sync.
  st::exiftool({"-overwrite_original", "-IPTC:City=Paris", a.string()});
  Window win;
  win.app->folder_var().set((dir / "in").string());
  win.w().iptc.start_btn("invoke");
  // The state changes inside the click itself, so it can be read before any event is handled.
  EXPECT_EQ(win.w().iptc.start_btn.cget("-state"), "disabled");
  EXPECT_TRUE(win.mapped(win.w().iptc.pause_btn));
  ASSERT_TRUE(win.run_done(Page::Iptc));
  EXPECT_EQ(win.w().iptc.start_btn.cget("-state"), "normal");
  EXPECT_FALSE(win.mapped(win.w().iptc.pause_btn));
  EXPECT_EQ(win.text(win.w().iptc.status_lbl), "Done: 1 synced, 1 in sync, 0 failed.");
  EXPECT_NE(win.log(Page::Iptc).find("  1 images synced (IPTC \u2192 XMP)"), std::string::npos);
  // The bar counts photos, so it stands at 2 although one of them needed no change.
  EXPECT_EQ(win.w().iptc.progress.cget("-value"), "2");
  // Tk returns a start and an end for each tagged stretch, so two entries mean a single stretch of
  // "ok" text.
  EXPECT_EQ(win.w().iptc.log("tag", "ranges", "ok").to_string_list().size(), 2u);
  win.screenshot("iptc_page.png");
}

// What a kill -9 of a program mid-write leaves: a record naming a process
// that is gone, and ExifTool's copy beside the photo.
TEST(ConcordellWindow, ALeftoverTheRunRemovesIsSaidInItsLog) {
  TempDir dir;
  st::make_jpeg(dir / "base.jpg");
  fs::path a = copy_photo(dir / "base.jpg", dir / "in" / "a.jpg");
  st::exiftool({"-overwrite_original", "-IPTC:City=Paris", a.string()});
  pid_t gone = 0;
  platform::ProcessOptions po;
  po.on_start = [&](pid_t pid) { gone = pid; };
  // Runs a program that exits at once to get the number of a process that really existed and has
  // ended.
  ASSERT_TRUE(platform::run_process({"/bin/true"}, po).ok());
  EtWriteRecord killed({"-XMP:City=Paris", a.string()});
  tess::testing::write_file(a.string() + "_exiftool_tmp", "");
  killed.started(gone);
  Window win;
  win.app->folder_var().set((dir / "in").string());
  win.w().iptc.start_btn("invoke");
  ASSERT_TRUE(win.run_done(Page::Iptc));
  EXPECT_EQ(win.text(win.w().iptc.status_lbl), "Done: 1 synced, 0 in sync, 0 failed.");
  // The line comes from the report object that iptc_sync holds for the length of the run, so this
  // also checks its path into the page's log.
  EXPECT_NE(win.log(Page::Iptc)
                .find("Removed " + a.string() +
                      "_exiftool_tmp, left by an ExifTool write that was stopped"),
            std::string::npos)
      << win.log(Page::Iptc);
  EXPECT_FALSE(fs::exists(a.string() + "_exiftool_tmp"));
  win.screenshot("iptc_leftover_removed.png");
}

// One pair for the whole window: Pause on one page holds the other's run.
TEST(ConcordellWindow, PauseAndQuitActOnEveryRun) {
  TempDir dir;
  st::make_jpeg(dir / "base.jpg");
  for (int i = 0; i < 3; ++i)
    copy_photo(dir / "base.jpg", dir / "in" / ("p" + std::to_string(i) + ".jpg"));
  conflict_photo(dir / "in" / "p0.jpg");
  Window win([](AppOptions& o) {
    // Answers straight away, so the conflict in p0.jpg opens no dialog that would block the test.
    o.conflict_answer = [](const std::string&, const FaceConflict&) {
      return ConflictAnswer{"Anna", false, false};
    };
  });
  win.app->folder_var().set((dir / "in").string());
  win.w().iptc.start_btn("invoke");
  win.w().face.start_btn("invoke");
  // The trailing blanks check that they are stripped before the mark is added. No events are
  // handled between this line and the reads below, so a worker's status cannot replace the text.
  win.w().face.status_lbl.configure("-text", "Reading  ");
  win.w().face.pause_btn("invoke");
  EXPECT_FALSE(win.app->control().running());
  // The pressed page's button changes; the other page's keeps its text, although its run is held
  // too.
  EXPECT_EQ(win.text(win.w().face.pause_btn), "Resume");
  EXPECT_EQ(win.text(win.w().iptc.pause_btn), "Pause");
  EXPECT_EQ(win.text(win.w().face.status_lbl), "Reading (paused)");
  // Held: neither run finishes while paused.
  win.tk.pump_until([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_TRUE(win.app->running(Page::Iptc));
  EXPECT_TRUE(win.app->running(Page::Face));

  // Quit on the other page while paused stops both.
  win.w().iptc.quit_btn("invoke");
  ASSERT_TRUE(win.run_done(Page::Iptc));
  ASSERT_TRUE(win.run_done(Page::Face));
  EXPECT_NE(win.log(Page::Iptc).find("  Sync cancelled by user."), std::string::npos)
      << win.log(Page::Iptc);
  EXPECT_NE(win.log(Page::Face).find("  Sync cancelled by user."), std::string::npos)
      << win.log(Page::Face);
  EXPECT_FALSE(win.mapped(win.w().face.pause_btn));
  EXPECT_EQ(win.text(win.w().face.pause_btn), "Resume");  // until the next start

  // The event decides, not a button's text: the face page's "Resume" pauses,
  // and the other page's "Pause" then resumes everything.
  win.w().face.pause_btn("invoke");
  EXPECT_FALSE(win.app->control().running());
  EXPECT_EQ(win.text(win.w().face.pause_btn), "Resume");
  // The control is paused now, so this press resumes and writes "Pause" over the same text. The
  // face button is not touched.
  win.w().iptc.pause_btn("invoke");
  EXPECT_TRUE(win.app->control().running());
  EXPECT_EQ(win.text(win.w().iptc.pause_btn), "Pause");
  EXPECT_EQ(win.text(win.w().face.pause_btn), "Resume");
  // A new start puts the stale "Resume" back to "Pause".
  win.w().face.start_btn("invoke");
  EXPECT_EQ(win.text(win.w().face.pause_btn), "Pause");
  ASSERT_TRUE(win.run_done(Page::Face));
}

TEST(ConcordellWindow, ConflictDialogKeepsItsButtonsInViewAndOnTheScreen) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    const char* root_at;  // where the main window stands
    const char* shot;
  };
  // 150 letters plus the 7 characters of " de la " make 157. The remaining 110 letters have no
  // space in them, so wrapping between words is not enough to keep the dialog narrow.
  const std::string long_name = std::string(150, 'w').insert(40, " de la ");
  std::vector<std::string> nine, sixty;
  for (int i = 0; i < 9; ++i) nine.push_back("Name " + std::to_string(i));
  for (int i = 0; i < 60; ++i) sixty.push_back("Name " + std::to_string(i));
  // Each case strains the layout differently: many rows, one very wide row with the main window
  // far to the right and down, and more rows than fit on the screen.
  const Case cases[] = {
      {"nine rows", nine, "+50+40", nullptr},
      {"a 157-character name by the screen's corner",
       {"Anna", long_name},
       "+1350+800",
       "conflict_long_name.png"},
      {"more rows than the screen holds", sixty, "+50+40", nullptr},
  };
  for (const Case& c : cases) {
    FaceConflict conflict;
    conflict.region_area = {0.5, 0.25, 0.1, 0.2};
    for (const auto& n : c.names) conflict.options.push_back({n, FaceSource::Mp});
    Window win;
    win.tk.call("wm", "geometry", ".", std::string("700x500") + c.root_at);
    win.tk.update();
    struct Seen {
      int x, y, w, h, sw, sh;
      bool cancel_inside;
    } seen{};
    // The timer is set before show_conflict_dialog, which returns only when the dialog has closed.
    // seen is filled in during that call and checked after it.
    win.tk.after(200, [&] {
      Widget dlg = *win.app->conflict_dialog();
      // Lets Tk finish the layout; sizes read before that are not the final ones.
      win.tk.update();
      Widget cancel = find_by_text(dlg, "Cancel sync").at(0);
      seen = {dlg.winfo_int("rootx"),
              dlg.winfo_int("rooty"),
              dlg.winfo_int("width"),
              dlg.winfo_int("height"),
              dlg.winfo_int("screenwidth"),
              dlg.winfo_int("screenheight"),
              cancel.winfo_int("rooty") + cancel.winfo_int("height") <=
                  dlg.winfo_int("rooty") + dlg.winfo_int("height")};
      if (c.shot) win.screenshot(c.shot);
      cancel("invoke");
    });
    // Cancelled is set by the Cancel button alone among the ways of closing tested in this file,
    // so true shows that the press arrived.
    EXPECT_TRUE(win.app->show_conflict_dialog("/photos/IMG_0042.jpg", conflict).cancelled);
    EXPECT_TRUE(seen.cancel_inside) << c.label;
    EXPECT_GE(seen.x, 0) << c.label;
    EXPECT_GE(seen.y, 0) << c.label;
    EXPECT_LE(seen.x + seen.w, seen.sw) << c.label;
    EXPECT_LE(seen.y + seen.h, seen.sh) << c.label;
    EXPECT_LE(seen.w, 560) << c.label;  // long names wrap instead of widening it
  }
}

TEST(ConcordellWindow, ConflictDialogAnswers) {
  FaceConflict c;
  c.region_area = {0.5, 0.25, 0.1, 0.2};
  // The first two names are full of characters that have a meaning in ExifTool's structure syntax
  // or in Tcl. They must be shown and returned letter for letter. The third checks a letter
  // outside ASCII.
  c.options = {{"x},RegionList=[", FaceSource::Mwg},
               {"[exec touch pwned] $(x)", FaceSource::Mp},
               {"Zoë", FaceSource::Acdsee}};
  struct Case {
    const char* label;
    // Acts on the open dialog and has to close it, or show_conflict_dialog would not return.
    std::function<void(Window&, Widget)> act;
    ConflictAnswer expected;
  };
  // Builds the action for one row. The box is ticked first because "Use this" closes the dialog.
  // at() throws when the row is missing, where plain indexing would be undefined.
  auto use_row = [](int row, bool tick) {
    return [row, tick](Window&, Widget dlg) {
      if (tick) find_by_text(dlg, "Apply to all similar conflicts in this session")[0]("invoke");
      find_by_text(dlg, "Use this").at(static_cast<size_t>(row))("invoke");
    };
  };
  // Expected values are the name, apply_all and cancelled. Closing the dialog or pressing Escape
  // gives an empty name with both flags false, which is an unticked skip and does not stop the
  // run.
  const std::vector<Case> cases = {
      {"use this, second row, ticked", use_row(1, true), {"[exec touch pwned] $(x)", true, false}},
      {"use this, first row", use_row(0, false), {"x},RegionList=[", false, false}},
      {"skip, ticked",
       [](Window&, Widget dlg) {
         find_by_text(dlg, "Apply to all similar conflicts in this session")[0]("invoke");
         find_by_text(dlg, "Skip this region")[0]("invoke");
       },
       {"", true, false}},
      {"cancel",
       [](Window&, Widget dlg) { find_by_text(dlg, "Cancel sync")[0]("invoke"); },
       {"", false, true}},
      {"close box", [](Window&, Widget dlg) { dlg.destroy(); }, {"", false, false}},
      {"escape",
       [](Window& w, Widget dlg) {
         // A key goes to the window holding the focus.
         w.tk.pump_until([&] {
           w.tk.call("focus", "-force", dlg);
           return w.tk.call("focus").str().rfind(dlg.path(), 0) == 0;
         });
         w.tk.call("event", "generate", dlg, "<KeyPress>", "-keysym", "Escape");
         EXPECT_FALSE(dlg.exists()) << "Escape left the dialog open";
         if (dlg.exists()) dlg.destroy();  // never hang the test
       },
       {"", false, false}},
  };
  // One window serves all cases, so they also show that the dialog can be opened again after each
  // way of closing it.
  Window win;
  for (const Case& k : cases) {
    // Filled in by the timer while the dialog is open and compared once it has gone, when its
    // widgets can no longer be read.
    std::string title, region, geometry;
    std::vector<std::string> sources, names;
    win.tk.after(200, [&] {
      Widget dlg = *win.app->conflict_dialog();
      title = win.tk.call("wm", "title", dlg).str();
      geometry = win.tk.call("wm", "geometry", dlg).str();
      // The text is rounded to two decimals, so 0.5 must appear as 0.50. The count also rules out
      // a second label with the same text.
      region = find_by_text(dlg, "Region at (0.50, 0.25) \u2014 size 0.10 \u00d7 0.20").size() == 1
                   ? "found"
                   : "missing";
      for (const char* s : {"MWG (Lightroom):", "Microsoft:", "ACDSee:"})
        sources.push_back(std::to_string(find_by_text(dlg, s).size()));
      // The dialog puts quotes around each name, so the search text has them too.
      for (const auto& [n, src] : c.options)
        names.push_back(std::to_string(find_by_text(dlg, "\"" + n + "\"").size()));
      if (std::string(k.label) == "cancel") win.screenshot("conflict_three_rows.png");
      k.act(win, dlg);
    });
    ConflictAnswer a = win.app->show_conflict_dialog("/photos/IMG_0042.jpg", c);
    EXPECT_EQ(a.name, k.expected.name) << k.label;
    EXPECT_EQ(a.apply_all, k.expected.apply_all) << k.label;
    EXPECT_EQ(a.cancelled, k.expected.cancelled) << k.label;
    EXPECT_EQ(title, "Face Tag Conflict");
    int w = 0, h = 0;
    // A Tk geometry reads like 480x300+10+20; the two numbers before the first plus sign are the
    // width and height.
    ASSERT_EQ(std::sscanf(geometry.c_str(), "%dx%d", &w, &h), 2) << geometry;
    EXPECT_GE(w, 480);
    EXPECT_GE(h, 300);
    EXPECT_EQ(region, "found");
    EXPECT_EQ(sources, (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(names, (std::vector<std::string>{"1", "1", "1"}));
    // The dialog is forgotten after closing, so a caller cannot pick up a destroyed one.
    EXPECT_FALSE(win.app->conflict_dialog());
  }
  // Would exist if the second name had been run as a Tcl command instead of being shown as text.
  EXPECT_FALSE(fs::exists("pwned"));
}

// The default answer path: the worker asks the dialog on the GUI thread and
// waits; the user's pick is written.
TEST(ConcordellWindow, FaceRunAsksTheDialogAndWritesThePick) {
  TempDir dir;
  st::make_jpeg(dir / "base.jpg");
  fs::path p = copy_photo(dir / "base.jpg", dir / "in" / "IMG_0042.jpg");
  conflict_photo(p);
  copy_photo(dir / "base.jpg", dir / "in" / "plain.jpg");
  Window win;
  win.app->folder_var().set((dir / "in").string());
  win.w().notebook("select", win.w().face.frame);
  bool shot = false;
  // Looks for the dialog every 50 milliseconds, since it opens once the worker has read the
  // photos. It is a named std::function so that the lambda can schedule itself again, and it must
  // outlive the run because it is captured by reference.
  std::function<void()> answer = [&] {
    auto dlg = win.app->conflict_dialog();
    if (!dlg) {
      win.tk.after(50, answer);
      return;
    }
    if (!shot) {
      shot = true;
      win.screenshot("conflict_dialog.png");
    }
    find_by_text(*dlg, "Use this").at(1)("invoke");  // the Microsoft name
  };
  // Set before the start; the timer then fires while run_done pumps the events.
  win.tk.after(50, answer);
  win.w().face.start_btn("invoke");
  ASSERT_TRUE(win.run_done(Page::Face));
  const std::string log = win.log(Page::Face);
  EXPECT_NE(log.find("  IMG_0042.jpg: Ann, Anna  [MWG, MP]"), std::string::npos) << log;
  // All three formats are written: MWG as the master, and the other two because their boxes are
  // ticked by default.
  EXPECT_NE(log.find("\u2713 IMG_0042.jpg: Ann (MWG: 1 regions; MP: 1 regions; ACDSee: 1 "
                     "regions)"),
            std::string::npos)
      << log;
  // The photo with the conflict is the one synced; plain.jpg has no face regions and is skipped.
  EXPECT_EQ(win.text(win.w().face.status_lbl), "Done: 1 synced, 1 skipped, 1 conflicts");
  // Read back from the file: Anna was the MWG name before, so Ann shows that the pick reached the
  // photo and not just the log.
  EXPECT_EQ(st::exiftool({"-s3", "-XMP-mwg-rs:RegionName", p.string()}), "Ann\n");
  win.screenshot("face_page.png");
}

// Three photos under "in" for the cache page to build from.
std::vector<fs::path> cache_photos(const fs::path& dir) {
  // The base photo lies beside "in" and not inside it, so the totals count three photos.
  st::make_jpeg(dir / "base.jpg", 640, 480);
  std::vector<fs::path> photos;
  for (int i = 0; i < 3; ++i)
    photos.push_back(copy_photo(dir / "base.jpg", dir / "in" / ("p" + std::to_string(i) + ".jpg")));
  return photos;
}

// The cache and its thumbnails kept in `dir`.
void build_cache_in(AppOptions& o, const fs::path& dir) {
  // Keeps the database and the thumbnails in the test's own folder, apart from those of other
  // tests.
  o.cache_db = dir / "imagecache.db";
  o.thumb_dir = dir / "thumbs";
  o.thumb_workers = 2;
}

// The cache page through its widgets: a paused build, Quit, a full build,
// then a cleanup after a photo was deleted.
TEST(ConcordellWindow, CachePageBuildsPausesAndCleansUp) {
  TempDir dir;
  const std::vector<fs::path> photos = cache_photos(dir.path());
  fs::create_directories(dir / "thumbs");
  Window win([&](AppOptions& o) { build_cache_in(o, dir.path()); });
  const auto& cp = win.w().cache;
  win.w().notebook("select", cp.frame);
  win.app->folder_var().set((dir / "in").string());
  EXPECT_EQ(win.app->cache_action_var().str(), "build");
  EXPECT_FALSE(win.mapped(cp.pause_btn));

  cp.start_btn("invoke");
  // Pressed without handling events after the start, so the run is paused as early as the window
  // allows.
  cp.pause_btn("invoke");
  EXPECT_EQ(win.text(cp.pause_btn), "Resume");
  // Lets the worker's reports through. The run must still be going afterwards, and its status line
  // must still carry the mark.
  win.tk.pump_until([] { return false; }, std::chrono::milliseconds(800));
  EXPECT_TRUE(win.app->running(Page::Cache));
  // The batch under way still reports; the line keeps saying the run is paused.
  const std::string paused_text = win.text(cp.status_lbl);
  EXPECT_TRUE(paused_text.ends_with(" (paused)")) << paused_text;
  win.screenshot("cache_paused.png");
  // Quit has to end a run that is being held, without a resume first.
  cp.quit_btn("invoke");
  ASSERT_TRUE(win.run_done(Page::Cache));
  EXPECT_NE(win.log(Page::Cache).find("  Cancelled by user."), std::string::npos)
      << win.log(Page::Cache);
  EXPECT_FALSE(win.mapped(cp.pause_btn));

  cp.start_btn("invoke");
  // No events have been handled since the start, so this is the value set by cache_start and not
  // yet one from the worker.
  EXPECT_EQ(cp.progress.cget("-maximum"), "100");
  ASSERT_TRUE(win.run_done(Page::Cache));
  // No photo counts as cached, so the build that was quit has left no entry behind for this one to
  // reuse.
  EXPECT_EQ(win.text(cp.status_lbl), "Done: 3 new, 0 cached, 3 total.");
  EXPECT_EQ(win.text(cp.meta_lbl), "3 / 3");
  // Three photos with two thumbnail sizes each make 6.
  EXPECT_EQ(win.text(cp.thumb_lbl), "6 / 6");
  EXPECT_NE(win.log(Page::Cache).find("\u2713 Thumbnails: 6 generated"), std::string::npos)
      << win.log(Page::Cache);

  fs::remove(photos[1]);
  // Presses the radio button itself, which sets the variable that cache_start reads.
  find_by_text(cp.frame, "Cleanup orphans").at(0)("invoke");
  EXPECT_EQ(win.app->cache_action_var().str(), "cleanup");
  cp.start_btn("invoke");
  ASSERT_TRUE(win.run_done(Page::Cache));
  const std::string log = win.log(Page::Cache);
  // The deleted photo leaves its two thumbnails and one metadata entry to remove.
  EXPECT_NE(log.find("\u2713 Removed 2 orphan thumbnails"), std::string::npos) << log;
  EXPECT_NE(log.find("  1 metadata entries removed"), std::string::npos) << log;
  EXPECT_EQ(win.text(cp.status_lbl), "Cleanup done: 2 thumbnails, 1 metadata entries removed.");
  win.screenshot("cache_cleanup.png");
}

TEST(ConcordellWindow, CachePageSaysTheBuildFailedAndNamesTheThumbnailsNotWritten) {
  TempDir dir;
  const std::vector<fs::path> photos = cache_photos(dir.path());
  // Something the writer cannot replace stands at both names of one photo.
  for (int w : {300, 600}) {
    // The key depends on the photo's path and the width, so both sizes of the second photo are
    // blocked and the other photos are not.
    const fs::path blocked = dir / "thumbs" / tess::thumb_cache_key(photos[1].string(), w);
    fs::create_directories(blocked);
    // Puts a file inside, so the folder is not empty and cannot simply be replaced by a file.
    tess::testing::write_file(blocked / "x", "");
  }
  Window win([&](AppOptions& o) { build_cache_in(o, dir.path()); });
  const auto& cp = win.w().cache;
  win.w().notebook("select", cp.frame);
  win.app->folder_var().set((dir / "in").string());
  cp.start_btn("invoke");
  ASSERT_TRUE(win.run_done(Page::Cache));
  EXPECT_EQ(win.text(cp.status_lbl), "Build failed: 2 of 6 thumbnails could not be written.");
  // Two of the three photos succeed with two sizes each, so the label stops at 4 of 6.
  EXPECT_EQ(win.text(cp.thumb_lbl), "4 / 6");
  const std::string log = win.log(Page::Cache);
  // The reason after the colon is left out of the check; the photo's full path must be there.
  EXPECT_NE(log.find("Could not write the thumbnail of " + photos[1].string() + ": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Thumbnails: 4 generated, 2 failed"), std::string::npos) << log;
  win.screenshot("cache_build_failed.png");
}

}  // namespace
}  // namespace tess::sync::ui
