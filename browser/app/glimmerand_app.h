// Glimmerand's object graph: the metadata cache, the catalogue on it, the
// loopback server on the catalogue and the bridge object, with the main
// window that shows the gallery page. Start-up and shutdown follow one
// order: ExifTool discovery and the server start are deferred to a thread
// once the window exists; at the end the server stops before the cache
// closes. The splash, menus and viewer add their parts to this object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/app/viewer.h"
#include "browser/editing_tools.h"
#include "browser/gallery_api.h"
#include "browser/loopback_server.h"
#include "browser/tool_bridges.h"
#include "suite/imagecache/metadata_cache.h"
#include "suite/update_check.h"
#include "suite/webview/webview.h"

namespace tess::browser {

struct AppOptions {
  std::string folder;  // --folder: opened by the page at start
  bool subfolders = false;
  std::filesystem::path imagecache_db;  // empty: the data folder's
  GalleryOptions gallery;
  ServerOptions server;
  ToolBridgeOptions tools;
  EditingOptions editing;
};

// How often the gallery's web process measures its own memory. It reads its
// whole page map on its main thread for that, every 30 s by default: 50-140
// ms with a large library's records in the page, a freeze each time. Low
// memory on the system still reaches it through the host's own watch.
inline constexpr unsigned WEB_MEMORY_POLL_SECONDS = 3600;

// The gallery page's first screen in the main window at its first size, at
// zoom 280 in masonry, as every start's page asks it. The program makes it
// ahead until the page notes its own (another window manager may give
// another size); a page test holds the two equal.
inline constexpr FirstScreen FIRST_START_SCREEN{.width = 660, .count = 60};

// What the error box says when the program cannot start: the cause and the
// data folder it concerns.
std::string startup_failure_text(const std::string& cause);

// The gallery page as one document (its styles and scripts inlined).
std::string gallery_page_html();

// The Tools and Help answers of the main page.
webview::Json launch_tool_answer(const std::string& key);
webview::Json open_manual();
webview::Json about_record();
// The update service's newer version, or the up-to-date record; throws
// std::runtime_error when the service gave no readable answer.
webview::Json check_for_updates(const CallHomeOptions& opts = {});

// The web-view window as the back end sees it.
class WebviewPageWindow : public PageWindow {
 public:
  WebviewPageWindow(webview::Host& host, std::shared_ptr<webview::Window> window)
      : host_(host), window_(window) {}
  void call(const std::string& fn, const nlohmann::json& args) override;
  std::optional<std::string> choose_folder() override;
  void close_all() override;
  void close_others() override;

 private:
  webview::Host& host_;
  std::weak_ptr<webview::Window> window_;
};

class GlimmerandApp {
 public:
  // Opens the metadata cache (throws when it cannot) and builds the graph.
  explicit GlimmerandApp(AppOptions opts = {});
  ~GlimmerandApp();
  GlimmerandApp(const GlimmerandApp&) = delete;
  GlimmerandApp& operator=(const GlimmerandApp&) = delete;

  // The page's bridge with the gallery methods; add more before the window.
  std::shared_ptr<webview::Bridge> make_bridge();
  // The main window: title "Glimmerand", 1400 x 900, at least 800 x 600.
  std::shared_ptr<webview::Window> create_window(webview::Host& host,
                                                 std::shared_ptr<webview::Bridge> bridge);
  // Finds ExifTool and starts the server on a thread of its own.
  void start_deferred_init();
  // `fn` runs once, on a thread of the page's bridge, when the gallery page
  // has painted its first frame (the splash stays until then).
  void on_gallery_painted(std::function<void()> fn);
  // Server stop, then cache close (once).
  void shutdown();

  GalleryApi& api() { return *api_; }
  ThumbnailServer& server() { return *server_; }
  ImageStore& store() { return *store_; }
  MetadataCache& meta_cache() { return *meta_cache_; }
  // The viewer windows; null before create_window.
  ViewerManager* viewers() { return viewers_.get(); }
  ToolBridges& tools() { return *tools_; }
  EditingTools& editing() { return *editing_; }

 private:
  void deferred_init();

  AppOptions opts_;
  std::unique_ptr<MetadataCache> meta_cache_;
  std::unique_ptr<ImageStore> store_;
  std::unique_ptr<ThumbnailServer> server_;
  std::unique_ptr<GalleryApi> api_;
  std::unique_ptr<ViewerManager> viewers_;
  std::unique_ptr<ToolBridges> tools_;
  std::unique_ptr<EditingTools> editing_;
  std::thread deferred_;
  std::mutex painted_mutex_;
  std::function<void()> painted_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<webview::Bridge>> bridges_;  // closed first at shutdown
  // Held until shutdown: the window's own handlers, which may outlive the app,
  // reach its parts only while it lives.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tess::browser
