// HTTP client over libcurl. Only http and https, also across redirects.
// Calls never throw: transport trouble comes back in Response::error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tess::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Open connections, DNS answers and TLS sessions kept between the requests that name
// the same share, so a client talking to one service often pays its handshakes once.
// Requests may use one share from several threads at the same time.
class ConnectionShare {
 public:
  ConnectionShare();
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  void* handle() const;  // the libcurl share

  struct Impl;  // the share and its locks (public for libcurl's lock callbacks)

 private:
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};          // whole transfer; zero: none
  std::chrono::milliseconds connect_timeout{15000};  // zero: curl's default
  // Fails the transfer when no byte arrives for this long (whole seconds; zero: no limit).
  // Large downloads use it in place of `timeout`, which would cap the whole transfer.
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = true;
  std::string user_agent;
  // When set, the body is streamed into this file instead of Response::body.
  std::filesystem::path output_file;
  // False: an answer with status 400 or above ends the transfer as soon as its
  // status is known; nothing of its body reaches `body`, the file or
  // `progress` (Response: the status, transport_ok, error "HTTP <status>").
  bool read_error_body = true;
  // Called with (received, total or 0 when unknown); returning false aborts.
  std::function<bool(std::uint64_t, std::uint64_t)> progress;
  // Polled during the transfer; true aborts it.
  const std::atomic<bool>* cancel = nullptr;
  // Connections to reuse (none: the request opens and closes its own).
  std::shared_ptr<ConnectionShare> share;
};

struct Response {
  bool transport_ok = false;  // a complete HTTP answer arrived
  bool timed_out = false;
  bool cancelled = false;
  long status = 0;
  std::string body;
  Headers headers;  // names lower-cased
  std::string error;
  bool ok() const { return transport_ok && status >= 200 && status < 300; }
  std::string header(const std::string& lower_name) const;
};

Response fetch(const Request& req);

Response get(const std::string& url,
             std::chrono::milliseconds timeout = std::chrono::milliseconds{30000},
             Headers headers = {});
Response post_json(const std::string& url, const std::string& json_body,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds{30000},
                   Headers headers = {});

// Percent-encodes a query component.
std::string url_encode(const std::string& text);

// True when `url` is an absolute http or https address.
bool is_http_url(const std::string& url);

}  // namespace tess::net
