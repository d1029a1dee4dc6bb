// C++ over the Tcl/Tk 8.6 C API: the one interpreter of a program and the safe
// ways to talk to it.
//
//   tess::tk::Tk tk;                                   // on the GUI thread
//   auto btn = tk.create("ttk::button", tk.root(), "-text", file_name);
//   btn.configure("-command", tk.command([&] { start(); }, btn));
//   btn.pack("-side", "left");
//   std::thread([&] { ... tess::tk::post([=] { label.configure("-text", msg); }); }).detach();
//   tk.mainloop();
//
// Rules it keeps for its callers:
// - Every command is a list of words (Tcl_EvalObjv); nothing is pasted into a
//   script, so any text (a file name like "a[exec rm x]$b.jpg") stays text.
// - Only the thread that made the Tk object may touch Tcl; other threads use
//   post() (queued, in order) or post_wait() (blocks until the GUI thread has
//   answered). Calls from another thread throw std::logic_error.
// - A C++ callback never lets an exception into Tcl: it becomes a Tcl error,
//   and errors of event-loop callbacks go to the background-error handler
//   (logged; replaceable with set_error_handler).
// - Callbacks made for a widget (command(fn, owner)) are freed when the widget
//   is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct Tcl_Obj;
struct Tcl_Interp;

namespace tess::tk {

class Tk;
class Widget;

// An error reported by Tcl (its result text).
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A counted reference to a Tcl value. Converts from text, numbers, paths and
// lists of these; reads back as text, numbers or a list.
class Obj {
 public:
  Obj();  // the empty string
  Obj(const char* s);
  Obj(char* s) : Obj(static_cast<const char*>(s)) {}
  // No silent pointer-to-bool conversions.
  template <class T>
  Obj(T*) = delete;
  Obj(const std::string& s);
  Obj(std::string_view s);
  Obj(const std::filesystem::path& p);
  Obj(int v);
  Obj(long v);
  Obj(long long v);
  Obj(unsigned v);
  Obj(unsigned long v);
  Obj(double v);
  Obj(bool v);
  Obj(const std::vector<std::string>& list);
  Obj(const std::vector<Obj>& list);
  Obj(const Widget& w);  // the widget's path
  // Takes a new reference to `o` (nullptr gives the empty string).
  static Obj from_raw(Tcl_Obj* o);

  Obj(const Obj& other);
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj other) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return obj_; }
  std::string str() const;
  // These throw TclError when the value is not of that kind.
  long long to_int() const;
  double to_double() const;
  bool to_bool() const;
  std::vector<Obj> to_list() const;
  std::vector<std::string> to_string_list() const;

 private:
  explicit Obj(Tcl_Obj* o, bool);
  Tcl_Obj* obj_;
};

// Builds a Tcl list from any mix of convertible values.
template <class... A>
Obj list(A&&... a) {
  return Obj(std::vector<Obj>{Obj(std::forward<A>(a))...});
}

// Fields of a Tk event handed to bind() callbacks (0 or empty when the event
// has no such field).
struct Event {
  std::string widget;  // %W
  int x = 0, y = 0;    // %x %y, relative to the widget
  int x_root = 0, y_root = 0;
  int width = 0, height = 0;
  int button = 0;
  int delta = 0;  // mouse wheel
  unsigned state = 0;
  std::string keysym;
  std::string char_;  // %A
};

// Thrown inside a bind() callback to stop later bindings of the event ("break").
struct BreakEvent {};

using Args = std::vector<std::string>;

// Tag for Tk::pump_until without a time limit.
struct NoTimeLimit {};
inline constexpr NoTimeLimit NO_TIME_LIMIT{};

// Identifies a pending after() timer; 0 is none.
using TimerId = std::uint64_t;

// A handle to a widget path. Cheap to copy; does not own the widget.
class Widget {
 public:
  Widget() = default;
  Widget(Tk& tk, std::string path) : tk_(&tk), path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  Tk& tk() const { return *tk_; }
  bool valid() const { return tk_ != nullptr; }

