#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "geotagger/main_window_rules.h"
#include "photo_fixtures.h"
#include "window_support.h"

namespace fs = std::filesystem;

namespace tess::geotagger::ui {
namespace {

using tess::testing::read_file;
using tess::testing::TempDir;
using tess::testing::write_file;
using testing::Window;
using testing::write_program;
using tk::Widget;

// A run that reports what a test tells it to, step by step, on the worker.
struct ScriptedRun {
  using Step = std::function<void(RunCallbacks&, RunFlags&)>;
  std::vector<Step> steps;
  std::atomic<int> reached{0};
  RunOptions seen;
  RunFn fn() {
    return [this](const RunOptions& o, std::shared_ptr<RunCallbacks> cb,
                  std::shared_ptr<RunFlags> flags) {
      seen = o;
      for (auto& s : steps) {
        s(*cb, *flags);
        ++reached;
      }
    };
  }
};

// Blocks the worker until the test opens the gate.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  void wait() const { f.wait(); }
};

std::vector<std::string> menu_labels(Window& win, int index) {
  Widget m(win.tk, win.w().menu("entrycget", index, "-menu").str());
  std::vector<std::string> out;
  for (int i = 0; i <= m("index", "end").to_int(); ++i)
    out.push_back(m("type", i).str() == "separator" ? "-" : m("entrycget", i, "-label").str());
  return out;
}

TEST(MainWindowTest, OpensIdle) {
  Window win;
  EXPECT_EQ(win.tk.call("wm", "title", ".").str(), "Marrowick");
  EXPECT_EQ(win.app->status_var().str(), "Ready");
  EXPECT_EQ(win.action_buttons(), (std::vector<std::string>{"Start Processing", "Show Photos"}));
  EXPECT_TRUE(win.mapped(win.w().log_card));
  EXPECT_FALSE(win.mapped(win.w().filmstrip_card));
  EXPECT_TRUE(win.app->subfolder_var().get_bool());
  EXPECT_TRUE(win.app->tag_location_var().get_bool());
  EXPECT_TRUE(win.app->continue_on_fail_var().get_bool());
  EXPECT_FALSE(win.app->poi_sweep_var().get_bool());

  // Four Overpass groups and Nominatim, all grey until checked.
  ASSERT_EQ(win.app->api_indicators().size(), 5u);
  EXPECT_EQ(win.app->api_indicators().back().first, "nominatim");
  for (const auto& [key, label] : win.app->api_indicators()) {
    EXPECT_EQ(win.text(label), "\u25cf") << key;
    EXPECT_EQ(label.cget("-fg"), "#6b7080") << key;
  }
  // The restricted endpoint serving two countries names both, sorted.
  Widget uk_group(win.tk,
                  win.tk.call("winfo", "parent", win.app->api_indicators()[3].second).str());
  Widget uk_name(win.tk, win.tk.call("winfo", "children", uk_group).to_string_list().at(1));
  EXPECT_EQ(win.text(uk_name), "127.0.0.1:9 (GB/IE)");

  // The log refuses typing.
  win.w().log_text("insert", "end", "typed");
  EXPECT_EQ(win.log_text(), "");

  EXPECT_EQ(menu_labels(win, 0),
            (std::vector<std::string>{"Settings...", "Custom Locations...", "-", "Exit"}));
  EXPECT_EQ(menu_labels(win, 1),
            (std::vector<std::string>{"Custom POI Manager...", "-", "Glimmerand", "Concordell",
                                      "Judderby", "Ostrevel"}));
  EXPECT_EQ(menu_labels(win, 2),
            (std::vector<std::string>{"Check for Updates...", "-", "User Manual", "-", "About...",
                                      "Explain...", "Statistics...", "-", "Donate"}));
}

TEST(MainWindowTest, QuickPoiIsASubModeOfPoiTagging) {
  Window win;
  auto poi_text = [&] { return win.text(win.w().poi_check); };
  win.w().quick_poi_check("invoke");
  EXPECT_TRUE(win.app->poi_sweep_var().get_bool());
  EXPECT_EQ(poi_text(), "Tag Point of Interest (fast, automatic)");
  win.w().quick_poi_check("invoke");
  EXPECT_TRUE(win.app->poi_sweep_var().get_bool());
  EXPECT_EQ(poi_text(), "Tag Point of Interest (slow, interactive)");
  win.w().quick_poi_check("invoke");
  win.w().poi_check("invoke");  // unticking POI turns Quick off
  EXPECT_FALSE(win.app->quick_poi_var().get_bool());
  EXPECT_EQ(poi_text(), "Tag Point of Interest (slow, interactive)");
}

TEST(MainWindowTest, StartChecksFolderThenExiftool) {
  TempDir photos;
  write_file(photos / "file.jpg", "x");
  Window win({}, Window::Exiftool::None);
  win.app->_log("info", "previous run");
  for (std::string folder :
       {std::string("   "), (photos / "file.jpg").string(), (photos / "missing").string()}) {
    win.app->folder_var().set(folder);
    testing::Box box = win.answer_box([&] { win.app->_start(); });
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text, "Please select a valid folder.");
  }

