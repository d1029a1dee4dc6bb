/*
 * Checks the rules for showing and reading settings without building a window: sizes, dates and
 * coordinates become text, typed text becomes numbers, and outside helpers are probed. The pure
 * rules run from tables of input and expected result, while the rest use temporary folders, small
 * scripts and a local FakeChat server. Typed numbers follow two policies: a bad distance entry
 * rejects the whole set with a message, but a bad number in the AI form is replaced by a fallback.
 * The probes report failure in their result, as ok = false with a message or as "unknown", and
 * take time limits so that a stuck helper cannot block the caller.
 */
#include "geotagger/settings_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <variant>

#include "fake_chat.h"
#include "geotagger/settings.h"
#include "suite/testing/testing.h"

namespace tess::geotagger {
namespace {

using tess::testing::TempDir;
using tess::testing::write_file;
using testing::chat_envelope;
using testing::FakeChat;
using namespace std::chrono_literals;

TEST(SettingsRules, CacheSizeTexts) {
  // The unit is chosen from the byte count before rounding: 1048575 bytes is 1023.999 KB, still
  // under the MB limit, and so prints as "1024.0 KB". Bytes have no decimals, KB and MB one, GB
  // two, and zero stands for a missing cache.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "not found"},        {1, "1 B"},
      {1023, "1023 B"},        {1024, "1.0 KB"},
      {1536, "1.5 KB"},        {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},     {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"}, {5368709120ULL, "5.00 GB"}};
  for (auto [n, text] : cases) EXPECT_EQ(cache_label_text(n), text) << n;
}

TEST(SettingsRules, CacheSizesCountOnlyTheNamedFilesAndTopLevelThumbnails) {
  TempDir d;
  // An empty folder gives zero sizes, not an error.
  EXPECT_EQ(calc_cache_sizes(d.path()).geocache, 0u);
  write_file(d / "geocache.db", std::string(100, 'x'));
  write_file(d / "geocache.db-wal", std::string(5000, 'x'));  // beside it: not counted
  std::filesystem::create_directories(d / "thumbcache" / "sub");
  write_file(d / "thumbcache" / "a.jpg", std::string(10, 'x'));
  write_file(d / "thumbcache" / "b.jpg", std::string(20, 'x'));
  write_file(d / "thumbcache" / "sub" / "deep.jpg", std::string(1000, 'x'));
  // A link counts with the size of its target, so the sum is 10 + 20 + 20 = 50. The dangling link
  // below adds nothing and must not break off the count.
  std::filesystem::create_symlink(d / "thumbcache" / "b.jpg", d / "thumbcache" / "link.jpg");
  std::filesystem::create_symlink(d / "missing", d / "thumbcache" / "dangling.jpg");
  const CacheSizes s = calc_cache_sizes(d.path());
  EXPECT_EQ(s.geocache, 100u);
  EXPECT_EQ(s.imagecache, 0u);
  EXPECT_EQ(s.thumbcache, 50u);  // a, b and the link to b

  TempDir only_folders;
  std::filesystem::create_directories(only_folders / "thumbcache" / "x");
  EXPECT_EQ(calc_cache_sizes(only_folders.path()).thumbcache, 0u);
  // A database path that is a folder reads as missing.
  std::filesystem::create_directories(only_folders / "imagecache.db");
  EXPECT_EQ(calc_cache_sizes(only_folders.path()).imagecache, 0u);
}

TEST(SettingsRules, DatePreviews) {
  // The sample date is 5 July 2024: two single digits show whether a pattern pads, and since they
  // differ they also show which comes first.
  EXPECT_EQ(date_preview("D.M.YYYY"), "e.g. 5.7.2024");
  EXPECT_EQ(date_preview("DD.MM.YYYY"), "e.g. 05.07.2024");
  EXPECT_EQ(date_preview("YYYY-MM-DD"), "e.g. 2024-07-05");
  EXPECT_EQ(date_preview("MM/DD/YYYY"), "e.g. 07/05/2024");
  EXPECT_EQ(date_preview("DD/MM/YYYY"), "e.g. 05/07/2024");
  // Patterns are matched by exact case, and an unknown one gives no preview instead of a guess.
  EXPECT_EQ(date_preview("dd.mm.yyyy"), std::nullopt);
  EXPECT_EQ(date_preview(""), std::nullopt);
}

TEST(SettingsRules, DistanceValues) {
  // Text without a point or exponent gives an integer, the rest a double, so "30.0" stays 30.0.
  // The twenty nines do not fit in 64 bits and become the double 1e20.
  const std::pair<const char*, Json> good[] = {{" 42 ", 42},    {"2.5", 2.5},
                                               {"1e3", 1000.0}, {"-5", -5},
                                               {"0", 0},        {"+7", 7},
                                               {"30.0", 30.0},  {".5", 0.5},
                                               {"\t12\n", 12},  {"99999999999999999999", 1e20}};
  for (const auto& [text, value] : good) {
    auto v = read_distance_value(text);
    // Must be an ASSERT, because the next lines read the optional's value.
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, value) << text;
    // Json compares 30 and 30.0 as equal, so the kind of number needs its own check.
    EXPECT_EQ(v->is_number_integer(), value.is_number_integer()) << text;
  }
  // Blanks around a number are fine, but what is left must be one finite decimal number. That
  // refuses trailing text, inner blanks, hex, a decimal comma, the spelled infinities and "1e999",
  // which overflows a double.
  for (const char* bad : {"", "  ", "12abc", "inf", "nan", "-inf", "Infinity", "1e999", "0x10",
                          "1,5", "e3", "--1", "1 2"})
    EXPECT_EQ(read_distance_value(bad), std::nullopt) << bad;
}

TEST(SettingsRules, DistanceEntriesAreAllReadBeforeAny) {
  // The result holds either the parsed pairs in the order given (index 0) or an error text (index
  // 1), so a caller can never store half of a form.
  const auto ok = read_distance_entries({{"cluster_radius_m", "30.0"}, {"cache_radius_m", "80"}});
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<0>(ok)[0].second.dump(), "30.0");
  EXPECT_EQ(std::get<0>(ok)[1].second, 80);