  // `path arg...`, e.g. w("insert", "end", text).
  template <class... A>
  Obj operator()(A&&... a) const;
  template <class... A>
  void configure(A&&... a) const;
  std::string cget(std::string_view option) const;
  template <class... A>
  void pack(A&&... a) const;
  template <class... A>
  void grid(A&&... a) const;
  template <class... A>
  void place(A&&... a) const;
  // `bind path sequence` with a C++ callback; `add` keeps existing bindings.
  void bind(std::string_view sequence, std::function<void(const Event&)> fn,
            bool add = false) const;
  bool exists() const;
  void destroy() const;
  // `winfo what path` as text.
  std::string winfo(std::string_view what) const;
  int winfo_int(std::string_view what) const;

 private:
  Tk* tk_ = nullptr;
  std::string path_;
};

// A global Tcl variable for -textvariable / -variable with change callbacks.
// The variable is unset when the object dies.
class Var {
 public:
  explicit Var(Tk& tk, const Obj& initial = Obj());
  ~Var();
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;

  const std::string& name() const { return name_; }
  Obj get() const;
  std::string str() const { return get().str(); }
  bool get_bool() const;
  long long get_int() const;
  double get_double() const;
  void set(const Obj& value);
  // Runs after every write to the variable (from Tcl or from set()).
  void on_change(std::function<void()> fn);

  struct Trace;

 private:
  Tk* tk_;
  std::string name_;
  std::vector<std::unique_ptr<Trace>> traces_;
};

class Tk {
 public:
  // Creates the interpreter and the root window "." on the calling thread,
  // which becomes the GUI thread, sets up the fonts and the background-error
  // handler. Throws TclError when Tk cannot start (no display). One Tk object
  // may exist at a time.
  explicit Tk(std::string_view class_name = "Tessavane");
  ~Tk();
  Tk(const Tk&) = delete;
  Tk& operator=(const Tk&) = delete;

  // The live Tk object, or nullptr.
  static Tk* current();

