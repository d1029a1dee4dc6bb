// The main window under test: a fresh data folder, a search path without
// ExifTool unless a test puts one there, Overpass endpoints of the test's
// choosing, and helpers that answer message boxes and wait for the window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "geotagger/ui/marrowick_app.h"
#include "suite/testing/testing.h"

namespace tess::geotagger::ui::testing {

struct Box {
  std::string title, text;
};

class Window {
 public:
  enum class Exiftool { Stub, Real, None };
  // The search path holds a stand-in ExifTool answering "-ver", the real one,
  // or none; `configure` adjusts the options before the window is built. Waits
  // for the start-up discovery (and its box, which it answers).
  explicit Window(const std::function<void(AppOptions&)>& configure = {},
                  Exiftool exiftool = Exiftool::Stub);
  ~Window();

  tk::Tk tk{"Marrowick"};
  tess::testing::TempDir data;
  tess::testing::TempDir bin;  // the search path
  std::unique_ptr<MarrowickApp> app;
  std::unique_ptr<ExiftoolLocator> locator;
  Box startup_box;  // the "exiftool not found" box, when there was one

  const MarrowickApp::Widgets& w() { return app->widgets(); }
  bool mapped(const tk::Widget& x);
  std::string log_text();
  std::string text(const tk::Widget& x) { return x.cget("-text"); }
  bool wait(const std::function<bool()>& done, int seconds = 20);
  // Runs `trigger` and answers the message box it opens (now or later) with
  // `button`; the box's title and text.
  Box answer_box(const std::function<void()>& trigger, const std::string& button = "ok",
                 const std::string& screenshot_name = "");
  // With TESS_SCREENSHOT_DIR set, saves the screen (or the main window) there.
  void screenshot(const std::string& name, bool whole_screen = false);
  // The buttons packed in the action bar, left to right, by their text.
  std::vector<std::string> action_buttons();
  // Presses Start and waits until the run has begun.
  void start_run();
  // Waits until the run has ended and its summary is in the log.
  void wait_idle();

 private:
  std::unique_ptr<tess::testing::ScopedEnv> env_data_, env_path_;
};

// Writes an executable shell script.
void write_program(const std::filesystem::path& p, const std::string& body);

}  // namespace tess::geotagger::ui::testing