  // Reading stops at the first bad entry: the valid 60 before it is not handed back, and the empty
  // text after it is not mentioned.
  const auto bad = read_distance_entries(
      {{"custom_poi_radius_m", "60"}, {"cluster_radius_m", "12abc"}, {"cache_radius_m", ""}});
  ASSERT_EQ(bad.index(), 1u);
  EXPECT_EQ(std::get<1>(bad), "'12abc' is not a valid number for cluster_radius_m");
  const auto empty = read_distance_entries({{"cluster_radius_m", ""}});
  EXPECT_EQ(std::get<1>(empty), "'' is not a valid number for cluster_radius_m");
}

TEST(SettingsRules, EntryTextsOfStoredNumbers) {
  // This is the way back from read_distance_value: 30.0 is shown as "30.0" and so is read as a
  // double again. Strings are shown without JSON quotes.
  EXPECT_EQ(setting_entry_text(Json(50)), "50");
  EXPECT_EQ(setting_entry_text(Json(30.0)), "30.0");
  EXPECT_EQ(setting_entry_text(Json(2.5)), "2.5");
  EXPECT_EQ(setting_entry_text(Json("kimi-k2.5")), "kimi-k2.5");
}

TEST(SettingsRules, DistanceTable) {
  std::vector<std::string> keys;
  for (const auto& s : distance_sections())
    for (const auto& r : s.rows) keys.push_back(r.key);
  ASSERT_EQ(keys.size(), 13u);
  // Every key is a setting with an integer default.
  for (const auto& k : keys) {
    // Stays false for a key that is not in the defaults at all, so one check catches both an
    // unknown key and a default that is not an integer.
    bool found = false;
    for (const auto& [dk, dv] : DEFAULT_SETTINGS())
      if (dk == k) found = dv.is_number_integer();
    EXPECT_TRUE(found) << k;
  }
  EXPECT_EQ(distance_sections()[1].rows[4].label, "\"Update with 250m\" button (m)");
}

TEST(SettingsRules, AiSaveValues) {
  // Picks one key out of the list of pairs. A missing key gives a null Json, which equals none of
  // the expected values and so fails the check.
  auto value = [](AiForm f, const std::string& key) {
    for (auto& [k, v] : ai_save_values(f))
      if (k == key) return v;
    return Json();
  };
  AiForm f{" sk-1 ", " http://x/v1 ", " m ", "1024", "4096", "English", "3"};
  EXPECT_EQ(value(f, "ai_api_key"), "sk-1");
  EXPECT_EQ(value(f, "ai_endpoint"), "http://x/v1");
  // Numbers are limited first and replaced only when unreadable. For tokens, 500 is raised to 1024
  // and an empty text becomes 4096; for agents, 12 drops to 10, 0 rises to 1 and "seven" becomes
  // 3. "800.5" is not a whole number, so the image size falls back to 1024. A number too large for
  // 64 bits ends at the int64 maximum, not at the fallback.
  const std::tuple<const char*, std::string, Json> cases[] = {
      {"ai_max_tokens", "500", 1024},
      {"ai_max_tokens", "8000", 8000},
      {"ai_max_tokens", "", 4096},
      {"ai_max_image_px", "abc", 1024},
      {"ai_max_image_px", "300", 300},
      {"ai_max_image_px", "800.5", 1024},
      {"ai_agents", "12", 10},
      {"ai_agents", "0", 1},
      {"ai_agents", "seven", 3},
      {"ai_agents", "7", 7},
      {"ai_language", "  ", "English"},
      {"ai_language", " Finnish ", "Finnish"},
      {"ai_max_tokens", "99999999999999999999999", std::numeric_limits<std::int64_t>::max()}};
  for (const auto& [key, text, expected] : cases) {
    // Starts from the good form each time, so a case changes one field and nothing carries over.
    AiForm g = f;
    if (std::string(key) == "ai_max_tokens") g.max_tokens = text;
    if (std::string(key) == "ai_max_image_px") g.max_image_px = text;
    if (std::string(key) == "ai_agents") g.agents = text;
    if (std::string(key) == "ai_language") g.language = text;
    EXPECT_EQ(value(g, key), expected) << key << " '" << text << "'";
  }
}

TEST(SettingsRules, AiConnectionTestAgainstAFakeService) {
  FakeChat chat;
  const std::string key = "sk-TOPSECRET-42";
  chat.answer_content("  OK \n");
  AiTestResult r = ai_connection_test(key, chat.base_url(), "kimi-k2.5");
  EXPECT_TRUE(r.ok);
  // The blanks and line break around the reply are trimmed before it is put in the message.
  EXPECT_EQ(r.message, "AI responded: OK");
  ASSERT_EQ(chat.hits(), 1u);
  const auto seen = chat.seen()[0];
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.authorization, "Bearer " + key);
  const nlohmann::json body = seen.json();
  // Four members are the whole request, so a parameter added to it fails here even if the checks
  // below still hold.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["model"], "kimi-k2.5");
  EXPECT_EQ(body["messages"],
            nlohmann::json::parse(R"([{"role":"user","content":"Reply with just: OK"}])"));
  EXPECT_EQ(body["max_tokens"], 10);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.1);

  // Status 200 and valid JSON are not enough: without choices the test counts as failed.
  chat.set_handler([](const FakeChat::Seen&) { return FakeChat::Answer{200, R"({"id":"x"})"}; });
  r = ai_connection_test(key, chat.base_url(), "m");
  EXPECT_FALSE(r.ok);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(r.message.rfind("Connection failed:\n", 0), 0u) << r.message;

  // An answer without message text is no answer.
  for (const char* envelope :
       {R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
        R"({"choices":[{"message":{"role":"assistant"}}]})",
        R"({"choices":[{"message":{"role":"assistant","content":" \n"}}]})"}) {
    chat.set_handler([envelope](const FakeChat::Seen&) { return FakeChat::Answer{200, envelope}; });
    r = ai_connection_test(key, chat.base_url(), "m");
    EXPECT_FALSE(r.ok) << envelope;
    EXPECT_EQ(r.message, "Connection failed:\nThe reply held no message text.") << envelope;
  }

  // A service that echoes the key in its error: the key never reaches the text.
  chat.set_handler([key](const FakeChat::Seen&) {
    return FakeChat::Answer{
        401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"};
  });
  r = ai_connection_test(key, chat.base_url(), "m");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("401"), std::string::npos) << r.message;
  // The key is replaced by "***" inside the service's own text, while the status stays readable.
  EXPECT_NE(r.message.find("***"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;

  // Nothing listens: a connection failure, not a hang.
  r = ai_connection_test(key, "http://127.0.0.1:9/v1", "m");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("Connection failed:\n", 0), 0u);
}

