/*
 * JSON text is checked here for two things a parser handles badly: nesting too deep and numbers
 * too large for a double. The tests run the guard alone as well as through read_json and
 * parse_exiftool_json, which differ in what becomes of such numbers: the first clamps them, the
 * second keeps their text.
 */
#include "suite/json_read.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "suite/exiftool_json.h"

namespace tess {
namespace {

std::string nested(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonRead, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  // Each level adds two brackets and the innermost value is one digit, hence twice the depth plus
  // one.
  EXPECT_EQ(read_json(nested(JSON_MAX_DEPTH)).dump().size(), 2u * JSON_MAX_DEPTH + 1);
  EXPECT_THROW(read_json(nested(JSON_MAX_DEPTH + 1)), JsonTooDeep);
  // Passing false asks for a discarded value in place of an exception.
  EXPECT_TRUE(read_json(nested(100000), false).is_discarded());
  const std::string deep_object = R"({"elements":[{"tags":{"name":)" + nested(100000) + "}}]}";
  EXPECT_TRUE(read_json(deep_object, false).is_discarded());
  EXPECT_THROW(parse_exiftool_json(deep_object), std::runtime_error);
  // Brackets inside strings are text, however many.
  const std::string text = "{\"a\": \"" + std::string(5000, '[') + "\\\"{\"}";
  // The 5000 brackets plus an escaped quote and one brace make 5002 characters.
  EXPECT_EQ(read_json(text).at("a").get<std::string>().size(), 5002u);
  // Malformed text is still the parser's to refuse.
  EXPECT_TRUE(read_json("[1,", false).is_discarded());
  EXPECT_THROW(read_json("{]"), nlohmann::json::parse_error);
}

// Only overflow is clamped: 1e-999 is too small rather than too large and stays as it is. In text
// mode the integer -0 is quoted too, because its sign would be lost, while -0.0 keeps its sign as
// a double.
TEST(JsonRead, NumbersBeyondADouble) {
  struct Case {
    std::string text;
    std::optional<std::string> clamp, as_text;  // nullopt: unchanged
  } cases[] = {
      {R"({"c": 1e999})", R"({"c": 1.7976931348623157e308})", R"({"c": "1e999"})"},
      {R"([-1E+400, 2])", R"([-1.7976931348623157e308, 2])", R"(["-1E+400", 2])"},
      {"[1" + std::string(400, '0') + "]", "[1.7976931348623157e308]",
       "[\"1" + std::string(400, '0') + "\"]"},
      {R"([-0, -0.0, 0, 1e308, 1e-999])", std::nullopt, R"(["-0", -0.0, 0, 1e308, 1e-999])"},
      {R"({"1e999": "-0 1e999"})", std::nullopt, std::nullopt},  // inside strings
      {R"([-, 1e, 1.e5])", std::nullopt, std::nullopt},          // no numbers: left to the parser
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_guard(c.text, JsonNumbers::Clamp), c.clamp) << c.text;
    EXPECT_EQ(json_guard(c.text, JsonNumbers::Text), c.as_text) << c.text;
  }
  EXPECT_EQ(read_json(R"({"c": -1e999, "d": "x"})").at("c").get<double>(), -DBL_MAX);
}

TEST(JsonRead, ExifToolTokensKeepTheirText) {
  const Json doc = parse_exiftool_json(
      R"([{"SourceFile": "a.jpg", "Keywords": [-0, 1e999, 0, 2.50], "Title": -0}])");
  // Ordinary numbers become strings as well, so 2.50 keeps its last zero.
  EXPECT_EQ(doc[0]["Keywords"], Json({"-0", "1e999", "0", "2.50"}));
  EXPECT_EQ(doc[0]["Title"], "-0");
}

}  // namespace
}  // namespace tess
