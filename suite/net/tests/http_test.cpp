/*
 * Runs fetch, get and post_json against a real HTTP server that each test starts on the loopback
 * address and stops when it ends, so no outside service is needed. Some routes send back what the
 * server saw of the request (user agent, content type, client port), which lets a check on the
 * response body prove what was sent. Others answer late, with an error status, with a redirect or
 * in slow pieces, to drive the time-outs, the cancelling and the file output. The time-based
 * checks rely on the gaps between the server's sleeps and the client's limits, so change both
 * together.
 */
#include "suite/net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "suite/testing/testing.h"

using namespace std::chrono_literals;

namespace {

// The constructor registers the routes, binds, and returns only once the listener thread is
// running, so a test may send requests at once. The destructor ends that thread, so it must run
// after the requests of the test are finished.
struct FakeServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  FakeServer() {
    srv.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hi " + req.get_header_value("User-Agent"), "text/plain");
    });
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content("late", "text/plain");
    });
    srv.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/x");
    });
    srv.Get("/to-hello",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    // The client's port identifies its TCP connection: two answers with the same number came over
    // the same connection.
    srv.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(1 << 20, 'e'), "text/html");
    });
    srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2 << 20, 'b'), "application/octet-stream");
    });
    // Sends one piece every 300 ms for 1.5 s, then stalls for 3 s.
    srv.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         // The offset counts the bytes already sent. Offsets 0 to
                                         // 4 wait 300 ms each, so five bytes are out after 1.5 s;
                                         // offset 5 waits 3 s before the sixth and last byte.
                                         std::this_thread::sleep_for(offset < 5 ? 300ms : 3s);
                                         sink.write("x", 1);
                                         if (offset >= 5) sink.done();
                                         return true;
                                       });
    });
    // Binding here, before the thread starts, means the port chosen by the system is already
    // stored when url() reads it.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeServer() {
    // Makes listen_after_bind() return; without it the join would wait forever.
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

}  // namespace

TEST(Http, GetPostRedirectAndStatus) {
  FakeServer s;
  tess::net::Request r;
  r.url = s.url("/hello");
  r.user_agent = "Tessavane/1.0";
  auto res = tess::net::fetch(r);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.body, "hi Tessavane/1.0");
  EXPECT_EQ(res.header("content-type"), "text/plain");

  auto posted = tess::net::post_json(s.url("/echo"), R"({"a":1})");
  EXPECT_EQ(posted.body, R"(application/json|{"a":1})");

  // Only the start is compared, because get() takes no user agent and the rest of the greeting
  // depends on it.
  EXPECT_EQ(tess::net::get(s.url("/to-hello")).body.substr(0, 2), "hi");
  auto missing = tess::net::get(s.url("/missing"));
  // A 404 is still a complete HTTP answer, so transport_ok holds while ok() does not.
  EXPECT_TRUE(missing.transport_ok);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status, 404);
}

TEST(Http, RefusesOtherSchemesAndTimesOut) {
  FakeServer s;
  EXPECT_FALSE(tess::net::get("file:///etc/passwd").transport_ok);
  EXPECT_FALSE(tess::net::get(s.url("/to-ftp")).ok());
  auto slow = tess::net::get(s.url("/slow"), 300ms);
  EXPECT_FALSE(slow.transport_ok);
  EXPECT_TRUE(slow.timed_out);
  // No route serves /x, but a 404 would still set transport_ok. False therefore shows that the
  // line break in the header name kept the request from being answered at all.
  EXPECT_FALSE(
      tess::net::fetch({.url = s.url("/x"), .headers = {{"Bad\r\nHeader", "v"}}}).transport_ok);
}

