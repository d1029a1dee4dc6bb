// Glimmerand's HTTP server on the loopback interface: thumbnails, full images
// and the viewer's data API for the program's own pages.
//
// Only those pages may use it. It listens on 127.0.0.1 at a port the system
// picks, and every request but a preflight (OPTIONS) must name the start's
// random 128-bit token as its first path segment and carry the Host
// "127.0.0.1:<port>"; anything else gets 403, so neither another local user
// nor a web page (also through DNS rebinding) can read photos, paths or GPS
// positions or start writes. The second segment is the catalogue generation
// the page was given: an image of an older generation gets 404 and an API
// call 409, so a cached picture or a lingering viewer never reaches the next
// folder's photo at the same index.
//
//   GET  /<token>/<gen>/thumb/<idx>?w=<width>   JPEG, max-age one day
//   GET  /<token>/<gen>/full/<idx>              JPEG, max-age 60 s
//   GET  /<token>/<gen>/api/<action>?idx=...    JSON
//   POST /<token>/<gen>/api/<action>            JSON body, JSON answer
//   OPTIONS any                                 204 with the CORS headers
//
// Bodies over 1 MiB get 413, methods other than GET, POST and OPTIONS 501,
// requests whose parameters cannot be read a 400 JSON error. Slow or idle
// clients hold no request thread (head_first_server.h).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "suite/imagecache/image_catalogue.h"

namespace tess::browser {

class GalleryApi;

// Thumbnail bytes most recently sent, by cache key; bounded by entry count.
class ThumbLRU {
 public:
  explicit ThumbLRU(std::size_t maxsize = 500) : maxsize_(maxsize) {}
  // A hit becomes the most recently used entry.
  std::optional<std::string> get(const std::string& key);
  bool contains(const std::string& key) const;  // without counting as a use
  // Adds or replaces; beyond the capacity the least recently used entry goes.
  void put(const std::string& key, std::string data);
  void clear();
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  mutable std::mutex mutex_;
  std::size_t maxsize_;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> map_;
};

// The query of a request: decoded names to their non-empty values, in order.
using ApiParams = std::multimap<std::string, std::string>;

// A parameter that cannot be read; answered as 400 with its message.
struct ApiBadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ApiReply {
  int status = 200;
  nlohmann::json body;
};

struct ApiRequest {
  const ApiParams& params;
  const nlohmann::json& body;  // POST only; an empty object for no or non-JSON body
  GalleryApi& api;
};

// The first value of `name`, else `fallback`.
std::string api_param(const ApiParams& params, const std::string& name,
                      const std::string& fallback);
// The first value as a decimal integer (`fallback` when absent); ApiBadRequest
// when it is not one.
long long api_int_param(const ApiParams& params, const std::string& name, long long fallback);

// An image index as the methods take it: a value outside 0..INT_MAX becomes
// -1, an unknown photo, instead of wrapping onto another one.
int api_index(long long value);
// The first value of `name` as an image index (`fallback` when absent).
int api_index_param(const ApiParams& params, const std::string& name, int fallback);
// An index in a JSON body: numbers as api_index (fractions cut); other
// values throw nlohmann's type error.
int json_index(const nlohmann::json& value);

// Widths a page may ask thumbnails in; others get 400.
inline constexpr int MAX_THUMB_WIDTH = 4096;

using ApiAction = std::function<ApiReply(const ApiRequest&)>;

struct ServerOptions {
  std::string token;                // empty: 16 random bytes in hex
  std::filesystem::path thumb_dir;  // empty: thumb_cache_dir()
  std::size_t threads = 32;         // requests handled at once
  std::size_t keep_alive_requests = 1000;
  std::size_t max_body = 1 << 20;  // also for chunked bodies
  // A request's line and headers must arrive within head_timeout of its
  // first byte; a kept-alive connection may wait idle_timeout for its next
  // request; at most max_waiting connections wait at once (the longest
  // waiting go first). Waiting connections hold no request thread.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{5'000};
  std::size_t max_waiting = 256;
  // Whether the peer of a connection is still there (local port, peer port);
  // default: the kernel's TCP table.
  std::function<bool(int local_port, int remote_port)> client_alive;
};

class ThumbnailServer {
 public:
  ThumbnailServer(ImageStore& store, ServerOptions opts = {});
  ~ThumbnailServer();
  ThumbnailServer(const ThumbnailServer&) = delete;
  ThumbnailServer& operator=(const ThumbnailServer&) = delete;

  // The bridge object whose methods the data API calls; until set, every API
  // request answers 500 "API not available".
  void set_api(GalleryApi* api) { api_.store(api); }

  // Binds 127.0.0.1 at a free port and serves on a thread of its own.
  // Throws std::runtime_error when no port can be bound.
  void start();
  // Stops taking connections, closes the idle ones and waits for the
  // requests still running.
  void shutdown();

  int port() const { return port_.load(); }  // 0 before start()
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/<token>/<generation>"
  std::string base_address(std::uint64_t generation) const;

  ThumbLRU& mem_cache() { return mem_cache_; }
  const std::filesystem::path& thumb_dir() const { return thumb_dir_; }

  // The data API: GET and POST actions by name; later parts add theirs.
  void add_get_action(const std::string& name, ApiAction action);
  void add_post_action(const std::string& name, ApiAction action);

  // Thumbnails (image index, width) of `generation` the page will ask for
  // next, made ahead of their requests with the decode slots those leave
  // free: the page's web view keeps only a few requests open to one server.
  // They go to the caches as a request's would; one being made for a request
  // is waited for, not made twice. The newest 256 waiting are kept.
  // `predicted`: the program's own guess of the page's first screen, made
  // only while the page has named none; its first names drop what is left.
  void prepare_thumbs(std::uint64_t generation, const std::vector<std::pair<int, int>>& thumbs,
                      bool predicted = false);

  // A thumbnail's JPEG bytes from the memory cache, the thumbnail folder or
  // made now (then written there, recorded and kept in memory); nullopt when
  // the photo cannot be read or `alive` (when given) answers false.
  std::optional<std::string> thumbnail(const std::string& filepath, int width,
                                       const std::function<bool()>& alive = {});

  struct Impl;

 private:
  ImageStore& store_;
  std::string token_;
  std::filesystem::path thumb_dir_;
  ServerOptions opts_;
  std::atomic<GalleryApi*> api_{nullptr};
  std::atomic<int> port_{0};
  ThumbLRU mem_cache_;
  std::mutex actions_mutex_;
  std::map<std::string, ApiAction> get_actions_, post_actions_;
  std::unique_ptr<Impl> impl_;

  std::mutex making_mutex_;  // thumbnails being made, by cache key
  std::condition_variable making_cv_;
  std::set<std::string> making_;

  std::mutex prepare_mutex_;
  std::condition_variable prepare_cv_;
  std::deque<std::tuple<std::uint64_t, int, int>> prepare_queue_;
  std::deque<std::tuple<std::uint64_t, int, int>> predicted_queue_;
  std::vector<std::thread> preparers_;  // started on the first call
  bool prepare_stop_ = false;
};

// True while the TCP connection 127.0.0.1:local_port <- 127.0.0.1:remote_port
// is established, or its peer ended only its sending side and still reads
// (Linux: sock_diag); a peer that closed its socket reads as gone.
bool tcp_peer_connected(int local_port, int remote_port);

// "<random 128 bits in hex>"
std::string make_server_token();

}  // namespace tess::browser
