/*
 * Wraps one Tcl/Tk interpreter in C++ objects that hold counted Tcl values, widget paths and
 * variables. Commands go out as word lists through Tk::call_objv, and Tcl comes back in through
 * command_proc, timer_fired, posted_proc and var_traced, which keep C++ exceptions out of Tcl's C
 * frames. g_current, under g_mutex, is what other threads consult before they queue work for the
 * GUI thread. Tcl holds raw pointers to the callback records, so the code hinges on who frees them
 * and when: records leave Tcl's hands or its tables before they are deleted.
 */
#include "suite/tk/tk.h"

// Before the X11 headers, whose macros (None, Status) clash with its names.
#include "suite/exiftool_run.h"

#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "suite/log.h"
#include "suite/platform/folders.h"

// Xlib's macros must not leak into the code below.
#undef Status
#undef Bool

namespace tess::tk {

// ---------------------------------------------------------------- Obj

Obj::Obj() : Obj(Tcl_NewObj(), true) {}
// Adds a reference in either case: a new Tcl value starts at count 0 and becomes ours at 1, while
// a borrowed one gains a share. The bool does nothing but select this overload.
Obj::Obj(Tcl_Obj* o, bool) : obj_(o) { Tcl_IncrRefCount(obj_); }
namespace {
// Tk draws text that is not UTF-8 (a file name's raw bytes) as nothing, so
// such text is shown with U+FFFD for each bad byte instead.
Tcl_Obj* new_text_obj(std::string_view s) {
  // The returned value has count 0, so the caller must wrap it in an Obj or append it to a list at
  // once.
  if (is_valid_utf8(s)) return Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
  const std::string shown = utf8_text(s, false);
  return Tcl_NewStringObj(shown.data(), static_cast<int>(shown.size()));
}
}  // namespace

Obj::Obj(const char* s) : Obj(new_text_obj(s ? s : ""), true) {}
Obj::Obj(const std::string& s) : Obj(new_text_obj(s), true) {}
Obj::Obj(std::string_view s) : Obj(new_text_obj(s), true) {}
// A path with bytes that are not UTF-8 is changed for display here, so its str() no longer names
// the file. Keep the original path for file access.
Obj::Obj(const std::filesystem::path& p) : Obj(p.string()) {}
Obj::Obj(int v) : Obj(Tcl_NewWideIntObj(v), true) {}
Obj::Obj(long v) : Obj(Tcl_NewWideIntObj(v), true) {}
Obj::Obj(long long v) : Obj(Tcl_NewWideIntObj(v), true) {}
Obj::Obj(unsigned v) : Obj(Tcl_NewWideIntObj(v), true) {}
Obj::Obj(unsigned long v) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v)), true) {}
Obj::Obj(double v) : Obj(Tcl_NewDoubleObj(v), true) {}
Obj::Obj(bool v) : Obj(Tcl_NewBooleanObj(v ? 1 : 0), true) {}
Obj::Obj(const Widget& w) : Obj(w.path()) {}

Obj::Obj(const std::vector<std::string>& list) : Obj(Tcl_NewListObj(0, nullptr), true) {
  // The list takes its own reference to the element. Appending is allowed because the list is new
  // and nobody else shares it.
  for (const auto& s : list) Tcl_ListObjAppendElement(nullptr, obj_, new_text_obj(s));
}

Obj::Obj(const std::vector<Obj>& list) : Obj(Tcl_NewListObj(0, nullptr), true) {
  for (const auto& o : list) Tcl_ListObjAppendElement(nullptr, obj_, o.get());
}

Obj Obj::from_raw(Tcl_Obj* o) { return o ? Obj(o, true) : Obj(); }

Obj::Obj(const Obj& other) : obj_(other.obj_) { Tcl_IncrRefCount(obj_); }
// The source is left holding nullptr. It may then be destroyed or assigned to, but not read or
// copied.
Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
// The argument is already a copy or a moved value, so a swap is enough: the old value is released
// when `other` dies, and self-assignment needs no check.
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(obj_, other.obj_);
  return *this;
}
Obj::~Obj() {
  if (obj_) Tcl_DecrRefCount(obj_);
}

