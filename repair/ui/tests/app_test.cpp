/*
 * Drives the real window through its widgets on JPEG files made for each test, and checks texts,
 * files on disk and the register. Window bundles the temporary folders, the Tk instance and the
 * app. Worker results arrive as posted calls, so a test has to pump events before it looks: run()
 * waits for a whole batch, settle() for pending decisions and previews, and select() picks a row
 * and settles. Message boxes are answered from a timer, because they block the call that opened
 * them.
 */
#include "repair/ui/ostrevel_app.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "bench/repair/damage_kinds.h"
#include "repair/review_files.h"
#include "repair/tests/late_fixtures.h"
#include "suite/corrupt_register.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/platform/desktop.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::repair::ui {
namespace {

using tess::testing::TempDir;
using tk::Widget;

// GIO reads XDG_DATA_HOME once per process, so one trash folder serves all tests.
fs::path trash_home() {
  static const fs::path home = [] {
    // The process id keeps test processes that run side by side out of each other's trash.
    auto p = fs::temp_directory_path() / ("ostrevel-trash-" + std::to_string(::getpid()));
    fs::create_directories(p);
    ::setenv("XDG_DATA_HOME", p.c_str(), 1);
    // The exit handler is registered while `home` is still being built, so `home` is destroyed
    // before the handler runs. The heap copy is still there then. It is a static because a handler
    // without captures cannot carry it.
    static const auto* leaked = new fs::path(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*leaked, ec);
    });
    return p;
  }();
  return home;
}

Bytes healthy(int w = 64, int h = 48) { return testing::make_jpeg({.width = w, .height = h}); }

// Missing its quantisation tables: stage 2 repairs it into other bytes.
Bytes without_dqt(Bytes b) {
  // The search starts at 2, behind the start-of-image marker. Each removal moves the later bytes,
  // and a file may hold several table segments, so it starts over until none is left.
  for (std::size_t at = testing::find_marker(b, 0xDB, 2); at != std::string::npos;
       at = testing::find_marker(b, 0xDB, 2))
    b = testing::remove_segment(b, at);
  return b;
}

// Members are destroyed in reverse order: first the app, then Tk, then the folders that both may
// still use.
struct Window {
  TempDir data, out, photos;
  tk::Tk tk{"Ostrevel"};
  // Built in the constructor's body, once the options are complete.
  std::unique_ptr<OstrevelApp> app;

