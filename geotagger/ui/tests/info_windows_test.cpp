// The Settings dialog and the File and Help menu windows, driven through
// their widgets on a real Tk under Xvfb, with a real geocache.db, config.json
// and a fake chat service on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_chat.h"
#include "geotagger/geocache.h"
#include "geotagger/settings.h"
#include "suite/config.h"
#include "suite/testing/testing.h"
#include "window_support.h"

namespace tess::geotagger::ui::testing {
namespace {

using geotagger::testing::FakeChat;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shares the steps for finding and working widgets by class, title and text. The settings are
// global to the process, so they are reset on both sides of each test.
class InfoWindows : public ::testing::Test {
 protected:
  void SetUp() override { S().reset(); }
  void TearDown() override { S().reset(); }

  // Called by the test itself and not by SetUp, so that a test can choose the kind of ExifTool and
  // change the options before the window exists.
  void open(Window::Exiftool et = Window::Exiftool::Stub,
            std::function<void(AppOptions&)> configure = {}) {
    win = std::make_unique<Window>(configure, et);
  }
  tk::Tk& tk() { return win->tk; }

  // A menu entry of the menu bar's cascade `menu_index`, by its label.
  void invoke_menu(int menu_index, const std::string& label) {
    // Cascade 0 holds Settings and Custom Locations; cascade 2 holds Statistics, About, Explain,
    // User Manual and Donate. Tk finds the entry itself by its label.
    const std::string sub = tk().call(win->w().menu, "entrycget", menu_index, "-menu").str();
    tk().call(sub, "invoke", label);
  }
  // The toplevel child of `parent` with this title, once it is there.
  std::string toplevel(const std::string& title, const std::string& parent = ".") {
    // Turns the event loop for up to 10 seconds, as some windows open later than the click.
    // Returns an empty string if none came, which callers assert on.
    std::string found;
    win->wait(
        [&] {
          // The class is checked first, because asking for the title of a widget that is no
          // toplevel is an error in Tk.
          for (const auto& c : tk().call("winfo", "children", parent).to_string_list())
            if (tk().call("winfo", "class", c).str() == "Toplevel" &&
                tk().call("wm", "title", c).str() == title)
              found = c;
          return !found.empty();
        },
        10);
    return found;
  }
  // Walks the tree depth first, a parent before its children. Tests pick widgets by position in
  // this list, so moving a field in a dialog shifts their indexes.
  std::vector<std::string> all(const std::string& root, const std::string& cls) {
    std::vector<std::string> out;
    for (const auto& c : tk().call("winfo", "children", root).to_string_list()) {
      if (tk().call("winfo", "class", c).str() == cls) out.push_back(c);
      for (auto& d : all(c, cls)) out.push_back(d);
    }
    return out;
  }
  // Returns the first match. A miss is recorded as a failure and gives an empty path, so the Tk
  // call made with it fails too.
  std::string with_text(const std::string& root, const std::string& cls, const std::string& text) {
    for (const auto& w : all(root, cls))
      if (tk().call(w, "cget", "-text").str() == text) return w;
    ADD_FAILURE() << "no " << cls << " \"" << text << "\" under " << root;
    return "";
  }
  std::vector<std::string> texts(const std::string& root, const std::string& cls = "Label") {
    std::vector<std::string> out;
    for (const auto& w : all(root, cls)) out.push_back(tk().call(w, "cget", "-text").str());
    return out;
  }
  // Compares whole label texts, so a part of a longer label does not count.
  bool has_text(const std::string& root, const std::string& text) {
    for (const auto& t : texts(root))
      if (t == text) return true;
    return false;
  }
  // Tk ignores invoke on a disabled button, so a press has no effect while the dialog keeps that
  // button locked.
  void press(const std::string& root, const std::string& text) {
    tk().call(with_text(root, "Button", text), "invoke");
  }
  // Runs `trigger` and answers the box that opens over `parent` with `button`.
  Box answer(const std::string& parent, const std::function<void()>& trigger,
             const std::string& button = "ok", const std::string& shot = "") {
    // The name Tk's own scripted message box takes below its parent. For the main window the
    // parent is dropped, as a leading dot is already there.
    const std::string path = (parent == "." ? "" : parent) + ".__tk__messagebox";
    Box box;
    bool done = false;
    // The function reschedules itself through a weak pointer. A strong one captured in itself
    // would form a cycle and not be freed.
    auto look = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak = look;
    *look = [&, weak] {
      // Waits until the box is on the screen as well, since it exists for a moment before it is
      // mapped.
      if (tk().call("winfo", "exists", path).str() == "1" &&
          tk().call("winfo", "ismapped", path).str() == "1") {
        box.title = tk().call("wm", "title", path).str();
        box.text = tk().call(path + ".msg", "cget", "-text").str();
        if (!shot.empty()) win->screenshot(shot, true);
        tk().call(path + "." + button, "invoke");
        done = true;
        return;
      }
      // Looks again in 20 ms. The pending callback holds the function alive until it has run.
      if (auto again = weak.lock()) tk().after(20, [again] { (*again)(); });
    };
    // Scheduled before the trigger, because a modal box runs its own event loop inside the trigger
    // and the answer has to come from there.
    tk().after(20, [look] { (*look)(); });
    trigger();
    // Covers a box that comes after the trigger has returned, as with the connection test. The
    // function is then emptied, so a late tick cannot touch the locals of a finished call.
    EXPECT_TRUE(win->wait([&] { return done; })) << "no message box over " << parent;
    *look = [] {};
    return box;
  }
  std::string settings() {
    invoke_menu(0, "Settings...");
    return toplevel("Settings");
  }
  // Pages in order: 0 General, 1 Distances, 2 POI Database, 3 AI.
  std::string tab(const std::string& dlg, int i) {
    const std::string nb = all(dlg, "TNotebook").at(0);
    return tk().call(nb, "tabs").to_string_list().at(i);
  }
  std::string var_of(const std::string& widget) {
    return tk().call("set", tk().call(widget, "cget", "-textvariable")).str();
  }
  // Writes the linked variable, which updates the widget and fires traces such as the date
  // preview. No key events are involved.
  void set_var_of(const std::string& widget, const std::string& value) {
    tk().call("set", tk().call(widget, "cget", "-textvariable"), value);
  }
  bool gone(const std::string& w) {
    return win->wait([&] { return tk().call("winfo", "exists", w).str() == "0"; }, 10);
  }
  // Reads the file anew on each call, so it shows what was stored and not what is in memory.
  Json config() { return load_config(win->app->config_file()); }

