// An HTTP server (cpp-httplib) whose workers are handed only connections that
// have sent a whole request head.
//
// The library gives every connection a worker of its own for as long as it
// stays open, so a few clients sending their headers a byte at a time, or
// many idle kept-alive connections, leave no worker for anyone else. Here one
// thread waits on all open connections at once: it reads each request line
// and its headers, drops a connection whose head takes too long, that stays
// idle too long between requests, or that is the oldest waiting when too many
// wait, and passes a connection to a worker only once its head is complete.
// A head over max_head is answered 431, one with bare line feeds 400.
// After the answer a worker keeps the connection while its next request is
// already in, or arrives within `linger` (most workers only, so some are
// always free for others); else the connection goes back to waiting.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tess::browser {

struct ConnectionLimits {
  std::size_t workers = 32;  // requests handled at once
  // From a request's first byte to the end of its headers.
  std::chrono::milliseconds head_timeout{10'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{5'000};
  // Reading the rest of a request (its body) once the head is in.
  std::chrono::milliseconds body_timeout{30'000};
  // Connections waiting for a head; beyond it the longest waiting goes.
  std::size_t max_waiting = 256;
  std::size_t max_head = 64 * 1024;
  // How long a worker waits for a kept-alive connection's next request.
  std::chrono::milliseconds linger{50};
  std::size_t keep_alive_requests = 1000;
};

class HeadFirstServer : public httplib::Server {
 public:
  explicit HeadFirstServer(ConnectionLimits limits = {});
  ~HeadFirstServer() override;

  // Ends the connection of the request being handled on the calling thread
  // once its answer is written (a refused request's body is never read).
  static void close_after_answer();

  // After stop(): closes the waiting connections, lets the requests being
  // handled finish, then ends the workers. Called once.
  void stop_connections();

  struct State;

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace tess::browser
