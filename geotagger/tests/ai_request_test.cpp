/*
 * Drives the whole path of an AI request: a photo is decoded and bounded, sent with a prompt to a
 * chat server inside the test, and the answer is parsed into a record. Failures come back as
 * records too, and the tests check what each one logs, whether it counts as a failed request and
 * that the key does not leak. The fixture gives each test its own folder, server and settings and
 * empties the client cache before and after. The prompt, the answer parser, the rate rule and
 * Base64 are also tested alone, without a server.
 */
#include "geotagger/ai_request.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <set>

#include "fake_chat.h"
#include "geotagger/settings.h"
#include "photo_fixtures.h"
#include "suite/corrupt_register.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace tess::geotagger {
namespace {

using tess::testing::TempDir;
using testing::chat_envelope;
using testing::FakeChat;
using testing::LogCapture;
using testing::make_image;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Distinctive enough that the tests can search request bodies, error texts and logs for its first
// letters and so notice even a copy that was cut short.
constexpr const char* KEY = "sk-SECRET-abc123";

// Members are built in the order dir_, env_, chat_ before the constructor body runs, so the folder
// and the server address exist when the settings are filled. Destruction goes the other way, and
// the folder outlives everything that uses it.
class AiRequest : public ::testing::Test {
 protected:
  AiRequest() {
    // LOCALAPPDATA has to point into the test folder before init_paths runs, so that paths derived
    // from it stay there.
    env_ = std::make_unique<tess::testing::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    tess::init_paths(dir_.path() / "program");
    S().reset();
    S().set("ai_api_key", KEY);
    S().set("ai_endpoint", chat_.base_url());
    // The settings and the client cache are shared by the whole process. A client left by an
    // earlier test would hold a connection to a server that is gone.
    reset_ai_client_cache();
    make_image(dir_ / "photo.jpg", 300, 200);
  }
  ~AiRequest() override {
    S().reset();
    reset_ai_client_cache();  // closes the kept connection before the server stops
  }

  // The JPEG the last request carried, decoded.
  vips::VImage sent_image() {
    const Json body = chat_.seen().back().json();
    std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    // libvips reads from this buffer without copying it, so the bytes are kept in a member. The
    // returned image is valid only until the next call of sent_image() or the end of the fixture.
    sent_bytes_ = testing::base64_decode(url.substr(prefix.size()));
    return vips::VImage::new_from_buffer(sent_bytes_.data(), sent_bytes_.size(), "");
  }

  TempDir dir_;
  std::unique_ptr<tess::testing::ScopedEnv> env_;
  FakeChat chat_;
  std::string sent_bytes_;
};

TEST_F(AiRequest, NoKeyStopsBeforeAnything) {
  LogCapture log;
  S().set("ai_api_key", "");
  // The photo does not exist on purpose. If the file were opened before the key is checked, it
  // would show up in the log and in the register of corrupt images, and both must stay empty.
  const AiResult r = ai_analyze_image(dir_ / "missing.jpg");
  EXPECT_EQ(r.error, "No API key configured (Settings > AI)");
  EXPECT_EQ(chat_.hits(), 0u);
  EXPECT_EQ(log.text(), "");
  // Entries reach the register in the background, so an empty list means something only after
  // pending writes have finished.
  ASSERT_TRUE(wait_corrupt_writes(std::chrono::seconds(5)));
  auto db = CorruptImageDB::get();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->list().empty());
}

