#include "browser/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <vector>

#include "browser/gallery_api.h"
#include "browser/head_first_server.h"
#include "suite/corrupt_register.h"
#include "suite/file_read.h"
#include "suite/imagecache/text_utils.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/json_read.h"
#include "suite/log.h"

namespace fs = std::filesystem;

namespace tess::browser {

// ---- memory cache ----

std::optional<std::string> ThumbLRU::get(const std::string& key) {
  // Shares ownership of the bytes, so they outlive the lock even if another thread replaces or
  // evicts the entry during the copy.
  std::shared_ptr<const std::string> data;
  {
    std::lock_guard g(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // Moves the node to the back, the most recently used end, without copying it; the iterator
    // kept in map_ stays valid.
    order_.splice(order_.end(), order_, it->second);
    data = it->second->second;
  }
  return *data;  // copied outside the lock
}

// Leaves the order alone, so asking whether an entry exists does not protect it from eviction.
bool ThumbLRU::contains(const std::string& key) const {
  std::lock_guard g(mutex_);
  return map_.count(key) != 0;
}

void ThumbLRU::put(const std::string& key, std::string data) {
  // Wrapped before locking, which keeps the allocation out of the time others wait.
  auto shared = std::make_shared<const std::string>(std::move(data));
  std::lock_guard g(mutex_);
  auto it = map_.find(key);
  // Replacing an entry does not change the count, so this path needs no eviction.
  if (it != map_.end()) {
    it->second->second = std::move(shared);
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.emplace_back(key, std::move(shared));
  map_[key] = std::prev(order_.end());
  // A put adds at most one entry, so removing one is enough: with room for two, adding a, b, c
  // drops a. The limit counts entries, not bytes. The map goes first because its key is read from
  // the list node.
  if (order_.size() > maxsize_) {
    map_.erase(order_.front().first);
    order_.pop_front();
  }
}

void ThumbLRU::clear() {
  std::lock_guard g(mutex_);
  order_.clear();
  map_.clear();
}

std::size_t ThumbLRU::size() const {
  std::lock_guard g(mutex_);
  return order_.size();
}

// ---- helpers ----

std::string make_server_token() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; anything else throws, so a server does not start with a
  // guessable token.
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no random bytes for the token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives "a7", and 16 bytes give 32 characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

// The inode tells whether a process still holds the socket: the kernel keeps a closed one for a
// while with inode 0.
struct TcpState {
  int state = -1;  // -1: no such socket
  unsigned inode = 0;
};

// The kernel's record of the socket 127.0.0.1:from -> 127.0.0.1:to, looked up
// by its addresses (sock_diag): exact, where reading /proc/net/tcp while
// sockets come and go can miss a line. nullopt when the lookup cannot be made.
std::optional<TcpState> tcp_socket_state(int from, int to) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval wait{1, 0};  // the kernel answers at once; this only bounds a surprise
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Header and request lie one after the other and are sent as a single message; the braces zero
  // the fields not set below.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket described and sends a single answer, so
  // one recv is enough.
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, since a half-closed socket is just what the caller needs to see.
  ask.request.idiag_states = ~0u;
  // Ports and addresses go in network byte order. Source and destination are as seen from the
  // socket asked about, so the caller swaps the ports to ask about the other end.
  ask.request.id.idiag_sport = htons(static_cast<std::uint16_t>(from));
  ask.request.id.idiag_dport = htons(static_cast<std::uint16_t>(to));
  ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  // No cookie is known here, so the lookup goes by addresses and ports alone.
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<TcpState> out;
  alignas(nlmsghdr) char answer[8192];
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    ssize_t n;
    do {
      // Repeated after a signal only; a timeout also gives a negative n but ends the loop and
      // leaves the result empty.
      n = ::recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    auto* msg = reinterpret_cast<nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(msg, static_cast<unsigned>(n))) {
      if (msg->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        auto* info = static_cast<inet_diag_msg*>(NLMSG_DATA(msg));
        out = TcpState{info->idiag_state, info->idiag_inode};
      } else if (msg->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(msg));
        // "No entry" is a real answer and becomes state -1; any other error leaves nullopt,
        // meaning it cannot be told. tcp_peer_connected treats the two differently.
        if (err->error == -ENOENT) out = TcpState{};
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Decides from the kernel's view of both ends, which works here because client and server share
// one machine. Doubt counts as connected, so a failed lookup does not cost a waiting client its
// answer.
bool tcp_peer_connected(int local_port, int remote_port) {
  auto ours = tcp_socket_state(local_port, remote_port);
  if (!ours) return true;  // no way to tell: assume the client is there
  if (ours->state == TCP_ESTABLISHED) return true;
  // CLOSE-WAIT means the client's end-of-data has arrived, which alone does not say whether it
  // still reads. Other states, and -1 for no socket, mean the connection is over.
  if (ours->state != TCP_CLOSE_WAIT) return false;
  // The client ended only its sending side: its socket, still open, waits in
  // FIN-WAIT-1 or 2 and reads the answer. A socket it closed is nobody's
  // (inode 0).
  auto theirs = tcp_socket_state(remote_port, local_port);
  if (!theirs) return true;
  return (theirs->state == TCP_FIN_WAIT1 || theirs->state == TCP_FIN_WAIT2) && theirs->inode != 0;
}

// The fallback stands in for a missing name only, but parse_query drops empty values, so "w=" in a
// query gets it too.
std::string api_param(const ApiParams& params, const std::string& name,
                      const std::string& fallback) {
  auto it = params.find(name);
  return it == params.end() ? fallback : it->second;
}

namespace {

std::optional<long long> parse_int(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars takes a minus sign but no plus, so one plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: " +12 " gives 12, while "12px", an empty text and a
  // number beyond 64 bits give nullopt.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Only an absent name gets the fallback; text that is no number throws, so a mistyped value is not
// silently replaced.
long long api_int_param(const ApiParams& params, const std::string& name, long long fallback) {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  auto v = parse_int(it->second);
  if (!v) throw ApiBadRequest("invalid " + name + ": " + it->second);
  return *v;
}

// Values an int cannot hold, and negative ones, become -1, which lookups refuse as out of range. A
// plain cast would commonly turn 4294967296 into 0 and name the first photo.
int api_index(long long value) {
  return value < 0 || value > INT32_MAX ? -1 : static_cast<int>(value);
}

int api_index_param(const ApiParams& params, const std::string& name, int fallback) {
  return api_index(api_int_param(params, name, fallback));
}

int json_index(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    // Compared before narrowing, while the value still has its full unsigned range.
    const auto u = value.get<std::uint64_t>();
    return u > INT32_MAX ? -1 : static_cast<int>(u);
  }
  if (value.is_number_integer()) return api_index(value.get<long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range is tested before the cast, because converting a double that does not fit is
    // undefined. 2.9 gives 2, -0.5 gives 0, and NaN fails both comparisons and gives -1.
    return d > -1 && d < 2147483648.0 ? api_index(static_cast<long long>(d)) : -1;
  }
  // Reached by values that are not numbers: true becomes 1, while a string or null throws the
  // library's type error.
  return value.get<int>();
}

namespace {

int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "a%20b+c" gives "a b c" and "%2541" gives "%41". A percent sign without
// two hex digits after it is kept as sent: "100%" stays "100%".
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && from_hex(s[i + 1]) >= 0 &&
               from_hex(s[i + 2]) >= 0) {
      out += static_cast<char>(from_hex(s[i + 1]) * 16 + from_hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Query text to names and their non-empty values, in order.
ApiParams parse_query(std::string_view q) {
  ApiParams out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;  // a name without value counts as empty
    // Decoded after splitting, so an encoded "&" or "=" inside a value does not cut it.
    std::string value = url_decode(part.substr(eq + 1));
    if (value.empty()) continue;
    out.emplace(url_decode(part.substr(0, eq)), std::move(value));
  }
  return out;
}

// Path segments as sent (no percent-decoding), outer slashes stripped.
std::vector<std::string> split_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/t/7/thumb/12" gives four segments. A doubled slash inside the path gives an empty one:
  // "a//b" has three.
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    // At the last segment slash is npos and the length becomes huge; substr cuts it at the end of
    // the text.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void send_json(httplib::Response& res, const nlohmann::json& data, int status = 200) {
  res.status = status;
  // File names may hold bytes that are not UTF-8; the replace handler writes a substitute
  // character where dump would otherwise throw.
  res.set_content(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
  res.set_header("Access-Control-Allow-Origin", "*");
}

void send_error(httplib::Response& res, int status, const std::string& message = "") {
  res.status = status;
  if (!message.empty()) res.set_content(message, "text/plain; charset=utf-8");
}

void send_jpeg(httplib::Response& res, std::string data, const char* cache_control) {
  res.status = 200;
  res.set_header("Cache-Control", cache_control);
  res.set_header("Access-Control-Allow-Origin", "*");
  res.body = std::move(data);
  res.set_header("Content-Type", "image/jpeg");
}

// Whether `file` lies directly in `dir` (both as the file system resolves them).
bool directly_inside(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  // Resolves links and ".." first, so a path that merely begins with the folder's text does not
  // pass. Any error counts as not inside, and the caller then leaves the file alone.
  fs::path parent = fs::weakly_canonical(file, ec).parent_path();
  if (ec) return false;
  fs::path d = fs::weakly_canonical(dir, ec);
  return !ec && parent == d;
}

}  // namespace

// ---- server ----

struct ThumbnailServer::Impl {
  explicit Impl(const ConnectionLimits& limits) : svr(limits) {}
  HeadFirstServer svr;
  std::thread thread;
  // Becomes ready when the listening thread has left its loop, which shutdown() needs to know if
  // the server stops before it was seen running.
  std::future<void> stopped;
};

namespace {

ConnectionLimits limits_of(const ServerOptions& o) {
  // Body timeout, head size and linger are not set here and keep the defaults of ConnectionLimits.
  return {.workers = o.threads,
          .head_timeout = o.head_timeout,
          .idle_timeout = o.idle_timeout,
          .max_waiting = o.max_waiting,
          .keep_alive_requests = o.keep_alive_requests};
}

}  // namespace

// impl_ is built from opts_, not from the moved-from argument, so opts_ has to stay declared
// before impl_.
ThumbnailServer::ThumbnailServer(ImageStore& store, ServerOptions opts)
    : store_(store), opts_(std::move(opts)), impl_(std::make_unique<Impl>(limits_of(opts_))) {
  token_ = opts_.token.empty() ? make_server_token() : opts_.token;
  thumb_dir_ = opts_.thumb_dir.empty() ? thumb_cache_dir() : opts_.thumb_dir;
  if (!opts_.client_alive) opts_.client_alive = tcp_peer_connected;
}

ThumbnailServer::~ThumbnailServer() { shutdown(); }

// Uses the numeric host because refuse() compares the Host header with exactly this text. The port
// is known after start().
std::string ThumbnailServer::base_address(std::uint64_t generation) const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/" + token_ + "/" +
         std::to_string(generation);
}

// A name registered again replaces the earlier action. GET and POST have separate tables, so one
// name can mean different things in each.
void ThumbnailServer::add_get_action(const std::string& name, ApiAction action) {
  std::lock_guard g(actions_mutex_);
  get_actions_[name] = std::move(action);
}

void ThumbnailServer::add_post_action(const std::string& name, ApiAction action) {
  std::lock_guard g(actions_mutex_);
  post_actions_[name] = std::move(action);
}

namespace {

// Holds references to the server's members, so it must not be used after the server is gone; the
// server's destructor calls shutdown(), which ends the requests first.
struct Handler {
  ThumbnailServer& server;
  ImageStore& store;
  std::atomic<GalleryApi*>& api;
  const ServerOptions& opts;
  std::mutex& actions_mutex;
  std::map<std::string, ApiAction>& get_actions;
  std::map<std::string, ApiAction>& post_actions;

  // 403/413/501 before anything is read; true when answered.
  bool refuse(const httplib::Request& req, httplib::Response& res) const {
    if (req.method == "OPTIONS") return false;
    // A refused request's body is never read: its connection ends with the answer.
    if (req.method != "GET" && req.method != "POST") {
      HeadFirstServer::close_after_answer();
      send_error(res, 501, "Unsupported method");
      return true;
    }
    // The query is cut off first, so a slash inside it does not count as a path separator.
    auto segs = split_path(std::string_view(req.target).substr(0, req.target.find('?')));
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    if (segs.empty() || segs[0] != server.token() || req.get_header_value("Host") != host ||
        req.get_header_value_count("Host") != 1) {
      HeadFirstServer::close_after_answer();
      send_error(res, 403, "Forbidden");
      return true;
    }
    if (req.has_header("Content-Length")) {
      auto len = parse_int(req.get_header_value("Content-Length"));
      // Stops a body by its announced length; one of exactly max_body passes. A chunked body has
      // no length here and is measured while it is read.
      if (len && *len > static_cast<long long>(opts.max_body)) {
        HeadFirstServer::close_after_answer();
        send_error(res, 413, "Payload Too Large");
        return true;
      }
    }
    return false;
  }

  static void options(httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
  }

  // Segments after the token: generation first. nullopt: not a number.
  static std::optional<std::uint64_t> generation_of(const std::vector<std::string>& segs) {
    if (segs.size() < 2) return std::nullopt;
    auto g = parse_int(segs[1]);
    if (!g || *g < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*g);
  }

  void get(const httplib::Request& req, httplib::Response& res) const {
    std::string_view target(req.target);
    auto q = target.find('?');
    auto segs = split_path(target.substr(0, q));
    ApiParams params =
        parse_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    auto gen = generation_of(segs);
    // The min keeps the start within the vector when a path has fewer than two segments.
    std::vector<std::string> rest(segs.begin() + std::min<std::size_t>(segs.size(), 2), segs.end());
    if (!gen || rest.empty()) return send_error(res, 404, "Not Found");
    if (rest.size() == 2 && rest[0] == "thumb") {
      auto idx = parse_int(rest[1]);
      // A missing "w" means 300. One that is not a number leaves width empty and ends in the 404
      // below, while a number out of range gets 400.
      std::optional<long long> width = 300;
      if (params.count("w")) width = parse_int(api_param(params, "w", ""));
      if (idx && width) {
        // Also what would wrap: a width no page asks for never reaches the
        // generator, whose failures mark a photo corrupt.
        if (*width < 1 || *width > MAX_THUMB_WIDTH) return send_error(res, 400, "Bad Request");
        return thumbnail(req, res, *gen, *idx, static_cast<int>(*width));
      }
    } else if (rest.size() == 2 && rest[0] == "full") {
      if (auto idx = parse_int(rest[1])) return full_image(res, *gen, *idx);
    } else if (rest.size() >= 2 && rest[0] == "api") {
      // A GET action gets its input from the query and an empty body; post() does the reverse.
      return api_call(res, *gen, rest[1], params, nlohmann::json::object(), false);
    }
    send_error(res, 404, "Not Found");
  }

  void post(const httplib::Request& req, const std::string& text, httplib::Response& res) const {
    std::string_view target(req.target);
    auto segs = split_path(target.substr(0, target.find('?')));
    auto gen = generation_of(segs);
    // Four segments are needed: token, generation, "api" and the action's name.
    if (!gen || segs.size() < 4 || segs[2] != "api") return send_error(res, 404, "Not Found");
    nlohmann::json body = nlohmann::json::object();
    if (!text.empty()) {
      auto parsed = read_json(text, false);
      // Text that is not JSON leaves the empty object in place and the action still runs; valid
      // JSON of another kind, such as an array, is answered 400.
      if (!parsed.is_discarded()) body = std::move(parsed);
    }
    if (!body.is_object()) return send_json(res, {{"error", "the body is not a JSON object"}}, 400);
    api_call(res, *gen, segs[3], {}, body, true);
  }

  // The entry at idx when the catalogue is still at `gen`.
  std::optional<ImageEntry> entry(std::uint64_t gen, long long idx) const {
    // Checked before the cast, so a large number cannot shrink into the position of some other
    // photo.
    if (idx < 0 || idx > INT32_MAX) return std::nullopt;
    return store.get_in_generation(static_cast<int>(idx), gen);
  }

  void thumbnail(const httplib::Request& req, httplib::Response& res, std::uint64_t gen,
                 long long idx, int width) const;
  void full_image(httplib::Response& res, std::uint64_t gen, long long idx) const;
  void api_call(httplib::Response& res, std::uint64_t gen, const std::string& action,
                const ApiParams& params, const nlohmann::json& body, bool post) const;
};

void Handler::thumbnail(const httplib::Request& req, httplib::Response& res, std::uint64_t gen,
                        long long idx, int width) const {
  auto img = entry(gen, idx);
  if (!img) return send_error(res, 404, "Not Found");
  const std::string& filepath = img->path;
  // A hit in memory is sent at once, without asking the kernel whether the client is still there.
  if (auto hit = server.mem_cache().get(thumb_cache_key(filepath, width)))
    return send_jpeg(res, std::move(*hit), "public, max-age=86400");
  int local = server.port(), remote = req.remote_port;
  auto alive = opts.client_alive;
  auto jpeg = server.thumbnail(filepath, width, [&] { return alive(local, remote); });
  // An empty result has two causes: the generator gave up because the client left, or the photo
  // failed. Asking again here separates the 503 from the 500.
  if (!jpeg && !alive(local, remote)) {
    // Nobody waits for it, and nothing was wrong with the photo.
    HeadFirstServer::close_after_answer();
    return send_error(res, 503, "Client gone");
  }
  if (!jpeg) return send_error(res, 500, "Thumbnail generation failed");
  send_jpeg(res, std::move(*jpeg), "public, max-age=86400");
}

// Any photo as 8-bit sRGB JPEG bytes, upright for orientations 3, 6 and 8.
std::string encode_full_image(const std::string& path) {
  ensure_vips();
  vips::VImage img = vips::VImage::new_from_file(path.c_str());
  int orient = 1;
  // A photo without an orientation tag counts as 1.
  if (img.get_typeof(VIPS_META_ORIENTATION) != 0) orient = img.get_int(VIPS_META_ORIENTATION);
  img = apply_orientation(img, orient);
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  // JPEG has no transparency, so clear parts are laid on white; the library's default background
  // is black.
  if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", 255.0));
  if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  // Metadata is left out, so no orientation tag remains that would make a viewer turn the upright
  // pixels again.
  img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 95)->set("strip", true));
  // The library allocates the buffer and leaves it to the caller, so it is copied and then
  // released with g_free.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// A photo's bytes sent as they are read, through one small buffer: reading a
// 6 MB photo whole before sending cost about a millisecond more than serving it
// as a static file. A file that shrinks meanwhile ends the connection early.
class StreamedFile {
 public:
  explicit StreamedFile(const std::string& path) {
    do {
      // Opening is repeated after a signal. O_CLOEXEC keeps the descriptor out of child processes
      // started while a photo is being sent.
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
      throw std::runtime_error("cannot read " + path);
    // Taken once and announced as the content length; bytes added to the file later are not sent.
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~StreamedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;
  std::size_t size() const { return size_; }
  bool send(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    if (buffer_.empty()) buffer_.resize(256 * 1024);
    ssize_t n;
    do {
      // Sends one piece per call, and the library calls again with the offset moved on: 600 KB
      // goes as 256, 256 and 88. pread takes the offset directly, so no file position has to be
      // kept.
      n = ::pread(fd_, buffer_.data(), std::min(length, buffer_.size()),
                  static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    // Zero bytes means the file ended before the announced length; false makes the library break
    // off the answer.
    return n > 0 && sink.write(buffer_.data(), static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  std::vector<char> buffer_;
};

void Handler::full_image(httplib::Response& res, std::uint64_t gen, long long idx) const {
  auto img = entry(gen, idx);
  if (!img) return send_error(res, 404, "Not Found");
  std::string ext = lower_suffix(img->path);
  std::string body;
  try {
    // Files named as JPEG go out byte for byte, metadata included; other formats are converted
    // first.
    if (ext == ".jpg" || ext == ".jpeg") {
      // Shared with the callback, which the library runs after this method has returned; the file
      // closes when the last holder lets go.
      auto file = std::make_shared<StreamedFile>(img->path);
      res.status = 200;
      res.set_header("Cache-Control", "public, max-age=60");
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content_provider(
          file->size(), "image/jpeg",
          [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return file->send(offset, length, sink);
          });
      return;
    }
    body = encode_full_image(img->path);
  } catch (const std::exception& e) {
    // Covers a failed open or conversion. Once streaming has begun, a read error merely ends the
    // connection and flags nothing.
    flag_corrupt(img->path);
    return send_error(res, 500, e.what());
  }
  send_jpeg(res, std::move(body), "public, max-age=60");
}

void Handler::api_call(httplib::Response& res, std::uint64_t gen, const std::string& action,
                       const ApiParams& params, const nlohmann::json& body, bool post) const {
  // Loaded once, so the test and the call below use the same pointer even if it is changed
  // meanwhile.
  GalleryApi* a = api.load();
  if (!a) return send_json(res, {{"error", "API not available"}}, 500);
  if (store.generation() != gen) return send_json(res, {{"error", "another folder is open"}}, 409);
  // Copied under the lock and called after it, so a slow action does not hold up other requests or
  // the registering of actions.
  ApiAction fn;
  {
    std::lock_guard g(actions_mutex);
    auto& table = post ? post_actions : get_actions;
    auto it = table.find(action);
    if (it != table.end()) fn = it->second;
  }
  if (!fn)
    return send_json(
        res, {{"error", (post ? "unknown POST action: " : "unknown action: ") + action}}, 404);
  try {
    ApiReply reply = fn(ApiRequest{params, body, *a});
    // An exception from the action, or from building its answer, becomes a 400 with its text and
    // does not reach the library.
    send_json(res, reply.body, reply.status);
  } catch (const std::exception& e) {
    send_json(res, {{"error", e.what()}}, 400);
  }
}

}  // namespace

// Sets up the handlers, binds, and only then starts the listening thread. It throws when no port
// can be bound, in which case that thread was not started.
void ThumbnailServer::start() {
  // Started before any request thread: the library sets environment
  // variables, which a thread starting a child process may be reading.
  try {
    ensure_vips();
  } catch (const std::exception& e) {
    log::warning(std::string("thumbnails: ") + e.what());  // each request tries again
  }
  auto handler = std::make_shared<Handler>(
      Handler{*this, store_, api_, opts_, actions_mutex_, get_actions_, post_actions_});
  auto& svr = impl_->svr;
  svr.set_keep_alive_max_count(opts_.keep_alive_requests);
  // An answer's parts may leave in separate writes (a streamed photo); without
  // this each may wait for the peer's delayed acknowledgement.
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(opts_.max_body);
  // Runs before the library looks for a route. Refusals, OPTIONS and GET end here, so the routes
  // below see nothing but POST.
  svr.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    if (handler->refuse(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (req.method == "OPTIONS") {
      Handler::options(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET") {
      handler->get(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;  // POST: its body is read first
  });
  // The pattern matches any path, line breaks included; Handler::post takes the path apart itself.
  svr.Post(R"([\s\S]*)", [handler](const httplib::Request& req, httplib::Response& res) {
    handler->post(req, "", res);
  });
  // A body, sent with a length or in chunks, is read up to the cap only.
  std::size_t max_body = opts_.max_body;
  svr.Post(R"([\s\S]*)", [handler, max_body](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& read) {
    std::string body;
    bool too_big = false;
    const bool whole = read([&](const char* data, std::size_t n) {
      // Tested before appending, so the text in memory stays within the cap: with a cap of 10 and
      // 8 bytes held, a piece of 4 is refused. Returning false stops the reading.
      too_big = body.size() + n > max_body;
      if (!too_big) body.append(data, n);
      return !too_big;
    });
    if (!whole) {
      HeadFirstServer::close_after_answer();  // the rest of the body is not read
      // Reading also stops short when the connection breaks or the chunks are malformed; that
      // gives 400 rather than 413.
      return send_error(res, too_big ? 413 : 400, too_big ? "Payload Too Large" : "Bad Request");
    }
    handler->post(req, body, res);
  });
  auto listen_fd = std::make_shared<socket_t>(INVALID_SOCKET);
  // The library calls this with the socket while binding, which is how its descriptor becomes
  // known here. Setting a callback replaces the default one, so the defaults are applied by hand.
  svr.set_socket_options([listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    *listen_fd = sock;
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the loopback server could not bind a port");
  // The library listens with a queue of 5: a sixth connection arriving at
  // once (a page's parallel fetches) has its SYN dropped and retried a whole
  // second later. Listening again on the bound socket only lengthens the queue.
  if (*listen_fd != INVALID_SOCKET) ::listen(*listen_fd, SOMAXCONN);
  // Set before the thread starts, because the Host check of the first request already compares
  // against it. Connections made before then wait in the socket's queue.
  port_ = port;
  std::promise<void> done;
  // Taken before the promise moves into the thread.
  impl_->stopped = done.get_future();
  impl_->thread = std::thread([this, done = std::move(done)]() mutable {
    impl_->svr.listen_after_bind();
    done.set_value();
  });
}

// Gives the JPEG bytes, or nullopt if generating failed or was given up because alive() said no.
// Called by request threads and background threads alike, and blocks while another thread makes
// the same thumbnail.
std::optional<std::string> ThumbnailServer::thumbnail(const std::string& filepath, int width,
                                                      const std::function<bool()>& alive) {
  const std::string key = thumb_cache_key(filepath, width);
  {
    // One making at a time per thumbnail: a request for one being prepared
    // waits for it instead of decoding the photo again.
    std::unique_lock g(making_mutex_);
    making_cv_.wait(g, [&] { return !making_.count(key); });
    // Looked up again after the wait, since the other thread has usually just stored it. If that
    // one failed, this thread takes over. Test and insert share one lock, or two threads could
    // both begin.
    if (auto hit = mem_cache_.get(key)) return hit;
    making_.insert(key);
  }
  // Releases the key on every way out, early returns and exceptions included; a key left behind
  // would block later requests for that thumbnail forever.
  struct Made {
    ThumbnailServer& s;
    const std::string& key;
    ~Made() {
      {
        std::lock_guard g(s.making_mutex_);
        s.making_.erase(key);
      }
      s.making_cv_.notify_all();
    }
  } made{*this, key};
  std::error_code ec;
  // The cache key is also the file's name in the folder. What is read from disk goes into memory
  // under that name.
  auto from_disk = [&](const std::string& name) -> std::optional<std::string> {
    const fs::path file = thumb_dir_ / name;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto bytes = read_whole_file(file);
    if (bytes) mem_cache_.put(name, *bytes);
    return bytes;
  };
  if (auto bytes = from_disk(key)) return bytes;
  // A pre-built thumbnail close to the size serves as it is.
  for (int w : stand_in_thumb_widths(width)) {
    const std::string other = thumb_cache_key(filepath, w);
    if (auto hit = mem_cache_.get(other)) return hit;
    if (auto bytes = from_disk(other)) return bytes;
  }
  GalleryApi* a = api_.load();
  if (a) a->worker_start("Thumbnails");
  std::optional<std::string> jpeg;
  try {
    jpeg = generate_thumbnail(filepath, width, alive);
  } catch (...) {
    // Catching here also makes sure worker_end() below follows worker_start().
    jpeg.reset();  // the generator does not throw; a failure here is a failed thumbnail
  }
  if (a) a->worker_end();
  if (!jpeg) return std::nullopt;
  // The row is touched only if the file was written, so it does not name a file that failed to
  // appear.
  if (auto written = write_thumb_file(thumb_dir_, filepath, width, *jpeg)) {
    if (MetadataCache* cache = store_.meta_cache()) {
      try {
        // Guards the shared database connection; the guard ends with this block, before the new
        // path is stored.
        std::lock_guard g(cache->lock());
        auto st =
            cache->conn().prepare("SELECT thumb_path FROM thumb_meta WHERE path=? AND width=?");
        st.bind(1, filepath).bind(2, width);
        if (st.step()) {
          fs::path old = st.column_text(0);
          // Only a file of the thumbnail folder is ours to delete.
          if (old != *written && directly_inside(old, thumb_dir_)) fs::remove(old, ec);
        }
      } catch (const std::exception&) {
        // The row is replaced below either way.
      }
      try {
        cache->store_thumb_path(filepath, width, written->string());
      } catch (const std::exception&) {
        // The thumbnail is still sent and kept in memory; the row stays as it was.
      }
    }
  }
  // Stored before the key is released at the end of the method, so waiting threads find it. This
  // also happens when the file could not be written.
  mem_cache_.put(key, *jpeg);
  return jpeg;
}

// Queues thumbnails to be made ahead of time and returns without waiting. Entries carry the
// generation, so they go stale when another folder is opened.
void ThumbnailServer::prepare_thumbs(std::uint64_t generation,
                                     const std::vector<std::pair<int, int>>& thumbs,
                                     bool predicted) {
  std::lock_guard g(prepare_mutex_);
  if (prepare_stop_) return;
  if (!predicted) predicted_queue_.clear();  // the page's own names take over
  auto& queue = predicted ? predicted_queue_ : prepare_queue_;
  for (auto [idx, width] : thumbs) {
    if (width < 1 || width > MAX_THUMB_WIDTH) continue;
    // New names join at the back and the cut below takes from the front: 300 names leave the last
    // 256.
    queue.emplace_back(generation, idx, width);
  }
  while (queue.size() > 256) queue.pop_front();
  // The threads start with the first call that gets this far. The test runs under prepare_mutex_,
  // so two callers cannot both start them.
  if (preparers_.empty()) {
    for (int t = 0; t < thumb_workers(); ++t)
      preparers_.emplace_back([this] {
        std::unique_lock lock(prepare_mutex_);
        for (;;) {
          prepare_cv_.wait(lock, [this] {
            return prepare_stop_ || !prepare_queue_.empty() || !predicted_queue_.empty();
          });
          if (prepare_stop_) return;
          // Predicted names are taken only while the page's own queue is empty.
          auto& from = prepare_queue_.empty() ? predicted_queue_ : prepare_queue_;
          auto [gen, idx, width] = from.front();
          from.pop_front();
          // Released for the slow work, and necessarily so: the callback given to thumbnail()
          // locks the same mutex and would otherwise wait for its own thread.
          lock.unlock();
          // A photo of another folder by now is left alone.
          if (auto img = store_.get_in_generation(idx, gen)) {
            const std::string key = thumb_cache_key(img->path, width);
            std::error_code ec;
            // A thumbnail already on disk is left there and not loaded, so preparing does not push
            // others out of memory.
            if (!mem_cache_.contains(key) && !fs::exists(thumb_dir_ / key, ec))
              thumbnail(img->path, width, [this] {
                std::lock_guard g(prepare_mutex_);
                // Here "alive" means the server is not shutting down, which lets the generator
                // give up early.
                return !prepare_stop_;
              });
          }
          lock.lock();
        }
      });
  }
  prepare_cv_.notify_all();
}

// Can be called again, as the destructor does after an explicit shutdown: joined threads are
// skipped and the second call returns at the joinable test.
void ThumbnailServer::shutdown() {
  {
    std::lock_guard g(prepare_mutex_);
    // Set under the lock, so a thread between its test and its sleep cannot miss the notification.
    prepare_stop_ = true;
    prepare_queue_.clear();
    predicted_queue_.clear();
  }
  prepare_cv_.notify_all();
  // Joined without holding the mutex, which the threads need in order to see the stop and leave.
  for (auto& t : preparers_)
    if (t.joinable()) t.join();
  if (!impl_->thread.joinable()) return;
  // stop() does nothing until the listening thread has begun, so a server
  // shut down right after start() would otherwise serve on unstopped.
  while (!impl_->svr.is_running() &&
         impl_->stopped.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  // The order matters: stop() ends the accepting, the join waits until the listening loop is left,
  // and stop_connections() requires that stop() came first. It lets running requests finish while
  // this object still exists.
  impl_->svr.stop();
  impl_->thread.join();
  impl_->svr.stop_connections();
}

}  // namespace tess::browser
