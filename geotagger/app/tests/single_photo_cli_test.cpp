// The single-photo modes as the photo browser starts them: Marrowick as a child
// process with --headless, judged by its status and its two output streams.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_chat.h"
#include "geotagger/geocache.h"
#include "photo_fixtures.h"
#include "suite/paths.h"
#include "suite/platform/process.h"
#include "suite/testing/testing.h"

namespace tess::geotagger {
namespace {

using tess::testing::TempDir;

// Gives each test its own data folder, shared by the test process and the Marrowick child: both
// get the same LOCALAPPDATA, so configuration and cache written here are what the child reads.
class SinglePhotoCli : public ::testing::Test {
 protected:
  SinglePhotoCli() {
    env_ = std::make_unique<tess::testing::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    tess::init_paths(dir_.path() / "program");
    std::filesystem::create_directories(dir_ / "photos");
  }

  void write_config(const nlohmann::json& doc) {
    std::filesystem::create_directories(paths().user_data_dir);
    tess::testing::write_file(paths().config_file, doc.dump(2));
  }

  // The hemisphere references are fixed to north and east, so both coordinates must not be
  // negative.
  std::filesystem::path gps_photo(const std::string& name, double lat, double lon) {
    const auto p = dir_ / "photos" / name;
    testing::make_photo(p);
    testing::exiftool_commands(
        {{"-overwrite_original", "-GPSLatitude=" + std::to_string(lat), "-GPSLatitudeRef=N",
          "-GPSLongitude=" + std::to_string(lon), "-GPSLongitudeRef=E", p.string()}});
    return p;
  }

  platform::ProcessResult marrowick(const std::vector<std::string>& args,
                                    std::vector<std::pair<std::string, std::string>> env = {},
                                    std::optional<std::filesystem::path> cwd = {}) {
    std::vector<std::string> argv{MARROWICK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace_back("LOCALAPPDATA", dir_.path().string());
    env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    env.emplace_back("DISPLAY", "");  // a headless run must not need one
    auto r =
        platform::run_process(argv, {.timeout = std::chrono::seconds(60), .cwd = cwd, .env = env});
    // Only a failed start or a timeout fails here; the exit status is left to the caller, as some
    // tests expect 1.
    EXPECT_TRUE(r.started && !r.timed_out) << r.error;
    return r;
  }

  // Declared before env_, so it is destroyed after it: the folder outlasts the environment setting
  // that points to it.
  TempDir dir_;
  std::unique_ptr<tess::testing::ScopedEnv> env_;
};

TEST_F(SinglePhotoCli, FatalErrorsGoToStandardErrorWithStatusOne) {
  const auto photo = gps_photo("a.jpg", 59.91, 10.75);
  write_config({{"exiftool_path", "/usr/bin/exiftool"}});
  // ExifTool is configured but no API key is, so the missing key is what stops this run.
  auto r = marrowick({"--headless", "--mode", "ai", photo.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: No AI API key configured\n"), std::string::npos) << r.err;

  // No ExifTool anywhere it is looked for.
  write_config(nlohmann::json::object());
  // The "empty" folder is never created, so the search path leads nowhere, and HOME points into
  // the test folder. The flag after the photo shows that its place does not matter.
  r = marrowick({"--mode", "geocode", photo.string(), "--headless"},
                {{"PATH", (dir_ / "empty").string()}, {"HOME", dir_.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: exiftool not found\n"), std::string::npos) << r.err;
}

TEST_F(SinglePhotoCli, CachedPlaceAndAiAnswerPrintTheirLines) {
  {
    // The entry has the photo's own coordinates, so the place can come from the cache. The block
    // closes the database before the child opens it.
    GeoCache cache(paths().geocache_db);
    cache.store(59.91, 10.75, "Norway", "Oslo", "Oslo", "Sentrum");
  }
  testing::FakeChat chat;
  chat.answer_content(R"({"description": "Harbour", "keywords": ["boats", "sea"]})");
  write_config({{"exiftool_path", "/usr/bin/exiftool"},
                {"settings", {{"ai_api_key", "k"}, {"ai_endpoint", chat.base_url()}}}});
  // A leading "-" in a relative name reaches ExifTool as a file, never an option.
  const auto photo = gps_photo("-a.jpg", 59.91, 10.75);
  // The child starts in the photo's folder, which lets the bare name resolve.
  auto r = marrowick({"--headless", "--mode", "geocode", "-a.jpg"}, {}, dir_ / "photos");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Country: Norway\nState: Oslo\nCity: Oslo\nSublocation: Sentrum\n");
  EXPECT_EQ(testing::read_tag(photo, "IPTC:Sub-location"), "Sentrum");

  r = marrowick({"--headless", "--mode", "ai", photo.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Keywords: boats, sea\nDescription: Harbour\n");
  // One hit over both runs means that geocoding asked the chat server nothing. It is an ASSERT
  // because the next line reads the first request.
  ASSERT_EQ(chat.hits(), 1u);
  // The sublocation enters this test only through the seeded cache and the first run, so the
  // geocoding has to come before the AI run.
  EXPECT_NE(chat.seen()[0].body.find("Sentrum"), std::string::npos);
  EXPECT_EQ(testing::read_tag(photo, "XMP-dc:Description"), "Harbour");
}

}  // namespace
}  // namespace tess::geotagger
