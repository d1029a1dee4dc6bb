/*
 * Gives the store tests their isolated data folder, metre-based offsets, a local HTTP server and
 * short SQL queries. The server answers on its own threads, so one mutex guards the request log
 * and the current handler, which tests may read or replace at any time.
 */
#include "geotagger/tests/geostore_support.h"

#include "suite/paths.h"

#include <httplib.h>

#include <cmath>
#include <numbers>

namespace tess::geotagger::testing {

StoreTest::StoreTest() {
  // The variable must point at the temporary folder before init_paths runs, so that db_path() lies
  // inside it.
  env_ = std::make_unique<tess::testing::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
  tess::init_paths(dir_.path() / "program");
}

std::filesystem::path StoreTest::db_path() const { return tess::paths().geocache_db; }

namespace {
constexpr double METRES_PER_DEGREE = 6'371'000.0 * std::numbers::pi / 180.0;
}

double north(double lat, double metres) { return lat + metres / METRES_PER_DEGREE; }

// A degree of longitude shrinks with the cosine of the latitude: at 60 degrees, 80 m is about
// 0.00144 degrees instead of 0.00072. Not usable at the poles, where the cosine reaches zero.
double east(double lat, double lon, double metres) {
  return lon + metres / (METRES_PER_DEGREE * std::cos(lat * std::numbers::pi / 180.0));
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      Seen s;
      s.path = req.path;
      for (auto& [k, v] : req.params) s.params.emplace_back(k, v);
      s.user_agent = req.get_header_value("User-Agent");
      seen_.push_back(std::move(s));
      // The handler is copied under the lock but runs after its release, so it may call seen() or
      // set_handler() without deadlock.
      h = handler_;
    }
    if (h)
      h(req, res);
    else
      res.status = 404;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
  // The constructor returns only once the server is running, so a test can send requests at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  server_->stop();
  // The check lets the destructor call stop() again after a test already did.
  if (thread_.joinable()) thread_.join();
}

void FakeServer::set_handler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeServer::reply(int status, std::string body, std::string content_type) {
  set_handler([=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  });
}

std::string FakeServer::base_url() const { return "http://" + host(); }
std::string FakeServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<FakeServer::Seen> FakeServer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t FakeServer::hits() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::string FakeServer::Seen::param(const std::string& name) const {
  for (auto& [k, v] : params)
    if (k == name) return v;
  // A marker instead of empty text separates a missing parameter from an empty one.
  return "<absent>";
}

std::int64_t query_int(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  return st.step() ? st.column_int64(0) : -1;
}

std::string query_text(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  return st.step() ? st.column_text(0) : std::string("<no row>");
}

std::vector<std::string> column_names(sqlite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info(?)");
  st.bind_all(table);
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

}  // namespace tess::geotagger::testing
