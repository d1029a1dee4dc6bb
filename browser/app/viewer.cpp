/*
 * Opens photo windows in stages and keeps a map from viewer id to window. do_open gathers the
 * record and preview on a worker thread, a task posted to the host builds the window, and a last
 * worker runs refresh. Each stage needs its own successful enter(), paired with a GateHold that
 * leaves again, so close() can turn away new stages and wait out the running ones. The gate and
 * the window map have separate mutexes, and the stages share State by shared_ptr rather than
 * through the manager.
 */
#include "browser/app/viewer.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "browser_pages.h"
#include "suite/file_write.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/log.h"
#include "suite/page_assets.h"
#include "suite/paths.h"
#include "suite/platform/folders.h"

namespace tess::browser {

namespace {

void vlog(const std::string& line) { log::debug("viewer: " + line); }

// EVP_EncodeBlock writes four characters for every started group of three bytes, then a NUL that
// lands on the string's own terminator. Four input bytes need 4 * ((4 + 2) / 3) = 8 characters.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// do_open calls this from a catch handler on a detached thread, where an escaping exception would
// end the program, so a std::exception is swallowed here.
void write_viewer_error(const std::string& text) {
  try {
    std::error_code ec;
    if (platform::create_private_dirs(paths().log_dir, ec))
      write_file_atomic(paths().log_dir / "viewer_error.log", text + "\n",
                        {.mode = 0600, .durable = false});
  } catch (const std::exception&) {
    // The failure was logged already; the file is only a convenience.
  }
}

}  // namespace

std::string script_block_json(const nlohmann::json& value) {
  std::string text = webview::to_script_json(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string viewer_page_html(const ViewerPage& page) {
  // The assets are inlined once, on the first call; each viewer then works on its own copy of the
  // finished template.
  static const std::string PAGE = inline_page_assets(
      pages::file("viewer.html"), [](std::string_view name) { return pages::file(name); });
  // meta must be a JSON object, since value() throws on any other kind, including null. A missing
  // path or idx falls back to an empty string or 0.
  std::string path = page.meta.value("path", std::string());
  nlohmann::json data = {
      {"meta", page.meta},
      {"base", page.base},
      {"full_url", page.base + "/full/" + std::to_string(page.meta.value("idx", 0))},
      {"folder", std::filesystem::path(path).parent_path().string()},
      {"custom_pois", page.custom_pois.is_array() ? page.custom_pois : nlohmann::json::array()},
      {"preview", page.preview},
      {"slideshow", page.slideshow},
      {"viewer", page.viewer_id}};
  std::string html = PAGE;
  static const std::string MARK = "/*VIEWER_DATA*/";
  // The template must contain the marker: without it find() gives npos and replace() throws
  // std::out_of_range, which the window task in do_open logs. Only the first occurrence is filled.
  html.replace(html.find(MARK), MARK.size(), script_block_json(data));
  return html;
}

std::string ascii_title(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      out += '?';  // a lead byte (or a stray byte): one mark per character
    } else if (i == 0 || (static_cast<unsigned char>(name[i - 1]) < 0x80)) {
      // A continuation byte with no lead before it still gets a mark, but only when it starts the
      // name or follows ASCII. For the bytes C3 A9, C3 gives the "?" and A9 adds nothing.
      out += '?';
    }
  }
  return out;
}

// The closed test and the count share one lock, so close() either refuses a caller or waits for
// it. Each true result needs exactly one leave().
bool ViewerManager::State::enter() {
  std::lock_guard g(gate_mutex);
  if (closed) return false;
  ++running;
  return true;
}

// The last holder to leave wakes close(); earlier ones only lower the count.
void ViewerManager::State::leave() {
  std::lock_guard g(gate_mutex);
  if (--running == 0) idle.notify_all();
}

namespace {

// Leaves the gate when the holder's work ends, however it ends.
struct GateHold {
  // The pointer is null, yet a shared_ptr still runs its deleter, and that calls leave(). The
  // deleter also owns a reference to the State, keeping it alive until then. Construct this only
  // after enter() has returned true.
  std::shared_ptr<void> done;
  template <class S>
  explicit GateHold(const std::shared_ptr<S>& st) : done(nullptr, [st](void*) { st->leave(); }) {}
};

}  // namespace

ViewerManager::ViewerManager(webview::Host& host, GalleryApi& api, ThumbnailServer& server)
    : st_(std::make_shared<State>(host, api, server)) {}

ViewerManager::~ViewerManager() { close(); }

// closed is set before the wait, so the count can only fall from here on; the wait releases
// gate_mutex to let holders leave. A thread that holds the gate must not call this, as its own
// count would never reach zero.
void ViewerManager::close() {
  std::unique_lock g(st_->gate_mutex);
  st_->closed = true;
  st_->idle.wait(g, [this] { return st_->running == 0; });
}

void ViewerManager::install_actions() {
  // The action captures the shared State, not the manager, so it stays valid after the manager is
  // gone. The answer is ok even for an unknown id, because the lookup happens later on the new
  // thread.
  st_->server.add_get_action("close_viewer", [st = st_](const ApiRequest& r) {
    std::string id = api_param(r.params, "viewer", "");
    // Off the connection's thread, so the answer goes out first.
    std::thread([st, id] { close_window(*st, id); }).detach();
    return ApiReply{200, {{"ok", true}}};
  });
}

bool ViewerManager::close_viewer(const std::string& id) { return close_window(*st_, id); }

bool ViewerManager::close_window(State& st, const std::string& id) {
  std::shared_ptr<webview::Window> win;
  {
    std::lock_guard g(st.mutex);
    auto it = st.windows.find(id);
    if (it == st.windows.end()) return false;
    win = it->second.lock();
    st.windows.erase(it);
  }
  // Destroyed after the mutex is released: the close handlers set in do_open lock the same
  // non-recursive mutex, and would deadlock if destroy() ran them on this thread.
  if (win) win->destroy();
  return win != nullptr;
}

std::size_t ViewerManager::open_count() const {
  std::lock_guard g(st_->mutex);
  std::size_t n = 0;
  for (const auto& [id, w] : st_->windows)
    if (auto win = w.lock(); win && !win->closed()) ++n;
  return n;
}

void ViewerManager::start_slideshow(int idx) {
  int total = st_->api.store().total();
  if (total == 0) return;
  // An index outside the catalogue starts the show at the first photo: 7 in a catalogue of 5
  // becomes 0.
  if (idx < 0 || idx >= total) idx = 0;
  // The show passes over private photos; it does not start on one either
  // while they are locked away.
  if (st_->api.hidden_as_private(idx)) {
    const auto next = st_->api.get_slide(idx, 1);
    // No index in the reply, or the same one again, is taken to mean that there is no other photo
    // to start on, so no window opens.
    if (!next.contains("idx") || next["idx"] == idx) return;
    idx = next["idx"].get<int>();
  }
  open_viewer(idx, true);
}

void ViewerManager::open_viewer(int idx, bool slideshow) {
  vlog("open_viewer called, idx=" + std::to_string(idx));
  // This hold covers the checks below, which read the store; it ends when the function returns.
  if (!st_->enter()) return;
  GateHold hold(st_);
  int total = st_->api.store().total();
  if (idx < 0 || idx >= total) {
    vlog("open_viewer: invalid idx " + std::to_string(idx) + ", total=" + std::to_string(total));
    return;
  }
  if (st_->api.hidden_as_private(idx)) {
    log::warning("viewer: photo " + std::to_string(idx) +
                 " is private and personal images are locked");
    return;
  }
  // The worker's entry is taken here, while this function still holds its own. Were it taken
  // inside the thread, close() could find the count at zero in between and return too early.
  if (!st_->enter()) return;
  std::thread([st = st_, hooks = Hooks{custom_pois, on_opened}, idx, slideshow] {
    GateHold hold(st);
    do_open(st, hooks, idx, slideshow);
  }).detach();
}

void ViewerManager::do_open(const std::shared_ptr<State>& st, const Hooks& hooks, int idx,
                            bool slideshow) {
  ViewerPage page;
  std::string name;
  try {
    vlog("_do_open: starting, fetching custom POIs");
    if (hooks.custom_pois) page.custom_pois = hooks.custom_pois();
    vlog("_do_open: got " + std::to_string(page.custom_pois.size()) + " custom POIs");
    // One generation number serves both the lookup and the base address, so the page's links
    // belong to the same generation as the record.
    std::uint64_t gen = st->api.store().generation();
    auto img = st->api.store().get_in_generation(idx, gen);
    if (!img) throw std::runtime_error("no image at " + std::to_string(idx));
    name = img->name;
    vlog("_do_open: image=" + img->name + ", path=" + img->path.substr(0, 80));
    page.meta = st->api.get_image_info(idx);
    page.base = st->server.base_address(gen);
    // The preview is optional: if it fails, the string stays empty and the window still opens.
    try {
      // Priority: the viewer does not wait behind the gallery's thumbnails.
      if (auto jpeg = generate_thumbnail(img->path, 800, {}, true); jpeg && !jpeg->empty()) {
        page.preview = "data:image/jpeg;base64," + base64(*jpeg);
        vlog("_do_open: embedded thumbnail (" + std::to_string(jpeg->size()) + " bytes)");
      }
    } catch (const std::exception& e) {
      vlog(std::string("_do_open: thumbnail embed failed: ") + e.what());
    }
    page.slideshow = slideshow;
    page.viewer_id = std::to_string(st->next_id++);
  } catch (const std::exception& e) {
    log::error(std::string("open_viewer: ") + e.what());
    write_viewer_error(std::string("open_viewer failed: ") + e.what());
    return;
  }
  // The window is made on the GUI thread by a posted task rather than waited
  // for here: a thread holding the gate must never wait on the GUI thread,
  // which may be the one closing the gate.
  st->host.post([st, hooks, idx, page = std::move(page), name] {
    // do_open's hold may have ended before this task runs, so the task enters for itself and does
    // nothing once the gate is closed.
    if (!st->enter()) return;
    GateHold hold(st);
    try {
      std::string title = ascii_title(name);
      vlog("_do_open: creating viewer window, title=" + title);
      auto win = st->host.create_window({.title = title,
                                         .html = viewer_page_html(page),
                                         .base_uri = page.base + "/",
                                         .fullscreen = true,
                                         .frameless = true,
                                         .dialog_title = "Glimmerand"});
      vlog("_do_open: window created, id=" + page.viewer_id);
      {
        std::lock_guard g(st->mutex);
        // The map stores a weak pointer, so being listed here does not keep a window alive.
        st->windows[page.viewer_id] = win;
      }
      // Registered for both closing and closed; erasing an id that has already gone does nothing.
      // The weak pointer keeps a window's handlers from prolonging the State's life.
      auto forget = [weak = std::weak_ptr<State>(st), id = page.viewer_id] {
        vlog("_on_closed event fired");
        if (auto s = weak.lock()) {
          std::lock_guard g(s->mutex);
          s->windows.erase(id);
        }
      };
      win->on_closing(forget);
      win->on_closed(forget);
      // The hook runs with the gate held but the map's mutex free, so it may call open_count() or
      // close_viewer(), but not close().
      if (hooks.on_opened) hooks.on_opened(win);
      if (!st->enter()) return;
      std::thread([st, idx] {
        GateHold hold(st);
        refresh(st, idx);
      }).detach();
    } catch (const std::exception& e) {
      log::error(std::string("open_viewer create_window error: ") + e.what());
    }
  });
}

void ViewerManager::refresh(const std::shared_ptr<State>& st, int idx) {
  vlog("_refresh_image_for_viewer: starting, idx=" + std::to_string(idx));
  GalleryApi& api = st->api;
  api.worker_start("Viewer refresh");
  try {
    // Read before the slow metadata pass, so the lookup and the push below both use the generation
    // this work began with.
    std::uint64_t gen = api.store().generation();
    api.store().read_metadata_batch(idx, 1);
    vlog("_refresh_image_for_viewer: read_metadata_batch done");
    auto img = api.store().get_in_generation(idx, gen);
    if (img) {
      for (int width : {300, 600}) {
        // Each width has its own try, so a failure at 300 px stops neither the 600-px file nor the
        // push to the gallery.
        try {
          if (auto jpeg = generate_thumbnail(img->path, width); jpeg && !jpeg->empty())
            write_thumb_file(st->server.thumb_dir(), img->path, width, *jpeg);
        } catch (const std::exception& e) {
          vlog(std::string("refresh thumbnail: ") + e.what());
        }
      }
      vlog("_refresh_image_for_viewer: stored refreshed data for JS polling");
      api.push_to_js(nlohmann::json::array({api.img_to_js(idx, *img)}), -1, gen);
    }
  } catch (const std::exception& e) {
    vlog(std::string("_refresh_image_for_viewer: ") + e.what());
  }
  // Reached after a std::exception as well, which keeps worker_start and worker_end paired.
  api.worker_end();
}

}  // namespace tess::browser