  explicit Window(std::function<void(AppOptions&)> adjust = nullptr) {
    // Has to come before the app, so that the trash location is set before anything asks GIO for
    // it.
    trash_home();
    AppOptions o;
    // Keeps the update check at start out of the tests.
    o.background_start = false;
    o.corrupt_db = data / "corrupt_images.db";
    o.output_dir = [this](std::string*) { return std::optional<fs::path>(out.path()); };
    // Runs after the defaults are set, so a test can replace any of them.
    if (adjust) adjust(o);
    app = std::make_unique<OstrevelApp>(tk, o);
    tk.update();
  }
  const OstrevelApp::Widgets& w() { return app->widgets(); }
  std::string text(const Widget& x) { return x.cget("-text"); }
  // Pumps events until `done` holds; false means the time ran out. Sleeping instead would leave
  // the posted calls undelivered.
  bool wait(const std::function<bool()>& done, int seconds = 60) {
    return tk.pump_until(done, std::chrono::seconds(seconds));
  }
  std::string photo(const std::string& name, const Bytes& data) {
    testing::write_bytes(photos / name, data);
    return (photos / name).string();
  }
  // Runs the listed files to the completion step.
  void run() {
    w().status_label.configure("-text", "");  // so an earlier run's "Done" does not count
    w().start_btn("invoke");
    // Both conditions are needed: the worker clears its flag after posting the last report, so
    // either can be seen first. A fatal failure here leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(
        wait([&] { return !app->running() && text(w().status_label).rfind("Done", 0) == 0; }));
    // The end of a run opens the first file for review, which starts a preview.
    settle();
  }
  void settle() {
    ASSERT_TRUE(wait([&] { return !app->deciding() && !app->previews_pending(); }));
  }
  void select(const std::string& path) {
    // The row is addressed by its id, as the tree does not know the path. The update that follows
    // delivers the selection event, and settle() waits for the preview it starts.
    w().file_tree("selection", "set", tk::list(app->tree_id(path)));
    tk.update();
    settle();
  }
  std::string status_cell(const std::string& path) {
    return w().file_tree("set", app->tree_id(path), "status").str();
  }
  std::vector<std::string> button_texts() {
    std::vector<std::string> out;
    for (const Widget& b : app->packed_review_buttons())
      out.push_back(b.winfo("class") == "TSeparator" ? "|" : b.cget("-text"));
    return out;
  }
  // Answers the next message boxes (when they show, also from a posted
  // step) with `buttons` in turn; returns each one's title and text.
  std::vector<std::pair<std::string, std::string>> answer_boxes(
      const std::function<void()>& trigger, std::vector<std::string> buttons) {
    std::vector<std::pair<std::string, std::string>> seen;
    std::string last;
    // Polls every 30 ms from the event loop. The box runs a loop of its own inside trigger(), so
    // nothing after that call could answer it.
    std::function<void()> poll = [&] {
      // The name of the box that Tk's own script draws on X11. Whether it exists is asked first,
      // since asking whether a missing window is mapped would be an error.
      if (tk.call("winfo", "exists", ".__tk__messagebox").str() == "1" &&
          tk.call("winfo", "ismapped", ".__tk__messagebox").str() == "1") {
        // Title and text are read before the button is pressed, while the box is still there. With
        // this entry added, seen.size() - 1 is the index of the answer: the first box takes
        // buttons[0].
        seen.emplace_back(tk.call("wm", "title", ".__tk__messagebox").str(),
                          tk.call(".__tk__messagebox.msg", "cget", "-text").str());
        tk.call(".__tk__messagebox." + buttons[seen.size() - 1], "invoke");
        if (seen.size() == buttons.size()) return;
      }
      tk.after(30, poll);
    };
    tk.after(30, poll);
    trigger();
    // trigger() may return before a box shows, when the box comes from a posted step; the wait
    // covers that case.
    EXPECT_TRUE(wait([&] { return seen.size() == buttons.size(); }, 30));
    settle();
    return seen;
  }
  std::pair<std::string, std::string> answer_box(const std::function<void()>& trigger,
                                                 const std::string& button = "ok") {
    auto seen = answer_boxes(trigger, {button});
    // If no box was answered, an empty pair is returned, and the caller's comparison fails instead
    // of reading an empty vector.
    return seen.empty() ? std::pair<std::string, std::string>() : seen.front();
  }
  // Screenshots for the record when TESS_SCREENSHOT_DIR is set.
  void screenshot(const std::string& name) {
    const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
    if (!dir) return;
    tk.update();
    // Gives the display time to paint what the first update sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tk.update();
    platform::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name});
  }
};

TEST(OstrevelWindow, OpensWithItsMenuAndLayout) {
  Window win;
  EXPECT_EQ(win.tk.call("wm", "title", ".").str(), "Ostrevel");
  EXPECT_EQ(win.tk.call("wm", "minsize", ".").str(), "850 550");
  EXPECT_EQ(win.text(win.w().file_count_label), "Files (0)");
  EXPECT_EQ(win.text(win.w().status_label), "Ready");
  EXPECT_EQ(win.w().stop_btn.cget("-state"), "disabled");
  std::vector<std::string> tabs;
  for (const auto& t : win.w().notebook("tabs").to_string_list())
    tabs.push_back(win.w().notebook("tab", t, "-text").str());
  EXPECT_EQ(tabs, (std::vector<std::string>{"Progress", "Summary", "Review"}));
  EXPECT_EQ(win.text(win.w().review_file_label), "Select a processed file to review");
  EXPECT_TRUE(win.app->packed_review_buttons().empty());

  // Lists a cascade's entries by label, with "-" for a separator, which has no label to ask for.
  auto labels = [&](int index) {
    Widget m(win.tk, win.w().menu("entrycget", index, "-menu").str());
    std::vector<std::string> out;
    // The index "end" names the last entry itself, hence the <=.
    for (int i = 0; i <= m("index", "end").to_int(); ++i)
      out.push_back(m("type", i).str() == "separator" ? "-" : m("entrycget", i, "-label").str());
    return out;
  };
  EXPECT_EQ(labels(0), (std::vector<std::string>{"Add Files...", "Add Folder...", "-",
                                                 "Clear File List", "-", "Exit"}));
  EXPECT_EQ(labels(1), (std::vector<std::string>{"Custom POI Manager...", "-", "Marrowick",
                                                 "Glimmerand", "Concordell", "Judderby"}));
  EXPECT_EQ(labels(2), (std::vector<std::string>{"Check for Updates...", "-", "About"}));
  EXPECT_NE(win.tk.call("bind", ".", "<Control-o>").str(), "");
  // Key names in Tk are case-sensitive: the capital O would need Shift or Caps Lock, and it is
  // expected to stay unbound.
  EXPECT_EQ(win.tk.call("bind", ".", "<Control-O>").str(), "");

  // Start and export with nothing to work on only say so.
  EXPECT_EQ(win.answer_box([&] { win.w().start_btn("invoke"); }),
            (std::pair<std::string, std::string>{"No files", "Add JPEG files to repair first."}));
  EXPECT_EQ(win.w().stop_btn.cget("-state"), "disabled");
  EXPECT_EQ(win.answer_box([&] { win.w().export_btn("invoke"); }),
            (std::pair<std::string, std::string>{"No data", "Process files first."}));
}

