#include "sync/exiftool_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "suite/exiftool.h"
#include "suite/exiftool_run.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"

namespace fs = std::filesystem;

namespace tess::sync {

// ---------------------------------------------------------------- discovery

std::optional<std::string> find_exiftool() {
  if (exiftool_locator().program() == ProgramId::Concordell) return exiftool_command();
  static ExiftoolLocator locator(ProgramId::Concordell,
                                 ExiftoolPlaces{platform::executable_dir(), {}});
  return locator.command();
}

// ExifTool knows the ACDSee region namespace only for reading; this makes its
// Regions structure writable with the same field names it reads.
static const char* const REGIONS_CONFIG =
    R"PERL(# Written by Concordell: the ACDSee face region structure, writable.
%Image::ExifTool::UserDefined = (
    'Image::ExifTool::XMP::Main' => {
        'acdsee-rs' => {
            SubDirectory => { TagTable => 'Image::ExifTool::UserDefined::acdseeRS' },
        },
    },
);
my %acdseeArea = (
    STRUCT_NAME => 'ACDSeeArea',
    NAMESPACE   => { 'acdsee-stArea' => 'http://ns.acdsee.com/sType/Area#' },
    x => { Writable => 'real' },
    y => { Writable => 'real' },
    w => { Writable => 'real' },
    h => { Writable => 'real' },
);
my %acdseeDim = (
    STRUCT_NAME => 'ACDSeeDimensions',
    NAMESPACE   => { 'acdsee-stDim' => 'http://ns.acdsee.com/sType/Dimensions#' },
    w    => { Writable => 'real' },
    h    => { Writable => 'real' },
    unit => { },
);
my %acdseeRegion = (
    STRUCT_NAME => 'ACDSeeRegion',
    NAMESPACE   => 'acdsee-rs',
    Name           => { },
    NameAssignType => { },
    Type           => { },
    DLYArea        => { Struct => \%acdseeArea },
    ALYArea        => { Struct => \%acdseeArea },
);
%Image::ExifTool::UserDefined::acdseeRS = (
    GROUPS    => { 0 => 'XMP', 1 => 'XMP-acdsee-rs', 2 => 'Image' },
    NAMESPACE => { 'acdsee-rs' => 'http://ns.acdsee.com/regions/' },
    WRITABLE  => 'string',
    Regions => {
        Struct => {
            STRUCT_NAME => 'ACDSeeRegions',
            NAMESPACE   => 'acdsee-rs',
            AppliedToDimensions => { Struct => \%acdseeDim },
            RegionList => { Struct => \%acdseeRegion, List => 'Bag' },
        },
    },
);
1;
)PERL";

std::string regions_config_path() {
  static std::mutex m;
  std::lock_guard lock(m);
  // ExifTool runs this file as code: it lives only in the checked private
  // folder, and is written again whenever it went missing (temp cleaners).
  auto dir = platform::private_temp_dir("tessavane");
  if (!dir) return std::string();
  fs::path target = *dir / "concordell_regions.config";
  std::error_code ec;
  {
    std::ifstream in(target, std::ios::binary);
    std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && have == REGIONS_CONFIG) return target.string();
  }
  fs::path tmp = *dir / ("concordell_regions.config." + std::to_string(::getpid()));
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << REGIONS_CONFIG;
    if (!f.flush()) return std::string();
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::string();
  }
  return target.string();
}

// ------------------------------------------------------- child supervision

