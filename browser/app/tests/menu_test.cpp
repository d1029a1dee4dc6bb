// The Tools and Help answers of the main page.
#include <gtest/gtest.h>

#include "browser/app/glimmerand_app.h"

using tess::browser::about_record;
using tess::browser::launch_tool_answer;

// Checks the JSON behind the page's menu answers: an error object for a tool name it does not
// know, the about record, and the update check. The last runs against a local HTTP server on its
// own thread, whose reply is the shared string answer, rewritten between calls, so the calls must
// stay in sequence.
TEST(MenuAnswersTest, UnknownToolsAndTheAboutRecord) {
  EXPECT_EQ(launch_tool_answer("x"), nlohmann::json({{"error", "Unknown tool: x"}}));
  EXPECT_EQ(launch_tool_answer(""), nlohmann::json({{"error", "Unknown tool: "}}));
  auto about = about_record();
  EXPECT_EQ(about.at("name"), "Glimmerand");
  EXPECT_EQ(about.at("credits").size(), 3u);
}

#include <httplib.h>

#include <thread>

#include "suite/paths.h"
#include "suite/testing/testing.h"

TEST(MenuAnswersTest, UpdateCheckAgainstAFakeService) {
  tess::testing::TempDir data;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  tess::init_paths(data.path());
  std::string answer;
  httplib::Server server;
  server.Post("/api/telemetry", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  // Binding comes before the thread starts because the URL below needs the port number.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  tess::CallHomeOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(port) + "/api/telemetry";
  using nlohmann::json;
  json up_to_date = {{"version", "1.4.2"}, {"url", ""}, {"up_to_date", true}};
  answer = R"({"latest_version": "1.5.0", "download_url": "https://example.org/get"})";
  EXPECT_EQ(tess::browser::check_for_updates(o),
            json({{"version", "1.5.0"}, {"url", "https://example.org/get"}}));
  // A link with a javascript: scheme comes back as an empty url, while the version is still
  // reported.
  answer = "{\"latest_version\": \"1.5.0\", \"download_url\": \"javascript:alert(1)\"}";
  EXPECT_EQ(tess::browser::check_for_updates(o), json({{"version", "1.5.0"}, {"url", ""}}));
  answer = R"({"latest_version": "1.4.2"})";
  EXPECT_EQ(tess::browser::check_for_updates(o), up_to_date);
  // stop() makes listen_after_bind return; without it join would wait for ever.
  server.stop();
  t.join();
  // Unreachable: the call fails, so the page tells it apart from "up to date".
  EXPECT_THROW(tess::browser::check_for_updates(o), std::runtime_error);
}
