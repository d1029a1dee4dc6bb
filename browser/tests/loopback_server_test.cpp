/*
 * Runs the loopback HTTP server over real sockets, on photos the tests make in a temporary folder.
 * Image and API addresses have the form /token/generation/rest, so a test first opens the folder
 * and builds its addresses from the generation it gets. API calls are passed on to a GalleryApi
 * once attach() has handed it to the server. Most requests go through httplib's client; raw
 * sockets send what that client would not, such as broken heads, half-closed connections or single
 * bytes. The last tests need no such server and check index parsing, the in-memory thumbnail store
 * and the test for a client that has gone.
 */
#include "browser/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vips/vips8>

#include "browser/gallery_api.h"
#include "suite/corrupt_register.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using namespace tess::browser::testing;
using nlohmann::json;
using tess::testing::read_file;
using tess::testing::TempDir;
using tess::testing::write_file;
using vips::VImage;

namespace {

struct RecordingWindow : PageWindow {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> calls;
  // Atomic because a test polls it without the lock, while the close runs on another thread.
  std::atomic<int> closed_others{0};
  void call(const std::string& fn, const json& args) override {
    std::lock_guard g(mutex);
    calls.emplace_back(fn, args);
  }
  std::optional<std::string> choose_folder() override { return std::nullopt; }
  void close_all() override {}
  void close_others() override {
    std::lock_guard g(mutex);
    ++closed_others;
  }
};

// A data folder, a cache, a catalogue, a server and the bridge object over
// a folder of photos made by the test.
struct ServerFixture : ::testing::Test {
  TempDir data;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  fs::path photos = data / "photos";
  fs::path thumbs = data / "thumbs";
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  std::unique_ptr<ThumbnailServer> server;
  std::unique_ptr<GalleryApi> api;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  // A derived fixture changes this before it calls SetUp(), as the server takes its options when
  // it is built there.
  ServerOptions server_opts;