TEST(OstrevelWindow, ARefusedRepairFolderStartsNoRun) {
  // The hook gives a reason and an empty value, which is how a refused folder reaches
  // start_repair.
  Window win([](AppOptions& o) {
    o.output_dir = [](std::string* why) {
      *why = "owned by another user";
      return std::optional<fs::path>();
    };
  });
  const std::string a = win.photo("a.jpg", healthy());
  win.app->load_files({a});
  win.w().start_btn("invoke");
  win.tk.update();
  EXPECT_FALSE(win.app->running());
  EXPECT_EQ(win.w().start_btn.cget("-state"), "normal");
  EXPECT_EQ(win.w().stop_btn.cget("-state"), "disabled");
  // The row and the status line still show what loading the file left there, as the refusal comes
  // before any change to the window.
  EXPECT_EQ(win.status_cell(a), "\u25cf pending");
  EXPECT_EQ(win.text(win.w().status_label), "Added: a.jpg");
}

TEST(OstrevelWindow, HostileNamesStayOneFileEach) {
  Window win;
  const Bytes good = healthy();
  // Quotes, Tcl brackets and braces, shell substitutions, a line break, bytes that are not UTF-8
  // and a mixed-case extension.
  const std::vector<std::string> names = {"a \"quoted\" 'one'.jpg",  "[brackets] {x} \\.jpg",
                                          "$(touch pwned) `id`.jpg", "line\nbreak.jpg",
                                          "bad\xff\xfe.JPG",         "x.Jpeg"};
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(win.photo(n, good));
  for (const char* skip : {"x.png", "x.jpe", "x.jfif"}) paths.push_back(win.photo(skip, good));
  // Another spelling of a listed file adds nothing.
  paths.push_back((win.photos.path() / "." / "x.Jpeg").string());
  win.app->load_files(paths);
  win.tk.update();
  // Ten paths go in: six are listed, three are skipped for their extension, and the last one is
  // x.Jpeg spelled with an extra "." folder.
  EXPECT_EQ(win.text(win.w().file_count_label), "Files (6)");
  EXPECT_EQ(win.text(win.w().status_label), "Added 6 file(s)");
  EXPECT_EQ(win.app->file_list(), std::vector<std::string>(paths.begin(), paths.begin() + 6));
  // Each of the two invalid bytes is shown as one replacement character, while the lookup by the
  // raw path still finds the row.
  EXPECT_EQ(win.w().file_tree("item", win.app->tree_id(paths[4]), "-text").str(),
            "bad\ufffd\ufffd.JPG");
  EXPECT_EQ(win.app->selected_filepath(), paths[0]);

  win.run();
  EXPECT_EQ(win.text(win.w().status_label),
            "Done: 6 repaired, 0 partial, 0 failed \u2014 review results");
  for (const auto& p : std::vector<std::string>(paths.begin(), paths.begin() + 6)) {
    EXPECT_EQ(win.status_cell(p), "\u2713 repaired") << p;
    EXPECT_NE(win.app->summary_id(p), "") << p;
  }
  // A name that reached a shell would have run `touch pwned`, either beside the photos or in the
  // working directory; both places are checked.
  EXPECT_FALSE(fs::exists(win.photos / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));

  // Remove two rows: their outputs go, their Summary rows stay.
  const auto out3 = win.app->result(paths[3])->output_files;
  win.w().file_tree("selection", "set",
                    tk::list(win.app->tree_id(paths[3]), win.app->tree_id(paths[4])));
  win.app->remove_selected();
  EXPECT_EQ(win.text(win.w().file_count_label), "Files (4)");
  // The result leaves with the row, which is why the output paths were copied before the removal.
  EXPECT_FALSE(win.app->result(paths[3]));
  for (const auto& o : out3) EXPECT_FALSE(fs::exists(o)) << o;
  EXPECT_EQ(win.w().summary_tree("children", "").to_string_list().size(), 6u);
}