std::string Obj::str() const {
  int len = 0;
  // The text belongs to the Tcl value and may vanish with it, so it is copied out, by length
  // rather than up to a terminator.
  const char* s = Tcl_GetStringFromObj(obj_, &len);
  return std::string(s, static_cast<size_t>(len));
}

static TclError not_a(const Obj& o, const char* what) {
  return TclError("expected " + std::string(what) + " but got \"" + o.str() + "\"");
}

// Tries a whole number first, then a double without a fraction: "12" and "12.0" both give 12,
// while "12.5", "1e30" and "abc" throw.
long long Obj::to_int() const {
  Tcl_WideInt v = 0;
  if (Tcl_GetWideIntFromObj(nullptr, obj_, &v) != TCL_OK) {
    // Tk reports some sizes as "12.0"; accept whole doubles.
    double d = 0;
    // (Range first: converting a double beyond long long is undefined.)
    if (Tcl_GetDoubleFromObj(nullptr, obj_, &d) == TCL_OK && d > -9.2e18 && d < 9.2e18 &&
        d == static_cast<long long>(d))
      return static_cast<long long>(d);
    throw not_a(*this, "integer");
  }
  return v;
}

double Obj::to_double() const {
  double d = 0;
  if (Tcl_GetDoubleFromObj(nullptr, obj_, &d) != TCL_OK) throw not_a(*this, "number");
  return d;
}

bool Obj::to_bool() const {
  // Tcl's own boolean words apply: "yes", "on", "true" and non-zero numbers are true. Empty text
  // is no boolean and throws.
  int b = 0;
  if (Tcl_GetBooleanFromObj(nullptr, obj_, &b) != TCL_OK) throw not_a(*this, "boolean");
  return b != 0;
}

std::vector<Obj> Obj::to_list() const {
  int n = 0;
  Tcl_Obj** items = nullptr;
  // `items` points into the list value itself. Wrapping the elements with from_raw gives them
  // references of their own, so they outlive the list.
  if (Tcl_ListObjGetElements(nullptr, obj_, &n, &items) != TCL_OK) throw not_a(*this, "list");
  std::vector<Obj> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(from_raw(items[i]));
  return out;
}

std::vector<std::string> Obj::to_string_list() const {
  std::vector<std::string> out;
  for (const auto& o : to_list()) out.push_back(o.str());
  return out;
}

// ---------------------------------------------------------------- state

namespace {

std::mutex g_mutex;  // guards g_current against posting threads
Tk* g_current = nullptr;

struct PostedPayload {
  std::function<void()> fn;
};

}  // namespace

// Tcl sees just the header, which must stay the first member for the casts between the two types
// to hold. Tcl frees the block as plain memory without running destructors, hence the payload
// behind a pointer.
struct PostedEvent {
  Tcl_Event header;
  PostedPayload* payload;
};

// Belongs to its Tcl command. `running` counts the calls in progress, nested ones included, and
// `deleted` notes that Tcl has dropped the command; the record is freed once both allow it.
struct Tk::CommandData {
  Tk* tk;
  CommandFn fn;
  int running = 0;
  bool deleted = false;
};

// The commands to delete along with one widget. `window` is kept because removing the event
// handler takes the same window, mask, function and pointer as adding it.
struct Tk::Owner {
  Tk* tk;
  std::string path;
  Tk_Window window;
  std::vector<std::string> commands;
};

// Owned by timers_ while Tcl holds a raw pointer to it. A timed entry is cancelled by `token`, an
// idle one by its function and this pointer.
struct Tk::Timer {
  Tk* tk;
  TimerId id;
  std::function<void()> fn;
  Tcl_TimerToken token = nullptr;
  bool idle = false;
};

