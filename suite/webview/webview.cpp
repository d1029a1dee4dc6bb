/*
 * Runs web windows on one GTK thread: a Host owns the WebKit context and a task queue, a Window
 * pairs a GTK window with a web view, and a Bridge maps names to native functions the page may
 * call. Other threads post functions to the Host, and an idle source runs them on the main loop. A
 * page call arrives as JSON text, is run by the Bridge on a thread of its own, and its answer is
 * posted back to the GTK thread. Scripts for the page go the other way and are held until its load
 * has finished. The locale has to be set before the Host starts GTK, and one Host may exist at a
 * time.
 */
#include "suite/webview/webview.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "suite/json_read.h"
#include "suite/log.h"
#include "suite/platform/desktop.h"
#include "suite/platform/folders.h"

namespace tess::webview {

std::string to_script_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// A non-empty args has to be an array, because the script spreads it into the call's parameters.
// An empty array or a null gives a call without arguments.
std::string call_script(std::string_view fn, const Json& args) {
  std::string script(fn);
  if (args.empty()) return script + "()";
  // A string literal and the page's JSON parser: written out as script, a
  // batch of records is compiled like code, tens of ms on the page's thread.
  script += "(...JSON.parse(";
  // The inner call turns the arguments into JSON text and the outer one quotes that text as a
  // string literal. For fn "f" and args [1,"a"] the script is f(...JSON.parse("[1,\"a\"]")).
  script += to_script_json(Json(to_script_json(args)));
  script += "))";
  return script;
}

// ---------------------------------------------------------------- Bridge

void Bridge::add(std::string name, Method fn) {
  // A name that is already there gets the new function in its old place, so names stay unique. The
  // list is not guarded by mutex_, and growing it would move the function a running invoke points
  // to: finish adding before the page can call.
  for (auto& m : methods_)
    if (m.first == name) {
      m.second = std::move(fn);
      return;
    }
  methods_.emplace_back(std::move(name), std::move(fn));
}

std::vector<std::string> Bridge::names() const {
  std::vector<std::string> out;
  for (const auto& m : methods_) out.push_back(m.first);
  return out;
}

// Runs on the caller's thread and passes on whatever the method throws. Several calls can be
// inside their methods at once, as the lock is held just for the counting.
Json Bridge::invoke(const std::string& name, const Json& args) const {
  const Method* fn = nullptr;
  for (const auto& m : methods_)
    if (!fn && m.first == name) fn = &m.second;
  if (!fn) throw std::out_of_range("no such method: " + name);
  {
    // The closed check and the count share one lock: a call is either refused or already counted
    // when close looks at running_. Split apart, close could report idle just before a method
    // starts.
    std::lock_guard g(mutex_);
    if (closed_) throw std::runtime_error("the program is closing");
    ++running_;
  }
  // Counts the call out again on return and on a throw alike; a missed decrement would leave close
  // waiting for its full limit. The last call to leave wakes it.
  struct Done {
    const Bridge& b;
    ~Done() {
      std::lock_guard g(b.mutex_);
      if (--b.running_ == 0) b.idle_.notify_all();
    }
  } done{*this};
  return (*fn)(args);
}

// Refuses new calls first, then waits for the running ones; otherwise a busy page could keep the
// count above zero. False means some were still running at the limit, and the bridge stays closed
// even then. Called from inside a bridge method, it would wait for that very call.
bool Bridge::close(std::chrono::milliseconds limit) {
  std::unique_lock g(mutex_);
  closed_ = true;
  return idle_.wait_for(g, limit, [this] { return running_ == 0; });
}

// ---------------------------------------------------------------- state

namespace {

// The page's script and the signal detail in create_window spell this name out again, so all three
// have to change together.
constexpr const char* HANDLER_NAME = "tessavane";
constexpr int NOTICE_RELOAD = 1;  // the notice bar's Reload button

// Taken before a host's own mutex, as post_to_host does. Taking the two in the other order
// elsewhere could deadlock.
std::mutex g_mutex;  // guards g_host for posting threads
Host* g_host = nullptr;

// Without a GPU every frame is composited by the software renderer, and
// by default the whole window is drawn again for each: about 35 ms of
// processor time for a status line's new text, 2 processors at 60 frames a
// second. Drawing only the changed region costs a fifth of that.
void redraw_only_what_changed(WebKitSettings* settings) {
  // The feature is looked up by its identifier, so a library that lacks it leaves the settings
  // unchanged. The list is ours to release, the features in it are not.
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize k = 0; k < webkit_feature_list_get_length(all); ++k) {
    WebKitFeature* f = webkit_feature_list_get(all, k);
    if (std::string_view(webkit_feature_get_identifier(f)) ==
        "UseDamagingInformationForCompositing")
      webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  webkit_feature_list_unref(all);
}

}  // namespace

// Without a GPU, a composited frame of a fading photo costs tens of
// milliseconds of processor time, much of it in keeping one rasteriser
// thread per processor in step: 16 thumbnails fading in cost 3.0-3.4 s with
// 16 threads, 1.6-1.9 s with 4, at the same frame rate. Painting on the
// processor instead of through that rasteriser is cheaper too. The web
// process takes both from this process's environment when it starts.
std::vector<std::pair<std::string, std::string>> process_settings() {
  // With a usable GPU there is nothing to change, and the result is empty.
  if (!software_rendering()) return {};
  // hardware_concurrency may return 0 for unknown, which the clamp raises to 1. A machine with 2
  // processors gets 2 threads, one with 16 gets 4.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return {{"LP_NUM_THREADS", std::to_string(threads)}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
}

// setlocale changes state of the whole process, so it has to run while there is one thread. GTK
// would set the locale again when it starts, which the second call prevents; that works only
// before the Host constructor initialises GTK.
void set_locale_before_threads() {
  std::setlocale(LC_ALL, "");
  gtk_disable_setlocale();
}

bool software_rendering() {
  // The variable forces the answer when it is set to something other than an empty text or "0"; in
  // those two cases the devices below decide.
  if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE"); v && *v && std::string_view(v) != "0")
    return true;
  // With an error code, a missing /dev/dri gives an empty walk instead of an exception, and the
  // answer is then software rendering.
  std::error_code ec;
  // One render node this user may both read and write is enough for a GPU. An entry such as card0
  // does not count, nor does renderD128 without the permissions.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0 &&
        ::access(e.path().c_str(), R_OK | W_OK) == 0)
      return false;
  return true;
}