TEST(SettingsRules, AiConnectionTestGivesUpOnAServerThatNeverAnswers) {
  std::atomic<bool> stop{false};  // outlives the server, whose handler may still be waiting
  FakeChat chat;
  chat.set_handler([&](const FakeChat::Seen&) {
    // Waits at most 300 x 10 ms = 3 s, in short naps so that it ends soon after stop is set.
    for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(10ms);
    return FakeChat::Answer{200, chat_envelope("late")};
  });
  const auto t0 = std::chrono::steady_clock::now();
  // With limits of one second each the call must be back within 2.9 s. That is less than the
  // handler's 3 s, so passing shows that the call gave up by itself and did not just receive the
  // late answer.
  const AiTestResult r = ai_connection_test("k", chat.base_url(), "m", 1s, 1s);
  // Set before the checks, so that taking down the server need not wait out the handler.
  stop = true;
  EXPECT_FALSE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_NE(r.message.find("timed out"), std::string::npos) << r.message;
}

TEST(SettingsRules, CustomLocationTexts) {
  EXPECT_EQ(coordinate_text(48.137, 11.575), "48.13700, 11.57500");
  EXPECT_EQ(coordinate_text(-33.0, 0.0), "-33.00000, 0.00000");
  // Empty parts are left out together with their separators, hence "Munich, Germany" with no gap
  // for the state.
  Location munich{"Germany", "", "", "Munich", "", ""};
  EXPECT_EQ(poi_detail_text(48.137, 11.575, munich), "48.13700, 11.57500  |  Munich, Germany");
  Location full{"Germany", "DE", "Bavaria", "Munich", "x", "y"};
  // The order is city, state, country; the country code and the last two fields are not shown.
  EXPECT_EQ(place_text(full), "Munich, Bavaria, Germany");
  EXPECT_EQ(place_text(Location{"Japan", "", "", "", "", ""}), "Japan");
  // A place with nothing in it reads like no place at all: the " | " goes as well.
  EXPECT_EQ(poi_detail_text(1, 2, Location{}), "1.00000, 2.00000");
  EXPECT_EQ(poi_detail_text(1, 2, std::nullopt), "1.00000, 2.00000");
  EXPECT_EQ(delete_question(""), "Delete \"\"?");
  // Quotes inside the name are passed through unescaped, since the text is only shown.
  EXPECT_EQ(delete_question("Café \"Zum\""), "Delete \"Café \"Zum\"\"?");
}

