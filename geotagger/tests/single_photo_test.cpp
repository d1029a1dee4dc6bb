/*
 * Runs _process_single_file on photos and checks the exit status, the text shown and the tags
 * ExifTool reads back. Each run is headless, with text in two streams, or windowed, with text in
 * recorded boxes; both take the same seams. Nominatim and the AI service are local servers that
 * count their requests, so a test can also prove that nobody was asked. A test fills the place
 * store or the server's answers first, then runs a mode. The status depends on the form: a missing
 * GPS position is 1 when headless but 0 when windowed, where the box has already told the user.
 */
#include "geotagger/single_photo.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_chat.h"
#include "geotagger/settings.h"
#include "run_fixture.h"
#include "suite/exiftool.h"
#include "suite/paths.h"

namespace tess::geotagger {
namespace {

using testing::chat_envelope;
using testing::FakeChat;
using testing::read_fields;
using testing::read_tag;

// Boxes that record what they were asked to show.
struct RecordedBoxes : SinglePhotoBoxes {
  std::vector<std::string> shown;  // "kind|title|text"
  void error(std::string_view t, std::string_view x) override { add("error", t, x); }
  void warning(std::string_view t, std::string_view x) override { add("warning", t, x); }
  void info(std::string_view t, std::string_view x) override { add("info", t, x); }
  // Joins a call into one string, so that a test can compare the kind, title, text and order of
  // the boxes with a single equality.
  void add(std::string_view kind, std::string_view t, std::string_view x) {
    shown.push_back(std::string(kind) + "|" + std::string(t) + "|" + std::string(x));
  }
};

class SinglePhoto : public testing::RunTest {
 protected:
  // Points both services at the local servers before a test body runs. A cached AI client could
  // still belong to an earlier test's server, so the cache is emptied here.
  SinglePhoto() {
    seams_.nominatim.endpoint = nominatim_.base_url() + "/reverse";
    seams_.nominatim.timeout = std::chrono::seconds(10);
    seams_.nominatim.clock = clock_.clock();
    seams_.load_settings = [] {};  // the test sets S() itself
    S().set("ai_endpoint", chat_.base_url());
    reset_ai_client_cache();
  }
  // The destructor body runs before the members are destroyed, so cached clients are dropped while
  // chat_ still exists.
  ~SinglePhoto() override { reset_ai_client_cache(); }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome headless(const std::filesystem::path& photo, SingleMode mode) {
    std::ostringstream out, err;
    // Headless runs get no boxes at all, so this path must report through the two streams alone.
    const int status = _process_single_file(photo, mode, true, nullptr, out, err, seams_);
    return {status, out.str(), err.str()};
  }
  int windowed(const std::filesystem::path& photo, SingleMode mode) {
    std::ostringstream out, err;
    const int status = _process_single_file(photo, mode, false, &boxes_, out, err, seams_);
    // A windowed run must put nothing in the streams; its text belongs in the boxes.
    EXPECT_EQ(out.str() + err.str(), "");
    return status;
  }

  SinglePhotoSeams seams_;
  RecordedBoxes boxes_;
  FakeChat chat_;
};

TEST_F(SinglePhoto, GeocodeAsksNominatimOnceAndWritesTheFourPlaceFields) {
  places_.push_back(
      {59.91, testing::address_json("Norway", "no", "Oslo", "Oslo", "Sentrum", "Opera House")});
  const auto photo = gps_photo("a.jpg", 59.91, 10.75);
  const Outcome o = headless(photo, SingleMode::Geocode);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Country: Norway\nState: Oslo\nCity: Oslo\nSublocation: Sentrum\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(nominatim_.hits(), 1u);
  const LocationFields f = read_fields(photo);
  EXPECT_EQ(f, (LocationFields{"Norway", "Oslo", "Oslo", "Sentrum", ""}));  // no POI written

  // The answer stayed in the cache: a second photo nearby asks nobody, and the
  // windowed form shows the lines under the file name.
  const auto second = gps_photo("b.jpg", 59.91, 10.75);
  EXPECT_EQ(windowed(second, SingleMode::Geocode), 0);
  EXPECT_EQ(nominatim_.hits(), 1u);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  // The box repeats the headless lines under the file name, without the final line break.
  EXPECT_EQ(boxes_.shown[0],
            "info|Marrowick — Geocode|b.jpg\n\nCountry: Norway\nState: Oslo\nCity: Oslo\n"
            "Sublocation: Sentrum");
}

TEST_F(SinglePhoto, APlaceWithoutStateWritesNoStateTag) {
  store().store(48.1, 11.5, "Germany", "", "Munich", "");
  const auto photo = gps_photo("a.jpg", 48.1, 11.5);
  const Outcome o = headless(photo, SingleMode::Geocode);
  // An empty part still gets its line in the output, while the photo gets no tag for it.
  EXPECT_EQ(o.out, "Country: Germany\nState: \nCity: Munich\nSublocation: \n");
  // The seeded store answers for these coordinates, so the service is not needed.
  EXPECT_EQ(nominatim_.hits(), 0u);
  EXPECT_EQ(read_tag(photo, "IPTC:Province-State"), "");
  EXPECT_EQ(read_tag(photo, "IPTC:City"), "Munich");
}

TEST_F(SinglePhoto, GeocodeOutcomesThatWriteNothing) {
  // No place: the service has none there. No GPS. Headless: stderr and status 1;
  // windowed: boxes and status 0.
  const auto nowhere = gps_photo("nowhere.jpg", 10.0, 10.0);
  const auto plain = plain_photo("plain.jpg");
  Outcome o = headless(nowhere, SingleMode::Geocode);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Geocoding failed — no result from Nominatim\n");
  o = headless(plain, SingleMode::Geocode);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "plain.jpg has no GPS data.\n");
  EXPECT_EQ(read_tag(nowhere, "IPTC:City"), "");