TEST(OstrevelWindow, RunOfThreeEndsInTheReviewTab) {
  Window win;
  // One file for each outcome: a sound image, one whose tables have to be guessed, and one of
  // zeros only.
  const std::string a = win.photo("a.jpg", healthy(320, 240));
  const std::string b = win.photo("b.jpg", without_dqt(healthy(320, 240)));
  const std::string c = win.photo("c.jpg", Bytes(5000, 0));
  win.app->load_files({a, b, c});
  win.run();
  // B's tables were guessed: partial, however clean it decodes.
  EXPECT_EQ(win.text(win.w().status_label),
            "Done: 1 repaired, 1 partial, 1 failed \u2014 review results");
  EXPECT_DOUBLE_EQ(win.app->progress_var().get_double(), 100.0);
  EXPECT_EQ(win.w().start_btn.cget("-state"), "normal");
  EXPECT_EQ(win.w().stop_btn.cget("-state"), "disabled");
  // Tabs count from 0: Progress, Summary, Review.
  EXPECT_EQ(win.w().notebook("index", "current").str(), "2");
  // The end of a run selects the first listed file, not the last one processed.
  EXPECT_EQ(win.app->selected_filepath(), a);
  EXPECT_EQ(win.text(win.w().review_file_label), "a.jpg  \u2014  repaired");
  EXPECT_EQ(win.text(win.w().before_info), "320\u00d7240");
  EXPECT_EQ(win.text(win.w().after_info), "320\u00d7240");
  EXPECT_EQ(win.text(win.w().suggested_action_label), "Suggested action: Accept file as fixed");
  EXPECT_EQ(win.w().suggested_action_label.cget("-fg"), "#1a8a52");
  EXPECT_EQ(win.button_texts(),
            (std::vector<std::string>{"Accept file as fixed", "Save fix as copy", "|",
                                      "Reject fix, keep original",
                                      "Reject fix \u2014 move original to trash"}));
  // The repaired and the partial file await a decision; the failed one is not counted.
  EXPECT_EQ(win.text(win.w().review_status), "2 awaiting review");
  EXPECT_EQ(win.text(win.w().current_file_label), "Processing: c.jpg");

  // The Summary rows, and the log with its coloured stage lines.
  const std::string crow = win.app->summary_id(c);
  // Index 3 is the details column and index 2 the result, in the order add_summary_row writes
  // them.
  EXPECT_EQ(win.w().summary_tree("item", crow, "-values").to_string_list()[3],
            "File contains only zeros \u2014 data erased");
  EXPECT_EQ(win.w().summary_tree("item", crow, "-values").to_string_list()[2], "\u2717 failed");
  const std::string log = win.w().log_text("get", "1.0", "end").str();
  EXPECT_NE(log.find("  Source quality detected: 85%"), std::string::npos);
  // The tag must cover some text, not merely be defined, so its ranges may not be empty.
  EXPECT_NE(win.w().log_text("tag", "ranges", "stage").str(), "");
  win.screenshot("review_full_repair.png");

  // The failed file's review: two reject buttons and no separator.
  win.select(c);
  EXPECT_EQ(win.text(win.w().suggested_action_label),
            "Suggested action: Move to trash or keep for future repair attempts");
  EXPECT_EQ(win.button_texts(),
            (std::vector<std::string>{"Reject fix, keep original",
                                      "Reject fix \u2014 move original to trash"}));
  // A double click on a Summary row opens that file for review.
  win.w().notebook("select", 1);
  win.w().summary_tree("selection", "set", tk::list(win.app->summary_id(b)));
  // Called directly, in place of a synthetic double click on the row selected just before.
  win.app->summary_jump_to_review();
  win.settle();
  EXPECT_EQ(win.app->selected_filepath(), b);
  EXPECT_EQ(win.w().notebook("index", "current").str(), "2");

  // A second run starts from an empty log and Summary.
  fs::remove(c);
  // The third file stays listed but is gone from disk by now, so this run meets a read error.
  win.run();
  EXPECT_EQ(win.text(win.w().status_label),
            "Done: 1 repaired, 1 partial, 1 failed \u2014 review results");
  // A file that cannot be read is counted as failed, yet it gets no Summary row: two rows for
  // three files.
  EXPECT_EQ(win.w().summary_tree("children", "").to_string_list().size(), 2u);
  const std::string log2 = win.w().log_text("get", "1.0", "end").str();
  EXPECT_NE(log2.find("Cannot read: [Errno 2] No such file or directory"), std::string::npos);
  EXPECT_EQ(win.status_cell(c), "\u2717 failed");
}