  void SetUp() override {
    tess::init_paths(data.path());
    fs::create_directories(photos);
    fs::create_directories(thumbs);
    cache = std::make_unique<MetadataCache>(data / "imagecache.db");
    // No runner is given, so records are read and ratings written by the real ExifTool.
    store = std::make_unique<ImageStore>(cache.get());
    server_opts.thumb_dir = thumbs;
    server = std::make_unique<ThumbnailServer>(*store, server_opts);
    // The bridge gets the server to name its addresses in answers. The server does not know the
    // bridge until attach(), and maintenance is put off for an hour to keep it out of the tests.
    api = std::make_unique<GalleryApi>(
        *store, server.get(), GalleryOptions{.sleeps = {.before_start = std::chrono::hours(1)}});
    api->set_window(window);
    server->start();
  }
  void TearDown() override {
    // The server stops first, since a request still running could be using the bridge. It may be
    // null: one test destroys it itself.
    if (server) server->shutdown();
    api.reset();
  }
  // Separate from SetUp() so that a test can see what the server answers without the bridge
  // object.
  void attach() { server->set_api(api.get()); }
  // Each call raises the generation, so addresses built from an earlier result stop working after
  // it.
  std::uint64_t open() {
    json r = api->open_folder(photos.string(), false);
    return r.at("generation").get<std::uint64_t>();
  }
  // A new client each time, and with it a new connection. A test that needs one connection for
  // several requests has to keep the client.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    // Answers may wait on an ExifTool write on a loaded machine.
    c.set_read_timeout(60);
    return c;
  }
  // For generation 7 and "/thumb/0" this gives "/<token>/7/thumb/0".
  std::string path(std::uint64_t gen, const std::string& rest) {
    return "/" + server->token() + "/" + std::to_string(gen) + rest;
  }
  // Sends the text as it is (a request head only) and reads the status code.
  int raw_status(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (send(fd, request.data(), request.size(), 0) < 0) return -1;
    char buf[256] = {};
    // One read is enough, as just the status line at the very start matters. Anything that does
    // not parse leaves the code at -1.
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    close(fd);
    int code = -1;
    if (n > 0) std::sscanf(buf, "HTTP/1.1 %d", &code);
    return code;
  }
  // A connected socket to the server.
  int connect_raw() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // extra holds whole header lines, each with its own CRLF, because the blank line that ends the
  // head follows directly.
  std::string head(const std::string& method, const std::string& target,
                   const std::string& extra = "") {
    return method + " " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n" + extra +
           "\r\n";
  }
  // Sends the request from a thread of its own (the server may stop reading
  // it) and reads the answer: its status and body.
  std::pair<int, std::string> raw_exchange(const std::string& request) {
    int fd = connect_raw();
    if (fd < 0) return {-1, ""};
    timeval tv{30, 0};  // an answer that never comes fails the test, not the run
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::thread sender([&] {
      // send() may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
      // turns a connection closed by the server into an error; otherwise SIGPIPE would end the
      // test program.
      for (std::size_t at = 0; at < request.size();) {
        ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
      // Nothing can be said about the body's length before the whole head is in, so reading goes
      // on until the blank line is found.
      auto end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto len = answer.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". Without that header the answer counts as complete
      // at the end of its head.
      std::size_t want = len == std::string::npos ? 0 : std::stoul(answer.substr(len + 16));
      // A kept-alive connection stays open after the answer, so the end has to be worked out from
      // the length; waiting for a close would run into the time-out.
      if (answer.size() >= end + 4 + want) break;
    }
    // Wakes the sender if it is stuck in send() because the server stopped reading. It has to come
    // before join(), and close() after it, so that the number is not reused while the thread still
    // sends on it.
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    int code = -1;
    std::sscanf(answer.c_str(), "HTTP/1.1 %d", &code);
    auto end = answer.find("\r\n\r\n");
    return {code, end == std::string::npos ? "" : answer.substr(end + 4)};
  }
  // Sends the bytes on a new connection, ends its sending side when asked,
  // and reads all the server sends until it ends the connection (30 s at most).
  std::string send_and_read_all(const std::string& bytes, bool half_close) {
    int fd = connect_raw();
    if (fd < 0) return "";
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    // The bytes must go out in one send(). If they do not, nothing is read and the result is
    // empty, which the callers' checks then catch.
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      if (half_close) shutdown(fd, SHUT_WR);
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
  }
  int status(const std::string& method, const std::string& target,
             const httplib::Headers& headers = {}, const std::string& body = "") {
    httplib::Client c = client();
    // -1 stands for no HTTP answer at all, as on a refused or broken connection, and cannot be
    // mistaken for a status.
    auto code = [](const httplib::Result& r) { return r ? r->status : -1; };
    if (method == "GET") return code(c.Get(target, headers));
    if (method == "POST") return code(c.Post(target, headers, body, "application/json"));
    if (method == "OPTIONS") return code(c.Options(target, headers));
    if (method == "HEAD") return code(c.Head(target, headers));
    if (method == "PUT") return code(c.Put(target, headers, body, "text/plain"));
    if (method == "DELETE") return code(c.Delete(target, headers));
    return -1;
  }
};

TEST_F(ServerFixture, OnlyRequestsWithTheTokenAndTheHostGetAnswers) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  auto gen = open();
  std::string other_host = "localhost:" + std::to_string(server->port());
  struct Case {
    std::string method, target;
    httplib::Headers headers;
    // The order of the checks shows in the codes. A missing token gives 403 even for an API name
    // that exists; behind the token an address that does not parse gives 404, and a bad number for
    // an API action 400.
    int want;
  } cases[] = {
      {"GET", path(gen, "/thumb/0"), {}, 200},
      {"GET", "/thumb/0", {}, 403},
      {"GET", "/" + std::string(32, '0') + "/" + std::to_string(gen) + "/thumb/0", {}, 403},
      {"GET", path(gen, "/thumb/0"), {{"Host", other_host}}, 403},
      {"GET", path(gen, "/thumb/0"), {{"Host", "attacker.example:80"}}, 403},
      {"POST", "/api/set_rating", {}, 403},
      {"OPTIONS", "/anything", {}, 204},
      {"HEAD", path(gen, "/thumb/0"), {}, 501},
      {"PUT", path(gen, "/api/get_info"), {}, 501},
      {"DELETE", path(gen, "/api/get_info"), {}, 501},
      {"GET", path(gen, "/thumb/x"), {}, 404},
      {"GET", path(gen, "/thumb/0?w=abc"), {}, 404},
      {"GET", path(gen, "/thumb/0/extra"), {}, 404},
      {"GET", path(gen, "/thumb"), {}, 404},
      {"GET", path(gen, "/full/"), {}, 404},
      {"GET", path(gen, "/thumb/-1"), {}, 404},
      {"GET", path(gen, "/thumb/1"), {}, 404},  // one past the last image
      {"GET", path(gen, "/full/0/"), {}, 200},
      {"GET", path(gen, "/api"), {}, 404},
      {"GET", path(gen, "/nothing/here"), {}, 404},
      {"GET", "/" + server->token() + "/x/thumb/0", {}, 404},
      {"GET", path(gen, "/api/get_info/extra"), {}, 200},
      {"GET", path(gen, "/api/get%5Finfo"), {}, 404},  // names compared as sent
      {"GET", path(gen, "/api/get_info?idx=abc"), {}, 400},
      {"POST", path(gen, "/api/save_fields"), {}, 404},
      {"POST", path(gen, "/api/x"), {}, 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status(c.method, c.target, c.headers), c.want) << c.method << " " << c.target;

  // These headers are what lets a page from another origin call the server. The request needs no
  // token.
  auto r = client().Options("/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_TRUE(r->body.empty());

  // A body over 1 MiB is refused before it is read.
  EXPECT_EQ(raw_status("POST " + path(gen, "/api/x") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(server->port()) + "\r\nContent-Length: 1048577\r\n\r\n"),
            413);
  EXPECT_EQ(status("POST", path(gen, "/api/x"), {}, "[1]"), 400);  // JSON but no object
}

// A chunked body is held to the same cap as one with a length.
TEST_F(ServerFixture, ChunkedBodiesAreCappedLikeOthers) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  auto gen = open();
  auto chunked = [&](std::size_t size) {
    // The head names no length, so the server can notice the excess only while it reads the
    // chunks.
    std::string req = head("POST", path(gen, "/api/x"), "Transfer-Encoding: chunked\r\n");
    // For (1 << 20) + 1 bytes this makes 16 chunks of 65536 and a last one of a single byte, the
    // one that goes over the cap.
    for (std::size_t sent = 0; sent < size; sent += 65536) {
      std::size_t n = std::min<std::size_t>(65536, size - sent);
      char len[16];
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      // A chunk is its length in hexadecimal, CRLF, the data and CRLF again. The chunk of length 0
      // after the loop ends the body.
      req += len + std::string(n, ' ') + "\r\n";
    }
    return req + "0\r\n\r\n";
  };
  EXPECT_EQ(raw_exchange(chunked(2 << 20)).first, 413);
  EXPECT_EQ(raw_exchange(chunked((1 << 20) + 1)).first, 413);
  // Within the cap the body reaches the action table.
  auto small = raw_exchange(chunked(1000) + "");
  // The body is nothing but blanks. It is not refused as bad JSON, so the request gets as far as
  // the unknown action's name.
  EXPECT_EQ(small.first, 404);
  EXPECT_EQ(json::parse(small.second), json({{"error", "unknown POST action: x"}}));
}

// Values a page never sends reach no other photo, write nothing and mark no
// healthy photo corrupt.
TEST_F(ServerFixture, ParametersOutsideTheirRange) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  make_jpeg(photos / "b.jpg", 64, 48);
  auto gen = open();
  // The large numbers are picked for what their low 32 bits say: 4294967297 would become photo 1
  // and 4294967301 the rating 5. A conversion that wraps would change a real photo, which the
  // ratings read further down would show.
  struct Case {
    std::string target;
    int status;
    // The bodies matter where the status alone is 200: an index outside the range is answered as a
    // missing photo, not as a bad request.
    json body;  // null: not checked
  } cases[] = {
      {"/thumb/0?w=0", 400, nullptr},
      {"/thumb/0?w=-1", 400, nullptr},
      {"/thumb/0?w=4294967296", 400, nullptr},  // would wrap to 0
      {"/thumb/0?w=4294967596", 400, nullptr},  // would wrap to 300
      {"/thumb/0?w=2147483647", 400, nullptr},
      {"/thumb/0?w=99999999999999999999", 404, nullptr},  // not a number we read
      {"/thumb/4294967296", 404, nullptr},
      {"/full/4294967296", 404, nullptr},
      {"/thumb/0?w=1", 200, nullptr},
      {"/api/get_info?idx=4294967296", 200, {{"error", "not found"}}},
      {"/api/get_info?idx=-4294967295", 200, {{"error", "not found"}}},
      {"/api/set_rating?idx=4294967297&rating=4294967301", 400, nullptr},
      {"/api/set_rating?idx=1&rating=6", 400, nullptr},
      {"/api/set_rating?idx=1&rating=-1", 400, nullptr},
      {"/api/set_rating?idx=4294967297&rating=5", 200, {{"ok", false}, {"error", "no such photo"}}},
  };
  for (const auto& c : cases) {
    auto r = client().Get(path(gen, c.target));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (!c.body.is_null()) {
      EXPECT_EQ(json::parse(r->body), c.body) << c.target;
    }
  }
  // The slideshow's step wraps like any other.
  struct Slide {
    std::string query;
    int idx;
  } slides[] = {{"idx=1&dir=9223372036854775807", 0},
                {"idx=1&dir=-9223372036854775807", 0},
                {"idx=1&dir=-9223372036854775808", 1},
                {"idx=9223372036854775807&dir=9223372036854775807", 0}};
  for (const auto& sl : slides) {
    auto r = client().Get(path(gen, "/api/get_slide?" + sl.query));
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).at("idx"), sl.idx) << sl.query;
  }
  // After all the refused calls both photos still have the rating 0, so none of the values was cut
  // down to a valid one.
  EXPECT_EQ(api->get_image_info(0).at("rating"), 0);
  EXPECT_EQ(api->get_image_info(1).at("rating"), 0);
  // The register is written in the background. Without this wait an empty list might just mean
  // that an entry had not arrived yet.
  ASSERT_TRUE(tess::wait_corrupt_writes(std::chrono::seconds(10)));
  auto reg = tess::CorruptImageDB::get();
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->list().empty());
}

