// The web-view window host on WebKitGTK 4.1: native windows that show an HTML
// page, let the page call named C++ methods and let C++ call into the page.
//
//   tess::webview::Host host({.storage_dir = dir});            // main thread
//   auto bridge = std::make_shared<Bridge>();
//   bridge->add("open_folder", [&](const Json& args) { return open(args.at(0)); });
//   auto win = host.create_window({.title = "Glimmerand", .html = PAGE, .bridge = bridge});
//   win->call("onMetadataBatch", records, 25);                 // from any thread
//   host.run();                                                // until the windows close
//
// The page reaches the bridge as `tessavane.api.<name>(...args)`, which returns
// a promise of the method's JSON result; a method that throws rejects it. The
// page learns that the bridge is usable from `tessavane.ready` or the window
// event "tessavaneready". Values cross as JSON only, in both directions.
//
// Threads: GTK and WebKit live on the thread that made the Host (the main
// thread). Bridge methods run on worker threads of their own (one per call,
// so calls may overlap) and their answers return on the main thread. eval(),
// call(), destroy(), create_window() and post() may be used from any thread;
// what one thread sends arrives in its order. Window event handlers run on
// the main thread.
//
// A window with a bridge stays on its own page: links to other addresses open
// in the desktop's web browser instead, so no outside page can reach the
// bridge.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tess::webview {

using Json = nlohmann::json;

// JSON text for a script: every character outside ASCII escaped, invalid
// UTF-8 replaced, so any value is safe inside an evaluated call.
std::string to_script_json(const Json& value);
// The statement fn(args[0], args[1], ...) for an array of arguments. The
// arguments travel as one JSON text that the page parses: a large batch of
// records costs the page's thread far less than the same values written as
// script.
std::string call_script(std::string_view fn, const Json& args);

// Whether no GPU draws for this session: Mesa falls back to its software
// rasteriser without a render node it may open. Hosts then paint on the
// processor.
bool software_rendering();

// The variables a program with web views sets for itself at start (through
// start_process, suite/process_start.h): without a GPU, the web process
// paints on the processor with few rasteriser threads. Empty with a GPU.
std::vector<std::pair<std::string, std::string>> process_settings();

// GTK sets the process's locale when the first Host starts. A program that
// starts threads of its own before its Host calls this first (main thread),
// so the locale is set once, before those threads, and never under them.
void set_locale_before_threads();

// The named methods a page may call. Add every method before the window that
// uses the bridge is created.
class Bridge {
 public:
  // Receives the call's arguments as a JSON array; its result (null for
  // nothing) goes back to the page.
  using Method = std::function<Json(const Json& args)>;

  void add(std::string name, Method fn);
  std::vector<std::string> names() const;
  // Throws std::out_of_range for an unknown name, std::runtime_error once
  // closed, and whatever the method throws.
  Json invoke(const std::string& name, const Json& args) const;
  // Refuses later calls and waits, at most `limit`, for the running ones to
  // return, so the objects their methods use may go. Calls run on threads of
  // their own and may outlive the window. False when some still run.
  bool close(std::chrono::milliseconds limit);

 private:
  std::vector<std::pair<std::string, Method>> methods_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  mutable int running_ = 0;
  bool closed_ = false;
};

struct HostOptions {
  bool debug = false;         // web inspector and console messages on stdout
  bool private_mode = false;  // nothing stored on disk
  // Cookies, local storage and caches (unless private); empty: the default.
  std::filesystem::path storage_dir;
  // How often, in seconds, each web process measures its own memory; zero:
  // the library's default (30 s).
  unsigned memory_poll_seconds = 0;
  // Opens addresses a bridge window may not navigate to; default: the
  // desktop's web browser (http and https only).
  std::function<void(const std::string& url)> open_external;
};

struct WindowOptions {
  std::string title;
  std::string html;      // the page itself, or
  std::string url;       // the address of the page
  std::string base_uri;  // address the html counts as coming from (for relative links)
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool fullscreen = false;
  bool frameless = false;
  std::shared_ptr<Bridge> bridge;  // none: the page has no bridge
  // Title of the page's alert, confirm and prompt boxes; empty: `title`.
  std::string dialog_title;
};

class Host;

class Window : public std::enable_shared_from_this<Window> {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Evaluates a script statement in the page (any thread; in order; the result
  // is not awaited). Does nothing once the window is closed.
  void eval(std::string script);
  // Evaluates fn(arg1, arg2, ...) with each argument as JSON.
  template <class... A>
  void call(std::string_view fn, const A&... args) {
    eval(call_script(fn, Json::array({Json(args)...})));
  }
  // Closes the window (any thread).
  void destroy();
  bool closed() const;
  const std::string& title() const { return title_; }

  // Shows the folder dialog over this window and waits for it (any thread but
  // never from inside a main-thread callback of another modal wait). nullopt
  // when cancelled.
  std::optional<std::filesystem::path> choose_folder(const std::string& title);
  // Shows a warning over the window, with an OK button; returns at once (any
  // thread).
  void show_warning(const std::string& title, const std::string& text);

  // Handlers run on the main thread, in the order they were added (from any
  // thread). "shown": first mapped on screen; "loaded": the page finished
  // loading; "closing": the user asked to close; "closed": the window is gone.
  void on_shown(std::function<void()> fn);
  void on_loaded(std::function<void()> fn);
  void on_closing(std::function<void()> fn);
  void on_closed(std::function<void()> fn);
  void on_resized(std::function<void(int width, int height)> fn);
  // "page ended": the page's web process ended (why: e.g. "its web process
  // crashed"). The window says so over the page and loads the page again the
  // first time; later it offers a Reload button. The page starts afresh.
  void on_page_ended(std::function<void(const std::string& why)> fn);

  struct Impl;

 private:
  friend class Host;
  friend struct WindowSignals;
  Window(Host& host, std::string title);
  Host& host_;
  std::string title_;
  std::unique_ptr<Impl> impl_;
};

class Host {
 public:
  // Starts GTK on the calling thread, which becomes the main thread. Throws
  // std::runtime_error when there is no display. One Host at a time.
  explicit Host(HostOptions opts = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* current();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Creates and shows a window. From another thread it waits for the main
  // thread, so the loop (run() or pump()) must be going.
  std::shared_ptr<Window> create_window(WindowOptions opts);
  // The open windows, oldest first.
  std::vector<std::shared_ptr<Window>> windows() const;

  // Runs the main loop until every window has closed or quit() is called.
  // Returns at once when there is no window.
  void run();
  void quit();
  // Handles pending events without waiting; for driving web windows from
  // another toolkit's loop on the same thread. True when something was done.
  bool pump();
  // Runs the loop until `done` or the time is up (tests, modal waits).
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Shows an error box with `title` and `message` over no window and waits
  // until it is closed (any thread; the box is the program's only window
  // when it cannot start).
  void show_error(const std::string& title, const std::string& message);

  // Queues `fn` for the main thread (any thread, in order). False after the
  // Host is gone.
  bool post(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for its result (runs at once on
  // the main thread).
  template <class F>
  auto post_wait(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    if (!post([task] { (*task)(); })) throw std::runtime_error("the web-view host has ended");
    try {
      return result.get();
    } catch (const std::future_error&) {
      throw std::runtime_error("the web-view host ended before answering");
    }
  }

  struct Impl;

 private:
  friend class Window;
  friend struct WindowSignals;
  std::thread::id main_thread_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tess::webview
