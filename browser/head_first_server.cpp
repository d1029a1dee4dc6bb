#include "browser/head_first_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tess::browser {

using Clock = std::chrono::steady_clock;

namespace {

thread_local bool t_close_after = false;

struct Conn {
  int fd = -1;
  std::string buf;             // bytes read and not yet handled
  Clock::time_point since;     // when it began waiting
  Clock::time_point deadline;  // when waiting ends
  std::size_t served = 0;
  std::size_t scanned = 0;   // bytes of buf searched for the end of the head
  std::size_t head_end = 0;  // 0 until the blank line ending the head is in
  bool head_started = false;
  bool bare_lf = false;  // a line of the head ends in a line feed alone
  bool gone = false;     // the client closed its end, or the read failed
  bool closing = false;  // answered and shut for writing; the rest is read and dropped

  // Searches only the bytes not yet searched for the blank line.
  bool find_head_end() {
    if (head_end) return true;
    const char* d = buf.data();
    const std::size_t n = buf.size();
    std::size_t from = scanned;
    while (from < n) {
      const void* hit = std::memchr(d + from, '\n', n - from);
      if (!hit) {
        from = n;
        break;
      }
      const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
      if (i == 0 || d[i - 1] != '\r') bare_lf = true;
      // "\n\n" or "\n\r\n": wait for the byte(s) that tell.
      if (i + 1 >= n || (d[i + 1] == '\r' && i + 2 >= n)) {
        from = i;
        break;
      }
      if (d[i + 1] == '\n' || (d[i + 1] == '\r' && d[i + 2] == '\n')) {
        head_end = i + (d[i + 1] == '\n' ? 2 : 3);
        if (d[i + 1] == '\n') bare_lf = true;
        return true;
      }
      from = i + 1;
    }
    scanned = from;
    return false;
  }

  // Ready for its next request, with what was already read of it.
  void start_waiting(const ConnectionLimits& limits) {
    scanned = head_end = 0;
    bare_lf = false;
    since = Clock::now();
    head_started = !buf.empty();
    deadline = since + (head_started ? limits.head_timeout : limits.idle_timeout);
    find_head_end();
  }