TEST_F(ServerFixture, AnOlderGenerationReachesNoPhotoOfTheNewFolder) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  auto first = open();
  auto second = open();  // the same folder again: a new generation
  // The comparison with the older address is worth something only if reopening the same folder
  // really gave a new number.
  ASSERT_GT(second, first);
  EXPECT_EQ(status("GET", path(first, "/thumb/0")), 404);
  EXPECT_EQ(status("GET", path(first, "/full/0")), 404);
  // API calls answer 409 for an old generation where images answer 404, so the page can tell a
  // folder that was replaced from an unknown action.
  EXPECT_EQ(status("GET", path(first, "/api/get_info?idx=0")), 409);
  EXPECT_EQ(status("POST", path(first, "/api/x"), {}, "{}"), 409);
  EXPECT_EQ(status("GET", path(second, "/thumb/0")), 200);
  EXPECT_EQ(api->get_thumb_base(), server->base_address(second));
  // The answer carries everything the page needs to build addresses: the base with the new
  // generation, the port and the count.
  json answer = api->open_folder(photos.string(), false);
  EXPECT_EQ(answer.at("base"), server->base_address(answer.at("generation")));
  EXPECT_EQ(answer.at("port"), server->port());
  EXPECT_EQ(answer.at("count"), 1);
}