TEST_F(AiRequest, BodyMembersFollowTheModel) {
  chat_.answer_content(R"({"keywords": ["a"], "description": "d"})");
  struct Case {
    std::string model;
    bool kimi;
  };
  // The model counts as Kimi when its name contains kimi in any case and at any place; ki-mi does
  // not match.
  for (const Case& c : {Case{"kimi-k2.5", true}, Case{"Moonshot-KIMI-Vision", true},
                        Case{"gpt-4o-mini", false}, Case{"ki-mi", false}}) {
    S().set("ai_model", c.model);
    S().set("ai_max_tokens", 777);
    ASSERT_FALSE(ai_analyze_image(dir_ / "photo.jpg").error) << c.model;
    const auto seen = chat_.seen().back();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.authorization, std::string("Bearer ") + KEY);
    EXPECT_EQ(seen.body.find(KEY), std::string::npos);
    const Json body = seen.json();
    // Comparing the full set of member names also catches a member that should not be sent, which
    // checks of single values would let through.
    std::set<std::string> members;
    for (auto& [k, v] : body.items()) members.insert(k);
    std::set<std::string> want{"model", "messages", "temperature", "max_tokens"};
    if (c.kimi) want.insert("chat_template_kwargs");
    EXPECT_EQ(members, want) << c.model;
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["max_tokens"], 777);
    if (c.kimi) {
      // Json compares 1 and 1.0 as equal, so the type is checked separately to prove that a whole
      // number is sent.
      EXPECT_TRUE(body["temperature"].is_number_integer());
      EXPECT_EQ(body["temperature"], 1);
      EXPECT_EQ(body["chat_template_kwargs"], Json({{"thinking", false}}));
    } else {
      EXPECT_TRUE(body["temperature"].is_number_float());
      EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.6);
    }
    const Json& msgs = body["messages"];
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["role"], "user");
    ASSERT_EQ(msgs[0]["content"].size(), 2u);
    EXPECT_EQ(msgs[0]["content"][0]["type"], "image_url");
    EXPECT_EQ(msgs[0]["content"][1]["type"], "text");
    EXPECT_EQ(msgs[0]["content"][1]["text"], ai_prompt(std::nullopt, "English"));
  }
}

TEST_F(AiRequest, ImageIsBoundedStrippedAndEightBit) {
  chat_.answer_content(R"({"keywords": [], "description": "d"})");
  struct Case {
    std::string name;
    int w, h, bands;
    bool ushort;
    int max_px, want_w, want_h, want_bands;
  };
  // The longer side is brought down to the limit and the other follows, rounded: 2000 * 1024 /
  // 3000 = 682.7 gives 683, and 900 * 1024 / 3000 = 307.2 gives 307. Smaller photos are not
  // enlarged. Alpha is dropped, so 4 bands become 3 and 2 become 1, and 16-bit samples become
  // 8-bit.
  for (const Case& c : std::vector<Case>{
           {"big.jpg", 3000, 2000, 3, false, 1024, 1024, 683, 3},
           {"tall.jpg", 900, 3000, 3, false, 1024, 307, 1024, 3},
           {"small.jpg", 300, 200, 3, false, 1024, 300, 200, 3},
           {"bound.jpg", 300, 200, 3, false, 100, 100, 67, 3},
           {"rgba.png", 64, 40, 4, false, 1024, 64, 40, 3},
           {"greyalpha.png", 64, 40, 2, false, 1024, 64, 40, 1},
           {"grey16.png", 64, 40, 1, true, 1024, 64, 40, 1},
           {"rgb16.tif", 64, 40, 3, true, 1024, 64, 40, 3},
       }) {
    make_image(dir_ / c.name, c.w, c.h, c.bands, c.ushort);
    S().set("ai_max_image_px", c.max_px);
    const AiResult r = ai_analyze_image(dir_ / c.name);
    ASSERT_FALSE(r.error) << c.name << ": " << *r.error;
    vips::VImage sent = sent_image();
    EXPECT_EQ(sent.width(), c.want_w) << c.name;
    EXPECT_EQ(sent.height(), c.want_h) << c.name;
    EXPECT_EQ(sent.bands(), c.want_bands) << c.name;
    EXPECT_EQ(sent.format(), VIPS_FORMAT_UCHAR) << c.name;
    // A type of 0 means that the field is absent, so no EXIF data travels with the picture.
    EXPECT_EQ(sent.get_typeof("exif-data"), 0u) << c.name;
  }
}

TEST_F(AiRequest, StoredOrientationIsKept) {
  chat_.answer_content(R"({"description": "d"})");
  make_image(dir_ / "rot.jpg", 300, 200);
  // Orientation 6 asks a viewer for a quarter turn. Had the decoder applied it, the sent picture
  // would be 200 x 300 and not 300 x 200.
  testing::exiftool_commands(
      {{"-overwrite_original", "-n", "-Orientation=6", (dir_ / "rot.jpg").string()}});
  ASSERT_FALSE(ai_analyze_image(dir_ / "rot.jpg").error);
  vips::VImage sent = sent_image();
  EXPECT_EQ(sent.width(), 300);
  EXPECT_EQ(sent.height(), 200);
}