namespace {

int posted_proc(Tcl_Event* ev, int flags) {
  // Posted callbacks behave like zero-delay timers: not run by idle-only updates.
  if (!(flags & (TCL_TIMER_EVENTS | TCL_WINDOW_EVENTS))) return 0;
  auto* pe = reinterpret_cast<PostedEvent*>(ev);
  // Takes over the payload; the event block itself stays Tcl's.
  std::unique_ptr<PostedPayload> payload(pe->payload);
  pe->payload = nullptr;
  Tk* tk = Tk::current();
  if (tk && payload) {
    std::function<void()> fn = std::move(payload->fn);
    payload.reset();
    tk->post_run(fn);
  }
  // 1 tells Tcl to remove and free the event, whereas the 0 above leaves it queued for a later
  // pass. With no live Tk the callback is dropped and the event still consumed.
  return 1;
}

// Filter for Tcl_DeleteEvents: 1 removes the event, 0 keeps it. Other kinds of events are left
// alone.
int drop_posted(Tcl_Event* ev, ClientData) {
  if (ev->proc != posted_proc) return 0;
  auto* pe = reinterpret_cast<PostedEvent*>(ev);
  delete pe->payload;  // a post_wait caller sees its promise broken
  pe->payload = nullptr;
  return 1;
}

int command_proc(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* c = static_cast<Tk::CommandData*>(cd);
  Args args;
  args.reserve(static_cast<size_t>(objc > 0 ? objc - 1 : 0));
  // objv[0] is the command's own name, so the callback's arguments start at 1.
  for (int i = 1; i < objc; ++i) {
    int len = 0;
    const char* s = Tcl_GetStringFromObj(objv[i], &len);
    args.emplace_back(s, static_cast<size_t>(len));
  }
  int code = TCL_OK;
  std::string message;
  Obj result;
  // Guards `c` during the call. If a button's callback destroys that button, command_deleted finds
  // running at 1 and just sets the flag; the count then drops to 0 and the record is freed below.
  ++c->running;
  try {
    result = c->fn(args);
  } catch (const BreakEvent&) {
    // Tk's binding code takes TCL_BREAK as the order to skip the remaining bindings of the event.
    code = TCL_BREAK;
  } catch (const std::exception& e) {
    code = TCL_ERROR;
    message = e.what();
  } catch (...) {
    code = TCL_ERROR;
    message = "unknown C++ exception in a Tk callback";
  }
  --c->running;
  // The command may have been deleted while it ran (its widget destroyed).
  if (c->deleted && c->running == 0) delete c;
  if (code == TCL_OK) {
    Tcl_SetObjResult(interp, result.get());
  } else if (code == TCL_ERROR) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.data(), static_cast<int>(message.size())));
  }
  return code;
}

// Tcl calls this when the command goes away, whether by name or with the whole interpreter.
void command_deleted(ClientData cd) {
  auto* c = static_cast<Tk::CommandData*>(cd);
  c->deleted = true;
  if (c->running == 0) delete c;
}

}  // namespace

// ---------------------------------------------------------------- Tk

Tk* Tk::current() {
  // The lock covers the read alone and does not keep the object alive afterwards. Other threads
  // should therefore queue work through post(), which holds the lock until the event is queued.
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_current;
}

static std::string interp_message(Tcl_Interp* interp) { return Tcl_GetStringResult(interp); }

