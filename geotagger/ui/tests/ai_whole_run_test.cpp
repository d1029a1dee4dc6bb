// A geotagging run with AI analysis from the main window: the run hands its photos to the
// AI window, whose agents ask a fake chat service on 127.0.0.1 and write through the real
// ExifTool; the run ends once the window is done.
#include <gtest/gtest.h>

#include "fake_chat.h"
#include "geotagger/ai_request.h"
#include "geotagger/settings.h"
#include "geotagger/tests/run_fixture.h"
#include "geotagger/ui/ai_window.h"
#include "photo_fixtures.h"
#include "window_support.h"

namespace fs = std::filesystem;

namespace tess::geotagger::ui {
namespace {

class AiWholeRunTest : public geotagger::testing::RunTest {};

TEST_F(AiWholeRunTest, StartWithAiOpensTheWindowAndDescribesEveryPhoto) {
  using geotagger::testing::address_json;
  places_ = {{48.8584, address_json("France", "fr", "\u00cele-de-France", "Paris")}};
  const fs::path a = gps_photo("a.jpg", 48.8584, 2.2945);
  const fs::path b = gps_photo("b [x].jpg", 48.8585, 2.2946);
  const fs::path c = plain_photo("no_gps.jpg");
  geotagger::testing::FakeChat chat;
  chat.answer_content(R"({"keywords": ["tower"], "description": "Iron tower", "quality": "good"})");

  AiAnalysisWindow* opened = nullptr;
  testing::Window win(
      [&](AppOptions& o) {
        o.seams = seams();
        o.overpass = pool_;
        o.nominatim = {};
        o.ai_window = [&](std::vector<AiTask> tasks, std::shared_ptr<RunFlags> flags,
                          bool overwrite, LogFn log) -> std::unique_ptr<AiWindow> {
          auto w = std::make_unique<AiAnalysisWindow>(
              win.tk, std::move(tasks), std::move(flags), overwrite, std::move(log),
              default_ai_services(resident_et_command({.executable = "/usr/bin/exiftool"})), 2);
          opened = w.get();
          return w;
        };
      },
      testing::Window::Exiftool::Real);
  S().set("ai_api_key", "sk-test");
  S().set("ai_endpoint", chat.base_url());
  win.app->set_folder(photos().string());
  win.app->ai_analyze_var().set(true);
  win.start_run();
  ASSERT_TRUE(win.wait([&] { return opened != nullptr; }, 60));
  win.wait_idle();

  const std::string log = win.log_text();
  EXPECT_NE(log.find("Starting AI analysis for 3 images..."), std::string::npos) << log;
  EXPECT_NE(log.find("AI analysis complete."), std::string::npos) << log;
  EXPECT_NE(log.find("  no_gps.jpg - Iron tower"), std::string::npos) << log;
  EXPECT_EQ(chat.hits(), 3u);
  for (const fs::path& p : {a, b, c})
    EXPECT_EQ(geotagger::testing::read_tag(p, "IPTC:Caption-Abstract"), "Iron tower") << p;
  // The prompt named the place of the photos with a position.
  EXPECT_NE(chat.seen().front().body.find("Location: France, \u00cele-de-France, Paris."),
            std::string::npos);
  S().reset();
  reset_ai_client_cache();  // closes the kept connection before the server stops
}

}  // namespace
}  // namespace tess::geotagger::ui
