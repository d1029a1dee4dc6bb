// Glimmerand's viewer windows: one photo full screen, or a slideshow. Each
// opens on a thread of its own from the catalogue entry in memory (ExifTool
// is not waited for), with an 800-px preview in the page; a refresh thread
// then re-reads the photo and pushes its record to the gallery. The page has
// no bridge: it reaches the program over the loopback server only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "browser/gallery_api.h"
#include "browser/loopback_server.h"
#include "suite/webview/webview.h"

namespace tess::browser {

// JSON safe inside a <script> block: besides non-ASCII, '<', '>', '&', '\''
// are escaped, so no value can close the block or start markup.
std::string script_block_json(const nlohmann::json& value);

struct ViewerPage {
  nlohmann::json meta;  // the image record (get_image_info)
  std::string base;     // the server's base address (token, generation)
  nlohmann::json custom_pois = nlohmann::json::array();
  std::string preview;  // "data:image/jpeg;base64,..." or empty
  bool slideshow = false;
  std::string viewer_id;  // names this window in close_viewer
};

// The whole page as one document; values only inside its JSON block.
std::string viewer_page_html(const ViewerPage& page);

// "?" for every character outside ASCII (one per UTF-8 sequence).
std::string ascii_title(const std::string& name);

class ViewerManager {
 public:
  ViewerManager(webview::Host& host, GalleryApi& api, ThumbnailServer& server);
  ~ViewerManager();

  // Adds the viewer's actions (close_viewer for the asking window) to the server.
  void install_actions();
  // Bridge methods of the main page; both return at once.
  void open_viewer(int idx, bool slideshow = false);
  void start_slideshow(int idx);
  // Closes the viewer window named `id`; false when there is none.
  bool close_viewer(const std::string& id);

  // The custom POIs offered in the POI field (default: none).
  std::function<nlohmann::json()> custom_pois;
  // Called with each window once it exists (tests).
  std::function<void(std::shared_ptr<webview::Window>)> on_opened;
  std::size_t open_count() const;

  // Refuses later opens and waits for the viewer threads that reach the
  // catalogue and the server; call before those go. Never waits on the GUI
  // thread, so it may run there. Idempotent.
  void close();

 private:
  // Shared with the viewer threads, the posted window creation and the
  // windows' close handlers, which may all outlive this object; `api` and
  // `server` are touched only by a holder of the gate.
  struct State {
    State(webview::Host& h, GalleryApi& a, ThumbnailServer& s) : host(h), api(a), server(s) {}
    webview::Host& host;
    GalleryApi& api;
    ThumbnailServer& server;
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<webview::Window>> windows;
    std::atomic<unsigned> next_id{1};
    std::mutex gate_mutex;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;
    bool enter();
    void leave();
  };
  struct Hooks {
    std::function<nlohmann::json()> custom_pois;
    std::function<void(std::shared_ptr<webview::Window>)> on_opened;
  };
  static void do_open(const std::shared_ptr<State>& st, const Hooks& hooks, int idx,
                      bool slideshow);
  static void refresh(const std::shared_ptr<State>& st, int idx);
  static bool close_window(State& st, const std::string& id);

  std::shared_ptr<State> st_;
};

}  // namespace tess::browser
