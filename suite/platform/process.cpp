/*
 * Starts other programs with posix_spawn and looks after them: long-lived children with pipes,
 * one-shot runs that collect output, and launches that nobody waits for. Child::spawn checks the
 * request and goes to Child::start, directly or, for children tied to the program, through the
 * Spawner thread and the table that the exit handlers read. run_process is built on Child: it
 * feeds and drains the pipes in one poll loop, then reaps the child and turns its wait status into
 * a result. Both kinds of launch take their environment from child_environment, which undoes what
 * keep_own_environment recorded. The remaining functions answer questions from /proc about
 * processes, threads and open files.
 */
#include "suite/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tess::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when it goes out of scope, so an early return in Child::start
// leaks no pipe end. reset closes the old descriptor before taking the new one; release hands it
// over without closing it. A negative value means nothing is held.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset(int v = -1) {
    if (fd >= 0) ::close(fd);
    fd = v;
  }
  int release() {
    int v = fd;
    fd = -1;
    return v;
  }
};

// Both ends are close-on-exec, so a child started by another thread at the same moment does not
// inherit them. A stray copy of a write end would keep the reader from ever seeing end of file. On
// failure errno is left for the caller's message.
bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// Builds the null-terminated pointer array that exec wants. The pointers lead into the strings of
// `v`, so `v` must stay alive and unchanged for as long as the result is used.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Adds the flag to those already set. It belongs to this end of the pipe, so the child's end goes
// on blocking as programs expect.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Every live child tied to the program, so none outlives a normal exit.
std::mutex g_tied_mutex;
// Allocated once and not freed: the exit handler may run after static objects are destroyed, and
// must still find the set.
std::set<pid_t>& tied_children() {
  static auto* s = new std::set<pid_t>();
  return *s;
}

// Signals the group first and then the child itself, which also reaches a child that has moved to
// another group.
void kill_tied_children() {
  std::lock_guard lock(g_tied_mutex);
  for (pid_t pid : tied_children()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

// The first call installs the handlers for both exit and quick_exit; later calls just add the pid.
void register_tied(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(kill_tied_children);
    std::at_quick_exit(kill_tied_children);
  });
  std::lock_guard lock(g_tied_mutex);
  tied_children().insert(pid);
}

// Must follow the reaping of a child: the system may then give its number to an unrelated process,
// which the exit handler would otherwise kill.
void unregister_tied(pid_t pid) {
  std::lock_guard lock(g_tied_mutex);
  tied_children().erase(pid);
}