TEST(Http, DownloadToFileWithProgressAndCancel) {
  FakeServer s;
  tess::testing::TempDir dir;
  tess::net::Request r;
  r.url = s.url("/big");
  r.output_file = dir / "big.bin";
  std::uint64_t last = 0;
  r.progress = [&](std::uint64_t got, std::uint64_t) {
    last = got;
    return true;
  };
  auto res = tess::net::fetch(r);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "big.bin"), 2u << 20);
  EXPECT_EQ(last, 2u << 20);

  // A longer file already there is replaced, not written over in part.
  tess::testing::write_file(dir / "hi.txt", std::string(4096, 'o'));
  tess::net::Request small;
  small.url = s.url("/hello");
  small.output_file = dir / "hi.txt";
  ASSERT_TRUE(tess::net::fetch(small).ok());
  // Nothing follows the blank: with user_agent left empty, the server sees no user agent text.
  EXPECT_EQ(tess::testing::read_file(dir / "hi.txt"), "hi ");

  // An error answer ends at its status when the caller wants no error body:
  // no progress, nothing in the file.
  tess::net::Request gone = r;
  gone.url = s.url("/gone");
  gone.output_file = dir / "gone.bin";
  gone.read_error_body = false;
  // The copied request still carries the progress callback that writes to this variable, so the 2
  // MiB count of the first download must be cleared for the zero check below to mean anything.
  last = 0;
  auto refused = tess::net::fetch(gone);
  EXPECT_TRUE(refused.transport_ok);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.error, "HTTP 404");
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(std::filesystem::file_size(dir / "gone.bin"), 0u);
  gone.read_error_body = true;  // the default reads it, as a client wanting the message does
  EXPECT_EQ(tess::net::fetch(gone).status, 404);
  EXPECT_EQ(std::filesystem::file_size(dir / "gone.bin"), 1u << 20);

  // Set before the transfer starts, so the outcome does not depend on timing. Progress is removed
  // to show that cancelling works without that callback.
  std::atomic<bool> cancel{true};
  r.progress = nullptr;
  r.cancel = &cancel;
  auto cancelled = tess::net::fetch(r);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.ok());
}

TEST(Http, ASharedClientKeepsItsConnection) {
  FakeServer s;
  auto share = std::make_shared<tess::net::ConnectionShare>();
  std::vector<std::string> shared_ports, own_ports;
  for (int i = 0; i < 3; ++i) {
    tess::net::Request r;
    r.url = s.url("/port");
    r.share = share;
    shared_ports.push_back(tess::net::fetch(r).body);
    // Alternating with unshared requests shows that the share, not mere repetition, keeps the
    // connection.
    own_ports.push_back(tess::net::get(s.url("/port")).body);
  }
  EXPECT_EQ(shared_ports[0], shared_ports[1]);
  EXPECT_EQ(shared_ports[1], shared_ports[2]);
  EXPECT_NE(own_ports[0], own_ports[1]);
  // Several threads may use one share at once.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      tess::net::Request r;
      r.url = s.url("/hello");
      r.share = share;
      if (tess::net::fetch(r).ok()) ++ok;
    });
  // Each thread's request holds its own reference to the share. After the joins this test has the
  // last one, so the reset below really destroys it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  share.reset();  // closes the kept connections before the server stops
}

TEST(Http, StallTimeOutBoundsEachWaitNotTheWholeTransfer) {
  FakeServer s;
  tess::net::Request r;
  r.url = s.url("/trickle");
  // Switches off the limit on the whole transfer, leaving the stall limit as the one that can end
  // it.
  r.timeout = 0ms;
  r.stall_timeout = 1000ms;
  auto start = std::chrono::steady_clock::now();
  auto res = tess::net::fetch(r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(res.timed_out);
  EXPECT_FALSE(res.transport_ok);
  // The steady 1.5 s beginning outlived the 1 s limit; the stall ended it well before 3 s more.
  EXPECT_EQ(res.body, "xxxxx");
  // The stall should end it after roughly 1.5 s + 1 s = 2.5 s; a transfer left to finish would
  // need at least 1.5 s + 3 s = 4.5 s.
  EXPECT_LT(took, 4s);
}
