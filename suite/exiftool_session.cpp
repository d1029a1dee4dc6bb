#include "suite/exiftool_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "suite/exiftool.h"
#include "suite/platform/process.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

// Each command asks ExifTool to print this line, with the command's number and
// its exit status, on standard error when it is done: what precedes it there
// is that command's error text.
constexpr const char* ERR_END = "{stderr-end ";
// A command's error text beyond this is dropped (a noisy child cannot fill
// memory).
constexpr size_t ERR_LIMIT = 1 << 20;
// How long a child not yet known to print the end line gets to print it after
// its answer.
constexpr auto ERR_GRACE = std::chrono::milliseconds(500);

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

bool is_ready_line(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  return line.compare(i, 6, "{ready") == 0;
}

// "{stderr-end N S}" as (N, S); S is -1 where the status was not filled in.
std::optional<std::pair<std::uint64_t, int>> err_end_line(const std::string& line) {
  if (line.rfind(ERR_END, 0) != 0 || line.back() != '}') return std::nullopt;
  const char* p = line.c_str() + std::strlen(ERR_END);
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(p, &end, 10);
  if (end == p || *end != ' ' || errno) return std::nullopt;
  char* end2 = nullptr;
  long status = std::strtol(end + 1, &end2, 10);
  if (end2 == end + 1 || *end2 != '}') status = -1;
  return std::make_pair(static_cast<std::uint64_t>(n), static_cast<int>(status));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// What the reader threads share with the session. Each child has a generation;
// a reader delivers only while its generation is the current one, so nothing
// of a replaced child reaches a command sent to the next.
struct ExiftoolSession::Shared {
  enum class ErrEnds { Unknown, Printed, Never };

  std::mutex m;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  bool ready = false;
  bool ended = false;  // the child's output closed before its end of response
  std::vector<std::string> lines;
  // Standard error of the command in flight (number `command`).
  std::uint64_t command = 0;
  std::vector<std::string> err_lines;
  size_t err_bytes = 0;
  bool err_done = false;
  int status = -1;
  ErrEnds err_ends = ErrEnds::Unknown;

  void reset_for(std::uint64_t n) {
    ready = false;
    lines.clear();
    command = n;
    err_lines.clear();
    err_bytes = 0;
    err_done = false;
    status = -1;
  }

  template <class OnLine>
  static void read_lines(int fd, OnLine on_line) {
    std::string buf, line;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        line.assign(buf, start, nl - start);
        start = nl + 1;
        strip_line_end(line);
        on_line(line);
      }
      buf.erase(0, start);
    }
    ::close(fd);
  }

  void out_reader(std::uint64_t gen, int fd) {
    read_lines(fd, [&](const std::string& line) {
      std::lock_guard lock(m);
      if (gen != generation) return;
      if (is_ready_line(line)) {
        ready = true;
        cv.notify_all();
      } else {
        // A file name that is not UTF-8 must not end the conversation.
        lines.push_back(utf8_text(line, false));
      }
    });
    std::lock_guard lock(m);
    if (gen == generation) {
      ready = true;
      ended = true;
      cv.notify_all();
    }
  }

  void err_reader(std::uint64_t gen, int fd) {
    read_lines(fd, [&](const std::string& line) {
      std::lock_guard lock(m);
      if (gen != generation) return;
      if (auto end = err_end_line(line)) {
        err_ends = ErrEnds::Printed;
        if (end->first == command) {
          err_done = true;
          status = end->second;
          cv.notify_all();
        } else {
          // A late end of an earlier command: its text is not ours.
          err_lines.clear();
          err_bytes = 0;
        }
        return;
      }
      if (err_bytes + line.size() > ERR_LIMIT) return;
      err_bytes += line.size() + 1;
      err_lines.push_back(utf8_text(line, false));
    });
  }
};