  Tcl_Interp* interp() const { return interp_; }
  Widget root() { return Widget(*this, "."); }
  bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread_; }
  // Throws std::logic_error unless called on the GUI thread.
  void check_thread() const;

  // Runs one command given as words; returns its result, throws TclError.
  Obj call_objv(const std::vector<Obj>& words);
  template <class... A>
  Obj call(A&&... a) {
    return call_objv(std::vector<Obj>{Obj(std::forward<A>(a))...});
  }
  // Runs a fixed script of the program's own (never one holding outside text).
  Obj eval_script(std::string_view script);

  // Creates `type parent.wN options...` and returns the new widget.
  template <class... A>
  Widget create(std::string_view type, const Widget& parent, A&&... options) {
    std::string path = child_path(parent.path());
    std::vector<Obj> words{Obj(type), Obj(path), Obj(std::forward<A>(options))...};
    call_objv(words);
    return Widget(*this, path);
  }
  // A fresh child path under `parent` (not created).
  std::string child_path(const std::string& parent);

  // Makes a Tcl command that calls `fn` and returns its name. `fn` may take no
  // arguments or `const Args&` (the words after the command name) and may
  // return void or a value convertible to Obj. With an owner the command is
  // deleted when that widget is destroyed; without one it lives until
  // delete_command() or the end of the interpreter.
  template <class F>
  std::string command(F&& fn, const Widget& owner = Widget()) {
    return add_command(wrap(std::forward<F>(fn)), owner.valid() ? owner.path() : std::string());
  }
  void delete_command(const std::string& name);

  // A one-shot timer on the GUI thread; cancel() before it fires stops it,
  // cancel() afterwards does nothing.
  TimerId after(int ms, std::function<void()> fn);
  void cancel(TimerId id);
  // Runs `fn` once the event loop is idle.
  void after_idle(std::function<void()> fn);

  // Runs the event loop until every window is gone or quit() is called.
  void mainloop();
  // Makes mainloop() return after the current event.
  void quit();
  // Handles pending events (`update`); with idle_only, only idle tasks.
  void update(bool idle_only = false);
  // Runs the event loop until `done` is true or the time is up (for tests and
  // modal waits); returns the last value of `done`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Without a time limit (a modal wait): sleeps in the event loop until an
  // event makes `done` true, so `done` must turn true inside some event.
  void pump_until(const std::function<bool()>& done, NoTimeLimit);

  // Queues `fn` for the GUI thread; callable from any thread. Callbacks posted
  // by one thread run in the order they were posted. False when no Tk object
  // is live (the callback is dropped).
  bool post(std::function<void()> fn);

  // Receives the text of each error raised by an event-loop callback. The
  // default logs it and writes it to standard error.
  void set_error_handler(std::function<void(const std::string& message)> fn);
  // Reports `message` through the background-error handler (GUI thread).
  void report_error(const std::string& message);

  // Internal: runs a callback on the GUI thread, sending any exception to the
  // background-error handler.
  void post_run(const std::function<void()>& fn);

  using CommandFn = std::function<Obj(const Args&)>;
  struct CommandData;
  struct Owner;
  struct Timer;

 private:
  template <class F>
  static CommandFn wrap(F&& fn) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_invocable_v<Fn&, const Args&>) {
      using R = std::invoke_result_t<Fn&, const Args&>;
      return [f = Fn(std::forward<F>(fn))](const Args& a) mutable -> Obj {
        if constexpr (std::is_void_v<R>) {
          f(a);
          return Obj();
        } else {
          return Obj(f(a));
        }
      };
    } else {
      using R = std::invoke_result_t<Fn&>;
      return [f = Fn(std::forward<F>(fn))](const Args&) mutable -> Obj {
        if constexpr (std::is_void_v<R>) {
          f();
          return Obj();
        } else {
          return Obj(f());
        }
      };
    }
  }
  std::string add_command(CommandFn fn, const std::string& owner);
  void forget_owner(const std::string& path);
  static void timer_fired(void* cd);
  static void timer_fired_idle(void* cd);

  Tcl_Interp* interp_ = nullptr;
  std::thread::id gui_thread_;
  void* tcl_thread_ = nullptr;  // Tcl_ThreadId of the GUI thread
  std::uint64_t next_id_ = 1;
  bool quit_ = false;
  bool deleting_ = false;
  std::function<void(const std::string&)> error_handler_;
  std::unordered_map<std::string, std::unique_ptr<Owner>> owners_;
  std::unordered_map<TimerId, std::unique_ptr<Timer>> timers_;

  friend bool post(std::function<void()> fn);
  friend void owner_destroyed(Owner* o);
  friend class Var;
  friend class Widget;
};

// Queues `fn` for the GUI thread of the live Tk object (see Tk::post).
bool post(std::function<void()> fn);

// Runs `fn` on the GUI thread and waits for its result; called on the GUI
// thread it runs at once. An exception of `fn` reaches the caller. Throws
// std::runtime_error when no Tk object is live or it goes away first.
template <class F>
auto post_wait(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  Tk* tk = Tk::current();
  if (tk && tk->on_gui_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  if (!post([task] { (*task)(); })) throw std::runtime_error("no GUI thread to run the call");
  try {
    return result.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("the GUI thread ended before answering");
  }
}

template <class... A>
Obj Widget::operator()(A&&... a) const {
  return tk_->call(path_, std::forward<A>(a)...);
}
template <class... A>
void Widget::configure(A&&... a) const {
  tk_->call(path_, "configure", std::forward<A>(a)...);
}
template <class... A>
void Widget::pack(A&&... a) const {
  tk_->call("pack", path_, std::forward<A>(a)...);
}
template <class... A>
void Widget::grid(A&&... a) const {
  tk_->call("grid", path_, std::forward<A>(a)...);
}
template <class... A>
void Widget::place(A&&... a) const {
  tk_->call("place", path_, std::forward<A>(a)...);
}

}  // namespace tess::tk