// Tied children are started from one thread that lives as long as the
// process: a parent-death signal fires when the starting thread ends, so this
// makes it fire exactly when the program dies, whatever thread asked.
class Spawner {
 public:
  using Task = std::packaged_task<std::unique_ptr<Child>()>;
  // Not destroyed at exit, because the detached thread goes on using the queue and its lock.
  static Spawner& instance() {
    static auto* s = new Spawner();
    return *s;
  }
  // Queues the task and blocks until the spawner thread has run it, so `start` may capture the
  // caller's locals by reference. An exception thrown in the task comes out of get() here, not in
  // the spawner thread.
  std::unique_ptr<Child> run(std::function<std::unique_ptr<Child>()> start) {
    Task task(std::move(start));
    auto fut = task.get_future();
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  // Has no way out on purpose: if this thread ended, the parent-death signal would reach the
  // children it started. The task runs after the lock is released, so other threads can queue more
  // meanwhile.
  void loop() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
};

// Looked up once and remembered for the life of the process; null when neither path is executable.
const char* setpriv_path() {
  static const std::string p = [] {
    for (const char* c : {"/usr/bin/setpriv", "/bin/setpriv"})
      if (::access(c, X_OK) == 0) return std::string(c);
    return std::string();
  }();
  return p.empty() ? nullptr : p.c_str();
}

// Gives the part before the first '=', so "A=b=c" yields "A"; an entry without '=' is returned
// whole.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// What the process set for itself at start: each name with its value at
// start (none: it was unset).
std::mutex g_env_mutex;
// Filled by keep_own_environment and read by child_environment, both under g_env_mutex.
std::map<std::string, std::optional<std::string>> g_own_env;

// Reads one numeric entry per thread and skips "." and "..". The set is empty when the folder
// cannot be opened.
std::set<pid_t> task_ids() {
  std::set<pid_t> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  if (!dir) return ids;
  while (const dirent* e = ::readdir(dir.get()))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.insert(std::atoi(e->d_name));
  return ids;
}

// Runs before the program's own static constructors (the libraries it loads
// have run theirs): only reads.
std::set<pid_t>* g_threads_at_load = nullptr;
// The result is kept through a pointer, which is null from the outset without any constructor. A
// set object at namespace scope would be constructed after this ran and lose what was noted.
__attribute__((constructor(101))) void note_threads_at_load() {
  g_threads_at_load = new std::set<pid_t>(task_ids());
}

// When the process `pid` started (seconds since the epoch); nullopt when
// there is none.
std::optional<double> process_start_time(pid_t pid) {
  const auto st = process_stat(pid);
  if (!st || st->start_ticks == 0) return std::nullopt;
  // Ticks count from boot, so the result is boot time plus ticks over ticks per second. With btime
  // 1700000000, 250000 ticks and 100 ticks per second, the process started at 1700002500.
  const unsigned long long ticks = st->start_ticks;
  // Read once, on the first call; 0 when /proc/stat has no btime line.
  static const long long boot = [] {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;)
      if (key == "btime") {
        long long t = 0;
        in >> t;
        return t;
      }
    return 0LL;
  }();
  return static_cast<double>(boot) + static_cast<double>(ticks) / ::sysconf(_SC_CLK_TCK);
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name, in parentheses, may hold blanks and parentheses of its own.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessStat st;
  fields >> st.state;  // field 3
  std::string field;
  // Skips fields 4 to 21, eighteen words, so that the next read lands on field 22. A line that
  // ends early makes that read fail and gives nullopt.
  for (int k = 4; k < 22 && fields >> field;) ++k;
  if (!(fields >> st.start_ticks)) return std::nullopt;  // field 22
  return st;
}

bool process_may_own(pid_t pid, long long made_at) {
  if (pid == ::getpid()) return true;
  // Only ESRCH proves that the process is gone. A process of another user answers EPERM, which
  // means that it exists.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
  const std::optional<double> started = process_start_time(pid);
  // Errs towards "may own", so a caller does not take something away from a process that could
  // still be using it.
  if (!started) return true;  // cannot tell: keep it
  // The boot time is read in whole seconds: a second's doubt goes to the owner.
  return *started <= static_cast<double>(made_at) + 1.0;
}

std::vector<std::string> environment_copy() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Compares the environment at start with the present one and records how to undo each difference.
// If LANG=C became LANG=de, "C" is stored for LANG; a name that is new is stored with no value; a
// name that was removed is stored with its old value. emplace keeps an existing record, so a
// second call does not overwrite the first value noted for a name.
void keep_own_environment(const std::vector<std::string>& started_with) {
  std::map<std::string, std::string> before, now;
  for (const auto& e : started_with) before.emplace(env_name(e), e);
  for (const auto& e : environment_copy()) now.emplace(env_name(e), e);
  std::lock_guard lock(g_env_mutex);
  for (const auto& [name, entry] : now) {
    auto was = before.find(name);
    if (was == before.end())
      g_own_env.emplace(name, std::nullopt);
    else if (was->second != entry)
      g_own_env.emplace(name, was->second.substr(name.size() + 1));
  }
  for (const auto& [name, entry] : before)
    if (!now.count(name)) g_own_env.emplace(name, entry.substr(name.size() + 1));
}