namespace {

// Every live session child, so none outlives a normal exit of the program.
std::mutex g_live_mutex;
std::set<pid_t>& live_children() {
  static auto* s = new std::set<pid_t>();
  return *s;
}

void kill_live_children() {
  std::lock_guard lock(g_live_mutex);
  for (pid_t pid : live_children()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void register_child(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(kill_live_children);
    std::at_quick_exit(kill_live_children);
  });
  std::lock_guard lock(g_live_mutex);
  live_children().insert(pid);
}

void unregister_child(pid_t pid) {
  std::lock_guard lock(g_live_mutex);
  live_children().erase(pid);
}

// Children are started from one thread that lives as long as the process:
// a parent-death signal fires when the starting thread ends, so this makes it
// fire exactly when the program dies, whatever thread asked for the start.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* s = new Spawner();
    return *s;
  }
  std::unique_ptr<platform::Child> spawn(const std::vector<std::string>& argv, std::string* error) {
    std::packaged_task<std::unique_ptr<platform::Child>()> task(
        [&] { return platform::Child::spawn(argv, platform::Child::Options{}, error); });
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
  void loop() {
    for (;;) {
      std::packaged_task<std::unique_ptr<platform::Child>()> task;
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
  std::deque<std::packaged_task<std::unique_ptr<platform::Child>()>> queue_;
};

const char* setpriv_path() {
  static const std::string p = [] {
    for (const char* c : {"/usr/bin/setpriv", "/bin/setpriv"})
      if (::access(c, X_OK) == 0) return std::string(c);
    return std::string();
  }();
  return p.empty() ? nullptr : p.c_str();
}

// Writes all of `data` before `deadline`, without letting a dead reader raise
// SIGPIPE in the program. The child's input is non-blocking, so a child that
// stopped reading cannot hold a command past its time-out.
enum class WriteResult { Ok, Broken, Late };

WriteResult write_command(platform::Child& child, const std::string& data,
                          std::chrono::steady_clock::time_point deadline) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  WriteResult result = WriteResult::Ok;
  size_t off = 0;
  const int fd = child.stdin_fd();
  while (off < data.size()) {
    if (fd < 0) {
      result = WriteResult::Broken;
      break;
    }
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      result = WriteResult::Broken;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result = WriteResult::Late;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  if (result == WriteResult::Broken) {
    // Consume the SIGPIPE raised for this thread before unblocking.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

bool is_ready_line(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  return line.compare(i, 6, "{ready") == 0;
}

}  // namespace

// What the reader threads share with the session. Each child has a generation;
// a reader delivers only while its generation is the current one, so nothing
// of a replaced child reaches a command sent to the next.
struct ExiftoolBatch::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  bool ready = false;
  bool ended = false;  // the child's output closed before its end of response
  std::vector<std::string> lines;

  void reader(std::uint64_t gen, int fd) {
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
        std::lock_guard lock(m);
        if (gen != generation) continue;
        if (is_ready_line(line)) {
          ready = true;
          cv.notify_all();
        } else {
          // A file name that is not UTF-8 must not end the conversation.
          lines.push_back(utf8_text(line, false));
        }
      }
      buf.erase(0, start);
    }
    ::close(fd);
    std::lock_guard lock(m);
    if (gen == generation) {
      ready = true;
      ended = true;
      cv.notify_all();
    }
  }

  static void drain(int fd) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(fd);
  }
};

// ------------------------------------------------------------------ session

ExiftoolBatch::ExiftoolBatch(std::optional<std::string> et_path)
    : _shared(std::make_shared<Shared>()) {
  if (!et_path) et_path = find_exiftool();
  if (!et_path || et_path->empty()) throw ExiftoolNotFound();
  _et_path = *et_path;
  std::lock_guard lock(_lock);
  _start();
}

ExiftoolBatch::~ExiftoolBatch() { close(); }

int ExiftoolBatch::child_pid() const {
  std::lock_guard lock(_lock);
  return _proc ? _proc->pid() : -1;
}

void ExiftoolBatch::_stop_child(bool kill_first) {
  if (!_proc) return;
  if (kill_first) _proc->kill_group();
  _proc->wait(std::chrono::seconds(2));
  _proc->kill_group();  // the group may hold more than the leader
  unregister_child(_proc->pid());
  _proc.reset();  // closes the pipes and reaps
}

