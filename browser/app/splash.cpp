#include "browser/app/splash.h"

#include <unistd.h>

#include "suite/log.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"

namespace tess::browser {

namespace fs = std::filesystem;

std::pair<int, int> splash_position(int screen_width, int screen_height) {
  return {(screen_width - 340) / 2, (screen_height - 160) / 2};
}

int run_splash(const fs::path& program_folder) {
  try {
    tk::Tk tk("Glimmerand");
    tk::Widget root = tk.root();
    tk.call("wm", "overrideredirect", root, 1);
    tk.call("wm", "attributes", root, "-topmost", 1);
    auto [x, y] = splash_position(root.winfo_int("screenwidth"), root.winfo_int("screenheight"));
    tk.call("wm", "geometry", root, "340x160+" + std::to_string(x) + "+" + std::to_string(y));
    root.configure("-background", "#2d2b55");
    if (!program_folder.empty()) tk::set_window_icon(root, program_folder / "icon.png");
    tk::Widget title =
        tk.create("label", root, "-text", "Glimmerand", "-font", tk::list("Segoe UI", 16, "bold"),
                  "-foreground", "white", "-background", "#2d2b55");
    title.pack("-pady", tk::list(30, 5));
    tk::Widget loading =
        tk.create("label", root, "-text", "Loading...", "-font", tk::list("Segoe UI", 10),
                  "-foreground", "#a0a0cc", "-background", "#2d2b55");
    loading.pack();
    tk.after(15000, [root] { root.destroy(); });
    tk.mainloop();
    return 0;
  } catch (const std::exception& e) {
    log::warning(std::string("splash: ") + e.what());
    return 1;
  }
}

std::unique_ptr<platform::Child> show_splash(const fs::path& program_folder) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  platform::Child::Options opts;
  opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = false;
  opts.tied_to_program = true;
  std::string error;
  auto child = platform::Child::spawn(
      {self.string(), SPLASH_OPTION, "splash", program_folder.string()}, opts, &error);
  if (!child) log::warning("splash: " + error);
  return child;
}

}  // namespace tess::browser
