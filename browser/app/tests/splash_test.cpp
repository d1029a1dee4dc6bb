// The splash: its place on the screen, and in a real start of the program
// its time on screen, watched through the X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "browser/app/splash.h"
#include "suite/platform/process.h"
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

}  // namespace