void ExiftoolBatch::_start() {
  _stop_child(true);

  // The wrapper below would start even when ExifTool cannot; check first.
  std::string exe = _et_path;
  if (exe.find('/') == std::string::npos) exe = lookup_on_search_path(exe).value_or(std::string());
  if (exe.empty() || ::access(exe.c_str(), X_OK) != 0)
    throw std::runtime_error("cannot start exiftool: " + _et_path + ": " +
                             std::strerror(exe.empty() ? ENOENT : errno));

  std::vector<std::string> argv;
  if (const char* sp = setpriv_path()) argv = {sp, "--pdeathsig", "KILL", "--"};
  argv.push_back(_et_path);
  if (std::string cfg = regions_config_path(); !cfg.empty()) {
    argv.push_back("-config");
    argv.push_back(cfg);
  }
  for (const char* a : {"-stay_open", "True", "-@", "-", "-common_args", "-charset", "utf8"})
    argv.push_back(a);

  std::string error;
  auto child = Spawner::instance().spawn(argv, &error);
  if (!child) throw std::runtime_error("cannot start exiftool: " + error);
  register_child(child->pid());

  int out_fd = ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 3);
  int err_fd = ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 3);
  // Our copies in the Child object are not read; the threads own theirs.
  child->close_stdout();
  child->close_stderr();
  ::fcntl(child->stdin_fd(), F_SETFL, ::fcntl(child->stdin_fd(), F_GETFL) | O_NONBLOCK);
  _proc = std::move(child);

  std::uint64_t gen;
  {
    std::lock_guard lock(_shared->m);
    gen = ++_shared->generation;
    _shared->ready = false;
    _shared->ended = false;
    _shared->lines.clear();
  }
  auto shared = _shared;
  if (out_fd >= 0) std::thread([shared, gen, out_fd] { shared->reader(gen, out_fd); }).detach();
  if (err_fd >= 0) std::thread([err_fd] { Shared::drain(err_fd); }).detach();
}

std::string ExiftoolBatch::execute(const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) {
  std::lock_guard lock(_lock);
  if (_closed) throw std::runtime_error("exiftool session is closed");

  std::string text;
  for (const auto& a : args) {
    std::string why;
    auto line = encode_exiftool_arg(a, &why);
    if (!line) throw std::invalid_argument(why);
    text += *line;
    text += '\n';
  }
  text += "-execute\n";

  if (!_proc) _start();  // a failed restart earlier left none
  // File times have coarse ticks on some file systems: allow one second.
  const auto started = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  // A child killed mid-command may leave a half-written copy beside a photo.
  auto restart = [&] {
    _start();
    remove_killed_write_leftovers(args, started);
  };
  {
    std::lock_guard l(_shared->m);
    _shared->ready = false;
    _shared->lines.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (write_command(*_proc, text, deadline) != WriteResult::Ok) {
    restart();
    return TIMEOUT;
  }
  std::vector<std::string> lines;
  {
    std::unique_lock l(_shared->m);
    if (!_shared->cv.wait_until(l, deadline, [&] { return _shared->ready; })) {
      l.unlock();
      restart();
      return TIMEOUT;
    }
    if (_shared->ended) {
      // The child died mid-command: what it printed is not a whole answer.
      l.unlock();
      restart();
      return TIMEOUT;
    }
    lines.swap(_shared->lines);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void ExiftoolBatch::close() {
  std::lock_guard lock(_lock);
  if (_closed) return;
  _closed = true;
  if (!_proc) return;
  bool asked =
      write_command(*_proc, "-stay_open\nFalse\n",
                    std::chrono::steady_clock::now() + std::chrono::seconds(5)) == WriteResult::Ok;
  _proc->close_stdin();
  if (!asked || !_proc->wait(std::chrono::seconds(5))) _proc->kill_group();
  _stop_child(false);
  std::lock_guard l(_shared->m);
  ++_shared->generation;  // whatever the old reader still sees goes nowhere
  _shared->ready = true;
  _shared->cv.notify_all();
}

}  // namespace tess::sync