// Builds the list in three steps: present entries that are neither in `extra` nor changed by the
// process, then the start values of the changed ones, then `extra`. Names in `extra` are held back
// from the first two steps, so they are not listed twice with different values. A changed name
// that was unset at start is left out altogether.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  auto given = [&](const std::string& name) {
    for (const auto& [k, v] : extra)
      if (k == name) return true;
    return false;
  };
  std::lock_guard lock(g_env_mutex);
  for (auto& entry : environment_copy()) {
    const std::string name = env_name(entry);
    if (!given(name) && !g_own_env.count(name)) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : g_own_env)
    if (value && !given(name)) out.push_back(name + "=" + *value);
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<pid_t> threads_started_since_load() {
  std::vector<pid_t> out;
  // Gives an empty list when nothing was noted at load, rather than reporting all threads as new.
  for (pid_t id : task_ids())
    if (g_threads_at_load && !g_threads_at_load->count(id)) out.push_back(id);
  return out;
}

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, const Options& opts,
                                    std::string* error) {
  // An empty command also goes straight to start, which has the error message for it.
  if (!opts.tied_to_program || argv.empty() || argv[0].empty()) return start(argv, opts, error);
  // The wrapper below would start even when the program cannot; check first.
  if (argv[0].find('/') != std::string::npos && ::access(argv[0].c_str(), X_OK) != 0) {
    if (error) *error = argv[0] + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> wrapped;
  // setpriv sets the parent-death signal on itself and then becomes the program, so the pid stays
  // that of the child. "--" keeps the program's own arguments from being read as setpriv options.
  // Where setpriv is not found the program starts unwrapped, and the exit handlers alone end it.
  if (const char* sp = setpriv_path()) wrapped = {sp, "--pdeathsig", "KILL", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  std::string why;
  // The wait inside run keeps `wrapped`, `opts` and `why` valid while the other thread uses them.
  auto child = Spawner::instance().run([&] { return start(wrapped, opts, &why); });
  if (!child) {
    if (error) *error = why;
    return nullptr;
  }
  // Set before the child is handed out, so that mark_reaped later takes the pid off the table
  // again.
  child->tied_ = true;
  register_tied(child->pid_);
  return child;
}

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, const Options& opts,
                                    std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Child> {
    if (error) *error = why;
    return nullptr;
  };
  if (argv.empty() || argv[0].empty()) return fail("no program given");
  // exec takes C strings, so an argument would be cut short at a NUL without notice.
  for (auto& a : argv)
    if (a.find('\0') != std::string::npos) return fail("argument holds a NUL byte");

  // Ends that are not asked for stay at -1, and the matching stream is opened on /dev/null below.
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((opts.pipe_stdin && !make_pipe(in_r, in_w)) ||
      (opts.pipe_stdout && !make_pipe(out_r, out_w)) ||
      (opts.pipe_stderr && !make_pipe(err_r, err_w)))
    return fail(std::string("pipe: ") + std::strerror(errno));

  // The actions run in the child in the order they are added. The pipe ends must be copied to 0, 1
  // and 2 before everything from 3 up is closed. The copies lose the close-on-exec flag and so
  // survive the exec.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipe_stdin)
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipe_stdout)
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.pipe_stderr)
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string cwd_str;
  if (opts.cwd) {
    cwd_str = opts.cwd->string();
    posix_spawn_file_actions_addchdir_np(&fa, cwd_str.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec, and so does the signal mask. Both are reset here, so
  // that a program which ignores SIGPIPE or blocks signals does not pass that on.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child the leader of a new group whose number is its pid; kill_group relies
  // on this when it signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // A copy, because exec takes non-const pointers. `args` and `envs` must outlive the spawn call,
  // as the arrays point into them.
  std::vector<std::string> args(argv.begin(), argv.end());
  auto argp = cstrings(args);
  auto envs = child_environment(opts.env);
  auto envp = cstrings(envs);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));

  // The parent's ends move into the Child. The child's ends are closed when the Fd objects go out
  // of scope, without which reading its output would not come to an end after it exits.
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->in_ = in_w.release();
  c->out_ = out_r.release();
  c->err_ = err_r.release();
  return c;
}