namespace {

// Defines `tessavane` in the page: one promise-returning stub per method.
std::string bridge_script(const std::vector<std::string>& names) {
  // The names go in as a JSON array, which is also a valid script literal. A stub sends its method
  // and arguments as one JSON text and parses the reply as JSON, so a successful answer from
  // on_message must be JSON too. The early return keeps a second run in the same page from
  // replacing the object. The ready event waits for the parsed document, so listeners set up by
  // the page's own scripts are in place.
  return R"JS((function () {
  if (window.tessavane) return;
  var names = )JS" +
         to_script_json(names) +
         R"JS(;
  function call(method, args) {
    return window.webkit.messageHandlers.tessavane
      .postMessage(JSON.stringify({ method: method, args: args }))
      .then(function (text) { return JSON.parse(text); });
  }
  var api = {};
  names.forEach(function (n) { api[n] = function () { return call(n, Array.prototype.slice.call(arguments)); }; });
  window.tessavane = { api: api, ready: false,
    call: function (method) { return call(method, Array.prototype.slice.call(arguments, 1)); } };
  function fire() { window.tessavane.ready = true; window.dispatchEvent(new Event('tessavaneready')); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fire); else fire();
})();)JS";
}

// Without a '#', find gives npos and substr keeps the whole text. "page#top" becomes "page", so a
// jump within a page compares equal to the page.
std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

// A handler that throws is logged and the next one still runs; an exception must not travel up
// through GTK's C code. Callers pass a copy of their list, so a handler may register another
// without disturbing this loop.
template <class... A>
void run_handlers(const char* what, const std::vector<std::function<void(A...)>>& handlers,
                  A... args) {
  for (const auto& h : handlers) {
    try {
      h(args...);
    } catch (const std::exception& e) {
      tess::log::error(std::string("Web window ") + what + " handler failed: " + e.what());
    } catch (...) {
      tess::log::error(std::string("Web window ") + what + " handler failed");
    }
  }
}

