// A whole geotagging run from the main window: real ExifTool on generated
// photos, a real geocache.db, fake Nominatim and Overpass on 127.0.0.1.
#include <gtest/gtest.h>

#include "geotagger/tests/run_fixture.h"
#include "window_support.h"

namespace fs = std::filesystem;

namespace tess::geotagger::ui {
namespace {

class WholeRunTest : public geotagger::testing::RunTest {};

TEST_F(WholeRunTest, FolderRunsToItsSummary) {
  using geotagger::testing::address_json;
  // Two places, one of them with markup in its name; one photo without GPS.
  places_ = {{48.8584, address_json("France", "fr", "\u00cele-de-France", "Paris")},
             {52.5163, address_json("Germany", "de", "Berlin", "<script>alert(1)</script>")}};
  const fs::path a = gps_photo("it's [exec touch x] $(y).jpg", 48.8584, 2.2945);
  const fs::path b = gps_photo("b.jpg", 48.8585, 2.2946);
  const fs::path c = gps_photo("-c.jpg", 52.5163, 13.3777);
  plain_photo("no_gps.jpg");

  testing::Window win(
      [&](AppOptions& o) {
        o.seams = seams();
        o.overpass = pool_;
        o.nominatim = {};  // the process-wide state the run updates
      },
      testing::Window::Exiftool::Real);
  win.app->set_folder(photos().string());
  win.start_run();
  win.wait_idle();

  const std::string log = win.log_text();
  EXPECT_NE(log.find("  Total images:     4\n  Updated:          3\n  No GPS data:      1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("<script>alert(1)</script>"), std::string::npos) << log;
  EXPECT_EQ(win.action_buttons(), (std::vector<std::string>{"Show Photos", "Start Processing"}));
  EXPECT_FALSE(win.mapped(win.w().filmstrip_card));
  EXPECT_EQ(win.app->status_var().str(), "Done");
  win.screenshot("summary.png");
  EXPECT_EQ(geotagger::testing::read_fields(a).city, "Paris");
  EXPECT_EQ(geotagger::testing::read_fields(b).state, "\u00cele-de-France");
  EXPECT_EQ(geotagger::testing::read_fields(c).city, "<script>alert(1)</script>");
  EXPECT_TRUE(fs::exists(win.app->data_dir() / "geocache.db"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  // The status bar shows the geocoder's state after the run.
  EXPECT_EQ(win.text(win.app->api_indicators().back().second), "\u2713");
}

TEST_F(WholeRunTest, AFolderWithoutPhotosEndsAtOnceWithZeros) {
  testing::Window win(
      [&](AppOptions& o) {
        o.seams = seams();
        o.overpass = pool_;
      },
      testing::Window::Exiftool::Real);
  win.app->set_folder(photos().string());
  win.start_run();
  win.wait_idle();
  const std::string log = win.log_text();
  const std::string rule(44, '=');
  EXPECT_NE(log.find(rule +
                     "\n  COMPLETE\n  Total images:     0\n  Updated:          0\n"
                     "  No GPS data:      0\n  Already complete:  0\n  Cache hits:       0\n"
                     "  API calls:        0\n" +
                     rule + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Errors:"), std::string::npos);
}

}  // namespace
}  // namespace tess::geotagger::ui
