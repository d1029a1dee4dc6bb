/*
 * Puts a real main window on temporary folders and local endpoints, then drives it by pumping Tk
 * events until a condition holds. The constructor replaces the environment before it sets up the
 * paths, the locator and the app, in that order. The queries call `tk.update()` first, so they see
 * the widgets after pending events have run. A test calls `start_run` before `wait_idle`, and both
 * watch the same `app`.
 */
#include "window_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "suite/paths.h"
#include "suite/platform/process.h"

namespace tess::geotagger::ui::testing {

Window::Window(const std::function<void(AppOptions&)>& configure, Exiftool exiftool) {
  if (exiftool == Exiftool::Stub) write_program(bin / "exiftool", "echo 12.76");
  if (exiftool == Exiftool::Real)
    std::filesystem::create_symlink("/usr/bin/exiftool", bin / "exiftool");
  // Held as members so that the overrides last as long as the window. PATH becomes `bin` alone,
  // which is why the program or link is placed there first.
  env_data_ = std::make_unique<tess::testing::ScopedEnv>("LOCALAPPDATA", data.path().string());
  env_path_ = std::make_unique<tess::testing::ScopedEnv>("PATH", bin.path().string());
  tess::init_paths(data / "program");
  locator = std::make_unique<ExiftoolLocator>(ProgramId::Marrowick, ExiftoolPlaces{});
  AppOptions o;
  o.exiftool = locator.get();
  o.startup_timers = false;
  o.update_check = false;
  o.launch_places = LaunchPlaces{bin.path(), data / "program", {}};
  // No test reaches the internet: endpoints nobody listens on unless a test sets its own.
  OverpassOptions pool;
  pool.endpoints.global = {"http://127.0.0.1:9/a/api/interpreter",
                           "http://127.0.0.1:9/b/api/interpreter"};
  pool.endpoints.restricted = {{"http://127.0.0.1:9/ch/api/interpreter", {"CH"}},
                               {"http://127.0.0.1:9/uk/api/interpreter", {"IE", "GB"}}};
  o.overpass = std::make_shared<OverpassPool>(pool);
  o.nominatim = [] { return ServiceState::Unknown; };
  // Runs after the defaults are filled in, so a test can replace any of them, and before the app
  // receives the options.
  if (configure) configure(o);
  if (exiftool == Exiftool::None) {
    // The app is built inside the trigger so that the poll which presses the button is already
    // queued when the box opens.
    startup_box = answer_box([&] { app = std::make_unique<MarrowickApp>(tk, o); });
  } else {
    app = std::make_unique<MarrowickApp>(tk, o);
    EXPECT_TRUE(wait([&] { return !app->exiftool_var().str().empty(); }));
  }
  tk.update();
}

Window::~Window() {
  // Reset by hand because `locator` is declared after `app` and would be destroyed first, while
  // the options gave the app a raw pointer to it.
  app.reset();
  tk.update();
}

bool Window::mapped(const tk::Widget& x) {
  tk.update();
  return x.winfo("ismapped") == "1";
}

std::string Window::log_text() {
  tk.update();
  // `end-1c` leaves out the newline that a Tk text widget keeps at its end.
  return w().log_text("get", "1.0", "end-1c").str();
}

bool Window::wait(const std::function<bool()>& done, int seconds) {
  return tk.pump_until(done, std::chrono::seconds(seconds));
}

void Window::screenshot(const std::string& name, bool whole_screen) {
  const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
  if (!dir) return;
  tk.update();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tk.update();
  // The search path is the test's own, so the tool is named by its place.
  std::vector<std::string> argv{"/usr/bin/import", "-window", "root"};
  if (!whole_screen) {
    const tk::Widget root = tk.root();
    argv.push_back("-crop");
    // From the top of the screen, so the menu bar above the root shows too.
    const int bottom = root.winfo_int("rooty") + root.winfo_int("height");
    // A root of 800x600 at x 100, y 50 gives `800x650+100+0`.
    argv.push_back(root.winfo("width") + "x" + std::to_string(bottom) + "+" + root.winfo("rootx") +
                   "+0");
  }
  argv.push_back((std::filesystem::path(dir) / name).string());
  platform::run_process(argv);
}

Box Window::answer_box(const std::function<void()>& trigger, const std::string& button,
                       const std::string& screenshot_name) {
  Box box;
  bool answered = false;
  auto look = std::make_shared<std::function<void()>>();
  // The function reschedules itself, so a strong capture would make it own itself and never be
  // freed.
  std::weak_ptr<std::function<void()>> weak = look;
  *look = [&, weak] {
    if (tk.call("winfo", "exists", ".__tk__messagebox").str() == "1" &&
        tk.call("winfo", "ismapped", ".__tk__messagebox").str() == "1") {
      box.title = tk.call("wm", "title", ".__tk__messagebox").str();
      box.text = tk.call(".__tk__messagebox.msg", "cget", "-text").str();
      if (!screenshot_name.empty()) screenshot(screenshot_name, true);
      tk.call(".__tk__messagebox." + button, "invoke");
      answered = true;
      return;
    }
    if (auto again = weak.lock()) tk.after(20, [again] { (*again)(); });
  };
  tk.after(20, [look] { (*look)(); });
  trigger();
  // After a timeout a poll may still be queued that refers to locals of this call; swapping in an
  // empty function makes it do nothing.
  EXPECT_TRUE(wait([&] { return answered; })) << "no message box";
  *look = [] {};
  return box;
}

std::vector<std::string> Window::action_buttons() {
  std::vector<std::string> out;
  for (const auto& path : tk.call("pack", "slaves", w().action_bar).to_string_list())
    out.push_back(tk.call(path, "cget", "-text").str());
  return out;
}

void Window::start_run() {
  // Comparing a counter also catches a run that ends before the first check. A failed ASSERT
  // leaves only this function, so the test goes on.
  const auto before = app->runs_started();
  app->_start();
  ASSERT_TRUE(wait([&] { return app->runs_started() > before; })) << log_text();
}

void Window::wait_idle() {
  ASSERT_TRUE(wait(
      [&] {
        // All three must hold in the same check, within 60 seconds instead of the default 20.
        return mapped(w().start_btn) && log_text().find("  COMPLETE") != std::string::npos &&
               app->status_var().str() == "Done";
      },
      60))
      << log_text();
}

void write_program(const std::filesystem::path& p, const std::string& body) {
  tess::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

}  // namespace tess::geotagger::ui::testing