// Queues onto the live host; false when there is none.
bool post_to_host(std::function<void()> fn);

}  // namespace

// The context, the loop and the windows' widgets belong to the GTK thread. The mutex covers just
// what other threads reach through post and windows().
struct Host::Impl {
  HostOptions opts;
  WebKitWebContext* context = nullptr;
  // Set only while run() is inside the loop; null makes a quit do nothing.
  GMainLoop* loop = nullptr;
  mutable std::mutex mutex;  // queue, drain_source, windows
  std::deque<std::function<void()>> queue;
  // Non-zero while a drain is scheduled but has not yet taken the queue.
  guint drain_source = 0;
  // Keeps each open window alive: its signal handlers hold a plain pointer, which on_destroy makes
  // obsolete before it drops the entry here.
  std::vector<std::shared_ptr<Window>> windows;

  static gboolean drain(gpointer data);
};

// Used on the GTK thread, apart from closed, which is atomic, and the handler lists, which have
// their own mutex.
struct Window::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Bridge> bridge;
  // Address of the first page committed, without its fragment; on_decide_policy keeps a window
  // with a bridge on it.
  std::string own_uri;
  // The window's own first load has to pass on_decide_policy while own_uri is still empty.
  bool first_navigation = true;
  bool loaded = false;
  std::vector<std::string> before_load;  // scripts sent before the page was ready
  bool shown = false;
  int last_width = 0, last_height = 0;
  std::atomic<bool> closed{false};

  // The page as created, loaded again after its web process ended.
  std::string html, url, base_uri;
  int page_ends = 0;            // times the web process ended under this window
  bool page_gone = false;       // ended and not loaded again: scripts go nowhere
  GtkWidget* notice = nullptr;  // bar over the page that says so
  GtkWidget* notice_label = nullptr;
  GtkWidget* reload_button = nullptr;
  std::string dialog_title;  // of the page's alert, confirm and prompt boxes

  std::mutex handlers_mutex;
  std::vector<std::function<void()>> shown_handlers, loaded_handlers, closing_handlers,
      closed_handlers;
  std::vector<std::function<void(int, int)>> resized_handlers;
  std::vector<std::function<void(const std::string&)>> page_ended_handlers;

  // The lock ends with the copy, so handlers run without it and can call the on_ methods without a
  // deadlock.
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    return v;
  }
};

gboolean Host::Impl::drain(gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  std::deque<std::function<void()>> batch;
  {
    // Taking the queue and clearing drain_source are one step under the lock. A post that comes
    // later then schedules a new drain; with a stale id its task would stay in the queue.
    std::lock_guard<std::mutex> lock(impl->mutex);
    batch.swap(impl->queue);
    impl->drain_source = 0;
  }
  // Tasks run without the lock, so they may post. A task that opens a modal dialog runs a nested
  // loop here: the rest of this batch waits for it, while newly posted tasks get a source of their
  // own and can overtake them.
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      tess::log::error(std::string("Web-view task failed: ") + e.what());
    } catch (...) {
      tess::log::error("Web-view task failed");
    }
  }
  // The source runs once; post adds another when there is work again.
  return G_SOURCE_REMOVE;
}

namespace {

bool post_to_host(std::function<void()> fn) {
  // Held through the post, so the Host destructor cannot clear g_host and free the host in
  // between. Without a host the function is dropped unrun.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_host) return false;
  return g_host->post(std::move(fn));
}

}  // namespace

// ---------------------------------------------------------------- Window

Window::Window(Host& host, std::string title)
    : host_(host), title_(std::move(title)), impl_(new Impl) {}

Window::~Window() = default;

bool Window::closed() const { return impl_->closed.load(); }

