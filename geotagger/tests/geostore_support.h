// Shared fixture of the geocode store tests: a fresh data folder per test.
#pragma once

#include "geotagger/service_clock.h"
#include "suite/sqlite.h"
#include "suite/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tess::geotagger::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  // geocache.db in the test's data folder.
  std::filesystem::path db_path() const;

  tess::testing::TempDir dir_;
  std::unique_ptr<tess::testing::ScopedEnv> env_;
};

// A clock that only moves when asked to, recording every sleep.
struct FakeClock {
  using Clock = ServiceClock::Clock;
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1000);
  std::vector<Clock::duration> sleeps;
  ServiceClock clock() {
    ServiceClock c;
    c.now = [this] { return t; };
    c.sleep = [this](Clock::duration d) {
      sleeps.push_back(d);
      t += d;
    };
    return c;
  }
};

// Positions a given number of metres north or east of a point.
double north(double lat, double metres);
double east(double lat, double lon, double metres);

// An HTTP server on 127.0.0.1 at a port chosen by the system, answering every
// GET through one replaceable handler and remembering the requests it saw.
class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Seen {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string user_agent;
    std::string param(const std::string& name) const;
  };

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void set_handler(Handler h);
  // Stops listening and waits for the handlers still running (also done on destruction).
  void stop();
  // Answers every request with this status and body.
  void reply(int status, std::string body, std::string content_type = "application/json");
  std::string base_url() const;  // http://127.0.0.1:<port>
  std::string host() const;      // 127.0.0.1:<port>
  std::vector<Seen> seen() const;
  std::size_t hits() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

std::int64_t query_int(sqlite::Database& db, const std::string& sql);
std::string query_text(sqlite::Database& db, const std::string& sql);
std::vector<std::string> column_names(sqlite::Database& db, const std::string& table);

}  // namespace tess::geotagger::testing
