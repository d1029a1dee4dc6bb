// The splash: its place on the screen, and in a real start of the program
// its time on screen, watched through the X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>

#include "browser/app/splash.h"
#include "suite/platform/process.h"
#include "suite/testing/full_disk.h"
#include "suite/testing/testing.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

TEST(SplashTest, CentredOnTheScreenRoundedDown) {
  using tess::browser::splash_position;
  EXPECT_EQ(splash_position(1920, 1080), std::make_pair(790, 460));
  EXPECT_EQ(splash_position(1366, 769), std::make_pair(513, 304));
}

struct Shown {
  std::optional<Window> splash;  // the frameless 340 x 160 window
  std::optional<Window> main;    // the 1400 x 900 main window
};

// The mapped top-level windows of the display, told apart by their size.
Shown shown_windows(Display* dpy) {
  Shown s;
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) return s;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
    if (a.override_redirect && a.width == 340 && a.height == 160) s.splash = kids[i];
    if (a.width == 1400 && a.height == 900) s.main = kids[i];
  }
  if (kids) XFree(kids);
  return s;
}

// Whether the page's accent colour (the Browse button) is in the window's
// top rows: the gallery has been painted.
bool gallery_painted(Display* dpy, Window w) {
  XImage* img = XGetImage(dpy, w, 0, 0, 1400, 120, AllPlanes, ZPixmap);
  if (!img) return false;
  bool found = false;
  for (int y = 0; y < 120 && !found; ++y)
    for (int x = 0; x < 1400 && !found; ++x) found = XGetPixel(img, x, y) == 0x5b52d4;
  XDestroyImage(img);
  return found;
}

void screenshot(const std::string& name) {
  const char* dir = std::getenv("TESS_SCREENSHOT_DIR");
  if (!dir) return;
  std::string cmd = "import -window root '" + std::string(dir) + "/" + name + ".png'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A normal start: the main window is mapped at once but blank until the page
// paints; the splash is on screen over it meanwhile and leaves once the
// gallery shows.
TEST(SplashTest, ShownOverTheMainWindowUntilTheGalleryIsPainted) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) GTEST_SKIP() << "no display";
  // The program's windows come and go between our requests: a window already gone is an
  // answer (the calls below return failure), not a reason for Xlib to end the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  tess::testing::TempDir data;
  tess::platform::Child::Options o;
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
  o.tied_to_program = true;
  o.env = {{"LOCALAPPDATA", data.path().string()}, {"XDG_CONFIG_HOME", (data / "config").string()}};
  std::string error;
  auto app = tess::platform::Child::spawn({GLIMMERAND_EXE}, o, &error);
  ASSERT_TRUE(app) << error;
  auto start = Clock::now();
  bool together = false, blank_under_splash = false, painted_when_gone = false;
  std::optional<double> gone_after;
  bool seen_splash = false;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    Shown s = shown_windows(dpy);
    if (s.splash) seen_splash = true;
    if (s.splash && s.main) {
      if (!together) screenshot("splash_over_main_window");
      together = true;
      blank_under_splash = blank_under_splash || !gallery_painted(dpy, *s.main);
    }
    if (seen_splash && !s.splash && s.main) {
      gone_after = std::chrono::duration<double>(Clock::now() - start).count();
      // The page's frame reaches the screen through the program's own
      // process: a busy machine may show it a moment after it was painted.
      auto gone = Clock::now();
      while (!(painted_when_gone = gallery_painted(dpy, *s.main)) &&
             Clock::now() - gone < std::chrono::milliseconds(500))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (gone_after) screenshot("gallery_after_splash");
  EXPECT_TRUE(seen_splash);
  EXPECT_TRUE(together) << "the splash was never on screen with the main window";
  EXPECT_TRUE(blank_under_splash) << "the main window was never seen unpainted under the splash";
  ASSERT_TRUE(gone_after) << "the splash did not leave";
  EXPECT_LT(*gone_after, 14.0) << "the splash left by its own 15 s limit only";
  EXPECT_TRUE(painted_when_gone);
  EXPECT_TRUE(app->running());
  app.reset();
  XCloseDisplay(dpy);
}

// The mapped top-level window named `title` that is not the main window.
std::optional<Window> dialog_named(Display* dpy, const std::string& title) {
  std::optional<Window> found;
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(dpy, kids[i], &name) && name) {
      if (title == name && !(a.width == 1400 && a.height == 900)) found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// A data folder on a full disk: the program cannot open its cache, and says
// so in an error box (the cause and the folder) that stays until closed,
// besides the line on standard error; no main window opens.
TEST(StartupTest, ADataFolderOnAFullDiskIsShownInAnErrorBox) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) GTEST_SKIP() << "no display";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  tess::testing::TempDir data;
  tess::testing::FullDisk disk(data / "local", 256 << 10);
  tess::platform::Child::Options o;
  o.pipe_stdin = o.pipe_stdout = false;
  o.tied_to_program = true;
  o.env = {{"LOCALAPPDATA", disk.path().string()}, {"XDG_CONFIG_HOME", (data / "config").string()}};
  disk.fill();
  std::string error;
  auto app = tess::platform::Child::spawn({GLIMMERAND_EXE}, o, &error);
  ASSERT_TRUE(app) << error;
  std::optional<Window> box;
  const auto start = Clock::now();
  while (!box && app->running() && Clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    box = dialog_named(dpy, "Glimmerand");
  }
  // A size limit, when that is the fault, stays with the program started under it.
  disk.empty();
  ASSERT_TRUE(box) << "no error box; the program " << (app->running() ? "runs" : "ended");
  screenshot("startup_full_disk_error");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(app->running()) << "the box went by itself";
  EXPECT_FALSE(shown_windows(dpy).main);
  app->kill_group();
  app->wait(std::chrono::seconds(10));
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(app->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, n);
  EXPECT_NE(err.find("cannot be opened"), std::string::npos) << err;
  XCloseDisplay(dpy);
}

}  // namespace