TEST(OstrevelWindow, ALatePreviewAndAClearedList) {
  Window win;
  // Far larger than the second image, so that its preview is likely to finish later.
  const std::string big = win.photo("big.jpg", testing::make_jpeg({.width = 2400, .height = 1800}));
  const std::string small = win.photo("small.jpg", healthy(64, 48));
  win.app->load_files({big, small});
  win.run();
  // The slower preview of the earlier call never replaces the later one.
  win.app->update_compare(big);
  win.app->update_compare(small);
  // Waits for both previews, since a dropped answer counts as pending until it arrives.
  win.settle();
  EXPECT_EQ(win.text(win.w().before_info), "64\u00d748");
  EXPECT_EQ(win.text(win.w().review_file_label), "small.jpg  \u2014  repaired");

  // Clear deletes every output and keeps the Summary rows.
  std::vector<std::string> outputs = win.app->result(big)->output_files;
  for (const auto& o : win.app->result(small)->output_files) outputs.push_back(o);
  win.app->clear_files();
  EXPECT_EQ(win.text(win.w().file_count_label), "Files (0)");
  for (const auto& o : outputs) EXPECT_FALSE(fs::exists(o)) << o;
  EXPECT_EQ(win.w().summary_tree("children", "").to_string_list().size(), 2u);
  // Only outputs are deleted; the original must still be there.
  EXPECT_TRUE(fs::exists(big));
  // A double click on a row whose file has left the list does nothing.
  win.w().notebook("select", 1);
  win.w().summary_tree("selection", "set", tk::list(win.app->summary_id(big)));
  win.app->summary_jump_to_review();
  // The jump returned before switching tabs, so Summary is still in front.
  EXPECT_EQ(win.w().notebook("index", "current").str(), "1");
}

TEST(OstrevelWindow, StopDuringTheSecondOfFive) {
  // Written on one thread and read on the other. They are declared ahead of the window because the
  // hook refers to them.
  std::atomic<bool> reached{false}, release{false};
  Window win([&](AppOptions& o) {
    o.before_file = [&](std::size_t i) {
      // The index starts at 0, so 1 is the second file. The worker is held there until the test
      // lets it go.
      if (i != 1) return;
      reached = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  });
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i)
    paths.push_back(win.photo("f" + std::to_string(i) + ".jpg", healthy()));
  win.app->load_files(paths);
  // Pressed directly and not through run(), which would wait for an end that cannot come while the
  // worker is held.
  win.w().start_btn("invoke");
  ASSERT_TRUE(win.wait([&] { return reached.load(); }));
  win.tk.update();
  EXPECT_EQ(win.w().start_btn.cget("-state"), "disabled");
  win.w().stop_btn("invoke");
  EXPECT_EQ(win.text(win.w().status_label), "Stopping...");
  // Let go only after the stop was given, so the flag is already up while the second file is being
  // repaired. That file is still finished, the other three are not begun, and the count is 2.
  release = true;
  ASSERT_TRUE(win.wait([&] { return win.text(win.w().status_label).rfind("Done", 0) == 0; }));
  win.settle();
  EXPECT_EQ(win.text(win.w().status_label),
            "Done: 2 repaired, 0 partial, 0 failed \u2014 review results");
  // The bar is full although three files were left out: it marks the end of the run, not the share
  // done.
  EXPECT_DOUBLE_EQ(win.app->progress_var().get_double(), 100.0);
  EXPECT_EQ(win.status_cell(paths[1]), "\u2713 repaired");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(win.status_cell(paths[i]), "\u25cf pending");
  EXPECT_EQ(win.w().summary_tree("children", "").to_string_list().size(), 2u);
}