  EXPECT_EQ(windowed(plain, SingleMode::Geocode), 0);
  EXPECT_EQ(windowed(nowhere, SingleMode::Geocode), 0);
  // The text about missing GPS already names the file, so it has a title of its own and no heading
  // line; the failed lookup has the file name put above it.
  EXPECT_EQ(boxes_.shown, (std::vector<std::string>{
                              "info|No GPS|plain.jpg has no GPS data.",
                              "info|Marrowick — Geocode|nowhere.jpg\n\nGeocoding failed — no "
                              "result from Nominatim"}));
}

TEST_F(SinglePhoto, WriteFailureAndUnexpectedFailures) {
  store().store(48.1, 11.5, "Germany", "", "Munich", "");
  const auto photo = gps_photo("a.jpg", 48.1, 11.5);
  // An ExifTool that passes the version test and refuses every write.
  tess::testing::TempDir bin;
  // Answers -ver with a version and status 0, and anything else with an error and status 1. The
  // search for ExifTool therefore succeeds and the failure comes only at the write.
  tess::testing::write_script(bin / "exiftool",
                              "#!/bin/sh\n[ \"$1\" = -ver ] && { echo 13.00; exit 0; }\n"
                              "echo 'Error: refused' >&2; exit 1\n");
  seams_.find_exiftool = [&] { return set_exiftool_path((bin / "exiftool").string()); };
  Outcome o = headless(photo, SingleMode::Geocode);
  EXPECT_EQ(o.status, 1);
  // The place was found, but its lines are held back until the write has succeeded; otherwise the
  // output would claim tags the photo does not have.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Write failed: ", 0), 0u) << o.err;
  seams_.find_exiftool = {};
  // The script's path was set outside the seams and would stay in force after the override is
  // cleared, so the working program is put back by hand.
  ASSERT_TRUE(set_exiftool_path("/usr/bin/exiftool"));

  // The store cannot be opened: said on stderr with status 1 (a box when windowed).
  store().close();
  std::filesystem::remove(db_path());
  std::filesystem::create_directories(db_path());
  o = headless(photo, SingleMode::Geocode);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("ERROR: ", 0), 0u) << o.err;
  // Unlike a missing GPS position or a lookup without result, this failure gives status 1 in the
  // windowed form too.
  EXPECT_EQ(windowed(photo, SingleMode::Geocode), 1);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].rfind("error|Error|", 0), 0u);

  // No ExifTool: the fixed lines, before anything is read.
  seams_.find_exiftool = [] { return false; };
  boxes_.shown.clear();
  for (SingleMode m : {SingleMode::Geocode, SingleMode::Ai}) {
    o = headless(photo, m);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "ERROR: exiftool not found\n");
    EXPECT_EQ(windowed(photo, m), 0);
  }
  // One box for each of the two modes; the headless runs in between add none.
  EXPECT_EQ(boxes_.shown,
            std::vector<std::string>(2, "error|Error|exiftool not found. Install via Settings."));
}

TEST_F(SinglePhoto, AiWritesTheAnswerWithTheCachedPlaceAsContext) {
  store().store(59.91, 10.75, "Norway", "Oslo", "Oslo", "Sentrum");
  S().set("ai_api_key", "k");
  // The quality "poor" is what leads to the rating: it gives the third output line and the tag
  // value 1 checked below.
  chat_.answer_content(
      R"({"description": "A harbour at dusk", "keywords": ["harbour", "boats"], "quality": "poor"})");
  const auto photo = gps_photo("a.jpg", 59.91, 10.75);
  const Outcome o = headless(photo, SingleMode::Ai);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Keywords: harbour, boats\nDescription: A harbour at dusk\n"
            "Quality: poor (Rating set to 1)\n");
  ASSERT_EQ(chat_.hits(), 1u);
  // The sublocation stands only in the store, so finding it in the request shows that the cached
  // place was sent along.
  EXPECT_NE(chat_.seen()[0].body.find("Sentrum"), std::string::npos);
  EXPECT_EQ(nominatim_.hits(), 0u);  // the AI mode never asks for a place
  EXPECT_EQ(read_tag(photo, "XMP-dc:Description"), "A harbour at dusk");
  EXPECT_EQ(read_tag(photo, "IPTC:Keywords"), "harbour, boats");
  EXPECT_EQ(read_tag(photo, "XMP-xmp:Rating"), "1");

  // Windowed, without keywords and of good quality: no rating line.
  chat_.answer_content(R"({"description": "Quiet", "keywords": []})");
  const auto plain = plain_photo("plain.jpg");
  EXPECT_EQ(windowed(plain, SingleMode::Ai), 0);
  EXPECT_EQ(boxes_.shown, std::vector<std::string>{
                              "info|Marrowick — Ai|plain.jpg\n\nKeywords: \nDescription: Quiet"});
  EXPECT_EQ(read_tag(plain, "XMP-xmp:Rating"), "");
}