  // A whole head a worker may take: within the limit and with CRLF line ends.
  bool servable(const ConnectionLimits& limits) const {
    return head_end && head_end <= limits.max_head && !bare_lf;
  }
};

void close_fd(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) return -1;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// A connection's socket for one request: the bytes already read first, then
// the socket, all of it before the request's deadline.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, std::string pending, Clock::time_point read_deadline,
             std::chrono::milliseconds write_wait)
      : fd_(fd),
        pending_(std::move(pending)),
        read_deadline_(read_deadline),
        write_wait_(write_wait) {}

  bool is_readable() const override {
    // What is held goes first: the client may wait for it (100 Continue).
    return at_ < pending_.size() || (flush() && wait_for(fd_, POLLIN, read_deadline_) > 0);
  }
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, Clock::now() + write_wait_) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (at_ >= pending_.size()) {
      if (!flush()) return -1;
      pending_.clear();
      at_ = 0;
      char chunk[4096];
      // Bytes already there are taken without a poll first.
      ssize_t n = io([&] { return ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT); }, POLLIN,
                     read_deadline_);
      if (n <= 0) return n;
      pending_.assign(chunk, static_cast<std::size_t>(n));
    }
    std::size_t n = std::min(size, pending_.size() - at_);
    std::memcpy(ptr, pending_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  // Small writes (an answer's head) are held to leave with what follows (its
  // body) in one send: the client wakes once, not twice. Part of the held
  // bytes sent counts as 0 bytes of this write.
  ssize_t write(const char* ptr, size_t size) override {
    if (held_.size() + size <= HOLD) {
      held_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (held_.empty()) return send_now(ptr, size, nullptr, 0);
    const std::size_t before = held_.size() - held_at_;
    ssize_t n = send_now(held_.data() + held_at_, before, ptr, size);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) < before) {
      held_at_ += static_cast<std::size_t>(n);
      return 0;
    }
    held_.clear();
    held_at_ = 0;
    return n - static_cast<ssize_t>(before);
  }
  // Sends what is held; false when the client takes none of it in time.
  bool flush() const {
    while (held_at_ < held_.size()) {
      ssize_t n = send_now(held_.data() + held_at_, held_.size() - held_at_, nullptr, 0);
      if (n < 0) return false;
      held_at_ += static_cast<std::size_t>(n);
    }
    held_.clear();
    held_at_ = 0;
    return true;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // What the client sent beyond this request (a pipelined next one).
  std::string leftover() { return pending_.substr(std::min(at_, pending_.size())); }

 private:
  static constexpr std::size_t HOLD = 16 * 1024;

  // One or two buffers in one call, without blocking past the write wait.
  ssize_t send_now(const char* a, std::size_t a_len, const char* b, std::size_t b_len) const {
    iovec parts[2] = {{const_cast<char*>(a), a_len}, {const_cast<char*>(b), b_len}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = b ? 2 : 1;
    return io([&] { return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); }, POLLOUT,
              Clock::now() + write_wait_);
  }

  // The call, then while the socket is not ready a wait for it until the
  // deadline; -1 when that passes.
  template <class Call>
  ssize_t io(Call call, short events, Clock::time_point deadline) const {
    for (;;) {
      ssize_t n = call();
      if (n >= 0 || errno == EINTR) {
        if (n >= 0) return n;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      if (wait_for(fd_, events, deadline) <= 0) return -1;
    }
  }

  int fd_;
  std::string pending_;
  std::size_t at_ = 0;
  mutable std::string held_;  // written, not yet sent
  mutable std::size_t held_at_ = 0;
  Clock::time_point read_deadline_;
  std::chrono::milliseconds write_wait_;
};

// The library's accept loop hands each socket straight over (no thread of its own).
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// A short answer to a head refused before any worker sees it.
void refuse_head(Conn& c, int status, Clock::time_point now) {
  const char* text = status == 431 ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                   : "HTTP/1.1 400 Bad Request\r\n";
  std::string answer = std::string(text) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  ssize_t n;
  do {
    n = ::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Closing with unread bytes would reset the connection, and the client
  // could lose the answer: its end is shut, and what it still sends dropped.
  ::shutdown(c.fd, SHUT_WR);
  c.closing = true;
  c.buf.clear();
  c.deadline = now + std::chrono::seconds(2);
}

}  // namespace

struct HeadFirstServer::State {
  ConnectionLimits limits;
  std::function<bool(Conn&)> serve;  // one request; true: keep the connection

  std::mutex mutex;
  std::condition_variable work_ready;
  std::vector<Conn> arriving;             // for the waiting thread
  std::deque<Conn> ready;                 // whole heads, for the workers
  std::atomic<bool> stopping{false};      // set under the mutex
  std::atomic<std::size_t> lingering{0};  // workers waiting on a connection of their own
  int wake_fd = -1;
  std::thread waiter;
  std::vector<std::thread> workers;

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // A new or returned connection starts waiting for its next head.
  void add_waiting(Conn c) {
    {
      std::lock_guard g(mutex);
      if (!stopping) {
        arriving.push_back(std::move(c));
        c.fd = -1;
      }
    }
    if (c.fd >= 0)
      close_fd(c.fd);
    else
      wake();
  }

  // Reads what the client sent so far into its head.
  void pull(Conn& c) const;
  // What a waiting connection comes to on a pass: kept, handed or closed.
  enum class Next { Keep, Hand, Close };
  Next sort_out(Conn& c, Clock::time_point now) const;
  void wait_loop();
  void work_loop();
  // Serves a connection for as long as its next requests come quickly.
  void serve_connection(Conn c);
  // Waits up to the linger time for the next request, if few enough
  // workers do already; true when a whole head came.
  bool linger_for_next(Conn& c);
};

void HeadFirstServer::State::pull(Conn& c) const {
  char chunk[16384];
  // A refused client's bytes are dropped a few reads a pass, so one that
  // sends without end cannot hold this thread.
  for (int reads = 0; reads < 16;) {
    ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      c.gone = true;
      return;
    }
    if (c.closing) {
      ++reads;
      continue;
    }
    // The first byte of a request starts its head's time.
    if (!c.head_started) {
      c.head_started = true;
      c.deadline = Clock::now() + limits.head_timeout;
    }
    c.buf.append(chunk, static_cast<std::size_t>(got));
    return;
  }
}

HeadFirstServer::State::Next HeadFirstServer::State::sort_out(Conn& c,
                                                              Clock::time_point now) const {
  if (c.closing) return c.gone || now >= c.deadline ? Next::Close : Next::Keep;
  // What arrived since the last look counts, however late this thread runs.
  if (!c.head_end && !c.gone && now >= c.deadline) pull(c);
  if (c.find_head_end()) {
    if (c.servable(limits)) return Next::Hand;
    refuse_head(c, c.head_end > limits.max_head ? 431 : 400, now);
    return Next::Keep;
  }
  if (c.gone) return Next::Close;
  if (c.buf.size() > limits.max_head) {
    refuse_head(c, 431, now);
    return Next::Keep;
  }
  return now >= c.deadline ? Next::Close : Next::Keep;
}