  win.app->folder_var().set(" " + photos.path().string() + " ");
  write_program(win.bin / "broken", "exit 3");
  win.app->exiftool_var().set("  " + (win.bin / "broken").string() + " ");
  testing::Box box = win.answer_box([&] { win.app->_start(); });
  EXPECT_EQ(box.title, "Invalid exiftool");
  EXPECT_EQ(box.text, "The exiftool path is not valid:\n" + (win.bin / "broken").string());

  win.app->exiftool_var().set("");
  box = win.answer_box([&] { win.app->_start(); });
  EXPECT_EQ(box.title, "exiftool required");
  EXPECT_EQ(box.text, "Use the Browse button to locate exiftool.exe.");
  // Nothing was reset and no run started.
  EXPECT_EQ(win.log_text(), "previous run\n");
  EXPECT_TRUE(win.mapped(win.w().start_btn));
}

TEST(MainWindowTest, StartFindsExiftoolAndHandsTheOptionsOver) {
  TempDir photos;
  ScriptedRun run;
  run.steps.push_back([](RunCallbacks& cb, RunFlags&) { cb.done(RunStats{}); });
  Window win([&](AppOptions& o) { o.run = run.fn(); });
  const std::string found = win.app->exiftool_var().str();
  EXPECT_EQ(found, win.locator->path());
  win.app->exiftool_var().set("");
  win.app->folder_var().set(photos.path().string() + "  ");
  win.w().poi_check("invoke");
  win.w().overwrite_check("invoke");
  win.start_run();
  win.wait_idle();
  // An empty path is searched for again and kept.
  EXPECT_EQ(win.app->exiftool_var().str(), found);
  EXPECT_EQ(run.seen.folder, photos.path().string());
  EXPECT_EQ(run.seen.cache_db_path, win.app->data_dir() / "geocache.db");
  EXPECT_TRUE(run.seen.include_subfolders);
  EXPECT_TRUE(run.seen.overwrite);
  EXPECT_TRUE(run.seen.poi_sweep);
  EXPECT_FALSE(run.seen.quick_poi);
  EXPECT_TRUE(run.seen.continue_on_fail);
  EXPECT_FALSE(run.seen.ai_analyze);
  EXPECT_TRUE(run.seen.tag_location);
}

TEST(MainWindowTest, ExiftoolMissingAtStartSaysSo) {
  Window win({}, Window::Exiftool::None);
  EXPECT_EQ(win.app->exiftool_var().str(), "");
  const testing::Box& box = win.startup_box;
  EXPECT_EQ(box.title, "exiftool not found");
  EXPECT_EQ(box.text.substr(0, box.text.find("Download from: ")),
            "exiftool was not detected automatically.\n\nUse the Browse button to locate "
            "exiftool.exe.\n");
}

}  // namespace
}  // namespace tess::geotagger::ui
