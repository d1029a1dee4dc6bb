// Glimmerand: the photo browser.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "browser/app/glimmerand_app.h"
#include "browser/app/splash.h"
#include "suite/corrupt_register.h"
#include "suite/date_format.h"
#include "suite/exiftool.h"
#include "suite/paths.h"
#include "suite/process_start.h"
#include "suite/startup.h"
#include "suite/webview/webview.h"

namespace {

const char* USAGE =
    "usage: glimmerand [-h] [--folder FOLDER] [--subfolders]\n\n"
    "Glimmerand \xe2\x80\x94 Fast photo browser\n\n"
    "options:\n"
    "  -h, --help       show this help message and exit\n"
    "  --folder FOLDER  Folder to open\n"
    "  --subfolders     Include subfolders\n";

}  // namespace

int main(int argc, char** argv) {
  tess::start_process({.own_env = tess::webview::process_settings()});
  // Splash mode: this executable started by itself to show the splash.
  if (argc >= 2 && std::string(argv[1]) == tess::browser::SPLASH_OPTION)
    return tess::browser::run_splash(argc >= 4 ? argv[3] : "");
  tess::browser::AppOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--folder" && i + 1 < argc) {
      options.folder = argv[++i];
    } else if (a.rfind("--folder=", 0) == 0) {
      options.folder = a.substr(9);
    } else if (a == "--subfolders") {
      options.subfolders = true;
    } else {
      std::fprintf(stderr, "%sglimmerand: error: unrecognized arguments: %s\n", USAGE, a.c_str());
      return 2;
    }
  }
  tess::StartupResult started = tess::start_program(tess::ProgramId::Glimmerand);
  if (!started.ok) std::fprintf(stderr, "%s\n", started.error.c_str());
  // Gone when the gallery has painted its first frame (the main window is
  // blank until then), or by itself after 15 s.
  auto splash = std::make_shared<std::unique_ptr<tess::platform::Child>>(
      tess::browser::show_splash(tess::paths().script_dir));
  tess::select_exiftool_program(tess::ProgramId::Glimmerand);
  tess::start_corrupt_writer();
  options.gallery.date_format = tess::load_date_format();
  try {
    // The host outlives the object graph, whose threads may still call the page.
    // Nothing of the pages reaches the disk: their addresses carry the
    // server's token, and the thumbnails are the user's photos. Older starts
    // kept a cache there.
    std::error_code ec;
    std::filesystem::remove_all(tess::paths().user_data_dir / "webview_cache", ec);
    // The program's own start (its server, ExifTool, the folder's listing and
    // first thumbnails) runs while GTK and the web view start, which take
    // about a second.
    std::optional<tess::webview::Host> host;
    std::unique_ptr<tess::browser::GlimmerandApp> made;
    std::optional<std::string> failure;
    try {
      made = std::make_unique<tess::browser::GlimmerandApp>(options);
      // As before the web view's start: the deferred start never sees the
      // locale change under it.
      tess::webview::set_locale_before_threads();
      made->start_deferred_init();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    host.emplace(tess::webview::HostOptions{
        .private_mode = true, .memory_poll_seconds = tess::browser::WEB_MEMORY_POLL_SECONDS});
    if (failure) {
      // Without a window the cause would reach only a terminal.
      std::fprintf(stderr, "%s\n", failure->c_str());
      std::fflush(stderr);
      splash->reset();
      host->show_error("Glimmerand", tess::browser::startup_failure_text(*failure));
      std::_Exit(1);
    }
    tess::browser::GlimmerandApp& app = *made;
    auto window = app.create_window(*host, app.make_bridge());
    if (!started.warning.empty()) window->show_warning("Glimmerand", started.warning);
    app.on_gallery_painted([splash] { splash->reset(); });
    host->run();
    app.shutdown();  // the server stops before the cache closes
    // Viewer and refresh threads still under way end with the process: no
    // destructor runs under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Threads still under way end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