ExiftoolSession::ExiftoolSession(EtSessionOptions opts)
    : config_args_(std::move(opts.config_args)),
      program_(opts.program.value_or(exiftool_locator().program())),
      shared_(std::make_shared<Shared>()) {
  std::optional<std::string> exe = opts.executable ? opts.executable : exiftool_command();
  if (!exe || exe->empty()) throw ExiftoolNotFound();
  if (exe->find('/') == std::string::npos) {
    // Never the working folder: absolute PATH entries only.
    exe = lookup_on_search_path(*exe);
    if (!exe) throw ExiftoolNotFound();
  }
  exe_ = *exe;
  std::lock_guard lock(lock_);
  start();
}

ExiftoolSession::~ExiftoolSession() { close(); }

int ExiftoolSession::child_pid() const {
  std::lock_guard lock(lock_);
  return proc_ ? proc_->pid() : -1;
}

void ExiftoolSession::stop_child(bool kill_first) {
  if (!proc_) return;
  if (kill_first) proc_->kill_group();
  proc_->wait(std::chrono::seconds(2));
  proc_->kill_group();  // the group may hold more than the leader
  proc_.reset();        // closes the pipes and reaps
}

void ExiftoolSession::start() {
  stop_child(true);

  std::vector<std::string> argv{exe_};
  argv.insert(argv.end(), config_args_.begin(), config_args_.end());
  for (const char* a : {"-stay_open", "True", "-@", "-", "-common_args"}) argv.push_back(a);
  const auto& common = et_runner_profile(program_).session_leading;
  argv.insert(argv.end(), common.begin(), common.end());

  platform::Child::Options co;
  co.tied_to_program = true;
  std::string error;
  auto child = platform::Child::spawn(argv, co, &error);
  if (!child) throw std::runtime_error("cannot start exiftool: " + error);

  int out_fd = ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 3);
  int err_fd = ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 3);
  // Our copies in the Child object are not read; the threads own theirs.
  child->close_stdout();
  child->close_stderr();
  ::fcntl(child->stdin_fd(), F_SETFL, ::fcntl(child->stdin_fd(), F_GETFL) | O_NONBLOCK);
  proc_ = std::move(child);
  sent_ = 0;

  std::uint64_t gen;
  {
    std::lock_guard lock(shared_->m);
    gen = ++shared_->generation;
    shared_->ended = false;
    shared_->err_ends = Shared::ErrEnds::Unknown;
    shared_->reset_for(0);
  }
  auto shared = shared_;
  if (out_fd >= 0) std::thread([shared, gen, out_fd] { shared->out_reader(gen, out_fd); }).detach();
  if (err_fd >= 0) std::thread([shared, gen, err_fd] { shared->err_reader(gen, err_fd); }).detach();
}

EtRunResult ExiftoolSession::fail(EtFailure failure, std::string why) const {
  EtRunResult r;
  r.failure = failure;
  r.error = std::move(why);
  return r;
}

EtRunResult ExiftoolSession::execute(const std::vector<std::string>& args,
                                     std::optional<std::chrono::milliseconds> timeout_opt) {
  const EtRunnerProfile& profile = et_runner_profile(program_);
  const auto timeout = timeout_opt.value_or(profile.default_timeout);
  EtRunResult res = [&] {
    std::lock_guard lock(lock_);
    if (closed_) return fail(EtFailure::Error, "exiftool session is closed");
    std::string text;
    for (const auto& a : args) {
      std::string why;
      auto line = encode_exiftool_arg(a, &why);
      if (!line) return fail(EtFailure::Error, why);
      text += *line;
      text += '\n';
    }
    try {
      if (!proc_) start();  // a failed restart earlier left none
    } catch (const std::exception& e) {
      return fail(EtFailure::Error, e.what());
    }
    return send_and_wait(args, std::move(text), timeout);
  }();
  et_log_result(profile, res, timeout);
  return res;
}

