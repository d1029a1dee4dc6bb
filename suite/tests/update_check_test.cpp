/*
 * Tests the update check against a small HTTP server run inside the test process: what is sent,
 * how each answer is judged, and that failures come back as a plain result. The server handles
 * requests on threads of its own, so tests set the answer and read the recorded requests under the
 * endpoint's mutex. A DataFolder has to be built before any call that touches the configuration,
 * as it points the suite's paths at temporary folders. The remaining tests cover version
 * comparison, the stored installation id and the image counts read from SQLite databases.
 */
#include "suite/update_check.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <mutex>
#include <regex>
#include <thread>

#include "suite/config.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tess::Json;
using tess::ProgramId;
using tess::testing::read_file;
using tess::testing::ScopedEnv;
using tess::testing::TempDir;
using tess::testing::write_file;

namespace {

// Answers /api/telemetry with whatever the test sets, and keeps what it got.
struct FakeEndpoint {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  // Guards status, body, delay and got, which the test's thread and the server's threads share.
  std::mutex m;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> got;  // content type, body
  FakeEndpoint() {
    srv.Post("/api/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds d;
      {
        // Held only while the answer is filled in and the delay copied. Sleeping under the lock
        // would block a test that wants the mutex in the meantime.
        std::lock_guard lock(m);
        got.emplace_back(req.get_header_value("Content-Type"), req.body);
        res.status = status;
        res.set_content(body, "application/json");
        d = delay;
      }
      std::this_thread::sleep_for(d);
    });
    // Binding comes before the thread starts, so the port is known to opts() and connections have
    // somewhere to go. The constructor then waits until the server runs, so no test can call too
    // early.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return, which lets join() finish. Without the join, destroying
  // a running std::thread would end the process, and the handler could use members already gone.
  ~FakeEndpoint() {
    srv.stop();
    thread.join();
  }
  tess::CallHomeOptions opts() const {
    tess::CallHomeOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(port) + "/api/telemetry";
    o.timeout = 2s;
    return o;
  }
};

// The order of the members matters, as they are initialised from top to bottom: the folders first,
// then the variable that names one of them, then the paths worked out from it. With p placed
// higher, the paths would come from the real environment.
struct DataFolder {
  TempDir root, prog;
  ScopedEnv local{"LOCALAPPDATA", root.path().string()};
  const tess::Paths& p = tess::init_paths(prog.path());
};

// Creates the database file if it does not exist, and runs several statements given in one string.
// It returns void because the ASSERT macros need that; a failed one leaves this helper, not the
// calling test.
void exec(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(c);
  sqlite3_close(c);
}

}  // namespace