TEST(AiPrompt, LinesFollowThePlace) {
  // Splits at each line break and keeps the rest after the last one, so a text without breaks
  // gives one line.
  const auto lines = [](const std::string& p) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = p.find('\n', start)) != std::string::npos; start = at + 1)
      out.push_back(p.substr(start, at - start));
    out.push_back(p.substr(start));
    return out;
  };
  const auto has = [](const std::vector<std::string>& ls, const std::string& prefix) {
    for (auto& l : ls)
      if (l.rfind(prefix, 0) == 0) return l;
    return std::string("<none>");
  };
  Location state_city;
  state_city.state = "Bavaria";
  state_city.city = "Munich";
  state_city.poi = "Marienplatz";
  Location only_poi;
  only_poi.poi = "Tower";

  const auto plain = lines(ai_prompt(std::nullopt, "English"));
  // The base prompt has 15 lines. State and city add a Location line and a NEVER line and the POI
  // adds one more, which makes 18; a POI alone makes 16.
  EXPECT_EQ(plain.size(), 15u);
  EXPECT_EQ(plain.front(), "Analyze this photo.");
  EXPECT_EQ(plain.back(),
            "- quality: \"good\" or \"poor\" (blurry, overexposed, underexposed, out of focus)");
  EXPECT_EQ(has(plain, "Location"), "<none>");
  EXPECT_EQ(has(plain, "Nearby"), "<none>");
  EXPECT_EQ(has(plain, "- NEVER"), "<none>");
  EXPECT_EQ(plain[6], R"({"keywords": ["kw1","kw2","kw3"], "description": "scene description", )"
                      R"("quality": "good"})");
  EXPECT_EQ(has(plain, "- English"), "- English language");
  // A location with no filled field must give the same prompt as no location at all.
  EXPECT_EQ(lines(ai_prompt(Location{}, "English")), plain);

  const auto sc = lines(ai_prompt(state_city, "German"));
  EXPECT_EQ(sc.size(), 18u);
  EXPECT_EQ(sc[1], "Location: Bavaria, Munich.");
  EXPECT_EQ(sc[2], "Nearby POI: Marienplatz.");
  // The POI is left out of this list, so the model may still use it as a keyword.
  EXPECT_EQ(has(sc, "- NEVER"),
            "- NEVER use these as keywords (already stored as location): Bavaria, Munich");
  EXPECT_EQ(has(sc, "- German"), "- German language");

  const auto poi = lines(ai_prompt(only_poi, "English"));
  EXPECT_EQ(poi.size(), 16u);
  EXPECT_EQ(poi[1], "Nearby POI: Tower.");
  EXPECT_EQ(has(poi, "Location"), "<none>");
  EXPECT_EQ(has(poi, "- NEVER"), "<none>");
}