void HeadFirstServer::State::wait_loop() {
  std::vector<Conn> waiting, fresh;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard g(mutex);
      if (stopping) break;
      fresh.swap(arriving);
    }
    // A head sent with the connection is read before any is dropped for
    // room: a page's new request is not lost among many newer idle ones.
    for (auto& c : fresh) {
      pull(c);
      waiting.push_back(std::move(c));
    }
    fresh.clear();
    const auto now = Clock::now();
    std::vector<Conn> keep, handed;
    for (auto& c : waiting) {
      switch (sort_out(c, now)) {
        case Next::Hand:
          handed.push_back(std::move(c));
          break;
        case Next::Close:
          close_fd(c.fd);
          break;
        case Next::Keep:
          keep.push_back(std::move(c));
          break;
      }
    }
    waiting = std::move(keep);
    // Too many waiting: the longest waiting go first.
    if (waiting.size() > limits.max_waiting) {
      std::sort(waiting.begin(), waiting.end(),
                [](const Conn& a, const Conn& b) { return a.since > b.since; });
      for (std::size_t i = limits.max_waiting; i < waiting.size(); ++i) close_fd(waiting[i].fd);
      waiting.resize(limits.max_waiting);
    }
    if (!handed.empty()) {
      {
        std::lock_guard g(mutex);
        for (auto& c : handed) ready.push_back(std::move(c));
      }
      // One worker for each, not all of them for every one.
      for (std::size_t i = 0; i < handed.size(); ++i) work_ready.notify_one();
    }

    fds.assign(1, pollfd{wake_fd, POLLIN, 0});
    auto next = now + std::chrono::seconds(1);
    for (const auto& c : waiting) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait_ms, 0) + 1));
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (n <= 0) continue;
    if (fds[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) pull(waiting[i - 1]);
  }
  for (auto& c : waiting) close_fd(c.fd);
}

bool HeadFirstServer::State::linger_for_next(Conn& c) {
  // A quarter of the workers (at least one) never linger, so a connection
  // handed over finds one free.
  const std::size_t count = std::max<std::size_t>(limits.workers, 1);
  const std::size_t reserve = std::max<std::size_t>(1, count / 4);
  if (lingering.fetch_add(1) + reserve >= count || stopping) {
    lingering.fetch_sub(1);
    pull(c);  // what is in already still counts
    return c.find_head_end() && c.servable(limits);
  }
  const auto until = std::min(Clock::now() + limits.linger, c.deadline);
  while (!c.gone && !c.find_head_end() && c.buf.size() <= limits.max_head &&
         wait_for(c.fd, POLLIN, until) > 0)
    pull(c);
  lingering.fetch_sub(1);
  return c.servable(limits);
}

void HeadFirstServer::State::serve_connection(Conn c) {
  for (;;) {
    bool keep = false;
    try {
      keep = serve(c);
    } catch (...) {
      keep = false;  // the library answers a handler's exception itself; anything else ends it
    }
    if (!keep) {
      close_fd(c.fd);
      return;
    }
    c.start_waiting(limits);
    // The next request, pipelined, sent at once or soon, stays on this worker.
    if ((c.head_end ? c.servable(limits) : linger_for_next(c)) && !stopping) continue;
    add_waiting(std::move(c));
    return;
  }
}

void HeadFirstServer::State::work_loop() {
  for (;;) {
    Conn c;
    {
      std::unique_lock g(mutex);
      work_ready.wait(g, [&] { return stopping || !ready.empty(); });
      if (ready.empty()) return;  // stopping
      c = std::move(ready.front());
      ready.pop_front();
    }
    serve_connection(std::move(c));
  }
}

HeadFirstServer::HeadFirstServer(ConnectionLimits limits)
    : limits_(limits), state_(std::make_shared<State>()) {
  new_task_queue = [] { return new HandOver; };
  auto& s = *state_;
  s.limits = limits;
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) throw std::runtime_error("no event descriptor for the server");
  s.serve = [this](Conn& c) {
    const auto read_deadline = Clock::now() + limits_.body_timeout;
    ConnStream strm(c.fd, std::move(c.buf), read_deadline,
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::seconds(write_timeout_sec_) +
                        std::chrono::microseconds(write_timeout_usec_)));
    const bool last = ++c.served >= limits_.keep_alive_requests;
    bool closed = false;
    t_close_after = false;
    const bool ok = process_request(strm, last, closed, nullptr);
    const bool sent = strm.flush();
    c.buf = strm.leftover();
    return ok && sent && !closed && !last && !t_close_after;
  };
  s.waiter = std::thread([&s] { s.wait_loop(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(limits.workers, 1); ++i)
    s.workers.emplace_back([&s] { s.work_loop(); });
}

HeadFirstServer::~HeadFirstServer() {
  stop_connections();
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
}

void HeadFirstServer::close_after_answer() { t_close_after = true; }

void HeadFirstServer::stop_connections() {
  auto& s = *state_;
  std::deque<Conn> dropped;
  {
    std::lock_guard g(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    dropped.swap(s.ready);
    for (auto& c : s.arriving) dropped.push_back(std::move(c));
    s.arriving.clear();
  }
  for (auto& c : dropped) close_fd(c.fd);
  s.wake();
  s.work_ready.notify_all();
  if (s.waiter.joinable()) s.waiter.join();
  for (auto& t : s.workers) t.join();  // after the requests they handle
  s.workers.clear();
}

bool HeadFirstServer::process_and_close_socket(socket_t sock) {
  Conn c;
  c.fd = sock;
  c.since = Clock::now();
  c.deadline = c.since + limits_.idle_timeout;
  state_->add_waiting(std::move(c));
  return true;
}

}  // namespace tess::browser