// Callable from any thread, as the checks and the WebKit call happen in the posted task. The weak
// pointer keeps a waiting script from prolonging the window's life. No callback is passed, so the
// script's result and errors are not reported here.
void Window::eval(std::string script) {
  std::weak_ptr<Window> weak = weak_from_this();
  post_to_host([weak, script = std::move(script)]() mutable {
    auto w = weak.lock();
    if (!w || w->closed()) return;
    // Tested before loaded, which is false as well after the page ended; otherwise scripts would
    // pile up for a page that may not return.
    if (w->impl_->page_gone) return;
    if (!w->impl_->loaded) {
      w->impl_->before_load.push_back(std::move(script));
      return;
    }
    webkit_web_view_evaluate_javascript(w->impl_->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// Returns before the window is gone. Destroying the widget raises "destroy" but not
// "delete-event", so the closed handlers run and the closing handlers do not.
void Window::destroy() {
  std::weak_ptr<Window> weak = weak_from_this();
  post_to_host([weak] {
    auto w = weak.lock();
    if (w && !w->closed() && w->impl_->window) gtk_widget_destroy(w->impl_->window);
  });
}

// Waits for the user's choice and gives nullopt when the dialog is cancelled or there is no host.
// Holding the window itself, not a weak pointer, keeps its state valid for the whole wait.
std::optional<std::filesystem::path> Window::choose_folder(const std::string& title) {
  std::shared_ptr<Window> self = shared_from_this();
  Host* host = Host::current();
  if (!host) return std::nullopt;
  return host->post_wait([self, title]() -> std::optional<std::filesystem::path> {
    // The window may have closed before the task ran, and its widget pointer is then null; the
    // dialog opens without a parent.
    GtkWindow* parent = self->closed() ? nullptr : GTK_WINDOW(self->impl_->window);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    std::optional<std::filesystem::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The returned name is allocated by GTK for the caller, hence the g_free once it is copied
      // into the path.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  });
}

// Does not wait for an answer: the dialog's response destroys it. The warning still appears,
// without a parent, if the window has closed by then.
void Window::show_warning(const std::string& title, const std::string& text) {
  std::weak_ptr<Window> weak = weak_from_this();
  post_to_host([weak, title, text] {
    auto w = weak.lock();
    GtkWindow* parent = w && !w->closed() ? GTK_WINDOW(w->impl_->window) : nullptr;
    // The text goes through "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

// Shown handlers run once, when the window is first mapped; one added after that is not called for
// it.
void Window::on_shown(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->handlers_mutex);
  impl_->shown_handlers.push_back(std::move(fn));
}
// Loaded handlers run again after a reload, so what they do has to bear repeating.
void Window::on_loaded(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->handlers_mutex);
  impl_->loaded_handlers.push_back(std::move(fn));
}
void Window::on_closing(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->handlers_mutex);
  impl_->closing_handlers.push_back(std::move(fn));
}
void Window::on_closed(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->handlers_mutex);
  impl_->closed_handlers.push_back(std::move(fn));
}
void Window::on_page_ended(std::function<void(const std::string& why)> fn) {
  std::lock_guard<std::mutex> lock(impl_->handlers_mutex);
  impl_->page_ended_handlers.push_back(std::move(fn));
}

void Window::on_resized(std::function<void(int, int)> fn) {
  std::lock_guard<std::mutex> lock(impl_->handlers_mutex);
  impl_->resized_handlers.push_back(std::move(fn));
}

namespace {

std::string page_end_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "its web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "its web process ran out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      break;
  }
  // Stands outside the switch to answer for a reason that has no case as well.
  return "its web process was ended";
}

void load_page(Window::Impl& i) {
  // Scripts held for a page that ended would run in the new one.
  i.before_load.clear();
  i.page_gone = false;
  // From here eval holds scripts back until on_load_changed reports the new page finished.
  i.loaded = false;
  // The url wins over html. Without a base address the library gets null instead of an empty text.
  if (!i.url.empty())
    webkit_web_view_load_uri(i.view, i.url.c_str());
  else
    webkit_web_view_load_html(i.view, i.html.c_str(),
                              i.base_uri.empty() ? nullptr : i.base_uri.c_str());
}

}  // namespace

// ---------------------------------------------------------------- signals

// Signal handlers get the Window; these statics reach its private parts.
struct WindowSignals {
  static Window::Impl& impl(Window* w) { return *w->impl_; }
  static Host& host(Window* w) { return w->host_; }

  // Runs on the GTK thread, so the method itself goes to a new thread and a slow one does not
  // freeze the window. Calls can overlap and finish in another order than the page made them;
  // native methods have to bear that.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The thread shares ownership of the bridge, since the window may be gone before the method
    // returns.
    std::shared_ptr<Bridge> bridge = impl(w).bridge;
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    // The reply and the context are used after this handler returns, so each gets a reference of
    // its own. The posted task below gives both back on the GTK thread.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    std::thread([bridge, text = std::move(text), reply, context] {
      bool ok = true;
      std::string answer;
      try {
        Json call = read_json<Json>(text);
        // A message without "method" throws here and rejects the page's promise; one without
        // "args" is a call with an empty array.
        std::string method = call.at("method").get<std::string>();
        Json args = call.value("args", Json::array());
        answer = to_script_json(bridge->invoke(method, args));
      } catch (const std::exception& e) {
        ok = false;
        answer = e.what();
      } catch (...) {
        ok = false;
        answer = "native method failed";
      }
      // WebKit objects are used on the GTK thread, so the answer is posted. A success is JSON
      // text, which the page parses; a failure is plain text and becomes the promise's error.
      post_to_host([reply, context, ok, answer] {
        if (ok) {
          JSCValue* v = jsc_value_new_string(context, answer.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, answer.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }).detach();
    // TRUE tells WebKit that the reply is taken care of and will come later.
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& i = impl(w);
    // Set from the first commit only, so a later load cannot change which page counts as the
    // window's own.
    if (event == WEBKIT_LOAD_COMMITTED && i.own_uri.empty()) {
      if (const char* uri = webkit_web_view_get_uri(view)) i.own_uri = without_fragment(uri);
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Held scripts go to the page in the order they were sent, and before the loaded handlers run,
    // so what a handler sends comes after them.
    i.loaded = true;
    std::vector<std::string> pending;
    pending.swap(i.before_load);
    for (const auto& script : pending)
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    run_handlers("loaded", i.copy(i.loaded_handlers));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& i = impl(w);
    // FALSE leaves the decision to WebKit. A window without a bridge may therefore navigate
    // freely.
    if (!i.bridge) return FALSE;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (i.first_navigation) {
        i.first_navigation = false;
        return FALSE;
      }
      // With "page" as the window's own address, "page#a" stays inside and "other" goes on to be
      // opened outside. A request for a new window skips this test, even for the same page.
      if (without_fragment(uri) == i.own_uri) return FALSE;
    }
    // Anything else leaves the page that owns the bridge: show it outside.
    webkit_policy_decision_ignore(decision);
    // Other schemes are just ignored. The host's open_external, when given, takes the place of the
    // desktop's opener.
    if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) {
      const auto& open = host(w).impl_->opts.open_external;
      std::string error;
      if (open)
        open(uri);
      else if (!tess::platform::open_url(uri, &error))
        tess::log::warning("Cannot open " + uri + ": " + error);
    }
    return TRUE;
  }

  // The page's web process is gone (a crash, the memory limit): the window
  // would stay blank. Say so over the page, load it again once by itself,
  // and after that offer to.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& i = impl(w);
    const std::string why = page_end_reason(reason);
    // The count is not reset by a good load. The first end makes it 1 and the page is loaded
    // again; from the second, 2 > 1, the window waits for the Reload button, so a page that keeps
    // crashing cannot loop.
    const bool again = ++i.page_ends > 1;
    tess::log::error("web view: the page of the window \"" + w->title() + "\" stopped (" + why +
                     ")" + (again ? "" : "; loading it again"));
    if (i.notice) {
      gtk_label_set_text(GTK_LABEL(i.notice_label),
                         again ? ("The page stopped again (" + why + ").").c_str()
                               : ("The page stopped (" + why + ") and was loaded again.").c_str());
      // Reload is offered just when the page was not loaded again by itself.
      gtk_widget_set_visible(i.reload_button, again);
      gtk_widget_show(i.notice);
    }
    // Stops eval at once; the branch below then decides whether scripts are held for the new page
    // or dropped.
    i.loaded = false;
    if (again)
      i.page_gone = true;
    else
      load_page(i);
    for (const auto& fn : i.copy(i.page_ended_handlers)) {
      try {
        fn(why);
      } catch (const std::exception& e) {
        tess::log::error(std::string("web view: page-ended handler: ") + e.what());
      }
    }
  }

  // The bar's close button arrives here too, with another response, and only hides the bar. After
  // a repeated end the page then stays unloaded.
  static void on_notice_response(GtkInfoBar* bar, gint response, gpointer data) {
    auto& i = impl(static_cast<Window*>(data));
    gtk_widget_hide(GTK_WIDGET(bar));
    if (response == NOTICE_RELOAD && i.view) load_page(i);
  }

  // The page's alert, confirm and prompt boxes, and the leave-page question,
  // carry the program's title: WebKit's own name the page's address, and
  // that holds the server's token.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& i = impl(w);
    // FALSE hands the dialog to WebKit's own handling.
    if (!i.window) return FALSE;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool leave = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    const char* text = leave ? "Leave this page? Changes you made may not be saved."
                             : webkit_script_dialog_get_message(dialog);
    GtkWidget* box = gtk_message_dialog_new(
        GTK_WINDOW(i.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
        text ? text : "");
    gtk_window_set_title(GTK_WINDOW(box), i.dialog_title.c_str());
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
      gtk_dialog_add_buttons(GTK_DIALOG(box), leave ? "Stay" : "Cancel", GTK_RESPONSE_CANCEL,
                             leave ? "Leave" : "OK", GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    }
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      GtkWidget* entry = gtk_entry_new();
      const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
      gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))),
                        entry);
      gtk_widget_show(entry);
      // The response handler receives just the box and finds the prompt's entry through this key.
      g_object_set_data(G_OBJECT(box), "entry", entry);
    }
    // The box is answered after this handler has returned; the reference keeps the dialog alive
    // and, with the TRUE below, tells WebKit to wait. on_script_dialog_gone gives it back.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), dialog);
    // However the box goes (answered, or with its window), the page waits no longer.
    g_signal_connect(box, "destroy", G_CALLBACK(on_script_dialog_gone), dialog);
    gtk_widget_show(box);
    return TRUE;
  }

  // The one place that ends the dialog, reached through "destroy" on every way out. A box that
  // goes without a response leaves the answer unset.
  static void on_script_dialog_gone(GtkWidget*, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }

  static void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    // Escape or the box's close button gives another response than OK and counts as a refusal.
    const bool ok = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, ok);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Without a text the prompt answers null, as when cancelled.
        if (ok)
          if (auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "entry")))
            webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
        break;
    }
    // Has to come after the answer is stored: destroying the box runs on_script_dialog_gone, which
    // closes the dialog and lets the page go on.
    gtk_widget_destroy(GTK_WIDGET(box));
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& i = impl(w);
    // A window can be mapped again, for instance after being hidden; the flag limits the handlers
    // to the first time.
    if (!i.shown) {
      i.shown = true;
      run_handlers("shown", i.copy(i.shown_handlers));
    }
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& i = impl(w);
    // A move sends this event as well. A window of 800 by 600 that is only moved matches the last
    // size and calls nothing, while the first event differs from the initial 0 by 0 and is
    // reported.
    if (ev->width != i.last_width || ev->height != i.last_height) {
      i.last_width = ev->width;
      i.last_height = ev->height;
      run_handlers<int, int>("resized", i.copy(i.resized_handlers), ev->width, ev->height);
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Runs before the widgets are destroyed, so handlers still find the window open. They return
    // nothing and so cannot stop the close.
    run_handlers("closing", impl(w).copy(impl(w).closing_handlers));
    return FALSE;  // go on closing
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The host's list may hold the last reference; without this one the erase below could free the
    // window before its closed handlers run.
    std::shared_ptr<Window> keep = w->shared_from_this();
    auto& i = impl(w);
    // Marked before the handlers run, so tasks that are still queued see the window as closed and
    // leave its widgets alone.
    i.closed = true;
    i.window = nullptr;
    i.view = nullptr;
    Host& host = WindowSignals::host(w);
    bool none_left = false;
    {
      // The lock ends before the closed handlers run, since they may call windows() or post, which
      // take it again.
      std::lock_guard<std::mutex> lock(host.impl_->mutex);
      auto& list = host.impl_->windows;
      list.erase(std::remove(list.begin(), list.end(), keep), list.end());
      none_left = list.empty();
    }
    run_handlers("closed", i.copy(i.closed_handlers));
    // Closing the last window ends run(). This was settled before the closed handlers ran, so a
    // window opened by one of them does not keep the loop going.
    if (none_left && host.impl_->loop) g_main_loop_quit(host.impl_->loop);
  }
};