TEST_F(ServerFixture, WithoutTheBridgeObjectEveryApiCallAnswers500) {
  make_jpeg(photos / "a.jpg", 64, 48);
  auto gen = open();
  // A known and an unknown action get the same answer, so the missing bridge is noticed before the
  // name is looked at.
  for (const char* target : {"/api/get_info", "/api/nonsense"}) {
    auto r = client().Get(path(gen, target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(json::parse(r->body), json({{"error", "API not available"}}));
  }
}

// A page's idle kept-alive connection outlasts shutdown's wait; a request it
// sends after the server object is gone is refused without touching it.
TEST_F(ServerFixture, AKeptAliveConnectionOutlivingTheServerIsRefused) {
  make_jpeg(photos / "a.jpg", 64, 48);
  attach();
  auto gen = open();
  httplib::Client c = client();
  // Keeps the connection open after the first answer, so the second request travels over a
  // connection the old server accepted.
  c.set_keep_alive(true);
  auto first = c.Get(path(gen, "/api/get_info"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  server->shutdown();
  // Built now, because path() asks the server for its token and the server is gone on the next
  // line.
  std::string late = path(gen, "/api/get_info");
  server.reset();
  auto after = c.Get(late);
  // Both endings are right: the connection may already be closed, or a thread still holding it
  // answers 503.
  EXPECT_TRUE(!after || after->status == 503);
}

// A client that ends its sending side after the request still reads the
// answer: it gets its thumbnail, and the photo is not counted as failed.
TEST_F(ServerFixture, AClientThatEndsItsSendingSideGetsItsThumbnail) {
  attach();
  make_jpeg(photos / "a.jpg", 900, 600);
  auto gen = open();
  // The last argument ends the sending side right after the request. The server then reads an end
  // of data while it is still making the thumbnail.
  const std::string answer = send_and_read_all(head("GET", path(gen, "/thumb/0?w=200")), true);
  int code = -1;
  std::sscanf(answer.c_str(), "HTTP/1.1 %d", &code);
  EXPECT_EQ(code, 200);
  auto body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The JPEG starts after the blank line. Its width of 200 shows that the asked picture came, not
  // just a good status.
  EXPECT_EQ(inspect_jpeg(answer.substr(body + 4)).width, 200);
  // A thumbnail given up halfway could have been noted as a failure, so the register's pending
  // writes are waited for before it is read.
  ASSERT_TRUE(tess::wait_corrupt_writes(std::chrono::seconds(10)));
  auto reg = tess::CorruptImageDB::get();
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->list().empty());
}

// Heads the library would not read are answered at once, whatever the wait
// for a head allows.
struct LongWaitFixture : ServerFixture {
  void SetUp() override {
    // Ten minutes is far beyond the 30 s that raw_exchange() waits. An answer that came only when
    // the head's time ran out would fail the test. The options are set before the base SetUp(),
    // which builds the server.
    server_opts.head_timeout = std::chrono::minutes(10);
    server_opts.idle_timeout = std::chrono::minutes(10);
    ServerFixture::SetUp();
  }
};

TEST_F(LongWaitFixture, HeadsTooLongOrWithBareLineFeedsAreAnsweredAtOnce) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  auto gen = open();
  const std::string target = path(gen, "/api/get_info?idx=0");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port());
  // 70 * 1024 is 71680 bytes, above the 65536 a head may have, once in a header and once in the
  // request line. The three last cases put a bare line feed in different places, and one anywhere
  // is enough for a 400.
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"crlf", "GET " + target + " HTTP/1.1\r\n" + host + "\r\n\r\n", 200},
      {"over 64 KiB", head("GET", target, "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n"), 431},
      {"over 64 KiB in one line",
       "GET " + target + "?" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n\r\n",
       431},
      {"bare lf", "GET " + target + " HTTP/1.1\n" + host + "\n\n", 400},
      {"bare lf at the end", "GET " + target + " HTTP/1.1\r\n" + host + "\r\n\n", 400},
      {"bare lf inside", "GET " + target + " HTTP/1.1\n" + host + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_exchange(c.request).first, c.status) << c.name;
}

// Requests sent together on one connection are all answered, in order.
TEST_F(ServerFixture, PipelinedRequestsAreAnsweredInOrder) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  auto gen = open();
  // The three requests leave in one piece. The last asks for the connection to be closed, which is
  // what ends the reading; the 404 in the middle must not end it early.
  const std::string answers = send_and_read_all(
      head("GET", path(gen, "/api/get_info?idx=0")) + head("GET", path(gen, "/api/nothing")) +
          head("GET", path(gen, "/api/get_info?idx=0"), "Connection: close\r\n"),
      false);
  std::vector<int> codes;
  // Walks from one status line to the next; 9 is the length of "HTTP/1.1 ", so atoi() starts at
  // the code.
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1))
    codes.push_back(std::atoi(answers.c_str() + at + 9));
  EXPECT_EQ(codes, (std::vector<int>{200, 404, 200}));
}

// A client that waits for "100 Continue" before its body gets it, and then
// the answer.
TEST_F(ServerFixture, AClientWaitingToSendItsBodyIsToldToGoOn) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  auto gen = open();
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A head alone, promising two bytes of body. A server that waited for them in silence would
  // leave both sides waiting.
  const std::string request = head("POST", path(gen, "/api/x"),
                                   "Expect: 100-continue\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 2\r\n");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The interim answer has to come first and by itself, before a byte of the body was sent.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).substr(0, 12), "HTTP/1.1 100");
  ASSERT_EQ(send(fd, "{}", 2, MSG_NOSIGNAL), 2);
  n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  ASSERT_GT(n, 0);
  // The final answer is for an action that does not exist, so the 404 shows that the body was
  // taken and the request went on to the action table.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).substr(0, 12), "HTTP/1.1 404");
}

// The server's request threads are its workers, the thread waiting on the
// connections and the one accepting them: no pool beside them.
TEST(LoopbackServer, RunsOnePoolOfRequestThreads) {
  // On Linux this folder holds one entry for each thread of the process.
  auto threads_now = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  TempDir data;
  ImageStore store;
  // Threads a runtime starts once, on first use, are not the server's: a
  // first server runs before the count.
  std::size_t grown = 0;
  // grown is overwritten in each round, so the figure checked at the end is that of the second
  // server.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = threads_now();
    ThumbnailServer server(store, ServerOptions{.thumb_dir = data.path(), .threads = 3});
    server.start();
    // An answered request makes sure that the server is up and running before its threads are
    // counted.
    httplib::Client c("127.0.0.1", server.port());
    auto r = c.Options("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    grown = threads_now() - before;
    // Ends this server's threads before the next round takes its starting count.
    server.shutdown();
  }
  // Three workers as set in the options, one thread waiting on connections and one accepting them.
  EXPECT_EQ(grown, 3u + 2u);
}