// Closes the pipes, then kills and reaps a child that has not been reaped. The wait has no limit,
// but follows SIGKILL.
Child::~Child() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (!reaped_ && pid_ > 0) {
    kill_group();
    wait();
  }
}

// Tries to write first and waits only when the pipe reports that it is full. The deadline is
// looked at in that case alone, so it takes effect when stdin has been set non-blocking.
Child::WriteResult Child::write(std::string_view data, std::optional<Clock::time_point> deadline) {
  // A reader that is gone must not raise SIGPIPE in the program: hold it off
  // for this thread, and consume the one raised before letting it through.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  WriteResult result = WriteResult::Ok;
  size_t off = 0;
  while (off < data.size()) {
    if (in_ < 0) {
      result = WriteResult::Broken;
      break;
    }
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      result = WriteResult::Broken;
      break;
    }
    // A non-blocking pipe that is full: wait for room, never past the deadline.
    long long wait_ms = 1000;
    if (deadline) {
      wait_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // Whole milliseconds are counted, so less than one left is already Late.
      if (wait_ms <= 0) {
        result = WriteResult::Late;
        break;
      }
    }
    // The result of poll is not needed: the loop tries the write again and learns from it whether
    // there is room, an error or still no space. Waits are cut into slices of at most a second.
    pollfd p{in_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(wait_ms, 1000)));
  }
  if (result == WriteResult::Broken) {
    // A zero time-out takes what is pending and returns at once.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

// Shared by running and wait. The system hands out a wait status once, so it is stored here for
// later calls.
void Child::mark_reaped(int status) {
  // Forget the pid before anything else may reuse it.
  if (tied_) unregister_tied(pid_);
  reaped_ = true;
  status_ = status;
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}
void Child::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}
void Child::close_stderr() {
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

// Does nothing once the child is reaped, because its pid may by then belong to another process.
void Child::kill_group() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

// Not a pure query: when the child has ended, this call reaps it and keeps its status.
bool Child::running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    mark_reaped(st);
    return false;
  }
  return r == 0;
}

// A child already reaped gives its stored status at once. Otherwise the result comes from a
// blocking waitpid when there is no limit, or from running() in a timed loop, which does the
// reaping.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  if (timeout.count() <= 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    mark_reaped(st);
    return status_;
  }
  auto deadline = Clock::now() + timeout;
  // Sleep until the child ends (no polling delay after a fast exit); where
  // pidfds are missing, fall back to short naps.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    // A pidfd becomes readable when the process ends, which wakes poll early. running() is tested
    // before the time left, so a child that ended just at the deadline still counts as ended.
    while (running()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    ::close(pidfd);
    if (!reaped_) return std::nullopt;
    return status_;
  }
  // The naps double from 1 ms through 2, 4, 8 and 16 to 32 ms, then stay there.
  auto pause = std::chrono::milliseconds(1);
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return status_;
}

