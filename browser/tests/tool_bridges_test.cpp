// The geotagger and AI bridges with stub geotagger scripts, and the AI-skip
// marker, against real ExifTool writes.
#include "browser/tool_bridges.h"

#include <gtest/gtest.h>

#include <fstream>

#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::browser;
using nlohmann::json;
using tess::browser::testing::exiftool;
using tess::browser::testing::exiftool_output;
using tess::testing::TempDir;

namespace {

// One real photo at index 0, a store that has read it, and a shell script in place of the
// geotagger. data comes first because the paths below are built from it, and api comes after the
// store it uses.
struct BridgeFixture : ::testing::Test {
  TempDir data;
  fs::path photos = data / "photos";
  fs::path argv_file = data / "argv.txt";
  fs::path stub = data / "marrowick";
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  std::unique_ptr<GalleryApi> api;

  void SetUp() override {
    tess::init_paths(data.path());
    fs::create_directories(photos);
    // Spaces and both kinds of quote in the name show that the path reaches the child process as
    // one argument, untouched by a shell.
    tess::browser::testing::make_jpeg(photos / "it's a \"photo\".jpg", 64, 48);
    cache = std::make_unique<MetadataCache>(data / "imagecache.db");
    store = std::make_unique<ImageStore>(cache.get());
    store->scan(photos.string(), false);
    // With exactly one photo read, index 1 is the first invalid one in the tests below.
    ASSERT_EQ(store->read_metadata_batch(0, 1), 1);
    GalleryOptions o;
    o.thumbcache_dir = data / "thumbs";
    api = std::make_unique<GalleryApi>(*store, nullptr, o);
  }
  void TearDown() override { api.reset(); }

  // A stub geotagger: records its arguments, then runs `body`.
  void write_stub(const std::string& body) {
    // One argument per line, and the file is overwritten at each start, so argv() shows the latest
    // run only. The arguments are recorded before the body runs, so they are there even if the run
    // is ended by the time-out.
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argv_file.string() << "'\n"
                        << body << "\n";
    fs::permissions(stub, fs::perms::owner_all);
  }
  std::vector<std::string> argv() {
    std::ifstream in(argv_file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  ToolBridgeOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ToolBridgeOptions o;
    // The same path is returned at each call, so a later write_stub() changes what existing
    // bridges run.
    o.find_marrowick = [this] { return std::optional<std::vector<std::string>>({stub.string()}); };
    o.timeout = timeout;
    // This file does not exist until a test writes it.
    o.config_file = data / "config.json";
    return o;
  }
  std::string path() { return store->get(0)->path; }
};

TEST_F(BridgeFixture, GeocodeRunsTheGeotaggerAndReadsThePhotoAgain) {
  // The script's third argument is the photo, after "--mode" and "geocode".
  write_stub("exiftool -q -overwrite_original -IPTC:City=Lisbon \"$3\"");
  ToolBridges tools(*api, options());
  json r = tools.run_geocode(0);
  EXPECT_EQ(argv(), (std::vector<std::string>{"--mode", "geocode", path()}));
  EXPECT_EQ(r.value("city", ""), "Lisbon") << r.dump();
  EXPECT_EQ(tools.run_geocode(1), json({{"error", "Invalid image index"}}));

  // A geotagger still running at the time-out may have written already.
  write_stub("exiftool -q -overwrite_original -IPTC:City=Oslo \"$3\"; sleep 10");
  // Two seconds leave time for the write but not for the ten-second sleep. The message says 120s
  // all the same, because its text is fixed.
  ToolBridges slow(*api, options(std::chrono::seconds(2)));
  EXPECT_EQ(slow.run_geocode(0), json({{"error", "Geocoding timed out (120s)"}}));
  // The city shows that the photo was read again although the answer was an error.
  EXPECT_EQ(store->get(0)->city, "Oslo");

  ToolBridgeOptions none = options();
  none.find_marrowick = [] { return std::optional<std::vector<std::string>>(); };
  EXPECT_EQ(ToolBridges(*api, none).run_geocode(0), json({{"error", "marrowick not found"}}));
}

TEST_F(BridgeFixture, AiRunOutcomes) {
  ToolBridges tools(*api, options(std::chrono::seconds(2)));
  // The configuration is checked before the geotagger is looked for, so no stub is needed for
  // these first answers.
  EXPECT_EQ(tools.run_ai_analysis_sync(0).at("error"),
            "No config.json found.\n\nRun Marrowick first and configure AI settings.");
  std::ofstream(data / "config.json") << R"({"settings": {"ai_api_key": ""}})";
  EXPECT_EQ(tools.run_ai_analysis_sync(0).at("error"),
            "No AI API key configured.\n\nOpen Marrowick > Settings > AI tab to add your API key.");
  std::ofstream(data / "config.json") << R"({"settings": 5})";
  EXPECT_EQ(tools.run_ai_analysis_sync(0).at("error"), "Could not read config.json");
  // From here the key check passes and the runs reach the stub.
  std::ofstream(data / "config.json") << R"({"settings": {"ai_api_key": "k"}})";

  // The detail comes from stderr, else from stdout with the blanks trimmed, else it is "unknown
  // error". The first body prints 300 letters, of which 200 are kept. The ones that exit with 0
  // fail by the line they print.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"printf 'x%.0s' $(seq 300) >&2; exit 1", "AI analysis failed: " + std::string(200, 'x')},
      {"echo '  only out  '; exit 3", "AI analysis failed: only out"},
      {"exit 1", "AI analysis failed: unknown error"},
      {"echo 'AI error: quota'; exit 0", "AI analysis failed: AI error: quota"},
      {"echo 'Write failed: read-only'; exit 0", "AI analysis failed: Write failed: read-only"},
      {"echo 'AI analysis returned no result'",
       "AI analysis failed: AI analysis returned no result"},
      {"sleep 10", "AI analysis timed out (120s)"},
  };
  for (const auto& c : cases) {
    write_stub(c.body);
    EXPECT_EQ(tools.run_ai_analysis_sync(0).value("error", ""), c.error) << c.body;
  }
  // Recorded by the last case, the one that timed out.
  EXPECT_EQ(argv(), (std::vector<std::string>{"--headless", "--mode", "ai", path()}));