// Few request threads, short waits and a small waiting room: what slow and
// idle clients could take is easy to run out of.
struct SlowClientFixture : ServerFixture {
  void SetUp() override {
    // Set before the base SetUp(), which builds and starts the server with them.
    server_opts.threads = 4;
    server_opts.head_timeout = std::chrono::milliseconds(1500);
    server_opts.idle_timeout = std::chrono::milliseconds(1500);
    server_opts.max_waiting = 64;
    ServerFixture::SetUp();
  }
  // True once the server has ended the connection.
  static bool ended_within(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    // Zero is an orderly end and ECONNRESET an abrupt one. A byte of data or the time-out means
    // that the connection was still open, so the result is false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

TEST_F(SlowClientFixture, SlowAndIdleClientsLeaveThePageAnswered) {
  attach();
  make_jpeg(photos / "a.jpg", 64, 48);
  auto gen = open();
  // Ten times as many clients sending their heads a byte at a time as there
  // are request threads, each byte well within the library's read time-out,
  // and more idle connections than may wait.
  std::vector<int> slow, idle;
  // Against 4 request threads and 64 waiting places, 40 slow and 150 idle connections are more
  // than enough to fill both, if such clients could hold them.
  for (int i = 0; i < 40; ++i) slow.push_back(connect_raw());
  for (int i = 0; i < 150; ++i) idle.push_back(connect_raw());
  // The first 40 characters do not reach the end of the head, and the bytes added later contain no
  // line end, so these heads are never complete.
  const std::string start = head("GET", path(gen, "/thumb/0")).substr(0, 40);
  for (int fd : slow) send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // One byte about every 200 ms, well under the 1500 ms idle limit, so it takes the limit on the
    // whole head to end these clients. The pause is cut into 10 ms steps to notice done quickly.
    while (!done) {
      for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them under way
  auto c = client();
  c.set_connection_timeout(20);
  c.set_read_timeout(20);
  // Both a thumbnail and an API call have to get through while the other clients are still at it.
  auto r = c.Get(path(gen, "/thumb/0"));
  auto info = c.Get(path(gen, "/api/get_info?idx=0"));
  // The thread is stopped before the first ASSERT, which may leave the function; a thread not
  // joined by then would end the program.
  done = true;
  trickle.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  // A head not whole in time, and a connection idle too long, are ended.
  for (int fd : {slow.front(), slow.back(), idle.back()})
    EXPECT_TRUE(ended_within(fd, std::chrono::seconds(30)));
  // Closed here and not earlier, as the trickling thread was still sending on these sockets until
  // it was joined.
  for (int fd : slow) close(fd);
  for (int fd : idle) close(fd);
}

TEST_F(ServerFixture, ThumbnailsComeFromMemoryDiskOrTheGeneratorAndAreRecorded) {
  attach();
  make_jpeg(photos / "a.jpg", 900, 600);
  auto gen = open();
  std::string p = (photos / "a.jpg").string();
  // Without a width, or with an empty one, 300 is used. When the width is given twice the first
  // one counts, so w=600&w=80 gives 600.
  struct Case {
    std::string query;
    int width;
  } cases[] = {{"", 300}, {"?w=", 300}, {"?w=600&w=80", 600}, {"?w=80", 80}};
  for (const auto& c : cases) {
    auto r = client().Get(path(gen, "/thumb/0" + c.query));
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(inspect_jpeg(r->body).width, c.width) << c.query;
    fs::path file = thumbs / thumb_cache_key(p, c.width);
    // The file on disk and the answer are the same bytes, so a later answer from the file cannot
    // differ from the first.
    EXPECT_EQ(read_file(file), r->body);
  }
  auto rows = cache->all_thumb_entries();
  // Four requests but three widths: the first two cases share the 300 wide thumbnail and its row.
  EXPECT_EQ(rows.size(), 3u);  // 300, 600, 80
  // The file gone, the memory copy still answers.
  fs::remove(thumbs / thumb_cache_key(p, 300));
  auto again = client().Get(path(gen, "/thumb/0"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The answer came from memory and did not write the file again, so a missing file here is
  // expected.
  EXPECT_FALSE(fs::exists(thumbs / thumb_cache_key(p, 300)));
}

TEST_F(ServerFixture, PreBuiltThumbnailsServeSizesCloseToThemWithoutMakingAny) {
  attach();
  make_jpeg(photos / "a.jpg", 900, 600);
  auto gen = open();
  const std::string p = (photos / "a.jpg").string();
  // The contents are plain text, not pictures, so the body says which file was served, and a
  // thumbnail made now cannot be confused with one of them.
  for (int w : {300, 600}) write_thumb_file(thumbs, p, w, "pre-built " + std::to_string(w));
  struct Case {
    int asked;
    std::string served;  // the pre-built file's bytes; empty: made now
  } cases[] = {{660, "pre-built 600"},
               {600, "pre-built 600"},
               {560, "pre-built 600"},
               {280, "pre-built 300"},
               {150, "pre-built 300"},
               {100, ""},
               {700, ""}};
  for (const auto& c : cases) {
    auto r = client().Get(path(gen, "/thumb/0?w=" + std::to_string(c.asked)));
    ASSERT_TRUE(r) << c.asked;
    EXPECT_EQ(r->status, 200) << c.asked;
    const bool made = fs::exists(thumbs / thumb_cache_key(p, c.asked));
    if (c.served.empty()) {
      EXPECT_EQ(inspect_jpeg(r->body).width, c.asked);
      EXPECT_TRUE(made) << c.asked;
    } else {
      EXPECT_EQ(r->body, c.served) << c.asked;
      // Served from a neighbour, the asked width gets no file of its own. 300 and 600 do exist,
      // but because the test wrote them.
      EXPECT_EQ(made, c.asked == 300 || c.asked == 600) << c.asked;
    }
  }
}

TEST_F(ServerFixture, ThumbnailsThePageNamesAheadAreMadeWithoutRequestsAndServedFromTheCache) {
  attach();
  for (int i = 0; i < 5; ++i) make_jpeg(photos / ("p" + std::to_string(i) + ".jpg"), 800, 600);
  auto gen = open();
  // Indices out of range, widths a request could not ask for and entries
  // that are not pairs are passed over.
  api->prepare_thumbs(gen, json::parse(R"([[0,200],[1,200],[2,200],[3,200],[4,200],[0,200],
                                            [99,200],[1,0],[2,99999],["x",1],[3],{"a":1}])"));
  // Counts the rows, not the files, so a thumbnail is counted once it has been recorded.
  auto made = [&] { return cache->all_thumb_entries().size(); };
  for (int i = 0; i < 3000 && made() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::set<int> widths;
  for (const auto& [src, width, thumb] : cache->all_thumb_entries()) {
    widths.insert(width);
    EXPECT_TRUE(fs::exists(thumb)) << src;
  }
  // Photo 0 was named twice and is made once. A sixth row would mean that one of the odd entries
  // had been acted on.
  EXPECT_EQ(made(), 5u);
  EXPECT_EQ(widths, std::set<int>{200});
  for (int i = 0; i < 5; ++i) {
    auto r = client().Get(path(gen, "/thumb/" + std::to_string(i) + "?w=200"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Asks the catalogue for the path, since the order of the listing need not follow the numbers
    // in the names.
    const std::string file = store->get(i)->path;
    EXPECT_EQ(read_file(thumbs / thumb_cache_key(file, 200)), r->body);
  }
  // Named for a folder no longer open: nothing is made.
  json other = api->open_folder(photos.string(), false);
  // gen belongs to the open before the last one, so photo 0 at width 120 must not be made for the
  // folder open now.
  api->prepare_thumbs(gen, json::parse("[[0,120]]"));
  EXPECT_EQ(status("GET", path(other.at("generation"), "/thumb/1?w=90")), 200);
  EXPECT_FALSE(fs::exists(thumbs / thumb_cache_key(store->get(0)->path, 120)));
  // The five from before and the 90 wide one just requested; the list named for the old generation
  // added none.
  EXPECT_EQ(made(), 6u);
}

TEST_F(ServerFixture, AnOlderRowsFileIsDeletedOnlyInsideTheThumbnailFolder) {
  attach();
  make_jpeg(photos / "a.jpg", 400, 300);
  make_jpeg(photos / "b.jpg", 400, 300);
  auto gen = open();
  fs::path outside = data / "precious.jpg";
  write_file(outside, "keep me");
  fs::path old_inside = thumbs / "older-naming.jpg";
  write_file(old_inside, "old");
  // Both photos have a row for the asked width naming some other file, one outside the thumbnail
  // folder and one inside it under an older name.
  cache->store_thumb_path((photos / "a.jpg").string(), 300, outside.string());
  cache->store_thumb_path((photos / "b.jpg").string(), 300, old_inside.string());
  // The request makes the thumbnail anew and moves the row to the new file. The file named before
  // is then deleted, provided it lies in the thumbnail folder.
  EXPECT_EQ(status("GET", path(gen, "/thumb/0")), 200);
  EXPECT_EQ(status("GET", path(gen, "/thumb/1")), 200);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(old_inside));
  for (const auto& [src, width, thumb] : cache->all_thumb_entries())
    EXPECT_EQ(fs::path(thumb).parent_path(), thumbs) << src;
}

TEST_F(ServerFixture, ACorruptPhotoAnswers500EveryTime) {
  attach();
  write_file(photos / "broken.jpg", "not a jpeg at all");
  auto gen = open();
  // Asked twice, so that a failure remembered from the first request cannot turn into a different
  // answer at the second.
  for (int i = 0; i < 2; ++i) {
    auto r = client().Get(path(gen, "/thumb/0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
  }
  EXPECT_TRUE(cache->all_thumb_entries().empty());
}

// Photos of every kind the viewer may be sent.
TEST_F(ServerFixture, FullImagesAreJpegsTheViewerCanShow) {
  attach();
  ensure_vips();
  make_jpeg(photos / "a.JPG", 120, 80);
  // A JPEG goes to the viewer as it is, so this mark must stay in the file and the pixels must not
  // be turned. The TIFF below gets the same mark and is converted, which has to apply it.
  exiftool({"-Orientation#=6", (photos / "a.JPG").string()});
  VImage rgb = VImage::black(40, 20, VImage::option()->set("bands", 3)) + 120;
  // Zero everywhere, so the picture is fully transparent. The answer still needs three bands, as
  // JPEG has no alpha.
  VImage alpha = (VImage::black(40, 20) + 0).cast(VIPS_FORMAT_UCHAR);
  rgb.cast(VIPS_FORMAT_UCHAR)
      .bandjoin(alpha)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .pngsave((photos / "b_alpha.png").c_str());
  rgb.cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .pngsave((photos / "c_palette.png").c_str(), VImage::option()->set("palette", true));
  (rgb * 256)
      .cast(VIPS_FORMAT_USHORT)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .pngsave((photos / "d_16bit.png").c_str());
  rgb.cast(VIPS_FORMAT_UCHAR).tiffsave((photos / "e_rot.tif").c_str());
  exiftool({"-Orientation#=6", (photos / "e_rot.tif").string()});
  make_jpeg(photos / "f_trunc.jpg", 200, 200);
  std::string big(700'001, '\0');  // several send buffers and a short last one
  // Bytes that change along the file, so a buffer sent twice, left out or out of order makes the
  // comparison fail.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  write_file(photos / "h_big.jpg", big);
  write_file(photos / "i_empty.jpg", "");
  // Read whole first and then written back at half its length. The viewer gets the cut file
  // unchanged, although its picture is incomplete.
  std::string whole = read_file(photos / "f_trunc.jpg");
  write_file(photos / "f_trunc.jpg", whole.substr(0, whole.size() / 2));
  bool heic = true;
  try {
    // Whether the library can write HEIC depends on how it was built. The photo is checked later
    // only if it could be made.
    rgb.cast(VIPS_FORMAT_UCHAR).heifsave((photos / "g.heic").c_str());
  } catch (const std::exception&) {
    heic = false;  // no HEIF encoder on this machine
  }
  auto gen = open();
  auto images = store->images();
  // Finds the index by name, as the catalogue's order is not taken for granted. A name that is
  // missing fails here, before a request for an index past the end can confuse matters.
  auto get = [&](const std::string& name) {
    std::size_t i = 0;
    while (i < images.size() && images[i].name != name) ++i;
    EXPECT_LT(i, images.size()) << name;
    return client().Get(path(gen, "/full/" + std::to_string(i)));
  };
  auto jpg = get("a.JPG");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->body, read_file(photos / "a.JPG"));  // byte for byte, unrotated
  EXPECT_EQ(jpg->get_header_value("Cache-Control"), "public, max-age=60");
  auto trunc = get("f_trunc.jpg");
  ASSERT_TRUE(trunc);
  EXPECT_EQ(trunc->body, read_file(photos / "f_trunc.jpg"));
  // Neither is a picture that can be decoded. The .jpg name is enough for the bytes to be sent as
  // they are, down to an empty body with status 200.
  for (const char* name : {"h_big.jpg", "i_empty.jpg"}) {
    auto r = get(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(r->body, read_file(photos / name)) << name;
  }
  // The TIFF is 40 by 20 with a quarter turn marked, so it comes out as 20 by 40. The others keep
  // their size.
  struct Want {
    const char* name;
    int w, h;
  } wants[] = {{"b_alpha.png", 40, 20},
               {"c_palette.png", 40, 20},
               {"d_16bit.png", 40, 20},
               {"e_rot.tif", 20, 40}};
  for (const auto& w : wants) {
    auto r = get(w.name);
    ASSERT_TRUE(r) << w.name;
    ASSERT_EQ(r->status, 200) << w.name << ": " << r->body;
    auto info = inspect_jpeg(r->body);
    EXPECT_EQ(info.bands, 3) << w.name;
    EXPECT_EQ(info.width, w.w) << w.name;
    EXPECT_EQ(info.height, w.h) << w.name;
  }
  if (heic) {
    auto r = get("g.heic");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(inspect_jpeg(r->body).width, 40);
  }
  // A photo gone since the scan: 500 with the reason, and recorded as corrupt.
  for (const char* name : {"b_alpha.png", "h_big.jpg"}) {
    // One photo is converted and one sent as it is, so both ways of serving meet a missing file.
    // Both were served before, so an answer kept from then would show as a 200.
    fs::remove(photos / name);
    auto gone = get(name);
    ASSERT_TRUE(gone) << name;
    EXPECT_EQ(gone->status, 500) << name;
    EXPECT_FALSE(gone->body.empty()) << name;
  }
  ASSERT_TRUE(tess::wait_corrupt_writes(std::chrono::seconds(10)));
  auto db = tess::CorruptImageDB::get();
  ASSERT_TRUE(db);
  for (const char* name : {"b_alpha.png", "h_big.jpg"}) {
    // The list may hold other entries, so the photo's own path is looked for instead of comparing
    // the whole list.
    bool flagged = false;
    for (const auto& row : db->list()) flagged |= row.filepath == (photos / name).string();
    EXPECT_TRUE(flagged) << name;
  }
}

TEST_F(ServerFixture, ViewerApiActions) {
  attach();
  for (int i = 0; i < 4; ++i) make_jpeg(photos / ("p" + std::to_string(i) + ".jpg"), 64, 48);
  auto gen = open();
  // The marks below are made in the catalogue only, not in the files: a read
  // of the folder that began before them would rightly take the files' values.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // meta_loaded tells that a photo's record is in. Once all four are, the load has nothing left to
  // write over the marks.
  auto all_read = [&] {
    for (int i = 0; i < 4; ++i)
      if (!store->get(i)->meta_loaded) return false;
    return true;
  };
  while (!all_read() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_read());
  // Photo 1 is private: the slideshow steps over it.
  store->update(1, [](ImageEntry& e) { e.personal = 1; });
  store->update(2, [](ImageEntry& e) { e.city = "Zürich"; });
  // Checks the content type on the way and returns the status with the parsed body, so the cases
  // below can look at either.
  auto get_json = [&](const std::string& rest) {
    auto r = client().Get(path(gen, rest));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return std::make_pair(r->status, json::parse(r->body));
  };
  auto [st, info] = get_json("/api/get_info?idx=2");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(info.at("city"), "Zürich");
  EXPECT_EQ(info.at("name"), store->get(2)->name);
  auto raw = client().Get(path(gen, "/api/get_info?idx=2"));
  // The length counts bytes, not characters: the ü takes two in UTF-8, and a count of characters
  // would cut the body short.
  EXPECT_EQ(std::stoul(raw->get_header_value("Content-Length")), raw->body.size());
  EXPECT_NE(raw->body.find("Zürich"), std::string::npos);  // UTF-8, not escaped
  EXPECT_EQ(get_json("/api/get_info?idx=9").second, json({{"error", "not found"}}));
  EXPECT_EQ(get_json("/api/get_info").second.at("idx"), 0);  // idx defaults to 0
  // Photo 1 is private, so from 0 forwards the step goes on to 2 and from 2 backwards to 0. From 3
  // forwards and from 0 backwards it wraps round. A step of 0 stays, and a missing one counts as
  // 1.
  struct Slide {
    std::string query;
    int idx;
  } slides[] = {{"idx=3&dir=1", 0},  {"idx=0&dir=-1", 3}, {"idx=0&dir=1", 2},
                {"idx=2&dir=-1", 0}, {"idx=2&dir=0", 2},  {"idx=0", 2}};
  for (const auto& s : slides) {
    auto [code, slide] = get_json("/api/get_slide?" + s.query);
    EXPECT_EQ(slide.at("idx"), s.idx) << s.query;
    // The total still includes the private photo, though the slideshow never lands on it.
    EXPECT_EQ(slide.at("total"), 4);
    EXPECT_EQ(slide.at("full_url"), server->base_address(gen) + "/full/" + std::to_string(s.idx));
  }
  EXPECT_EQ(get_json("/api/get_slide?dir=x").first, 400);
  auto [code404, unknown] = get_json("/api/toggle_skip_ai?idx=0");
  EXPECT_EQ(code404, 404);
  EXPECT_EQ(unknown, json({{"error", "unknown action: toggle_skip_ai"}}));
  EXPECT_EQ(get_json("/api/close_viewer").second, json({{"ok", true}}));
  // The close runs on a thread of its own after the answer; a busy machine may be slow.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window->closed_others == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(window->closed_others, 1);
  // A rating written through ExifTool shows in the next record.
  EXPECT_EQ(get_json("/api/set_rating?idx=3&rating=4").second, json({{"ok", true}}));
  // Read through the bridge and not the address, so it is the catalogue's own record that has
  // taken the new rating.
  EXPECT_EQ(api->get_image_info(3).at("rating"), 4);
  EXPECT_EQ(get_json("/api/set_rating?idx=7&rating=4").second,
            json({{"ok", false}, {"error", "no such photo"}}));
}

// Fractions are cut towards zero, so 2.9 is photo 2 and -0.5 photo 0. Values beyond 2147483647, up
// to 1e300, become -1; converting them directly would wrap or be undefined.
TEST(ApiIndex, ValuesOutsideTheIndexRangeAreNoPhoto) {
  struct Case {
    json value;
    int idx;
  } cases[] = {{3, 3},    {2147483647, 2147483647},     {2147483648LL, -1}, {4294967296LL, -1},
               {-1, -1},  {-4294967295LL, -1},          {2.9, 2},           {1e300, -1},
               {-0.5, 0}, {18446744073709551615ULL, -1}};
  for (const auto& c : cases) EXPECT_EQ(json_index(c.value), c.idx) << c.value;
  // A number written as text is refused here, while the next function takes its values as text
  // from the address.
  EXPECT_THROW(json_index("3"), json::type_error);
  EXPECT_EQ(api_index_param({{"idx", "4294967297"}}, "idx", 0), -1);
  // The default is for a parameter that is missing. One that is there but out of range gives -1
  // and must not fall back to photo 0.
  EXPECT_EQ(api_index_param({}, "idx", 0), 0);
}

TEST(ThumbLRU, EvictsTheLeastRecentlyUsedAndReplacesWithoutEvicting) {
  ThumbLRU lru(3);
  lru.put("a", "1");
  lru.put("b", "2");
  lru.put("c", "3");
  EXPECT_EQ(lru.get("a"), "1");  // a is now the newest
  lru.put("d", "4");             // b goes
  EXPECT_FALSE(lru.get("b"));
  // c is the oldest entry at this point and the store is full. Treating the call as a new entry
  // would push something out; replacing keeps all three.
  lru.put("c", "33");  // replace: nothing evicted
  EXPECT_EQ(lru.size(), 3u);
  EXPECT_EQ(lru.get("c"), "33");
  EXPECT_EQ(lru.get("a"), "1");
  EXPECT_EQ(lru.get("d"), "4");
}

TEST(TcpPeer, AClosedClientReadsAsGone) {
  httplib::Server svr;
  // The client's own port as the server sees it. It stays 0 until the handler runs, which the test
  // uses to know that the request has arrived.
  std::atomic<int> seen_port{0};
  std::atomic<bool> release{false};
  // The handler holds its answer back until release is set, so the client can give up while its
  // request is still being handled.
  svr.Get("/slow", [&](const httplib::Request& req, httplib::Response& res) {
    seen_port = req.remote_port;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("x", "text/plain");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(0, 300000);
    // Runs on its own thread, because the call blocks until the time-out while the test looks at
    // the connection from outside.
    std::thread req([&] { c.Get("/slow"); });
    while (!seen_port) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(tcp_peer_connected(port, seen_port));
    req.join();  // the client gives up after 0.3 s and closes its end
    c.stop();
  }
  bool gone = false;
  // The close may take a moment to show, so it is polled for up to 5 s. The handler is still
  // waiting all that time.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !tcp_peer_connected(port, seen_port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // Set before the server is stopped and its thread joined, as the handler would otherwise loop on
  // and the join would not return.
  release = true;
  svr.stop();
  t.join();
}

// A client that has only ended its sending side is still there to read the
// answer; one that closed its socket is gone.
TEST(TcpPeer, AHalfClosedClientIsThereAClosedOneGone) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks a free one; getsockname() then writes it back into
  // addr for the client to use.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds before accept() is called, as the system completes the connection from the listener's
  // queue. One thread can therefore play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // Both ports are in network byte order and have to be converted. The pair is seen from the
  // server's side: its own port first, then the client's.
  const int local = ntohs(addr.sin_port), remote = ntohs(mine.sin_port);
  EXPECT_TRUE(tcp_peer_connected(local, remote));
  shutdown(client, SHUT_WR);
  char c;
  // Reading 0 proves that the client's end of data has arrived. Checking sooner could pass simply
  // because the server did not know of it yet.
  ASSERT_EQ(recv(served, &c, 1, 0), 0);  // the client's end of data is in
  EXPECT_TRUE(tcp_peer_connected(local, remote));
  // The end of data was already sent by shutdown(), so the served socket has nothing new to read.
  // The difference between half closed and closed must come from elsewhere.
  close(client);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !tcp_peer_connected(local, remote);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  close(served);
  close(listener);
}

}  // namespace