// ---------------------------------------------------------------- Host

Host* Host::current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_host;
}

// The thread that builds the host becomes its GTK thread and has to be the one that runs the loop
// or pumps it.
Host::Host(HostOptions opts) : impl_(new Impl) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_host) throw std::logic_error("a web-view host already exists in this process");
  }
  // Static, since GTK is started once per process and a later host reuses it. After a failure it
  // stays false, so another attempt can be made.
  static bool gtk_ready = false;
  if (!gtk_ready && !gtk_init_check(nullptr, nullptr))
    throw std::runtime_error("the web-view host cannot open a display");
  gtk_ready = true;
  main_thread_ = std::this_thread::get_id();
  impl_->opts = std::move(opts);
  const HostOptions& o = impl_->opts;
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  // A value of 0 or less keeps the library's own interval.
  if (o.memory_poll_seconds > 0)
    webkit_memory_pressure_settings_set_poll_interval(memory, o.memory_poll_seconds);
  // Private mode wins over a storage folder: its website data is kept in memory. With neither
  // option the context uses the library's default data manager.
  if (o.private_mode) {
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    impl_->context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                        "memory-pressure-settings", memory, nullptr));
    // The context holds its own reference to the manager, so ours is given back.
    g_object_unref(manager);
  } else if (!o.storage_dir.empty()) {
    // The library's own folders and files inside are readable by everyone.
    std::error_code ec;
    platform::create_private_dirs(o.storage_dir, ec);
    std::string data = o.storage_dir.string(), cache = (o.storage_dir / "cache").string();
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
    impl_->context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                        "memory-pressure-settings", memory, nullptr));
    g_object_unref(manager);
  } else {
    impl_->context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  }
  webkit_memory_pressure_settings_free(memory);
  // Published last, so other threads cannot post to a half-built host.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_host = this;
}