TEST(AiAnswer, ParsesSalvagesAndShapesTheRecord) {
  LogCapture log;
  struct Case {
    std::string text;
    std::optional<std::string> error;
    std::string description;
    std::vector<std::string> keywords;
    AiQuality quality = AiQuality::Good;
  };
  const std::string d300(300, 'x');
  // One character over the limit of 300: the text is cut to 297 and three dots bring it back to
  // 300, while d300 passes unchanged.
  const std::string d301 = std::string(300, 'y') + "z";
  // A fenced block wins over an object after it. Otherwise the text from the first { to the last }
  // is parsed, so two objects with prose between them fail and the error quotes that stretch. An
  // answer that breaks off is closed and read as far as it goes. Of the ten mixed keywords four
  // remain: one empty text, padded, 7 and 2.5.
  for (const Case& c : std::vector<Case>{
           {R"({"keywords": ["Minster", "river"], "description": "Old bridge", "quality": "poor"})",
            {},
            "Old bridge",
            {"Minster", "river"},
            AiQuality::Poor},
           // Only the exact lower-case text means poor.
           {R"({"description": "d", "quality": "Poor"})", {}, "d", {}, AiQuality::Good},
           {R"({"description": "d", "quality": ["poor"]})", {}, "d", {}, AiQuality::Good},
           {"Sure!\n```json\n{\"description\": \"inside\"}\n```\nand {\"description\": \"out\"}",
            {},
            "inside",
            {},
            {}},
           {"prose {\"description\": \"a\"} more {\"x\": 1} end",
            "AI response is not valid JSON: {\"description\": \"a\"} more {\"x\": 1}",
            "",
            {},
            {}},
           {R"({"keywords": ["old town", "riv)", {}, "", {"old town", "riv"}, {}},
           {R"({"keywords": ["a", "b"], )", {}, "", {"a", "b"}, {}},
           {"{\"description\": \"" + d300 + "\"}", {}, d300, {}, {}},
           {"{\"description\": \"" + d301 + "\"}", {}, std::string(297, 'y') + "...", {}, {}},
           {"{\"description\": \"" + std::string(299, 'e') + "\u00e9\u00e9\"}",
            {},
            std::string(297, 'e') + "...",
            {},
            {}},
           {R"({"keywords": "a, b, c"})", {}, "", {}, {}},
           {R"({"keywords": [null, "", "   ", " padded ", 0, false, 7, 2.5, [], {}]})",
            {},
            "",
            {"", "padded", "7", "2.5"},
            {}},
           {"I cannot help with that.",
            "AI response is not valid JSON: I cannot help with that.",
            "",
            {},
            {}},
       }) {
    const AiResult r = parse_ai_answer(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    if (c.error) continue;
    // Rows that leave the description empty make no claim about it; they are about the keywords.
    if (!c.description.empty()) {
      EXPECT_EQ(r.description, c.description) << c.text;
    }
    EXPECT_EQ(r.keywords, c.keywords) << c.text;
    EXPECT_EQ(r.quality, c.quality) << c.text;
  }
  // The count is the length of the answer that broke off: {"keywords": ["old town", "riv has 30
  // characters.
  EXPECT_NE(log.text().find("AI: salvaged truncated JSON (30 chars)"), std::string::npos)
      << log.text();
  // Valid JSON of the wrong shape throws instead of giving a record. A description may be absent,
  // as in the keyword rows above, but if present it must be text.
  for (const std::string bad :
       {"42", "[1, 2]", R"({"description": 5})", R"({"description": null})"})
    EXPECT_THROW(parse_ai_answer(bad), std::runtime_error) << bad;
}

TEST_F(AiRequest, FailuresComeBackAsRecords) {
  struct Case {
    int status;
    std::string body;
    std::string error_part;
    bool logged;
  };
  // A server may quote the key in its error message, so the text has to be masked before it is
  // returned or logged.
  const std::string echo =
      std::string(R"({"error": {"message": "Rate limit exceeded for key )") + KEY + R"("}})";
  // In the row with 490 letters the cut at 500 would fall inside the key. Masking has to come
  // before cutting, or ten characters of the key would stay in the error. An empty answer with
  // finish reason length is reported as truncated, with stop as empty.
  for (const Case& c : std::vector<Case>{
           {429, echo, "Error code: 429 - Rate limit exceeded for key ***", true},
           {500, "upstream exploded", "Error code: 500 - upstream exploded", true},
           // An echo across the 500-character cut of a plain answer.
           {500, std::string(490, 'x') + KEY, "Error code: 500 - xxx", true},
           {200, chat_envelope("", "length"),
            "AI response truncated (max_tokens too low for this model). Try increasing image "
            "compression.",
            false},
           {200, chat_envelope("  \n", "stop"), "AI returned empty response", false},
           {200, chat_envelope("", "stop", true), "AI returned empty response", false},
           {200, R"({"choices": []})", "AI answer has no choices", true},
           {200, "\xff\xfe not json", "AI answer is not a JSON object", true},
       }) {
    LogCapture log;
    // The row is copied into the handler because the server calls it later, outside this scope.
    chat_.set_handler([c](const FakeChat::Seen&) { return FakeChat::Answer{c.status, c.body}; });
    const AiResult r = ai_analyze_image(dir_ / "photo.jpg");
    ASSERT_TRUE(r.error) << c.body;
    EXPECT_NE(r.error->find(c.error_part), std::string::npos) << *r.error;
    // Only the request's own failures (those logged here) can be rate limits.
    EXPECT_EQ(r.request_failed, c.logged) << *r.error;
    EXPECT_EQ(r.error->find("sk-SEC"), std::string::npos) << *r.error;
    const std::string text = log.text();
    EXPECT_EQ(text.find("sk-SEC"), std::string::npos);
    // Failures of the request are logged with the photo's path; truncated and empty answers come
    // back as records without a log line.
    EXPECT_EQ(text.find("AI analysis failed for " + (dir_ / "photo.jpg").string() + ": ") !=
                  std::string::npos,
              c.logged)
        << text;
  }
  EXPECT_TRUE(is_rate_limited("Error code: 429 - slow down"));
}

TEST(AiRateRule, DigitsOrRateInAnyCase) {
  // The rule is a plain text search, so "generated" matches through the letters rate. Callers
  // therefore need request_failed as well before they treat a failure as a rate limit.
  for (auto [text, want] :
       std::vector<std::pair<std::string, bool>>{{"Error code: 429 - x", true},
                                                 {"RATE exceeded", true},
                                                 {"model generated nothing", true},
                                                 {"Connection error: refused", false},
                                                 {"No API key configured", false},
                                                 {"", false}})
    EXPECT_EQ(is_rate_limited(text), want) << text;
}

TEST_F(AiRequest, UnreadablePhotoIsRegisteredAndFails) {
  LogCapture log;
  // The file starts like a JPEG but holds no picture. Its name contains 429, which must not make
  // the failure look like a rate limit.
  tess::testing::write_file(dir_ / "IMG_4290.jpg", "\xff\xd8\xff\xe0 not really a jpeg");
  for (const std::string name : {"missing.jpg", "IMG_4290.jpg"}) {
    const AiResult r = ai_analyze_image(dir_ / name);
    ASSERT_TRUE(r.error) << name;
    EXPECT_FALSE(r.error->empty());
    EXPECT_FALSE(r.request_failed) << *r.error;
  }
  // Decoding comes before the request, so an unreadable photo costs no call to the server.
  EXPECT_EQ(chat_.hits(), 0u);
  ASSERT_TRUE(wait_corrupt_writes(std::chrono::seconds(5)));
  std::set<std::string> listed;
  for (const auto& row : CorruptImageDB::get()->list()) listed.insert(row.filepath);
  EXPECT_EQ(listed, (std::set<std::string>{(dir_ / "missing.jpg").string(),
                                           (dir_ / "IMG_4290.jpg").string()}));
  EXPECT_NE(log.text().find("AI analysis failed for " + (dir_ / "missing.jpg").string()),
            std::string::npos);
}

TEST_F(AiRequest, OneClientPerKeyAndEndpoint) {
  chat_.answer_content(R"({"description": "d"})");
  // The counter runs for the whole process, so only differences from this value count.
  const int before = ai_clients_built();
  ASSERT_FALSE(ai_analyze_image(dir_ / "photo.jpg").error);
  ASSERT_FALSE(ai_analyze_image(dir_ / "photo.jpg").error);
  EXPECT_EQ(ai_clients_built(), before + 1);
  // One client keeps its connection open between requests.
  EXPECT_EQ(chat_.seen()[0].remote_port, chat_.seen()[1].remote_port);
  S().set("ai_model", "other");  // no new client
  ASSERT_FALSE(ai_analyze_image(dir_ / "photo.jpg").error);
  EXPECT_EQ(ai_clients_built(), before + 1);
  // The endpoint is compared as text: a slash at the end is enough for a new client, although the
  // server is the same.
  S().set("ai_endpoint", chat_.base_url() + "/");
  ASSERT_FALSE(ai_analyze_image(dir_ / "photo.jpg").error);
  EXPECT_EQ(ai_clients_built(), before + 2);
  S().set("ai_api_key", "another-key");
  ASSERT_FALSE(ai_analyze_image(dir_ / "photo.jpg").error);
  EXPECT_EQ(ai_clients_built(), before + 3);
  EXPECT_EQ(chat_.seen().back().authorization, "Bearer another-key");
}

TEST_F(AiRequest, HostileAnswersNeverCrash) {
  struct Case {
    std::string name;
    std::string content;
    bool ok;
    std::size_t description = 300;
  };
  // 20 << 20 is about 21 million letters, which must come back cut to the usual 300.
  std::string huge =
      R"({"keywords": ["big"], "description": ")" + std::string(20 << 20, 'w') + R"("})";
  // Brackets nested this deep would exhaust the stack of a parser that recurses without a limit.
  // The call has to return an error record instead.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::string deep_cut = "{\"keywords\": " + std::string(100000, '[');
  for (const Case& c : std::vector<Case>{
           {"20 MB", huge, true},
           {"deep", deep, false},
           {"deep cut", deep_cut, false},
           {"non-UTF-8", "{\"description\": \"caf\xe9\"}", false},
           // A number no double holds costs nothing the reader needs.
           {"huge number", R"({"description": "A tower", "confidence": 1e999, "n": -1e999})", true,
            7},
       }) {
    // dump() escapes the content and puts it in quotes; substr removes those quotes because the
    // envelope brings its own.
    chat_.set_handler([c](const FakeChat::Seen&) {
      // A raw envelope, so invalid bytes really travel.
      return FakeChat::Answer{
          200, R"({"choices": [{"message": {"content": ")" +
                   (c.name == "non-UTF-8"
                        ? c.content
                        : Json(c.content).dump().substr(1, Json(c.content).dump().size() - 2)) +
                   R"("}, "finish_reason": "stop"}]})"};
    });
    const AiResult r = ai_analyze_image(dir_ / "photo.jpg");
    EXPECT_EQ(!r.error, c.ok) << c.name << ": " << r.error.value_or("");
    if (r.error) {
      // The error may quote only a part of the answer; the nested one alone has 400,000
      // characters.
      EXPECT_LT(r.error->size(), 1000u) << c.name;
    }
    if (c.ok) {
      EXPECT_EQ(utf8_length(r.description), c.description) << c.name;
    }
  }
}