Tk::Tk(std::string_view class_name) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_current) throw std::logic_error("a Tk interpreter already exists in this process");
  }
  static std::once_flag once;
  std::call_once(once, [] {
    std::string exe = (tess::platform::executable_dir() / "tessavane").string();
    Tcl_FindExecutable(exe.c_str());
  });
  interp_ = Tcl_CreateInterp();
  std::string name(class_name);
  // Tk names the application after argv0 and capitalises the first letter for the window class:
  // "Tessavane" gives the name "tessavane" and the class "Tessavane".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  Tcl_SetVar2(interp_, "argv0", nullptr, name.c_str(), TCL_GLOBAL_ONLY);
  Tcl_SetVar2(interp_, "argv", nullptr, "", TCL_GLOBAL_ONLY);
  Tcl_SetVar2(interp_, "argc", nullptr, "0", TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    // Copied before the interpreter that owns the text is deleted.
    std::string msg = interp_message(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError("Tk cannot start: " + msg);
  }
  gui_thread_ = std::this_thread::get_id();
  tcl_thread_ = reinterpret_cast<void*>(Tcl_GetCurrentThread());
  error_handler_ = [](const std::string& message) {
    tess::log::error("Error in a window callback: " + message);
    std::fprintf(stderr, "Error in a window callback: %s\n", message.c_str());
  };
  // Must come before the first Var: Tcl refuses to set ::tess::vN while the namespace does not
  // exist.
  call("namespace", "eval", "::tess", "");
  // Reads error_handler_ at the time of the error, so set_error_handler takes effect without
  // registering a new command.
  std::string handler = command([this](const Args& a) {
    std::string message = a.empty() ? std::string() : a[0];
    try {
      if (error_handler_) error_handler_(message);
    } catch (...) {
      // The handler of last resort must not fail in turn.
    }
  });
  call("interp", "bgerror", "", handler);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Published last, so other threads cannot post to a half-built object, and a failed start
    // leaves g_current null.
    g_current = this;
  }
}

Tk::~Tk() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // First step of the teardown: post() checks g_current under the same lock, so nothing new can
    // be queued once the events are deleted below.
    if (g_current == this) g_current = nullptr;
  }
  Tcl_DeleteEvents(drop_posted, nullptr);
  // Tcl must forget the raw Timer pointers before clear() frees the timers.
  for (auto& [id, t] : timers_) {
    if (t->idle)
      Tcl_CancelIdleCall(&Tk::timer_fired_idle, t.get());
    else if (t->token)
      Tcl_DeleteTimerHandler(t->token);
  }
  timers_.clear();
  // Destroying "." sends the owners through forget_owner. The flag makes it leave their commands
  // to Tcl_DeleteInterp.
  deleting_ = true;
  if (interp_) {
    if (Tk_MainWindow(interp_)) Tcl_Eval(interp_, "destroy .");
    Tcl_DeleteInterp(interp_);
  }
  // After the windows are gone, because their event handlers point to these records.
  owners_.clear();
}

void Tk::check_thread() const {
  if (!on_gui_thread())
    throw std::logic_error("Tcl/Tk used from a thread other than the GUI thread");
}

Obj Tk::call_objv(const std::vector<Obj>& words) {
  check_thread();
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  // Borrowed pointers; `words` holds the references until the command has finished.
  for (const auto& w : words) objv.push_back(w.get());
  int code = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  if (code == TCL_ERROR) throw TclError(interp_message(interp_));
  // Takes a reference at once, since the next command replaces the interpreter's result. Codes
  // other than TCL_ERROR count as success.
  return Obj::from_raw(Tcl_GetObjResult(interp_));
}

Obj Tk::eval_script(std::string_view script) {
  check_thread();
  Obj s(script);
  int code = Tcl_EvalObjEx(interp_, s.get(), TCL_EVAL_GLOBAL);
  if (code == TCL_ERROR) throw TclError(interp_message(interp_));
  return Obj::from_raw(Tcl_GetObjResult(interp_));
}

// With next_id_ at 7, parent "." gives ".w7"; then parent ".w7" gives ".w7.w8". The root is a
// special case because plain joining would give "..w7". Commands, timers and variables draw on the
// same counter, so numbers have gaps but do not repeat.
std::string Tk::child_path(const std::string& parent) {
  std::string id = "w" + std::to_string(next_id_++);
  return parent == "." ? "." + id : parent + "." + id;
}

void owner_destroyed(Tk::Owner* o) { o->tk->forget_owner(o->path); }