// All pipes are served in one loop, since a child may block on a full output pipe while it still
// has input to read; writing the input first could leave both sides waiting for each other.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult res;
  Child::Options co;
  co.pipe_stdin = opts.stdin_data.has_value();
  co.cwd = opts.cwd;
  co.env = opts.env;
  auto child = Child::spawn(argv, co, &res.error);
  if (!child) return res;
  res.started = true;
  if (opts.on_start) opts.on_start(child->pid());

  const bool has_deadline = opts.timeout.count() > 0;
  const auto deadline = Clock::now() + opts.timeout;
  std::string_view pending;
  if (opts.stdin_data) {
    pending = *opts.stdin_data;
    set_nonblocking(child->stdin_fd());
    // With empty input there is nothing to write, so the pipe is closed at once and the child sees
    // end of input.
    if (pending.empty()) child->close_stdin();
  }
  set_nonblocking(child->stdout_fd());
  set_nonblocking(child->stderr_fd());

  char buf[65536];
  // Goes on until the pipes are closed, not until the child ends: a grandchild that inherited an
  // output pipe keeps the loop running until it closes it or the time runs out.
  while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0 || child->stdin_fd() >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (child->stdin_fd() >= 0) {
      idx_in = n;
      fds[n++] = {child->stdin_fd(), POLLOUT, 0};
    }
    if (child->stdout_fd() >= 0) {
      idx_out = n;
      fds[n++] = {child->stdout_fd(), POLLIN, 0};
    }
    if (child->stderr_fd() >= 0) {
      idx_err = n;
      fds[n++] = {child->stderr_fd(), POLLIN, 0};
    }
    // -1 waits without limit. With a deadline, poll returns at least once a second and the time
    // left is worked out afresh.
    int wait_ms = -1;
    if (has_deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(child->stdin_fd(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // Closing after the last byte tells the child that its input is complete.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) child->close_stdin();
    }
    // Reads one buffer per round. A hang-up may come with data still in the pipe, so the stream is
    // closed on a read of 0 or a real error, not on POLLHUP itself.
    auto drain = [&](int idx, int fd, std::string& sink, bool out) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLERR | POLLHUP))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EAGAIN && errno != EINTR))
        out ? child->close_stdout() : child->close_stderr();
    };
    drain(idx_out, child->stdout_fd(), res.out, true);
    drain(idx_err, child->stderr_fd(), res.err, false);
  }

  std::optional<int> status;
  if (!res.timed_out) {
    auto left = has_deadline
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    : std::chrono::milliseconds{0};
    // Zero would mean "no limit" to wait. If the pipes closed just as the time ran out, say with
    // -3 ms left, 1 ms is given instead.
    if (has_deadline && left.count() <= 0) left = std::chrono::milliseconds(1);
    status = child->wait(left);
    if (!status) res.timed_out = true;
  }
  // Output read so far stays in the result, while exit_code keeps its -1. The second wait has no
  // limit and reaps the killed child.
  if (res.timed_out) {
    child->kill_group();
    child->wait();
    return res;
  }
  if (WIFEXITED(*status))
    res.exit_code = WEXITSTATUS(*status);
  else if (WIFSIGNALED(*status))
    res.signal = WTERMSIG(*status);
  return res;
}

// Does not use Child, whose destructor would kill the program. A new session separates it from our
// terminal and process group.
bool launch_detached(const std::vector<std::string>& argv, std::string* error,
                     const std::optional<std::filesystem::path>& cwd) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = "no program given";
    return false;
  }
  std::vector<std::string> args(argv.begin(), argv.end());
  auto argp = cstrings(args);
  std::string cwd_str = cwd ? cwd->string() : std::string();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cwd_str.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd_str.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  // Resets all signals, as the program lives on by its own rules after we are gone.
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto envs = child_environment();
  auto envp = cstrings(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = argv[0] + ": " + std::strerror(rc);
    return false;
  }
  // Reap it whenever it ends so it never lingers as a zombie; if we exit
  // first, init adopts it.
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// Compares device and inode numbers rather than paths, so a file opened through a hard link or
// another path is found as well. This process is among those searched, so its own open descriptors
// count too.
bool file_held_open(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (const dirent* p = ::readdir(proc.get())) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    // Other users' processes and those that just ended cannot be opened: skipped.
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_dir.c_str()), ::closedir);
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      struct stat held {};
      // stat follows the /proc link to the open file itself. A descriptor closed in the meantime
      // makes it fail and is passed over.
      if (::stat((fd_dir + "/" + f->d_name).c_str(), &held) == 0 && held.st_dev == target.st_dev &&
          held.st_ino == target.st_ino)
        return true;
    }
  }
  return false;
}

}  // namespace tess::platform