// The AI window decodes on threads that are not waited for: the process may
// exit while they still use the decode cache.
TEST_F(AiRequest, DecodingThreadsMayOutliveTheProcessEnd) {
  // This style starts the test program again for the child instead of only forking, which matters
  // because the fixture's server may already have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A photo that is gone: each call goes through the cache and fails at once.
  const auto photo = dir_ / "gone.jpg";
  EXPECT_EXIT(
      {
        for (int t = 0; t < 4; ++t)
          std::thread([photo, t] {
            // The bounds run from 50 to 109 and are shifted by thread, so the threads keep asking
            // the cache for different entries. The loop has no end: std::exit must finish with
            // code 0 while they are still inside.
            for (int i = 0;; ++i) {
              try {
                decode_photo_bounded(photo, 50 + (i + t) % 60);
              } catch (const std::exception&) {
                // expected: the photo cannot be read
              }
            }
          }).detach();
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AiRequest, APhotoIsDecodedOnceUntilItChanges) {
  make_image(dir_ / "shared.jpg", 2000, 1000);
  const auto a = decode_photo_bounded(dir_ / "shared.jpg", 1024);
  const auto b = decode_photo_bounded(dir_ / "shared.jpg", 1024);
  // Pointers are compared, so this proves that one decoded image is shared, not that two are
  // alike.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->width(), 1024);
  EXPECT_EQ(a->height(), 512);
  // The bound belongs to the cache key, so another size is decoded separately.
  EXPECT_NE(decode_photo_bounded(dir_ / "shared.jpg", 500), a);
  make_image(dir_ / "shared.jpg", 1000, 1000);
  // Moving the time well ahead makes the change visible even where file times are coarse.
  std::filesystem::last_write_time(dir_ / "shared.jpg",
                                   std::filesystem::file_time_type::clock::now() + 5s);
  const auto c = decode_photo_bounded(dir_ / "shared.jpg", 1024);
  // The old image is still held by a and b, so the new one cannot happen to get the same address.
  EXPECT_NE(c, a);
  EXPECT_EQ(c->width(), 1000);
  // A failure is not remembered: the file is tried again once it is readable.
  tess::testing::write_file(dir_ / "later.jpg", "broken");
  EXPECT_THROW(decode_photo_bounded(dir_ / "later.jpg", 1024), std::exception);
  make_image(dir_ / "later.jpg", 64, 64);
  EXPECT_EQ(decode_photo_bounded(dir_ / "later.jpg", 1024)->width(), 64);
}

TEST(AiBase64, MatchesTheStandardAlphabet) {
  // The first rows cover two, one and no padding signs. The last one reaches the end of the
  // alphabet: FF FE FD splits into 63, 63, 59 and 61, which gives //79.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}})
    EXPECT_EQ(base64_encode(in), out);
}

}  // namespace
}  // namespace tess::geotagger