Host::~Host() {
  {
    // Cleared first: from here bridge threads and windows fail to post instead of reaching a host
    // that is going away.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_host = nullptr;
  }
  // Walks a copy, as each destroy makes on_destroy remove its window from the real list.
  for (auto& w : windows()) {
    if (w->impl_->window) gtk_widget_destroy(w->impl_->window);
  }
  // Declared outside the lock so that the tasks are destroyed without it; what they captured may
  // run code that needs the mutex. The source goes too, because it holds a plain pointer to impl_.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->drain_source) g_source_remove(impl_->drain_source);
    impl_->drain_source = 0;
    dropped.swap(impl_->queue);
  }
  dropped.clear();  // waiting callers see their promise broken
  // Let the closed windows finish; bounded, since a busy source never runs dry.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // Released after the windows have gone, since their views were created in this context.
  if (impl_->context) g_object_unref(impl_->context);
}

// Callable from any thread; true means queued, not run. Three posts before the loop turns give
// three queued tasks but one source.
bool Host::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queue.push_back(std::move(fn));
  // Adding the source and storing its id stay under the mutex, which drain takes before it writes
  // 0. Otherwise a fast drain could be overwritten with an old id and no later post would schedule
  // one. The default priority puts tasks ahead of GTK's redraws.
  if (!impl_->drain_source)
    impl_->drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, impl_.get(), nullptr);
  return true;
}

