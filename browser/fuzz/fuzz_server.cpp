// Glimmerand's loopback server on arbitrary requests of a page that holds the
// token, over real HTTP on 127.0.0.1: every request is answered, nothing
// answers 500 (the photos are healthy: only a photo that fails to decode may
// be marked corrupt), and the corrupt-image register stays empty.
//
// Input: first byte the method (GET, POST, chunked POST, OPTIONS), then the
// rest of the target after /<token>/<generation> up to a newline, then the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vips/vips8>

#include "browser/gallery_api.h"
#include "browser/loopback_server.h"
#include "suite/corrupt_register.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/process_start.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;

namespace {

struct World {
  fs::path dir;
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  std::unique_ptr<ThumbnailServer> server;
  std::unique_ptr<GalleryApi> api;
  std::string prefix;  // /<token>/<generation>
};

void make_photo(const fs::path& p, int w, int h) {
  vips::VImage x = vips::VImage::xyz(w, h);
  vips::VImage r = (x.extract_band(0) * 3).cast(VIPS_FORMAT_UCHAR);
  vips::VImage g = (x.extract_band(1) * 5).cast(VIPS_FORMAT_UCHAR);
  r.bandjoin(g)
      .bandjoin(r)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(p.c_str());
}

// Built once and never torn down: the server's threads run to the end.
World& world() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/fuzz-server-XXXXXX";
    w->dir = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", w->dir.c_str(), 1);
    tess::init_paths(w->dir / "program");
    fs::create_directories(w->dir / "photos");
    fs::create_directories(w->dir / "thumbs");
    ensure_vips();
    make_photo(w->dir / "photos" / "a.jpg", 64, 48);
    make_photo(w->dir / "photos" / "b.jpg", 48, 64);
    w->cache = std::make_unique<MetadataCache>(w->dir / "imagecache.db");
    // ExifTool is never run: a rating write fails at once.
    w->store = std::make_unique<ImageStore>(
        w->cache.get(),
        [](const std::vector<std::string>&, std::chrono::seconds) { return EtAnswer{}; });
    ServerOptions opts;
    opts.thumb_dir = w->dir / "thumbs";
    opts.head_timeout = std::chrono::milliseconds(500);
    opts.idle_timeout = std::chrono::milliseconds(500);
    w->server = std::make_unique<ThumbnailServer>(*w->store, opts);
    w->api = std::make_unique<GalleryApi>(
        *w->store, w->server.get(),
        GalleryOptions{.sleeps = {.before_start = std::chrono::hours(24)}});
    w->server->start();
    w->server->set_api(w->api.get());
    auto opened = w->api->open_folder((w->dir / "photos").string(), false);
    w->prefix =
        "/" + w->server->token() + "/" + std::to_string(opened.at("generation").get<long long>());
    return w;
  }();
  return *w;
}

std::string failure;  // why the last exchange got no answer

// The status of the answer, -1 when none came.
int exchange(int port, const std::string& request) {
  failure.clear();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int code = -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // libFuzzer's time-out timer interrupts system calls every second.
    for (std::size_t at = 0; at < request.size();) {
      ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    char buf[64] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - 1 - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (got == 0) failure = n == 0 ? "closed unanswered" : std::strerror(errno);
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    std::sscanf(buf, "HTTP/1.1 %d", &code);
  } else {
    failure = std::string("connect: ") + std::strerror(errno);
  }
  ::close(fd);
  return code;
}

}  // namespace

// The fuzzer's main calls this first, as every main starts the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tess::start_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  if (size == 0) return 0;
  static const char* methods[] = {"GET", "POST", "POST", "OPTIONS"};
  const int kind = data[0] % 4;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nl = rest.find('\n');
  std::string tail = rest.substr(0, nl), body = nl == std::string::npos ? "" : rest.substr(nl + 1);
  for (char& c : tail)
    if (c == '\r' || c == ' ' || c == '\0') c = '_';  // one well-formed request line
  std::string req = std::string(methods[kind]) + " " + w.prefix + tail +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.server->port()) +
                    "\r\nConnection: close\r\n";
  if (kind == 1) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else if (kind == 2) {
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", body.size());
    req += "Transfer-Encoding: chunked\r\n\r\n";
    if (!body.empty()) req += len + body + "\r\n";
    req += "0\r\n\r\n";
  } else {
    req += "\r\n";
  }
  int code = exchange(w.server->port(), req);
  if (code < 0) {
    // Once more after a pause: a busy machine may delay one answer, a server
    // that stopped answering stays silent.
    std::fprintf(stderr, "no answer (%s) to: %s\n", failure.c_str(), req.substr(0, 300).c_str());
    ::usleep(1000 * 1000);
    code = exchange(w.server->port(), req);
  }
  if (code < 100 || code == 500) {
    std::fprintf(stderr, "answer %d to: %s\n", code, req.substr(0, 300).c_str());
    std::abort();
  }
  static int count = 0;
  if (++count % 512 == 0) {
    tess::wait_corrupt_writes(std::chrono::seconds(30));
    if (auto reg = tess::CorruptImageDB::get(); reg && !reg->list().empty()) {
      std::fprintf(stderr, "a healthy photo was marked corrupt\n");
      std::abort();
    }
  }
  return 0;
}