static void owner_event(ClientData cd, XEvent* ev) {
  // StructureNotifyMask also delivers moves, resizes and mapping, which do not matter here.
  if (ev->type != DestroyNotify) return;
  owner_destroyed(static_cast<Tk::Owner*>(cd));
}

std::string Tk::add_command(CommandFn fn, const std::string& owner) {
  check_thread();
  std::string name = "::tess::cb" + std::to_string(next_id_++);
  // From the next line on Tcl holds this record, and command_deleted or command_proc frees it.
  auto* data = new CommandData{this, std::move(fn)};
  Tcl_CreateObjCommand(interp_, name.c_str(), command_proc, data, command_deleted);
  if (!owner.empty()) {
    // The first command of a widget sets up its Owner and destroy handler; later ones just join
    // the list.
    auto it = owners_.find(owner);
    if (it == owners_.end()) {
      Tk_Window main = Tk_MainWindow(interp_);
      Tk_Window win = main ? Tk_NameToWindow(interp_, owner.c_str(), main) : nullptr;
      if (!win) {
        // Clears the error text that the failed window lookup left in the interpreter.
        Tcl_ResetResult(interp_);
        return name;  // no such widget: the command lives with the interpreter
      }
      auto o = std::make_unique<Owner>(Owner{this, owner, win, {}});
      Tk_CreateEventHandler(win, StructureNotifyMask, owner_event, o.get());
      it = owners_.emplace(owner, std::move(o)).first;
    }
    it->second->commands.push_back(name);
  }
  return name;
}

// `path` may refer to the string inside the Owner being removed, so it must not be used after `o`
// is gone.
void Tk::forget_owner(const std::string& path) {
  auto it = owners_.find(path);
  if (it == owners_.end()) return;
  std::unique_ptr<Owner> o = std::move(it->second);
  owners_.erase(it);
  Tk_DeleteEventHandler(o->window, StructureNotifyMask, owner_event, o.get());
  if (deleting_) return;
  for (const auto& name : o->commands) Tcl_DeleteCommand(interp_, name.c_str());
}

void Tk::delete_command(const std::string& name) {
  check_thread();
  // The name may still stand in an Owner's list. Deleting it again later does nothing, as names
  // are not reused.
  Tcl_DeleteCommand(interp_, name.c_str());
}

void Tk::timer_fired(ClientData cd) {
  auto* t = static_cast<Timer*>(cd);
  Tk* tk = t->tk;
  auto it = tk->timers_.find(t->id);
  if (it == tk->timers_.end()) return;
  // Taken out of the table before it runs: cancel() with its own id then finds nothing, and `own`
  // keeps the function alive until it returns.
  std::unique_ptr<Timer> own = std::move(it->second);
  tk->timers_.erase(it);
  tk->post_run(own->fn);
}

void Tk::timer_fired_idle(ClientData cd) { timer_fired(cd); }

TimerId Tk::after(int ms, std::function<void()> fn) {
  check_thread();
  auto t = std::make_unique<Timer>(Timer{this, next_id_++, std::move(fn)});
  // Tcl keeps the address of the Timer, which does not change when the unique_ptr moves into the
  // map. A negative delay counts as 0.
  t->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &Tk::timer_fired, t.get());
  TimerId id = t->id;
  timers_.emplace(id, std::move(t));
  return id;
}

void Tk::after_idle(std::function<void()> fn) {
  check_thread();
  auto t = std::make_unique<Timer>(Timer{this, next_id_++, std::move(fn)});
  t->idle = true;
  Tcl_DoWhenIdle(&Tk::timer_fired_idle, t.get());
  TimerId id = t->id;
  // Callers get no id back; the entry lets the destructor cancel the call if it has not run yet.
  timers_.emplace(id, std::move(t));
}

void Tk::cancel(TimerId id) {
  check_thread();
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  if (it->second->idle)
    Tcl_CancelIdleCall(&Tk::timer_fired_idle, it->second.get());
  else
    Tcl_DeleteTimerHandler(it->second->token);
  timers_.erase(it);
}