// A snapshot: the windows in it stay allocated, but may close while the caller looks at them.
std::vector<std::shared_ptr<Window>> Host::windows() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->windows;
}

namespace {

// The window's content: a hidden notice bar over the page.
GtkWidget* page_with_notice(Window::Impl& i, Window* w) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  i.notice = gtk_info_bar_new();
  GtkInfoBar* bar = GTK_INFO_BAR(i.notice);
  gtk_info_bar_set_message_type(bar, GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(bar, TRUE);
  i.notice_label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(i.notice_label), TRUE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(bar)), i.notice_label);
  i.reload_button = gtk_info_bar_add_button(bar, "Reload", NOTICE_RELOAD);
  g_signal_connect(bar, "response", G_CALLBACK(WindowSignals::on_notice_response), w);
  // Keeps the bar hidden when create_window shows everything in the window. That call then skips
  // the label inside too, so the label is shown by itself.
  gtk_widget_set_no_show_all(i.notice, TRUE);
  gtk_widget_show(i.notice_label);
  gtk_box_pack_start(GTK_BOX(box), i.notice, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(i.view), TRUE, TRUE, 0);
  g_signal_connect(i.view, "web-process-terminated",
                   G_CALLBACK(WindowSignals::on_web_process_terminated), w);
  return box;
}

}  // namespace