EtRunResult ExiftoolSession::send_and_wait(const std::vector<std::string>& args, std::string text,
                                           std::chrono::milliseconds timeout) {
  const std::uint64_t n = ++sent_;
  text += "-echo4\n";
  text += ERR_END + std::to_string(n) + " ${status}}\n";
  text += "-execute\n";
  {
    std::lock_guard l(shared_->m);
    shared_->reset_for(n);
  }
  const bool writes = et_args_write(args);
  std::optional<EtWriteRecord> record;
  if (writes) {
    record.emplace(args);
    remove_abandoned_write_leftovers(args);
    record->started(proc_->pid());
  }
  const auto deadline = Clock::now() + timeout;
  switch (proc_->write(text, deadline)) {
    case platform::Child::WriteResult::Ok:
      break;
    case platform::Child::WriteResult::Late:
      return replace_child(args, et_timeout_error(timeout));
    case platform::Child::WriteResult::Broken:
      return replace_child(args, "exiftool ended before answering");
  }
  switch (await_answer(deadline)) {
    case Answer::Whole:
      break;
    case Answer::Late:
      return replace_child(args, et_timeout_error(timeout));
    case Answer::Died:
      return replace_child(args, "exiftool ended before answering");
  }
  std::lock_guard l(shared_->m);
  EtRunResult r;
  r.out = join_lines(shared_->lines);
  r.err = join_lines(shared_->err_lines);
  r.exit_code = shared_->status;
  shared_->reset_for(0);
  return r;
}

ExiftoolSession::Answer ExiftoolSession::await_answer(Clock::time_point deadline) {
  std::unique_lock l(shared_->m);
  if (!shared_->cv.wait_until(l, deadline, [&] { return shared_->ready; })) return Answer::Late;
  // The child died mid-command: what it printed is not a whole answer.
  if (shared_->ended) return Answer::Died;
  // ExifTool prints the error end line before its answer's end; give the
  // reader thread its moment. A child never seen to print it is not waited
  // for again once it let a grace pass.
  using ErrEnds = Shared::ErrEnds;
  if (shared_->err_ends == ErrEnds::Never) return Answer::Whole;
  const auto until = shared_->err_ends == ErrEnds::Printed
                         ? deadline
                         : std::min(deadline, Clock::now() + ERR_GRACE);
  if (shared_->cv.wait_until(l, until, [&] { return shared_->err_done; })) return Answer::Whole;
  if (shared_->err_ends == ErrEnds::Printed) return Answer::Late;
  shared_->err_ends = ErrEnds::Never;
  return Answer::Whole;
}

EtRunResult ExiftoolSession::replace_child(const std::vector<std::string>& args, std::string why) {
  EtRunResult r = fail(EtFailure::Timeout, std::move(why));
  try {
    start();
  } catch (const std::exception& e) {
    r.error += "; " + std::string(e.what());
  }
  // One killed mid-write may leave a half-written copy beside a photo.
  if (et_args_write(args)) remove_abandoned_write_leftovers(args);
  return r;
}

void ExiftoolSession::close() {
  std::lock_guard lock(lock_);
  if (closed_) return;
  closed_ = true;
  if (!proc_) return;
  bool asked = proc_->write("-stay_open\nFalse\n", Clock::now() + std::chrono::seconds(5)) ==
               platform::Child::WriteResult::Ok;
  proc_->close_stdin();
  if (!asked || !proc_->wait(std::chrono::seconds(5))) proc_->kill_group();
  stop_child(false);
  std::lock_guard l(shared_->m);
  ++shared_->generation;  // whatever the old reader still sees goes nowhere
  shared_->ready = true;
  shared_->cv.notify_all();
}

EtCommand et_command(const EtRunOptions& run) {
  return [run](const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> timeout) {
    EtRunOptions opts = run;
    if (timeout) opts.timeout = timeout;
    return et_run(args, opts);
  };
}

EtCommand et_command(ExiftoolSession& session) {
  return [&session](const std::vector<std::string>& args,
                    std::optional<std::chrono::milliseconds> timeout) {
    return session.execute(args, timeout);
  };
}

}  // namespace tess
