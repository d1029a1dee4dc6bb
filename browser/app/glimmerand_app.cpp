/*
 * Builds the parts behind the gallery window, connects them to the page and takes them down again.
 * The constructor stacks cache, catalogue, server, API and tools, each on the ones before it.
 * make_bridge turns page calls into calls on those parts, and create_window gives the bridge to
 * the window and adds the viewers, which do not exist until then. Slow start-up work runs in
 * deferred_init on its own thread, while page calls arrive on bridge threads. shutdown therefore
 * ends the thread and the bridges before it stops the server and closes the cache.
 */
#include "browser/app/glimmerand_app.h"

#include <future>
#include <stdexcept>
#include <utility>

#include "browser/app/editing_bridge.h"
#include "browser/app/private_corrupt_bridge.h"
#include "browser_pages.h"
#include "suite/exiftool.h"
#include "suite/launcher.h"
#include "suite/log.h"
#include "suite/page_assets.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/update_check.h"

namespace tess::browser {

// The window receives the page as one string, so its styles and scripts are put into the document,
// looked up through the same pages::file.
std::string gallery_page_html() {
  return inline_page_assets(pages::file("gallery.html"),
                            [](std::string_view name) { return pages::file(name); });
}

void WebviewPageWindow::call(const std::string& fn, const nlohmann::json& args) {
  // Only a weak reference is held, so a call to a closed window is dropped quietly. The locked
  // pointer keeps the window alive until eval returns.
  auto win = window_.lock();
  if (!win) return;
  // Arguments must come as an array. A bare value such as 5 is replaced by an empty array, and the
  // page function then gets no arguments.
  win->eval(webview::call_script(fn, args.is_array() ? args : nlohmann::json::array()));
}

std::optional<std::string> WebviewPageWindow::choose_folder() {
  auto win = window_.lock();
  // A lost window is an error here, unlike in call, because an empty result already means that no
  // folder was chosen.
  if (!win) throw std::runtime_error("the main window is gone");
  auto chosen = win->choose_folder("Select folder");
  if (!chosen) return std::nullopt;
  return chosen->string();
}

void WebviewPageWindow::close_all() {
  auto main = window_.lock();
  // The main window goes last. If it is already gone, main is null, no window equals it, and all
  // that remain are destroyed.
  for (const auto& w : host_.windows())
    if (w != main) w->destroy();
  if (main) main->destroy();
}

void WebviewPageWindow::close_others() {
  auto main = window_.lock();
  for (const auto& w : host_.windows())
    if (w != main) w->destroy();
}

// Failures come back as a record with "error", exceptions included, so the page has one form of
// answer to check. Each listed status returns inside the switch; the last line serves only a value
// outside those four.
webview::Json launch_tool_answer(const std::string& key) {
  try {
    LaunchResult r = launch_tool(ProgramId::Glimmerand, key);
    switch (r.status) {
      case LaunchStatus::Started:
        return {{"ok", true}};
      case LaunchStatus::UnknownTool:
        return {{"error", "Unknown tool: " + key}};
      case LaunchStatus::NotFound:
        return {{"error", r.script_name + " not found"}};
      case LaunchStatus::StartFailed:
        return {{"error", r.error}};
    }
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
  return {{"error", "Unknown tool: " + key}};
}

webview::Json open_manual() {
  // Tried in this order: the installation's copy wins over the one beside the program.
  std::vector<std::filesystem::path> places = {
      default_launch_places(ProgramId::Glimmerand).install_dir / "manual" / "manual.html",
      paths().script_dir / "manual" / "manual.html"};
  for (const auto& p : places) {
    // With an error code, a place that cannot be examined counts as having no manual instead of
    // throwing.
    std::error_code ec;
    if (p.empty() || !std::filesystem::exists(p, ec)) continue;
    std::string error;
    // A manual that exists but cannot be opened ends the search with an exception; the next place
    // is not tried. Only a manual found nowhere gives the error record below.
    if (!platform::launch_detached({"xdg-open", p.string()}, &error))
      throw std::runtime_error(error);
    return {{"ok", true}};
  }
  return {{"error", "User manual not found. It is included with the installer."}};
}

webview::Json check_for_updates(const CallHomeOptions& opts) {
  auto check =
      check_for_update("glimmerand", "1.4.2", get_images_processed(ProgramId::Glimmerand), opts);
  if (check.outcome == UpdateOutcome::Newer)
    return {{"version", check.record.version}, {"url", check.record.url}};
  // The page's failed call shows "Could not check for updates." (silent at start-up).
  if (check.outcome == UpdateOutcome::Failed)
    throw std::runtime_error("the update service could not be reached");
  // The same version text stands in the check above and in about_record, so a new release has to
  // change all three.
  return {{"version", "1.4.2"}, {"url", ""}, {"up_to_date", true}};
}

webview::Json about_record() {
  return {{"name", "Glimmerand"},
          {"version", "1.4.2"},
          {"author", "The Tessavane developers"},
          {"description",
           "Fast photo browser, part of Tessavane suite. Displays images with EXIF/IPTC/XMP "
           "metadata overlays, supports masonry/justified/grid layouts, filtering, sorting, "
           "grouping, and metadata editing."},
          {"credits",
           {"ExifTool by Phil Harvey: reading and writing photo metadata",
            "Geocoding: Nominatim (OpenStreetMap)",
            "POI data: OpenStreetMap via Overpass API & Geofabrik"}}};
}

GlimmerandApp::GlimmerandApp(AppOptions opts) : opts_(std::move(opts)) {
  // A count of 0 means the caller set no first screen; one that was set is kept.
  if (opts_.gallery.first_start_screen.count == 0)
    opts_.gallery.first_start_screen = FIRST_START_SCREEN;
  const auto db = opts_.imagecache_db.empty() ? paths().imagecache_db : opts_.imagecache_db;
  try {
    meta_cache_ = std::make_unique<MetadataCache>(db);
  } catch (const std::exception& e) {
    // Rethrown with the database path, so that the start-up error names the file concerned.
    throw std::runtime_error("The metadata cache " + db.string() +
                             " cannot be opened: " + e.what());
  }
  // The order follows the references: the catalogue needs the cache, the server the catalogue, the
  // API both. The server in turn needs the API, which does not exist when it is built, so set_api
  // closes the circle afterwards.
  store_ = std::make_unique<ImageStore>(meta_cache_.get());
  server_ = std::make_unique<ThumbnailServer>(*store_, opts_.server);
  api_ = std::make_unique<GalleryApi>(*store_, server_.get(), opts_.gallery);
  api_->set_startup(opts_.folder, opts_.subfolders);
  server_->set_api(api_.get());
  tools_ = std::make_unique<ToolBridges>(*api_, opts_.tools);
  // Both tool sets are installed while the server is still stopped; deferred_init starts it later.
  tools_->install(*server_);
  editing_ = std::make_unique<EditingTools>(*api_, opts_.editing);
  editing_->install(*server_);
}

// Covers an owner that never called shutdown. The start-up thread must be joined before its member
// is destroyed, or the program would terminate; after an earlier shutdown this does nothing.
GlimmerandApp::~GlimmerandApp() { shutdown(); }

std::shared_ptr<webview::Bridge> GlimmerandApp::make_bridge() {
  auto bridge = std::make_shared<webview::Bridge>();
  // Held weakly: the window owns the bridge, and this list serves only to close those still alive
  // at shutdown.
  bridges_.push_back(bridge);
  // The handlers keep plain pointers, which stay valid because shutdown closes the bridges before
  // the parts are freed.
  GalleryApi* api = api_.get();
  // Handlers capture this helper by value, since they run long after make_bridge has returned.
  // With only a path given, open_folder gets false for subfolders.
  auto arg = [](const webview::Json& args, std::size_t i, webview::Json fallback) {
    return i < args.size() && !args[i].is_null() ? args[i] : fallback;
  };
  bridge->add("get_startup_args", [api](const webview::Json&) { return api->get_startup_args(); });
  bridge->add("open_folder", [api, arg](const webview::Json& a) {
    return api->open_folder(a.at(0).get<std::string>(), arg(a, 1, false).get<bool>());
  });
  bridge->add("get_image_count",
              [api](const webview::Json&) { return webview::Json(api->get_image_count()); });
  bridge->add("get_thumb_base",
              [api](const webview::Json&) { return webview::Json(api->get_thumb_base()); });
  bridge->add("prepare_thumbs", [api](const webview::Json& a) {
    // Parsed JSON holds whole numbers from 0 up as unsigned, so a negative or fractional
    // generation fails this test and the request is ignored.
    if (a.size() >= 2 && a[0].is_number_unsigned())
      api->prepare_thumbs(a[0].get<std::uint64_t>(), a[1]);
    return webview::Json();
  });
  bridge->add("note_first_screen", [api](const webview::Json& a) {
    if (a.size() >= 2 && a[0].is_number_integer() && a[1].is_number_integer())
      api->note_first_screen(json_index(a[0]), json_index(a[1]));
    return webview::Json();
  });
  // The page busy with a new folder's first screen is paced as a scroll is.
  for (const char* name : {"note_scrolling", "note_busy"})
    bridge->add(name, [api](const webview::Json&) {
      api->note_scrolling();
      return webview::Json();
    });
  bridge->add("get_image_info",
              [api](const webview::Json& a) { return api->get_image_info(a.at(0).get<int>()); });
  bridge->add("set_rating", [api, arg](const webview::Json& a) {
    // A star clicked while another folder opens must not rate that folder's photo.
    // A failure names the photo and the cause: the page says both.
    auto gen = arg(a, 2, nullptr);
    // With the store at load 5, a click sent from load 4 is refused, as its index may now mean
    // another photo. A call without a generation skips the test.
    if (gen.is_number() && gen.get<std::uint64_t>() != api->store().generation())
      return webview::Json{{"ok", false}, {"error", "another folder is open"}};
    const int idx = a.at(0).get<int>();
    std::string why;
    // Success is a bare true and failure an object, so the page has to tell them apart by type.
    // The photo is looked up again for its name, which stays empty if the index no longer finds
    // one.
    if (api->set_rating(idx, a.at(1).get<int>(), &why)) return webview::Json(true);
    const auto img = api->store().get(idx);
    return webview::Json{{"ok", false}, {"name", img ? img->name : ""}, {"error", why}};
  });
  bridge->add("get_filter_options",
              [api](const webview::Json&) { return api->get_filter_options(); });
  bridge->add("apply_view", [api, arg](const webview::Json& a) {
    // No value and an empty list stay different: a missing or null argument leaves this unset,
    // while [] is passed on as a list with no keywords.
    std::optional<std::vector<std::string>> keywords;
    if (auto k = arg(a, 2, nullptr); k.is_array()) keywords = k.get<std::vector<std::string>>();
    return api->apply_view(arg(a, 0, "").get<std::string>(), arg(a, 1, 0).get<int>(), keywords,
                           arg(a, 3, "date").get<std::string>(), arg(a, 4, false).get<bool>(),
                           arg(a, 5, "none").get<std::string>());
  });
  bridge->add("browse_folder",
              [api](const webview::Json&) { return webview::Json(api->browse_folder()); });
  bridge->add("open_viewer", [this, arg](const webview::Json& a) {
    // Read through this at the time of the call, because the bridge is made before create_window
    // sets viewers_. Until then the request does nothing.
    if (viewers_) viewers_->open_viewer(a.at(0).get<int>(), arg(a, 1, false).get<bool>());
    return webview::Json();
  });
  bridge->add("start_slideshow", [this, arg](const webview::Json& a) {
    if (viewers_) viewers_->start_slideshow(arg(a, 0, 0).get<int>());
    return webview::Json();
  });
  bridge->add("launch_tool", [arg](const webview::Json& a) {
    return launch_tool_answer(arg(a, 0, "").get<std::string>());
  });
  bridge->add("open_manual", [](const webview::Json&) { return open_manual(); });
  bridge->add("check_for_updates", [](const webview::Json&) { return check_for_updates(); });
  bridge->add("show_about", [](const webview::Json&) { return about_record(); });
  bridge->add("exit_app", [api](const webview::Json&) {
    api->exit_app();
    return webview::Json();
  });
  bridge->add("gallery_painted", [this](const webview::Json&) {
    std::function<void()> fn;
    {
      // The callback is taken out under the lock, so a second report of a paint finds nothing to
      // run. It is called after the lock is released, so it may itself call on_gallery_painted
      // without a deadlock.
      std::lock_guard g(painted_mutex_);
      fn = std::exchange(painted_, nullptr);
    }
    if (fn) fn();
    return webview::Json();
  });
  add_editing_methods(*bridge, *editing_);
  add_private_corrupt_methods(*bridge, *this);
  return bridge;
}

std::string startup_failure_text(const std::string& cause) {
  return "Glimmerand cannot start:\n\n" + cause +
         "\n\nData folder: " + paths().user_data_dir.string();
}

std::shared_ptr<webview::Window> GlimmerandApp::create_window(
    webview::Host& host, std::shared_ptr<webview::Bridge> bridge) {
  auto win = host.create_window({.title = "Glimmerand",
                                 .html = gallery_page_html(),
                                 .width = 1400,
                                 .height = 900,
                                 .min_width = 800,
                                 .min_height = 600,
                                 .bridge = std::move(bridge)});
  // The API shares this adapter, but the adapter refers to the window weakly, so the API does not
  // keep a closed window alive.
  api_->set_window(std::make_shared<WebviewPageWindow>(host, win));
  // Every load of the page starts with private photos hidden; so does the back end.
  win->on_loaded([api = api_.get(), alive = std::weak_ptr<char>(alive_)] {
    // shutdown drops alive_ while the API still exists, so a page load reported after that leaves
    // the API pointer untouched.
    if (alive.lock()) api->set_private_shown(false);
  });
  viewers_ = std::make_unique<ViewerManager>(host, *api_, *server_);
  viewers_->install_actions();
  viewers_->custom_pois = [this] { return editing_->places().get_custom_pois(); };
  return win;
}

void GlimmerandApp::deferred_init() {
  // ExifTool's test run (about 0.1 s) goes beside the server's start and the
  // folder's listing, which need no ExifTool.
  auto found = std::async(std::launch::async, [] { init_exiftool(); });
  // Refers to the local future, so prescan_startup may call it but must not keep it after
  // returning.
  auto wait_found = [&found] {
    // get() empties the future, even when it throws. A second call therefore returns at once, and
    // a failure is logged only once.
    if (!found.valid()) return;
    try {
      found.get();
    } catch (const std::exception& e) {
      // Runs then use the bare name "exiftool".
      log::error(std::string("start-up: ") + e.what());
    }
  };
  try {
    server_->start();
  } catch (const std::exception& e) {
    // The window stays; the page then gets no thumbnails.
    log::error(std::string("start-up: ") + e.what());
  }
  // The web view takes about a second to start its page: the folder is
  // listed and read from the cache meanwhile.
  api_->prescan_startup(wait_found);
  // Makes sure the search has ended even if the prescan never waited for it.
  wait_found();
}

void GlimmerandApp::on_gallery_painted(std::function<void()> fn) {
  // A later callback replaces an earlier one. A paint reported before this call is not remembered,
  // so set the callback before the window's loop runs.
  std::lock_guard g(painted_mutex_);
  painted_ = std::move(fn);
}

void GlimmerandApp::start_deferred_init() {
  // Call this at most once: assigning to a thread that is still joinable terminates the program.
  // It may run before create_window, since deferred_init uses only the server and the API, both
  // built by the constructor.
  deferred_ = std::thread([this] { deferred_init(); });
}

void GlimmerandApp::shutdown() {
  // A plain flag without a lock: shutdown and the destructor are expected on the same thread.
  if (shut_down_) return;
  shut_down_ = true;
  alive_.reset();
  // Joined before the server is stopped; otherwise the start-up thread could start it after the
  // stop, or still be listing the folder when the cache closes.
  if (deferred_.joinable()) deferred_.join();
  // A page's call still running would reach the parts freed below. Bounded:
  // a call may be waiting on a dialog that only this thread could close.
  for (auto& weak : bridges_)
    if (auto bridge = weak.lock(); bridge && !bridge->close(std::chrono::seconds(10)))
      log::warning("Glimmerand closed with a page call still running");
  // Viewer threads reach the catalogue, the server and the editing tools.
  if (viewers_) viewers_->close();
  // The server goes before the cache because its requests read the catalogue, which rests on the
  // cache. The API loses its window in between, and the cache closes last.
  server_->shutdown();
  api_->set_window(nullptr);
  meta_cache_->close();
}

}  // namespace tess::browser
