// Child processes: argument vectors only (never a shell), captured output,
// time-outs that kill the whole process group, and detached launches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess::platform {

struct ProcessOptions {
  // Sent to the child's standard input, which is then closed. Without it the
  // child reads /dev/null.
  std::optional<std::string> stdin_data;
  // Zero means no time-out.
  std::chrono::milliseconds timeout{0};
  std::optional<std::filesystem::path> cwd;
  // Added to (or replacing entries of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Told the child's process id once it runs, before the wait.
  std::function<void(pid_t)> on_start;
};

struct ProcessResult {
  bool started = false;    // false: the program could not be started (see error)
  bool timed_out = false;  // killed after the time-out
  int exit_code = -1;      // valid when the child exited normally
  int signal = 0;          // set when the child was ended by a signal
  std::string out;
  std::string err;
  std::string error;  // why it could not be started
  bool ok() const { return started && !timed_out && signal == 0 && exit_code == 0; }
};

// Runs argv[0] (searched on PATH when it has no slash) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Starts a program that outlives us: new session, stdio on /dev/null, no
// zombie left behind. Returns false with `error` filled when it cannot start.
bool launch_detached(const std::vector<std::string>& argv, std::string* error = nullptr,
                     const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The environment the programs' children get. At the top of main, before any
// thread of ours, the program copies its environment (environment_copy),
// sets what it needs itself, and calls keep_own_environment with the copy:
// from then on every child gets the environment the program started with,
// not the settings the process made for itself.
std::vector<std::string> environment_copy();
void keep_own_environment(const std::vector<std::string>& started_with);
// This process's environment ("NAME=value") less what it set for itself, as
// it was at start, with `extra` added or replacing entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// Threads of this process that did not exist when it was loaded, before the
// program's own constructors ran (ids as in /proc/self/task).
std::vector<pid_t> threads_started_since_load();

// A process's state letter and its start (clock ticks since boot), from
// /proc/<pid>/stat; nullopt when there is no such process.
struct ProcessStat {
  char state = '?';
  unsigned long long start_ticks = 0;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether the process numbered `pid` may have made something at `made_at`
// (seconds since the epoch) and still run: a process of that number lives
// and started no later. A number reused by a later process owns nothing;
// when its start cannot be read, it may.
bool process_may_own(pid_t pid, long long made_at);

// True when some process this user may look into (through /proc) holds the
// file open; false when none does or the file cannot be examined.
bool file_held_open(const std::filesystem::path& path);

// A running child with pipes to its stdin, stdout and stderr, for long-lived
// conversations. The child leads its own process group; destroying the object
// kills the group and reaps the child.
class Child {
 public:
  struct Options {
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;
    // The child never outlives the program: it is killed when the program
    // exits (exit handlers) and, through a parent-death signal set from a
    // thread that lives as long as the process, when the program dies. A
    // program path with a slash must name an executable file.
    bool tied_to_program = false;
  };
  enum class WriteResult { Ok, Broken, Late };
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const Options& opts,
                                      std::string* error = nullptr);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all of `data` to stdin before `deadline` (none: no limit). Broken:
  // the pipe is closed or the reader is gone (no SIGPIPE reaches the program);
  // Late: the deadline passed first, with part of `data` perhaps written.
  WriteResult write(std::string_view data,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void close_stdin();
  void close_stdout();
  void close_stderr();
  // Kills the whole process group with SIGKILL.
  void kill_group();
  // Waits for the child to end. nullopt when `timeout` passed first (zero:
  // wait without limit). Otherwise the raw wait status.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
  bool running();

 private:
  Child() = default;
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv, const Options& opts,
                                      std::string* error);
  void mark_reaped(int status);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool tied_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tess::platform