void Tk::mainloop() {
  check_thread();
  // Drops a quit() made earlier on the GUI thread. The reset after the loop means that quitting a
  // nested mainloop() leaves the outer one running.
  quit_ = false;
  while (!quit_ && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  quit_ = false;
}

void Tk::quit() {
  if (on_gui_thread()) {
    quit_ = true;
  } else {
    // Posting keeps quit_ on the GUI thread and also wakes a loop that is waiting for events.
    post([this] { quit_ = true; });
  }
}

void Tk::update(bool idle_only) {
  if (idle_only)
    call("update", "idletasks");
  else
    call("update");
}

// `done` is tested before the clock, so even a limit of 0 succeeds when it already holds. The time
// is checked between events, so a slow callback can overrun it.
bool Tk::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  check_thread();
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    // Does not block, or the deadline could pass unnoticed; the short sleep keeps an empty queue
    // from spinning the processor.
    if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Tk::pump_until(const std::function<bool()>& done, NoTimeLimit) {
  check_thread();
  while (!done()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

// Queues `fn` as an event of the GUI thread `tcl_thread`; g_mutex is held.
static void queue_posted(void* tcl_thread, std::function<void()> fn) {
  // Tcl releases the event with its own allocator, so it must come from Tcl_Alloc. No constructor
  // runs, which is why the fields are set one by one.
  auto* ev = reinterpret_cast<PostedEvent*>(Tcl_Alloc(sizeof(PostedEvent)));
  ev->header.proc = posted_proc;
  ev->header.nextPtr = nullptr;
  ev->payload = new PostedPayload{std::move(fn)};
  auto thread = reinterpret_cast<Tcl_ThreadId>(tcl_thread);
  Tcl_ThreadQueueEvent(thread, &ev->header, TCL_QUEUE_TAIL);
  // Wakes the GUI thread if it sleeps in Tcl_DoOneEvent; queueing alone would not.
  Tcl_ThreadAlert(thread);
}

bool Tk::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The lock is held past queueing, so the destructor cannot run its cleanup between this test and
  // the new event.
  if (g_current != this) return false;
  queue_posted(tcl_thread_, std::move(fn));
  return true;
}

bool post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_current) return false;
  queue_posted(g_current->tcl_thread_, std::move(fn));
  return true;
}

// Runs `fn` at once, despite the name. A BreakEvent has no meaning here and is reported as an
// unknown exception.
void Tk::post_run(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_error(e.what());
  } catch (...) {
    report_error("unknown C++ exception in a Tk callback");
  }
}

void Tk::report_error(const std::string& message) {
  check_thread();
  // This can run in the middle of a Tcl command, for example from a variable trace, so that
  // command's result is put back afterwards.
  Tcl_InterpState state = Tcl_SaveInterpState(interp_, TCL_OK);
  Tcl_SetObjResult(interp_, Tcl_NewStringObj(message.data(), static_cast<int>(message.size())));
  // Just schedules the report: the handler runs later from the event loop, not within this call.
  Tcl_BackgroundException(interp_, TCL_ERROR);
  Tcl_RestoreInterpState(interp_, state);
}

void Tk::set_error_handler(std::function<void(const std::string&)> fn) {
  error_handler_ = std::move(fn);
}

// ---------------------------------------------------------------- Widget

std::string Widget::cget(std::string_view option) const {
  return tk_->call(path_, "cget", option).str();
}

static int parse_int(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  return (end && end != s.c_str()) ? static_cast<int>(v) : 0;
}