  std::unique_ptr<Window> win;
};

TEST_F(InfoWindows, GeneralTabShowsSizesPreviewAndSavesWhatItOwns) {
  open();
  const fs::path data = win->app->data_dir();
  // The files are in place before the dialog opens, since it measures them then: 2048 bytes give
  // 2.0 KB and 1536 bytes give 1.5 KB.
  fs::create_directories(data / "thumbcache");
  tess::testing::write_file(data / "geocache.db", std::string(2048, 'x'));
  tess::testing::write_file(data / "thumbcache" / "t.jpg", std::string(1536, 'x'));
  // A section that belongs to another program; saving the settings must leave it as it is.
  save_config(Json{{"judderby", {{"threshold", 7}}}}, true, nullptr, win->app->config_file());
  S().set("cluster_radius_m", 77);  // not the General tab's: stored as S holds it

  const std::string dlg = settings();
  ASSERT_FALSE(dlg.empty());
  const std::string nb = all(dlg, "TNotebook").at(0);
  std::vector<std::string> titles;
  for (const auto& t : tk().call(nb, "tabs").to_string_list())
    titles.push_back(tk().call(nb, "tab", t, "-text").str());
  EXPECT_EQ(titles, (std::vector<std::string>{"  General  ", "  Distances  ", "  POI Database  ",
                                              "  AI  "}));
  const std::string general = tab(dlg, 0);
  // The sizes come in after the dialog is up, so the first one is awaited. The next two checks
  // rely on the others having arrived with it.
  ASSERT_TRUE(win->wait([&] { return has_text(general, "2.0 KB"); })) << "sizes never arrived";
  EXPECT_TRUE(has_text(general, "1.5 KB"));
  EXPECT_TRUE(has_text(general, "not found"));  // imagecache.db
  EXPECT_TRUE(has_text(general, "e.g. 5.7.2024"));
  EXPECT_TRUE(has_text(general, data.string()));

  const std::string combo = all(general, "TCombobox").at(0);
  set_var_of(combo, "MM/DD/YYYY");
  // The preview follows the variable at once, with 5 July 2024 as its example date.
  EXPECT_TRUE(has_text(general, "e.g. 07/05/2024"));
  const auto entries = all(general, "Entry");  // the ExifTool path, the password
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(tk().call(entries[1], "cget", "-show").str(), "\u2022");
  // Spaces belong to the password and are kept, whereas those around the ExifTool path below are
  // trimmed.
  set_var_of(entries[1], " pass word ");
  const std::string stub = var_of(entries[0]);
  set_var_of(entries[0], "  " + stub + "  ");
  win->screenshot("settings_general.png", true);

  press(general, "Save");
  ASSERT_TRUE(gone(dlg));
  EXPECT_EQ(win->app->exiftool_var().str(), stub);
  EXPECT_EQ(S().text("private_password"), " pass word ");
  const Json c = config();
  EXPECT_EQ(c["judderby"]["threshold"], 7);
  EXPECT_EQ(c["exiftool_path"], stub);
  EXPECT_EQ(c["settings"]["date_format"], "MM/DD/YYYY");
  EXPECT_EQ(c["settings"]["cluster_radius_m"], 77);
  // The file must not hold the password as typed; the reload below shows that the stored form
  // still leads back to it.
  const std::string stored_pw = c["settings"]["private_password"];
  EXPECT_EQ(stored_pw.find("pass word"), std::string::npos) << "stored in the clear";
  // The stored form reads back as the password.
  S().reset();
  ASSERT_TRUE(load_settings(win->app->config_file()));
  EXPECT_EQ(S().text("private_password"), " pass word ");
}

TEST_F(InfoWindows, GeneralSaveWaitsForThePathCheckAndStoresEvenIfClosedMeanwhile) {
  open();
  const std::string before = config().value("exiftool_path", "");
  // The space in the name also checks that the path is passed on as one word.
  const std::string slow = (win->bin / "slow et").string();
  const std::string broken = (win->bin / "-broken").string();
  write_program(slow, "/bin/sleep 1; echo 12.5");
  write_program(broken, "exit 3");
  // A working but slow path, with the dialog closed while it is checked;
  // then a path that does not work.
  for (const auto& [path, layout, close_early] :
       {std::tuple{slow, "DD/MM/YYYY", true}, std::tuple{broken, "YYYY-MM-DD", false}}) {
    // The first round closes the dialog during the check, the second leaves it open until Save
    // closes it.
    const std::string dlg = settings();
    const std::string general = tab(dlg, 0);
    set_var_of(all(general, "TCombobox").at(0), layout);
    set_var_of(all(general, "Entry").at(0), path);
    press(general, "Save");
    if (close_early) {
      // Save is locked while the path is being checked, so a second press cannot start another
      // save.
      EXPECT_EQ(tk().call(with_text(general, "Button", "Save"), "cget", "-state").str(),
                "disabled");
      tk().call("destroy", dlg);
    }
    // The date format is stored in both rounds, whether the dialog was closed early or the path
    // turned out not to work.
    ASSERT_TRUE(win->wait([&] { return S().text("date_format") == layout; }, 15)) << path;
    EXPECT_TRUE(gone(dlg));
    // The main window's field takes the typed path even when it fails the check; the config file
    // keeps the last working one.
    EXPECT_EQ(win->app->exiftool_var().str(), path);
    EXPECT_EQ(config()["settings"]["date_format"], layout);
  }
  EXPECT_EQ(config()["exiftool_path"], slow);  // the broken one was not taken
  // Shows that the check above means something: the slow path was not already there at the start.
  EXPECT_NE(before, slow);
}

TEST_F(InfoWindows, ClosingBeforeTheSizesArriveLeavesNoError) {
  open();
  std::vector<std::string> errors;
  // Errors raised in callbacks do not reach the test by themselves, so they are collected here.
  tk().set_error_handler([&](const std::string& m) { errors.push_back(m); });
  for (int i = 0; i < 3; ++i) {
    const std::string dlg = settings();
    tk().call("destroy", dlg);
  }
  // Time for late size results to arrive and find their dialogs gone.
  tk().pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Saving has two passes: it parses all 13 entries first and stores them afterwards, so one bad
// entry leaves S and the file as they were.
TEST_F(InfoWindows, DistancesReadsEveryEntryBeforeStoringAny) {
  open();
  std::string dlg = settings();
  std::string t = tab(dlg, 1);
  auto entries = all(t, "Entry");
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(var_of(entries[0]), "50");
  EXPECT_TRUE(has_text(t, "(default 20m)"));
  EXPECT_TRUE(has_text(t, "CLUSTERING & MATCHING — BY DISTANCE, SMALLEST FIRST"));
  tk().call(all(dlg, "TNotebook").at(0), "select", t);
  win->screenshot("settings_distances.png", true);

  const std::string stored = tess::testing::read_file(win->app->config_file());
  // A valid change in the first row with a bad value in the last: storing row by row would let the
  // 60 through before the error is found.
  set_var_of(entries[0], "60");
  // The first has digits followed by letters, the other two are words that number parsers accept;
  // each is refused.
  for (const char* bad : {"12abc", "inf", "nan"}) {
    set_var_of(entries[12], bad);
    const Box box = answer(dlg, [&] { press(t, "Save"); });
    EXPECT_EQ(box.title, "Invalid value");
    EXPECT_EQ(box.text,
              std::string("'") + bad + "' is not a valid number for overpass_recheck_interval");
    EXPECT_EQ(S().get("custom_poi_radius_m"), 50) << "an earlier row reached S";
    EXPECT_EQ(tk().call("winfo", "exists", dlg).str(), "1");
  }
  // Compared byte for byte, so a rewrite with the same values in another layout would show up as
  // well.
  EXPECT_EQ(tess::testing::read_file(win->app->config_file()), stored);

  // Spaces around a number are trimmed before it is parsed.
  set_var_of(entries[12], " 25 ");
  // Stored as a fraction and not shortened to 30, so the dialog can show it again as it was typed.
  set_var_of(entries[1], "30.0");
  press(t, "Save");
  ASSERT_TRUE(gone(dlg));
  EXPECT_EQ(S().get("custom_poi_radius_m"), 60);
  EXPECT_EQ(S().get("overpass_recheck_interval"), 25);
  EXPECT_EQ(config()["settings"]["cluster_radius_m"].dump(), "30.0");

  // Shown again as typed; Restore defaults then Cancel changes nothing.
  S().reset();
  ASSERT_TRUE(load_settings(win->app->config_file()));
  dlg = settings();
  t = tab(dlg, 1);
  entries = all(t, "Entry");
  EXPECT_EQ(var_of(entries[1]), "30.0");
  // Fills the entries and nothing more. Here 60 goes back to 50, 30.0 to 30 and 25 to 20, and
  // Cancel then drops it.
  press(t, "Restore defaults");
  std::vector<std::string> shown;
  for (const auto& e : entries) shown.push_back(var_of(e));
  EXPECT_EQ(shown, (std::vector<std::string>{"50", "30", "50", "100", "100", "25", "100", "40",
                                             "100", "250", "2000", "60", "20"}));
  const std::string before = tess::testing::read_file(win->app->config_file());
  press(t, "Cancel");
  ASSERT_TRUE(gone(dlg));
  // The saved value is still in S, so the defaults did not get past the entries.
  EXPECT_EQ(S().get("cluster_radius_m").dump(), "30.0");
  EXPECT_EQ(tess::testing::read_file(win->app->config_file()), before);
}

TEST_F(InfoWindows, AFailedWriteRestoresSettingsAndKeepsTheDialog) {
  // config.json below a plain file: the folder cannot be made, the file not written.
  tess::testing::TempDir other;
  tess::testing::write_file(other / "plain", "x");
  // The config path runs through a plain file, so creating its folder fails whatever rights the
  // user has.
  open(Window::Exiftool::Stub,
       [&](AppOptions& o) { o.config_file = other / "plain" / "config.json"; });
  const std::string dlg = settings();
  const std::string general = tab(dlg, 0);
  set_var_of(all(general, "TCombobox").at(0), "YYYY-MM-DD");
  set_var_of(all(general, "Entry").at(0), "");
  Box box = answer(dlg, [&] { press(general, "Save"); });
  EXPECT_EQ(box.title, "Settings not saved");
  // Back at the default: the new format is taken out of S when the write fails, so memory and disk
  // do not drift apart. The dialog stays open for another try.
  EXPECT_EQ(S().text("date_format"), "D.M.YYYY");
  EXPECT_EQ(tk().call("winfo", "exists", dlg).str(), "1");

  const std::string ai = tab(dlg, 3);
  set_var_of(all(ai, "Entry").at(0), "sk-new");
  box = answer(dlg, [&] { press(ai, "Save"); });
  EXPECT_EQ(box.title, "Settings not saved");
  EXPECT_EQ(S().text("ai_api_key"), "");
  // The message tells about the failed write without repeating the key that was typed.
  EXPECT_EQ(box.text.find("sk-new"), std::string::npos);
}

TEST_F(InfoWindows, AiTabTestsTheTypedValuesAndSavesItsSeven) {
  open();
  FakeChat chat;
  chat.answer_content("OK");
  const std::string key = "sk-ECHO-me-123";
  // Above what Save accepts: the dialog shows 12 as it is, and saving lowers it to 10.
  S().set("ai_agents", 12);
  std::string dlg = settings();
  std::string ai = tab(dlg, 3);
  tk().call(all(dlg, "TNotebook").at(0), "select", ai);
  const auto entries = all(ai, "Entry");  // key, endpoint, model, image size, tokens
  ASSERT_EQ(entries.size(), 5u);
  const auto combos = all(ai, "TCombobox");  // language, agents
  EXPECT_EQ(var_of(combos[1]), "12");
  EXPECT_EQ(tk().call(entries[0], "cget", "-show").str(), "*");
  win->screenshot("settings_ai.png", true);

  Box box = answer(dlg, [&] { press(ai, "Test connection"); });
  EXPECT_EQ(box.title, "No API Key");
  // A key of spaces counts as no key. Both attempts end before a request is made, as the hit count
  // shows.
  set_var_of(entries[0], "   ");
  box = answer(dlg, [&] { press(ai, "Test connection"); });
  EXPECT_EQ(box.title, "No API Key");
  EXPECT_EQ(chat.hits(), 0u);

  // The key is trimmed before use; the header the service saw carries it without the spaces.
  set_var_of(entries[0], " " + key + " ");
  set_var_of(entries[1], chat.base_url());
  box = answer(dlg, [&] { press(ai, "Test connection"); });
  EXPECT_EQ(box.title, "Success");
  EXPECT_EQ(box.text, "AI responded: OK");
  EXPECT_EQ(chat.seen().back().authorization, "Bearer " + key);
  // The button is usable again once the answer is in, which the next test run needs.
  EXPECT_EQ(tk().call(with_text(ai, "Button", "Test connection"), "cget", "-state").str(),
            "normal");

  // The service repeats the key in its error message, and the box must show the failure without
  // it.
  chat.set_handler([key](const FakeChat::Seen&) {
    return FakeChat::Answer{401, R"({"error":{"message":"bad key )" + key + R"("}})"};
  });
  box = answer(dlg, [&] { press(ai, "Test connection"); });
  EXPECT_EQ(box.title, "Failed");
  EXPECT_EQ(box.text.rfind("Connection failed:\n", 0), 0u);
  EXPECT_EQ(box.text.find(key), std::string::npos) << box.text;
  // Testing works on the typed values and leaves S alone; storing is left to Save.
  EXPECT_TRUE(S().text("ai_api_key").empty()) << "the test stored something";

  // The button's own label switches between Show and Hide, so finding it by text checks the label
  // too.
  press(ai, "Show");
  EXPECT_EQ(tk().call(entries[0], "cget", "-show").str(), "");
  press(ai, "Hide");
  EXPECT_EQ(tk().call(entries[0], "cget", "-show").str(), "*");

  // Three entries that cannot be taken as they stand: the size that is no number becomes 1024, 500
  // tokens become 1024, and the blank language becomes English.
  set_var_of(entries[3], "abc");
  set_var_of(entries[4], "500");
  set_var_of(combos[0], "  ");
  press(ai, "Save");
  ASSERT_TRUE(gone(dlg));
  EXPECT_EQ(S().text("ai_api_key"), key);
  EXPECT_EQ(S().get("ai_max_image_px"), 1024);
  EXPECT_EQ(S().get("ai_max_tokens"), 1024);
  EXPECT_EQ(S().get("ai_language"), "English");
  EXPECT_EQ(S().get("ai_agents"), 10);
  const Json c = config();
  EXPECT_EQ(c["settings"]["ai_endpoint"], chat.base_url());
  // As with the password, the key is not in the file as typed.
  EXPECT_EQ(c["settings"]["ai_api_key"].get<std::string>().find(key), std::string::npos);

  // Closing while a test waits: no box comes later.
  std::atomic<bool> release{false};
  // Holds the answer back until the dialog is destroyed, so the order of the two events is fixed
  // and not left to chance.
  chat.set_handler([&](const FakeChat::Seen&) {
    while (!release) std::this_thread::sleep_for(10ms);
    return FakeChat::Answer{200, geotagger::testing::chat_envelope("OK")};
  });
  dlg = settings();
  ai = tab(dlg, 3);
  press(ai, "Test connection");
  // The press returns while the request is still waiting; the button is renamed and locked in the
  // meantime.
  EXPECT_EQ(tk().call(with_text(ai, "Button", "Testing..."), "cget", "-state").str(), "disabled");
  tk().call("destroy", dlg);
  release = true;
  // Lets the late answer arrive. It must open no box, neither under the closed dialog nor over the
  // main window.
  tk().pump_until([] { return false; }, 500ms);
  EXPECT_EQ(tk().call("winfo", "exists", dlg + ".__tk__messagebox").str(), "0");
  EXPECT_EQ(tk().call("winfo", "exists", ".__tk__messagebox").str(), "0");
}

// Names with a meaning in Tcl, a shell or HTML, plus quotes, a lone brace and a line break. The
// list has to show each of them unchanged.
const char* const kHostile[] = {"[exec touch x]",     "$(id)",      "{",
                                "say \"hi\" 'there'", "two\nlines", "<script>alert(1)</script>"};

TEST_F(InfoWindows, CustomLocationsListRenameAndDelete) {
  open();
  const fs::path db = win->app->data_dir() / "geocache.db";
  {
    // Opened in a block of its own, so this connection is closed before the window reads the same
    // file.
    GeoCache store(db);
    // A cached address at the spot of Marienplatz; the grey line of that row takes Munich, Germany
    // from it.
    store.store(48.137, 11.575, "Germany", "", "Munich", "");
    store.add_custom_poi(48.137, 11.575, "Marienplatz", 25, true);
    // The last argument tells entries the user made from automatic ones, and the window lists the
    // former.
    store.add_custom_poi(10, 10, "Hidden auto POI", 25, false);
    double lat = -30;
    // Latitudes run from -29.5 to -27 in steps of half a degree, far beyond the 25 m radius, so no
    // name lands on another's place.
    for (const char* name : kHostile) store.add_custom_poi(lat += 0.5, 20, name, 25, true);
    // Two bytes that are not valid UTF-8. Each is shown as one replacement character, and the rest
    // of the name stays readable.
    store.add_custom_poi(-1, -1, std::string("bad \xff\xfe bytes"), 25, true);
  }
  const fs::path cwd = fs::current_path();
  invoke_menu(0, "Custom Locations...");
  const std::string w = toplevel("Custom Locations");
  ASSERT_FALSE(w.empty());
  const auto labels = texts(w);
  auto shown = [&](const std::string& t) {
    return std::find(labels.begin(), labels.end(), t) != labels.end();
  };
  EXPECT_TRUE(shown("Marienplatz"));
  EXPECT_TRUE(shown("  48.13700, 11.57500  |  Munich, Germany"));
  EXPECT_FALSE(shown("Hidden auto POI"));
  for (const char* name : kHostile) EXPECT_TRUE(shown(name)) << name;
  EXPECT_TRUE(shown("bad \xef\xbf\xbd\xef\xbf\xbd bytes"));
  // The command in the first name would have made this file in the working folder.
  EXPECT_FALSE(fs::exists(cwd / "x"));
  win->screenshot("custom_locations.png", true);

  // Rename the first row (names sort without case: "$(id)" first).
  const auto edits = all(w, "Button");
  std::string first_edit;
  for (const auto& b : edits)
    if (tk().call(b, "cget", "-text").str() == "Edit") {
      first_edit = b;
      break;
    }
  tk().call(first_edit, "invoke");
  std::string rename = toplevel("Edit Location Name", w);
  ASSERT_FALSE(rename.empty());
  const std::string entry = all(rename, "Entry").at(0);
  EXPECT_EQ(var_of(entry), "$(id)");
  // The old name is selected when the dialog opens, so typing replaces it.
  EXPECT_EQ(tk().call(entry, "selection", "present").str(), "1");
  win->screenshot("custom_locations_rename.png", true);
  set_var_of(entry, "   ");
  press(rename, "Save");
  EXPECT_EQ(tk().call("winfo", "exists", rename).str(), "1") << "a blank name was taken";
  // Spaces at the ends are trimmed, while the two in the middle are kept.
  set_var_of(entry, "  Home  sweet ");
  // A generated key goes to the window that holds the focus: wait until the entry does.
  tk().call("focus", "-force", entry);
  ASSERT_TRUE(win->wait([&] { return tk().call("focus").str() == entry; }, 10));
  tk().call("event", "generate", entry, "<Return>");
  ASSERT_TRUE(gone(rename));
  // The list holds the grab again.
  EXPECT_TRUE(win->wait([&] { return tk().call("grab", "current").str() == w; }, 3))
      << tk().call("grab", "current").str();
  // The open list shows the new name without being closed and opened again.
  EXPECT_TRUE(has_text(w, "Home  sweet"));

  // Delete asks with the name as it is.
  std::string del;
  // Outer frames contain the label as well and would give some other row's button. They come
  // before their children in the list, so the row's own frame is looked at later and its button
  // wins.
  for (const auto& row : all(w, "Frame")) {
    bool is_row = false;
    for (const auto& l : texts(row))
      if (l == "{") is_row = true;
    if (!is_row) continue;
    for (const auto& b : all(row, "Button"))
      if (tk().call(b, "cget", "-text").str() == "Del") del = b;
  }
  ASSERT_FALSE(del.empty());
  // Answering no leaves the entry in the list; the title and the text, with the brace unaltered,
  // are checked on the way.
  Box box = answer(
      w, [&] { tk().call(del, "invoke"); }, "no");
  EXPECT_EQ(box.title, "Delete Location");
  EXPECT_EQ(box.text, "Delete \"{\"?");
  EXPECT_TRUE(has_text(w, "{"));
  // Looked up again, so that the second click does not rely on a widget path from before the first
  // answer.
  del.clear();
  for (const auto& row : all(w, "Frame")) {
    bool is_row = false;
    for (const auto& l : texts(row))
      if (l == "{") is_row = true;
    if (!is_row) continue;
    for (const auto& b : all(row, "Button"))
      if (tk().call(b, "cget", "-text").str() == "Del") del = b;
  }
  answer(
      w, [&] { tk().call(del, "invoke"); }, "yes");
  EXPECT_FALSE(has_text(w, "{"));
  {
    // A second connection reads the file, which shows that both changes were stored and not just
    // drawn.
    GeoCache store(db);
    std::vector<std::string> names;
    for (const auto& p : store.list_custom_pois(true)) names.push_back(p.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Home  sweet"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "{"), 0);
    // Asking without the filter gives one more entry, the automatic one, so deleting did not reach
    // it.
    EXPECT_EQ(store.list_custom_pois(false).size(), names.size() + 1);
  }
  press(w, "Close");
  EXPECT_TRUE(gone(w));
}

TEST_F(InfoWindows, CustomLocationsEmptyListAndWheel) {
  open();
  invoke_menu(0, "Custom Locations...");
  std::string w = toplevel("Custom Locations");
  EXPECT_TRUE(has_text(w, "No custom locations saved yet."));
  press(w, "Close");
  ASSERT_TRUE(gone(w));

  {
    // Sixty rows are more than the window can show, so there is something to scroll. Numbers from
    // 100 on have equal length and sort in order.
    GeoCache store(win->app->data_dir() / "geocache.db");
    for (int i = 0; i < 60; ++i)
      store.add_custom_poi(i, i, "Place " + std::to_string(100 + i), 25, true);
  }
  invoke_menu(0, "Custom Locations...");
  w = toplevel("Custom Locations");
  const std::string canvas = all(w, "Canvas").at(0);
  // Lays the window out first; before that the canvas has no real size and its scroll position
  // means nothing.
  win->tk.update();
  // The fraction of the content above the visible part: 0.0 is the very top.
  auto top = [&] { return tk().call(canvas, "yview").to_list().at(0).to_double(); };
  EXPECT_EQ(top(), 0.0);
  // Under X11 the wheel sends buttons: 5 is one step down, 4 one step up.
  tk().call("event", "generate", canvas, "<Button-5>");
  const double one = top();
  EXPECT_GT(one, 0.0);
  // One notch is 120. The results fit a division rounded down: -60 gives -1 and moves one unit
  // down, +60 gives 0, and +240 gives 2, which undoes both steps so far.
  tk().call("event", "generate", canvas, "<MouseWheel>", "-delta", -60);  // a part: one unit down
  const double two = top();
  EXPECT_GT(two, one);
  tk().call("event", "generate", canvas, "<MouseWheel>", "-delta", 60);  // a part up: nothing
  EXPECT_EQ(top(), two);
  tk().call("event", "generate", canvas, "<MouseWheel>", "-delta", 240);  // two up
  EXPECT_EQ(top(), 0.0);
  // One step each way ends where it began, so both buttons move by the same amount.
  tk().call("event", "generate", canvas, "<Button-5>");
  tk().call("event", "generate", canvas, "<Button-4>");
  EXPECT_EQ(top(), 0.0);
  // The close box runs the same action as Close.
  tk().call(tk().call("wm", "protocol", w, "WM_DELETE_WINDOW").str());
  EXPECT_TRUE(gone(w));
}

TEST_F(InfoWindows, StatisticsInStoreOrder) {
  open();
  {
    GeoCache store(win->app->data_dir() / "geocache.db");
    // Recorded out of order on purpose: the counts 3, 9, 5 must come back as 9, 5, 3.
    store.record_location("Germany", "Bavaria", "Munich", 3);
    store.record_location("France", "", "Paris", 9);
    store.record_location("Japan", "Tokyo", "<script>", 5);
    store.record_poi("Louvre", 9);
    store.record_poi("[exec touch x]", 2);
  }
  invoke_menu(2, "Statistics...");
  const std::string w = toplevel("Statistics");
  ASSERT_FALSE(w.empty());
  const auto trees = all(w, "Treeview");
  ASSERT_EQ(trees.size(), 2u);
  // Reads the rows under the tree's root from top to bottom. The values are split as a Tcl list,
  // so a text with spaces or brackets stays one cell.
  auto rows = [&](const std::string& tree) {
    std::vector<std::vector<std::string>> out;
    for (const auto& item : tk().call(tree, "children", "").to_string_list())
      out.push_back(tk().call(tree, "item", item, "-values").to_string_list());
    return out;
  };
  EXPECT_EQ(rows(trees[0]),
            (std::vector<std::vector<std::string>>{{"France", "", "Paris", "9"},
                                                   {"Japan", "Tokyo", "<script>", "5"},
                                                   {"Germany", "Bavaria", "Munich", "3"}}));
  EXPECT_EQ(rows(trees[1]),
            (std::vector<std::vector<std::string>>{{"Louvre", "9"}, {"[exec touch x]", "2"}}));
  // The count column is aligned to the right, so the digits line up.
  EXPECT_EQ(tk().call(trees[0], "column", "count", "-anchor").str(), "e");
  // The window holds the grab, which keeps clicks away from the main window until it is closed.
  EXPECT_EQ(tk().call("grab", "current").str(), w);
  win->screenshot("statistics.png", true);
  press(w, "Close");
  EXPECT_TRUE(gone(w));
}

TEST_F(InfoWindows, AboutShowsTheProbedVersion) {
  open();
  invoke_menu(2, "About...");
  const std::string w = toplevel("About Marrowick");
  ASSERT_FALSE(w.empty());
  EXPECT_TRUE(has_text(w, "Version 1.4.2"));
  // The number comes from the stub ExifTool that open() installs by default, asked when the window
  // is opened.
  EXPECT_TRUE(has_text(w, "v12.76 by Phil Harvey"));
  EXPECT_EQ(tk().call("wm", "resizable", w).to_string_list(), (std::vector<std::string>{"0", "0"}));
  win->screenshot("about.png", true);
  press(w, "OK");
  EXPECT_TRUE(gone(w));
}

TEST_F(InfoWindows, AboutWithAnExiftoolThatHangsKeepsTheWindowLive) {
  open();
  write_program(win->bin / "slow-exiftool", "sleep 6; echo 1");
  std::string error;
  // The locator only takes a path that answers, so the hang comes after it was taken.
  write_program(win->bin / "et",
                "if [ -f " + (win->bin / "slow").string() + " ]; then /bin/sleep 6; fi; echo 12.0");
  // Works because the marker file is not there yet, so the program answers at once and is
  // accepted.
  ASSERT_TRUE(win->locator->set_path((win->bin / "et").string(), &error)) << error;
  // From now on each call of that program sleeps for 6 seconds before it answers.
  tess::testing::write_file(win->bin / "slow", "");
  const auto t0 = std::chrono::steady_clock::now();
  // Must return at once: the version is asked for in the background and the window follows later.
  win->app->_show_about();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the GUI thread waited";
  // A heartbeat on the GUI thread while the probe waits.
  auto ticks = std::make_shared<int>(0);
  // Reschedules itself through a weak pointer, so the heartbeat ends by itself when the test's own
  // pointer goes.
  auto tick = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak = tick;
  *tick = [this, ticks, weak] {
    ++*ticks;
    tk().after(50, [weak] {
      if (auto t = weak.lock()) (*t)();
    });
  };
  (*tick)();
  const std::string w = toplevel("About Marrowick");
  ASSERT_FALSE(w.empty());
  // At 50 ms a tick, more than 20 of them mean the loop ran for over a second before the window
  // appeared.
  EXPECT_GT(*ticks, 20);  // the loop kept turning while the probe waited
  // The window shows unknown and not the 12.0 that the program prints after its sleep.
  EXPECT_TRUE(has_text(w, "vunknown by Phil Harvey"));
}

// With no ExifTool to ask, the window still opens and gives the same text as for one that does not
// answer.
TEST_F(InfoWindows, AboutWithoutExiftool) {
  open(Window::Exiftool::None);
  win->app->_show_about();
  const std::string w = toplevel("About Marrowick");
  EXPECT_TRUE(has_text(w, "vunknown by Phil Harvey"));
}

TEST_F(InfoWindows, ExplanationManualAndDonate) {
  open();
  invoke_menu(2, "Explain...");
  const std::string w = toplevel("How Marrowick Works");
  ASSERT_FALSE(w.empty());
  const std::string text = all(w, "Text").at(0);
  // Tk keeps a line break at the end of a text widget; end-1c leaves it out.
  const std::string content = tk().call(text, "get", "1.0", "end-1c").str();
  // A search backwards from position 0 can match at the start alone, so this tests how the text
  // begins.
  EXPECT_EQ(content.rfind("How Marrowick Works\nWhat is a POI?\nA Point of Interest", 0), 0u);
  EXPECT_NE(content.find("like \"Home\" or \"Office\".\n\nReverse Geocoding\n"), std::string::npos);
  // Disabled means read-only here, so the explanation cannot be edited.
  EXPECT_EQ(tk().call(text, "cget", "-state").str(), "disabled");
  EXPECT_EQ(tk().call(text, "tag", "names", "3.0").to_string_list(),
            (std::vector<std::string>{"body"}));
  // The window stays on the screen with its OK button; the whole text shows
  // at once or, on a low screen, by scrolling.
  win->tk.update();
  const tk::Widget window(win->tk, w);
  // Top edge plus height must not go past the screen; the OK button is checked in the same way, as
  // it would be the first thing cut off.
  EXPECT_LE(window.winfo_int("rooty") + window.winfo_int("height"),
            window.winfo_int("screenheight"));
  const tk::Widget ok(win->tk, with_text(w, "Button", "OK"));
  EXPECT_LE(ok.winfo_int("rooty") + ok.winfo_int("height"), ok.winfo_int("screenheight"));
  const auto bars = all(w, "TScrollbar");
  if (bars.empty() || tk().call("winfo", "ismapped", bars[0]).str() == "0") {
    // Tk gives an empty answer for a line that is not visible. Without a scrollbar in use, the end
    // of the text has to be in view already.
    EXPECT_FALSE(tk().call(text, "dlineinfo", "end-3c").str().empty());
  } else {
    // With a scrollbar the end has to come into view after scrolling right down.
    tk().call(text, "yview", "moveto", 1);
    win->tk.update();
    EXPECT_FALSE(tk().call(text, "dlineinfo", "end-3c").str().empty());
  }
  win->screenshot("explain.png", true);
  press(w, "OK");
  EXPECT_TRUE(gone(w));

  // The test setup has no manual file, so the menu entry has to explain that in a box over the
  // main window.
  const Box box = answer(".", [&] { invoke_menu(2, "User Manual"); });
  EXPECT_EQ(box.title, "Manual not found");
  EXPECT_EQ(box.text, "User manual not found.\nIt is included with the installer.");

  invoke_menu(2, "Donate");  // no address in this build: nothing opens, nothing fails
}

}  // namespace
}  // namespace tess::geotagger::ui::testing