  // Started, polled: the outcome is handed out once.
  write_stub("exiftool -q -overwrite_original '-IPTC:Caption-Abstract=A quiet harbour' \"$4\"");
  EXPECT_EQ(tools.start_ai_analysis(0), json({{"started", true}}));
  EXPECT_EQ(tools.start_ai_analysis(5), json({{"error", "Invalid image index"}}));
  // Without the wait the poll could still find the run going and answer "running".
  tools.join();
  json done = tools.poll_ai_result(0);
  EXPECT_EQ(done.value("description", ""), "A quiet harbour") << done.dump();
  EXPECT_EQ(tools.poll_ai_result(0), json({{"status", "none"}}));
}

TEST_F(BridgeFixture, SkipMarkerWithRealExiftool) {
  ToolBridges tools(*api, options());
  EXPECT_FALSE(tools.check_skip_ai(0));
  // An accepted older marker counts even with other words around it.
  exiftool({"-XMP-photoshop:Instructions=keep Marrowick:AI-Skip here", path()});
  EXPECT_TRUE(tools.check_skip_ai(0));
  EXPECT_TRUE(tools.toggle_skip_ai(0, true));
  // Marking replaces the whole field, so the words "keep" and "here" are gone too. The -s3 option
  // prints the bare value.
  EXPECT_EQ(exiftool_output({"-s3", "-XMP-photoshop:Instructions", path()}), "Tessavane:AI-Skip\n");
  // Unmarking writes an empty value, which deletes the tag.
  EXPECT_TRUE(tools.toggle_skip_ai(0, false));
  EXPECT_FALSE(tools.check_skip_ai(0));
  EXPECT_FALSE(tools.toggle_skip_ai(1, true));
  EXPECT_FALSE(tools.check_skip_ai(-1));
  // A file ExifTool cannot write (ExifTool ends normally, reporting the
  // error): false, so the page puts its switch back.
  std::ofstream(path(), std::ios::trunc) << "not a photo";
  EXPECT_FALSE(tools.toggle_skip_ai(0, true));
  EXPECT_FALSE(tools.check_skip_ai(0));
}

}  // namespace