TEST(OstrevelWindow, DecisionsOnRealFiles) {
  Window win;
  // All three lack their tables, so each ends as partial with an output that differs from the
  // original.
  const std::string a = win.photo("A.jpg", without_dqt(healthy(320, 240)));
  const std::string b = win.photo("B.jpg", without_dqt(healthy(320, 240)));
  const std::string c = win.photo("IMG_0042.JPG", without_dqt(healthy(320, 240)));
  // The same path that the window was given, so the test and the app see one register.
  auto db = CorruptImageDB::open(win.data / "corrupt_images.db");
  for (const auto& p : {a, b, c}) ASSERT_TRUE(db->add(p));
  // Reads the register anew at every call; as a set, the comparison does not depend on row order.
  auto rows = [&] {
    std::set<std::string> out;
    for (auto& r : db->list()) out.insert(r.filepath);
    return out;
  };
  win.app->load_files({a, b, c});
  win.run();
  ASSERT_EQ(win.text(win.w().review_status), "3 awaiting review");

  // Accept B: the output replaces it, the register forgets it, A is shown next.
  win.select(b);
  // Copied now, because accepting the file removes this output.
  const std::string b_out = *win.app->result(b)->best_output();
  const Bytes fixed = testing::read_bytes(b_out);
  // If the output equalled the original, the comparison after accepting would prove nothing.
  ASSERT_NE(fixed, testing::read_bytes(b));
  win.w().btn_accept_fix("invoke");
  win.settle();
  EXPECT_EQ(testing::read_bytes(b), fixed);
  EXPECT_FALSE(fs::exists(b_out));
  EXPECT_EQ(rows(), (std::set<std::string>{a, c}));
  EXPECT_EQ(win.app->result(b)->final_status, FileStatus::Accepted);
  EXPECT_EQ(win.status_cell(b), "\u2714 accepted");
  // The search for the next file starts at the top of the list, so it finds A although the third
  // file follows B.
  EXPECT_EQ(win.app->selected_filepath(), a);
  EXPECT_EQ(win.text(win.w().review_status), "2 awaiting review");

  // Save as copy: the original and its register row stay.
  win.select(c);
  const Bytes c_before = testing::read_bytes(c);
  win.w().btn_save_copy("invoke");
  win.settle();
  // The suffix goes before the extension, whose capitals are kept.
  EXPECT_EQ(win.text(win.w().status_label), "Saved copy: IMG_0042_fixed.JPG");
  EXPECT_TRUE(fs::exists(win.photos / "IMG_0042_fixed.JPG"));
  EXPECT_EQ(testing::read_bytes(c), c_before);
  EXPECT_TRUE(rows().count(c));
  // Saving a copy settles the file just as accepting does, so it no longer awaits review.
  EXPECT_EQ(win.app->result(c)->final_status, FileStatus::Accepted);

  // A write cut short by the file size limit leaves A as it was.
  win.select(a);
  const Bytes a_before = testing::read_bytes(a);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with errno 27, the error expected in the box.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be put back without privileges. 500 bytes
  // is less than the repaired image needs.
  small.rlim_cur = 500;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto box = win.answer_box([&] { win.w().btn_accept_fix("invoke"); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the checks, so that a failing check and later writes run
  // under normal conditions.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(box.first, "Error");
  EXPECT_EQ(box.second.rfind("Failed to overwrite original:\n[Errno 27] File too large", 0), 0u)
      << box.second;
  EXPECT_EQ(testing::read_bytes(a), a_before);
  // The status is unchanged, so the file can still be decided on; the trash steps below rely on
  // it.
  EXPECT_EQ(win.app->result(a)->final_status, FileStatus::Partial);

  // Reject and trash, answered No: nothing changes; answered Yes: A is in the trash.
  const auto a_outputs = win.app->result(a)->output_files;
  win.answer_box([&] { win.w().btn_reject_trash("invoke"); }, "no");
  EXPECT_TRUE(fs::exists(a));
  auto q = win.answer_box([&] { win.w().btn_reject_trash("invoke"); }, "yes");
  EXPECT_EQ(q.first, "Move to Trash");
  EXPECT_EQ(q.second,
            "Move the corrupt original to the Trash?\n\nA.jpg\n\nThis will also discard the "
            "repair output and remove the file from Zazaror Aduvo Rivevav.");
  EXPECT_FALSE(fs::exists(a));
  // The freedesktop layout puts trashed files in Trash/files under the data folder that
  // trash_home() set.
  EXPECT_TRUE(fs::exists(trash_home() / "Trash" / "files" / "A.jpg"));
  for (const auto& o : a_outputs) EXPECT_FALSE(fs::exists(o)) << o;
  // B left the register when it was accepted and A when it was trashed; the third file was only
  // copied, so its row remains.
  EXPECT_EQ(rows(), (std::set<std::string>{c}));
  EXPECT_EQ(win.text(win.w().status_label), "Moved to the Trash: A.jpg");
  EXPECT_EQ(win.text(win.w().review_status), "All reviewed");

  // Reject on an accepted record keeps the record's word; the list shows rejected.
  win.select(b);
  EXPECT_EQ(win.text(win.w().suggested_action_label), "Already accepted");
  // Called directly and not through a button, as this file already has its decision.
  win.app->reject_current();
  EXPECT_EQ(win.app->result(b)->final_status, FileStatus::Accepted);
  EXPECT_EQ(win.status_cell(b), "\u2718 rejected");
}

TEST(OstrevelWindow, AFailedTrashKeepsTheOutputs) {
  Window win([](AppOptions& o) {
    // Stands in for a volume without a trash: it gives a reason and reports failure.
    o.trash = [](const fs::path&, std::string* err) {
      *err = "no trash on this volume";
      return false;
    };
  });
  const std::string a = win.photo("a.jpg", without_dqt(healthy()));
  const std::string b = win.photo("b.jpg", without_dqt(healthy()));
  win.app->load_files({a, b});
  win.run();
  // b, not the first file to review: moving on would go back to a.
  win.select(b);
  ASSERT_EQ(win.text(win.w().review_file_label), "b.jpg  \u2014  partial");
  const auto outs = win.app->result(b)->output_files;
  // With no outputs, the loop that checks they are still there would pass without testing
  // anything.
  ASSERT_FALSE(outs.empty());
  // The error box follows the question.
  auto boxes = win.answer_boxes([&] { win.w().btn_reject_trash("invoke"); }, {"yes", "ok"});
  // Fatal, since boxes[1] is read next.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], (std::pair<std::string, std::string>{
                          "Error", "Failed to move to trash:\nno trash on this volume"}));
  for (const auto& o : outs) EXPECT_TRUE(fs::exists(o)) << o;
  EXPECT_TRUE(fs::exists(b));
  // A failed move must not count as a decision, so the file still awaits one.
  EXPECT_EQ(win.app->result(b)->final_status, FileStatus::Partial);
  // The decision stays on the file it failed for.
  EXPECT_EQ(win.text(win.w().review_file_label), "b.jpg  \u2014  partial");
}