TEST(SettingsRules, WheelUnits) {
  // The result is delta / 120 rounded down, with the sign turned: 119 gives 0 and 120 gives -1,
  // while -1 already gives 1 and -121 gives 2. Small positive deltas therefore do nothing, but a
  // small negative one moves a full unit.
  const std::pair<int, int> cases[] = {{120, -1}, {240, -2}, {60, 0},   {119, 0},
                                       {-1, 1},   {-60, 1},  {-119, 1}, {-120, 1},
                                       {-121, 2}, {-240, 2}, {0, 0}};
  for (auto [delta, units] : cases) EXPECT_EQ(wheel_units(delta), units) << delta;
}

TEST(SettingsRules, ExiftoolVersionProbe) {
  TempDir d;
  // Returns the full path of a script with the given body. A name with a blank must reach the
  // system as one program name, not as a program and an argument.
  const auto program = [&](const std::string& name, const std::string& body) {
    tess::testing::write_script(d / name, body);
    return (d / name).string();
  };
  EXPECT_EQ(exiftool_version(program("good", "echo '12.76'")), "12.76");
  EXPECT_EQ(exiftool_version(program("with blanks", "echo '  13.01  '")), "13.01");
  EXPECT_EQ(exiftool_version(program("-dash", "echo 9.99")), "9.99");
  // A printed version does not count when the exit status is not zero.
  EXPECT_EQ(exiftool_version(program("fails", "echo 12.76; exit 1")), "unknown");
  EXPECT_EQ(exiftool_version((d / "missing").string()), "unknown");
  const auto t0 = std::chrono::steady_clock::now();
  // The script would run for 6 s; with a limit of 500 ms the bound of 3 s shows that the probe
  // does not wait for it to end.
  EXPECT_EQ(exiftool_version(program("slow", "sleep 6; echo 1"), 500ms), "unknown");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(SettingsRules, ManualPlaces) {
  const auto c = manual_candidates("/home/u/.local/share/Tessavane", "/opt/marrowick");
  // The candidates come in order: first a Programs folder beside the data folder, then the
  // program's own folder.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], "/home/u/.local/share/Programs/Tessavane/manual/manual.html");
  EXPECT_EQ(c[1], "/opt/marrowick/manual/manual.html");
}

}  // namespace
}  // namespace tess::geotagger