void Widget::bind(std::string_view sequence, std::function<void(const Event&)> fn, bool add) const {
  // The widget owns the command, so the callback is released when the widget is destroyed.
  std::string name = tk_->command(
      [fn = std::move(fn)](const Args& a) {
        Event e;
        // The indexes follow the order of the twelve % fields in the script below; change both
        // together.
        if (a.size() >= 12) {
          e.widget = a[0];
          e.x = parse_int(a[1]);
          e.y = parse_int(a[2]);
          e.x_root = parse_int(a[3]);
          e.y_root = parse_int(a[4]);
          e.width = parse_int(a[5]);
          e.height = parse_int(a[6]);
          e.button = parse_int(a[7]);
          e.delta = parse_int(a[8]);
          e.state = static_cast<unsigned>(parse_int(a[9]));
          e.keysym = a[10] == "??" ? std::string() : a[10];
          e.char_ = a[11];
        }
        fn(e);
      },
      *this);
  // The script holds only our generated command name and Tk's % fields, which
  // Tk substitutes as quoted list elements.
  std::string script = (add ? "+" : "") + name + " %W %x %y %X %Y %w %h %b %D %s %K %A";
  tk_->call("bind", path_, sequence, script);
}

bool Widget::exists() const { return tk_->call("winfo", "exists", path_).to_bool(); }

void Widget::destroy() const { tk_->call("destroy", path_); }

std::string Widget::winfo(std::string_view what) const {
  return tk_->call("winfo", what, path_).str();
}

int Widget::winfo_int(std::string_view what) const {
  return static_cast<int>(tk_->call("winfo", what, path_).to_int());
}

// ---------------------------------------------------------------- Var

struct Var::Trace {
  Tk* tk;
  std::function<void()> fn;
};

static char* var_traced(ClientData cd, Tcl_Interp*, const char*, const char*, int flags) {
  if (flags & TCL_INTERP_DESTROYED) return nullptr;
  auto* t = static_cast<Var::Trace*>(cd);
  // Runs within the write itself. An exception is reported in the background and the write still
  // succeeds, as nullptr means no error. Tcl suspends a variable's traces while one runs, so
  // setting the same variable here does not recurse.
  t->tk->post_run(t->fn);
  return nullptr;
}

Var::Var(Tk& tk, const Obj& initial) : tk_(&tk) {
  tk.check_thread();
  name_ = "::tess::v" + std::to_string(tk.next_id_++);
  set(initial);
}

Var::~Var() {
  // A Var may outlive its Tk. The comparison comes first so that a dead tk_ is not dereferenced.
  if (Tk::current() != tk_ || !tk_->on_gui_thread()) return;
  for (auto& t : traces_)
    Tcl_UntraceVar2(tk_->interp_, name_.c_str(), nullptr, TCL_TRACE_WRITES | TCL_GLOBAL_ONLY,
                    var_traced, t.get());
  Tcl_UnsetVar2(tk_->interp_, name_.c_str(), nullptr, TCL_GLOBAL_ONLY);
}

Obj Var::get() const {
  tk_->check_thread();
  // An unset variable yields nullptr, which from_raw turns into the empty string.
  return Obj::from_raw(Tcl_GetVar2Ex(tk_->interp_, name_.c_str(), nullptr, TCL_GLOBAL_ONLY));
}

// Text that is no boolean, such as an empty value, reads as false, whereas get_int and get_double
// throw TclError.
bool Var::get_bool() const {
  try {
    return get().to_bool();
  } catch (const TclError&) {
    return false;
  }
}

long long Var::get_int() const { return get().to_int(); }
double Var::get_double() const { return get().to_double(); }

void Var::set(const Obj& value) {
  tk_->check_thread();
  if (!Tcl_SetVar2Ex(tk_->interp_, name_.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY))
    throw TclError(interp_message(tk_->interp_));
}

void Var::on_change(std::function<void()> fn) {
  tk_->check_thread();
  auto t = std::make_unique<Trace>(Trace{tk_, std::move(fn)});
  // Tcl keeps the Trace's address, which stays put when traces_ grows. With several callbacks, Tcl
  // runs the latest one first.
  Tcl_TraceVar2(tk_->interp_, name_.c_str(), nullptr, TCL_TRACE_WRITES | TCL_GLOBAL_ONLY,
                var_traced, t.get());
  traces_.push_back(std::move(t));
}

}  // namespace tess::tk