TEST(OstrevelWindow, WithoutATrashOnlyKeepIsOffered) {
  // The default trash exists here; this switch alone has to keep its button away.
  Window win([](AppOptions& o) { o.trash_available = false; });
  const std::string a = win.photo("a.jpg", healthy());
  win.app->load_files({a});
  win.run();
  EXPECT_EQ(win.button_texts(),
            (std::vector<std::string>{"Accept file as fixed", "Save fix as copy", "|",
                                      "Reject fix, keep original"}));
  // Two redraws still leave one separator.
  win.select(a);
  win.app->update_compare(a);
  win.settle();
  // Three buttons and one separator; a separator left over from an earlier redraw would make it
  // five.
  EXPECT_EQ(win.button_texts().size(), 4u);
}

TEST(OstrevelWindow, ExportsTheSummaryAsCsv) {
  Window win;
  // The two names need CSV quoting for different reasons: one has a comma, the other has quotes
  // and a line break.
  const std::string p1 = win.photo("Paris, day 1.jpg", healthy());
  const std::string p2 = win.photo("say \"hi\"\nnow.jpg", Bytes(100, 0));
  win.app->load_files({p1, p2});
  win.run();
  win.select(p1);
  // Accepted before the export, so the file must show the decision and not the "repaired" of the
  // run.
  win.w().btn_accept_fix("invoke");
  win.settle();

  const fs::path target = win.data / "summary.csv";
  // Set up before the export, because the file dialog blocks in a loop of its own. The widget
  // names are those of Tk's own dialog on X11: the name field and the OK button.
  win.tk.after(300, [&] {
    win.tk.call(".__tk_filedialog.contents.f2.ent", "delete", 0, "end");
    win.tk.call(".__tk_filedialog.contents.f2.ent", "insert", 0, target.string());
    win.tk.call(".__tk_filedialog.contents.f2.ok", "invoke");
  });
  win.w().export_btn("invoke");
  // Times differ from run to run, so the expected text takes them from the results. Rounding is to
  // the nearest whole number, with halves going to the even one: 2.5 gives 2.
  auto ms = [&](const std::string& p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(total_time_ms(*win.app->result(p))));
    return std::string(buf);
  };
  // The literals are split after \x97 because a hex escape takes in all the hex digits that follow
  // it, and the "48" of the height would become part of it. In the second name the quotes are
  // doubled and the line break stands as it is inside the quoted field.
  const std::string want =
      "File,Original Resolution,Thumbnail,Result,Details,Time(ms)\n"
      // The frame's own size where its header is readable, EXIF or not.
      "\"Paris, day 1.jpg\",64\xc3\x97"
      "48,\xe2\x80\x94,accepted,Full image 64\xc3\x97"
      "48," +
      ms(p1) +
      "\n"
      "\"say \"\"hi\"\"\nnow.jpg\",\xe2\x80\x94,\xe2\x80\x94,failed,File contains only zeros "
      "\xe2\x80\x94 data erased," +
      ms(p2) + "\n";
  EXPECT_EQ(tess::testing::read_file(target), want);
  EXPECT_EQ(win.text(win.w().status_label), "Exported to summary.csv");
}