TEST_F(SinglePhoto, AiFailuresAndSkippedPhotosWriteNothing) {
  S().set("ai_api_key", "");
  const auto photo = plain_photo("a.jpg");
  Outcome o = headless(photo, SingleMode::Ai);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "ERROR: No AI API key configured\n");
  // A missing key is a warning with status 0 when windowed, but an error with status 1 when
  // headless.
  EXPECT_EQ(windowed(photo, SingleMode::Ai), 0);
  EXPECT_EQ(boxes_.shown, std::vector<std::string>{
                              "warning|No API Key|AI API key not configured.\nGo to Settings > "
                              "AI to add one."});

  S().set("ai_api_key", "k");
  struct Case {
    std::string body;
    std::string err;
  };
  // 65 x 1048576 = 68157440 bytes of blanks, a very large reply that holds no JSON either.
  const std::string big(65u << 20, ' ');
  // The first two cases have the same empty content and differ only in the finish reason: "stop"
  // reads as an empty response, "length" as a truncated one. The last is a well-formed answer with
  // nothing in it, so it passes the AI step and fails at the write.
  for (const Case& c : std::vector<Case>{
           {chat_envelope("", "stop"), "AI error: AI returned empty response\n"},
           {chat_envelope("", "length"),
            "AI error: AI response truncated (max_tokens too low for this model). Try increasing "
            "image compression.\n"},
           {big, "AI error: "},
           {chat_envelope(R"({"description": "", "keywords": []})"),
            "Write failed: nothing to write\n"},
       }) {
    // The body is copied into the handler, so the server does not depend on the loop's case
    // object.
    chat_.set_handler([body = c.body](const FakeChat::Seen&) {
      return FakeChat::Answer{200, body};
    });
    o = headless(photo, SingleMode::Ai);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Compares only as much as the case gives, which leaves the rest of the message open for the
    // large reply.
    EXPECT_EQ(o.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_EQ(read_tag(photo, "XMP-dc:Description"), "");

  // A photo labelled private or marked to skip AI never reaches the service.
  const std::size_t before = chat_.hits();
  const auto priv = plain_photo("private.jpg");
  const auto marked = plain_photo("marked.jpg");
  // One photo gets the label, the other the marker. The marker stands behind other words in the
  // instructions, so it must be found inside a longer text and not only as the whole value.
  testing::exiftool_commands(
      {{"-overwrite_original", "-XMP-xmp:Label=Private", priv.string()},
       {"-overwrite_original", "-XMP-photoshop:Instructions=keep Marrowick:AI-Skip",
        marked.string()}});
  for (const auto& p : {priv, marked}) {
    o = headless(p, SingleMode::Ai);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Skipped: " + p.filename().string() +
                         " is labelled private or marked to skip AI analysis\n");
  }
  EXPECT_EQ(chat_.hits(), before);
}

TEST_F(SinglePhoto, HostileFileNamesAreWrittenAsThemselves) {
  store().store(48.1, 11.5, "Germany", "", "Munich", "");
  // Each name would break a different step if it were not passed on literally: quotes, pattern
  // characters, a shell substitution, a leading dash that reads as an option, a line break that
  // would split a line-based argument list, and bytes that are not UTF-8.
  for (const std::string name : {"it's \"quoted\".jpg", "[brackets] {x}.jpg", "$(touch pwned).jpg",
                                 "-leading.jpg", "line\nbreak.jpg", "bytes\xff\xfe.jpg"}) {
    const auto photo = gps_photo(name, 48.1, 11.5);
    const Outcome o = headless(photo, SingleMode::Geocode);
    EXPECT_EQ(o.status, 0) << name << ": " << o.err;
    EXPECT_EQ(o.out, "Country: Germany\nState: \nCity: Munich\nSublocation: \n");
    EXPECT_EQ(read_fields(photo).city, "Munich") << name;
  }
  // A shell that ran the name would create the file in its working directory, so both the photo
  // folder and the current one are checked.
  EXPECT_FALSE(std::filesystem::exists(photos() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
}  // namespace tess::geotagger