TEST(UpdateCheck, VersionComparison) {
  struct Case {
    const char *remote, *local;
    bool newer;
  } cases[] = {
      {"1.4.10", "1.4.2", true},
      {"1.5", "1.4.2", true},
      {"1.4", "1.4.0", false},
      {"1.4.2.1", "1.4.2", true},
      {"1.4.2", "1.4.2", false},
      {"1.4.1", "1.4.2", false},
      {"v1.5.0", "1.4.2", false},
      {"1.5.0-rc1", "1.4.2", false},
      {"", "1.4.2", false},
      {"1..5", "1.4.2", false},
      {"2.0.0", "x", false},
      {"01.4.3", "1.4.2", true},
      {"99999999999999999999999.0", "1.4.2", true},
      {"1.4.2 ", "1.4.1", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(tess::version_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST(UpdateCheck, AnswersOfTheEndpoint) {
  DataFolder d;
  FakeEndpoint ep;
  using O = tess::UpdateOutcome;
  // The body decides, not the status: a 500 that carries a higher version still counts as Newer. A
  // version that is missing, empty or not a string is Failed, while one that cannot be compared,
  // such as 1.5.0-beta, is UpToDate. The javascript: and file: addresses are dropped, but the
  // version is still reported. Rows that leave out version and url expect both to be empty.
  struct Case {
    int status;
    std::string body;
    O outcome;
    std::string version, url;  // of a Newer answer
  } cases[] = {
      {200, R"({"latest_version": "1.5.0", "download_url": "https://example.org/dl"})", O::Newer,
       "1.5.0", "https://example.org/dl"},
      {200, R"({"latest_version": "1.4.2", "download_url": "https://example.org/dl"})",
       O::UpToDate},
      {500, R"({"error": "busy", "latest_version": "1.4.10"})", O::Newer, "1.4.10", ""},
      {200, "<html>not json</html>", O::Failed},
      {200, R"(["1.5.0"])", O::Failed},
      {200, R"({"latest_version": 2})", O::Failed},
      {200, R"({"latest_version": ""})", O::Failed},
      {200, R"({"download_url": "https://example.org/dl"})", O::Failed},
      {200, R"({"latest_version": "1.5.0-beta"})", O::UpToDate},
      {200, R"j({"latest_version": "2.0", "download_url": "javascript:alert(1)"})j", O::Newer,
       "2.0", ""},
      {200, R"({"latest_version": "2.0", "download_url": "file:///etc/passwd"})", O::Newer, "2.0",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard lock(ep.m);
      ep.status = c.status;
      ep.body = c.body;
    }
    auto got = tess::check_for_update("marrowick", "1.4.2", 17, ep.opts());
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.record.version, c.version);
    EXPECT_EQ(got.record.url, c.url);
    // The record-only form answers only a newer version.
    auto rec = tess::call_home("marrowick", "1.4.2", 17, ep.opts());
    // This form cannot tell UpToDate from Failed: both come back as no value.
    ASSERT_EQ(rec.has_value(), c.outcome == O::Newer);
    if (rec) {
      EXPECT_EQ(rec->version, c.version);
    }
  }
  // Every check sent the same report: four members in order, one id.
  const std::string id = tess::load_config()["installation_id"];
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::lock_guard lock(ep.m);
  // Each case calls twice, once per form, so the 11 cases leave 22 requests. A retry after a
  // failed answer would raise the number.
  ASSERT_EQ(ep.got.size(), 2 * std::size(cases));
  for (auto& [type, body] : ep.got) {
    EXPECT_EQ(type, "application/json");
    // Compared as text, so the order of the members and the absence of blanks count too.
    EXPECT_EQ(body, R"({"id":")" + id + R"(","version":"1.4.2","app":"marrowick","images":17})");
  }
}

TEST(UpdateCheck, FailuresEndQuietlyAsNoUpdate) {
  DataFolder d;
  {
    FakeEndpoint ep;
    {
      std::lock_guard lock(ep.m);
      ep.body = R"({"latest_version": "9.0"})";
      // The server answers after 1000 ms but the client gives up after 300 ms. The 900 ms limit
      // lies between the two: a call that waited for the answer would exceed it. The body offers
      // version 9.0, so an answer used after all would show as Newer.
      ep.delay = 1000ms;
    }
    auto o = ep.opts();
    o.timeout = 300ms;
    // Only the request is timed: the first call also stores the installation
    // id, and that write waits for the disk.
    ASSERT_FALSE(tess::get_install_id().empty());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tess::check_for_update("ostrevel", "1.4.2", 0, o).outcome,
              tess::UpdateOutcome::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  }
  tess::CallHomeOptions refused;
  // Nothing is expected to listen on this port, so the connection is refused instead of timing
  // out.
  refused.url = "http://127.0.0.1:1/api/telemetry";
  EXPECT_EQ(tess::check_for_update("ostrevel", "1.4.2", 0, refused).outcome,
            tess::UpdateOutcome::Failed);
  EXPECT_FALSE(tess::call_home("ostrevel", "1.4.2", 0, refused));
  tess::CallHomeOptions off;
  off.url = "";
  // Kept to show that this failing check leaves the configuration file as it was.
  const std::string before = read_file(d.p.config_file);
  EXPECT_EQ(tess::check_for_update("ostrevel", "1.4.2", 0, off).outcome,
            tess::UpdateOutcome::Failed);
  EXPECT_EQ(read_file(d.p.config_file), before);
}

TEST(UpdateCheck, InstallationIdIsCreatedOnceAndKeepsOtherKeys) {
  DataFolder d;
  write_file(d.p.config_file,
             R"({"exiftool_path": "/x/exiftool", "settings": {"city": "Zürich"}})");
  const std::string id = tess::get_install_id();
  // 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(id.size(), 36u);
  // The whole configuration is compared, so a lost key fails the test as surely as an unwanted new
  // one.
  EXPECT_EQ(tess::load_config(), (Json{{"exiftool_path", "/x/exiftool"},
                                       {"settings", {{"city", "Zürich"}}},
                                       {"installation_id", id}}));
  EXPECT_NE(read_file(d.p.config_file).find("Zürich"), std::string::npos);  // UTF-8, not escaped
  const std::string text = read_file(d.p.config_file);
  EXPECT_EQ(tess::get_install_id(), id);
  EXPECT_EQ(read_file(d.p.config_file), text);  // not written again
}

TEST(UpdateCheck, ImagesFigures) {
  DataFolder d;
  const fs::path geo = d.p.user_data_dir / "geocache.db";
  EXPECT_EQ(tess::get_images_processed(ProgramId::Marrowick), 0);
  // Asking for the figure must not create the database, which a plain SQLite open for writing
  // would do.
  EXPECT_FALSE(fs::exists(geo));
  exec(geo,
       "CREATE TABLE stats_location (id INTEGER PRIMARY KEY, country TEXT, state TEXT, city TEXT, "
       "count INTEGER)");
  EXPECT_EQ(tess::get_images_processed(ProgramId::Marrowick), 0);
  exec(geo, "INSERT INTO stats_location (country, count) VALUES ('A', 3), ('B', 39)");
  // The count column is added up, 3 + 39; counting rows would give 2.
  EXPECT_EQ(tess::get_images_processed(ProgramId::Marrowick), 42);
  // Marrowick's database is still there, but its figure must not be reported for another program.
  EXPECT_EQ(tess::get_images_processed(ProgramId::Judderby), 0);

  EXPECT_EQ(tess::get_images_processed(ProgramId::Glimmerand), 0);
  exec(d.p.imagecache_db,
       "CREATE TABLE image_meta (path TEXT PRIMARY KEY); INSERT INTO image_meta VALUES ('a'), "
       "('b')");
  // Here the rows are the figure: one for each image path.
  EXPECT_EQ(tess::get_images_processed(ProgramId::Glimmerand), 2);
  // Overwrites the database with plain text; a file that cannot be read as one counts as 0 instead
  // of raising an error.
  write_file(d.p.imagecache_db, "not a database");
  EXPECT_EQ(tess::get_images_processed(ProgramId::Glimmerand), 0);
}