TEST(OstrevelWindow, APartialRepairIsReviewedCarefully) {
  Window win;
  // Cut to six tenths of its bytes below: the header survives, the end of the image data does not.
  const Bytes whole = testing::make_jpeg({.width = 640, .height = 480, .quality = 90});
  const std::string cut =
      win.photo("DSC_2041 truncated.jpg", testing::cut(whole, whole.size() * 6 / 10));
  const std::string good = win.photo("IMG_0042.jpg", healthy(640, 480));
  const std::string zero = win.photo("card_wipe.jpg", Bytes(20000, 0));
  // The truncated file last, so the stage display ends on its stages.
  win.app->load_files({zero, good, cut});
  win.run();
  ASSERT_EQ(win.app->result(cut)->final_status, FileStatus::Partial);
  // The first listed file is shown after the run, so the truncated one has to be selected before
  // its review is checked.
  EXPECT_EQ(win.app->selected_filepath(), zero);
  win.select(cut);
  EXPECT_EQ(win.text(win.w().status_label),
            "Done: 1 repaired, 1 partial, 1 failed \u2014 review results");
  EXPECT_EQ(win.text(win.w().review_file_label), "DSC_2041 truncated.jpg  \u2014  partial");
  EXPECT_EQ(win.text(win.w().suggested_action_label),
            "Suggested action: Review carefully \u2014 partial repair");
  EXPECT_EQ(win.w().suggested_action_label.cget("-fg"), "#b87a00");
  // The full size comes from the intact header, although part of the image is missing.
  EXPECT_EQ(win.text(win.w().before_info), "640\u00d7480");
  EXPECT_EQ(win.button_texts()[0], "Accept file as fixed");
  const auto values =
      win.w().summary_tree("item", win.app->summary_id(cut), "-values").to_string_list();
  EXPECT_EQ(values[2], "\u25d0 partial");
  // Only the start of the text is compared, not the part that describes how much was recovered.
  EXPECT_EQ(values[3].rfind("Partial image ", 0), 0u) << values[3];
  win.screenshot("review_partial.png");
  win.w().notebook("select", 0);
  win.screenshot("progress_after_run.png");
  win.w().notebook("select", 1);
  win.screenshot("summary.png");
}

// A PNG named .jpg, with its EXIF thumbnail in it, is named for what it is
// and offered only to be kept: neither its thumbnail nor a trash button.
TEST(OstrevelWindow, AFileOfAnotherFormatIsOnlyKept) {
  Window win;
  const Bytes photo = testing::make_jpeg({.width = 600, .height = 397, .quality = 90});
  // The thumbnail is a sound JPEG, so it could tempt the repair to offer it as a result.
  const Bytes with_thumb =
      testing::with_exif_thumbnail(photo, testing::make_jpeg({.width = 160, .height = 105}));
  const Bytes png = bench::damage_detail::other_format(
      with_thumb, *decode_jpeg(photo, DecodeMode::Strict).image, false);
  const std::string path = win.photo("IMG_0007.jpg", png);
  win.app->load_files({path});
  win.run();
  ASSERT_EQ(win.app->result(path)->final_status, FileStatus::Failed);
  win.select(path);
  EXPECT_EQ(win.text(win.w().suggested_action_label),
            "Suggested action: Keep the file \u2014 it is not a JPEG");
  // No trash button, although a trash is available here: the file may be perfectly good in its own
  // format.
  EXPECT_EQ(win.button_texts(), std::vector<std::string>{"Reject fix, keep original"});
  const auto values =
      win.w().summary_tree("item", win.app->summary_id(path), "-values").to_string_list();
  EXPECT_EQ(values[3], "not a JPEG file: PNG image");
  // The file on disk must be byte for byte what was written, as the run only reads it.
  EXPECT_EQ(testing::read_bytes(path), png);
  win.screenshot("review_not_a_jpeg.png");
}

}  // namespace
}  // namespace tess::repair::ui