// The work is done on the GTK thread while the caller waits. The bridge's handler and script are
// in place before the view loads, or the page could start without them.
std::shared_ptr<Window> Host::create_window(WindowOptions o) {
  return post_wait([this, o = std::move(o)]() -> std::shared_ptr<Window> {
    std::shared_ptr<Window> w(new Window(*this, o.title));
    Window* raw = w.get();
    auto& i = *w->impl_;
    i.bridge = o.bridge;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (i.bridge) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME,
                                                                             nullptr);
      g_signal_connect(content, "script-message-with-reply-received::tessavane",
                       G_CALLBACK(WindowSignals::on_message), raw);
      // The names are read once. A method added later has no stub in api, but the page can still
      // reach it through tessavane.call.
      std::string script = bridge_script(i.bridge->names());
      // The script runs before the page's own scripts and in the top frame only, so frames inside
      // the page do not get the object.
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }
    i.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                          "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    if (software_rendering()) redraw_only_what_changed(webkit_web_view_get_settings(i.view));
    if (impl_->opts.debug) {
      WebKitSettings* settings = webkit_web_view_get_settings(i.view);
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }

    i.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(i.window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, o.width, o.height);
    // One limit is enough to set the hint; the other is then passed as given.
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = o.min_width;
      hints.min_height = o.min_height;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (o.frameless) gtk_window_set_decorated(win, FALSE);
    gtk_container_add(GTK_CONTAINER(i.window), page_with_notice(i, raw));

    g_signal_connect(i.window, "destroy", G_CALLBACK(WindowSignals::on_destroy), raw);
    g_signal_connect(i.window, "delete-event", G_CALLBACK(WindowSignals::on_delete), raw);
    g_signal_connect(i.window, "map-event", G_CALLBACK(WindowSignals::on_map), raw);
    g_signal_connect(i.window, "configure-event", G_CALLBACK(WindowSignals::on_configure), raw);
    g_signal_connect(i.view, "load-changed", G_CALLBACK(WindowSignals::on_load_changed), raw);
    g_signal_connect(i.view, "decide-policy", G_CALLBACK(WindowSignals::on_decide_policy), raw);
    i.dialog_title = o.dialog_title.empty() ? o.title : o.dialog_title;
    g_signal_connect(i.view, "script-dialog", G_CALLBACK(WindowSignals::on_script_dialog), raw);

    {
      // Listed before the load starts, so the plain pointer given to the signals is backed by an
      // owner once w leaves this function.
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->windows.push_back(w);
    }
    // Kept for load_page, which uses the same source again after the web process ended.
    i.url = o.url;
    i.html = o.url.empty() ? std::move(o.html) : std::string();
    i.base_uri = o.base_uri;
    load_page(i);
    gtk_widget_show_all(i.window);
    if (o.fullscreen) gtk_window_fullscreen(win);
    return w;
  });
}

void Host::show_error(const std::string& title, const std::string& message) {
  // The lambda captures by reference, which holds only because post_wait does not return before
  // the box has been answered.
  post_wait([&] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  });
}

void Host::run() {
  // With no window there would be no closing to end the loop, so it is not entered.
  if (windows().empty()) return;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

// Posted, so it works from any thread and touches the loop on its own. A quit still queued when
// run() starts ends that loop too. Open windows are left for the destructor to close.
void Host::quit() {
  post([this] {
    if (impl_->loop) g_main_loop_quit(impl_->loop);
  });
}

// For callers that drive the loop themselves on the host's thread. False means there was nothing
// to do.
bool Host::pump() { return g_main_context_iteration(nullptr, FALSE); }

// done is tested before the time, so a limit of 0 still tests it, and once more at the end for a
// change in the last turn. One slow source can make the wait run past the limit.
bool Host::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    // Sleeps just when nothing was pending: a busy loop is served at full speed, an idle one does
    // not use up a processor.
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tess::webview
