/*
 * Checks how stored settings are laid over the struct's defaults, written back, and read from
 * absent or damaged files. JSON goes in through apply_section and comes out through to_section and
 * save_judderby_settings, which here writes to a file in a temporary folder. The tests share no
 * state, so they can run in any order.
 */
#include "rater/settings.h"

#include <gtest/gtest.h>

#include "suite/testing/testing.h"

namespace tess::rater {
namespace {

TEST(SettingsTest, StoredSectionOverTheDefaults) {
  RaterSettings s;
  apply_section(Json::parse(R"({"action": "rate"})"), s);
  EXPECT_EQ(s.action, PoorAction::Rate);
  EXPECT_DOUBLE_EQ(s.blur_threshold, 50);
  EXPECT_TRUE(s.skip_rated);

  RaterSettings t;
  // One section mixes usable and unusable values. A numeric string is read as its number, while a
  // word or an array in place of a number, or a string in place of a flag, leaves that field alone
  // without stopping the others.
  apply_section(Json::parse(R"({"blur_threshold": 500, "dark_threshold": "12.5",
      "bright_threshold": "bright", "contrast_threshold": [1], "entropy_enabled": false,
      "dark_enabled": "no", "skip_rated": false, "action": "shred", "extra": 1})"),
                t);
  EXPECT_DOUBLE_EQ(t.blur_threshold, 500);  // beyond the slider, applied as it is
  EXPECT_DOUBLE_EQ(t.dark_threshold, 12.5);
  EXPECT_DOUBLE_EQ(t.bright_threshold, 240);  // unreadable values keep the window's
  EXPECT_DOUBLE_EQ(t.contrast_threshold, 15);
  EXPECT_FALSE(t.entropy_enabled);
  EXPECT_TRUE(t.dark_enabled);
  EXPECT_FALSE(t.skip_rated);
  EXPECT_EQ(t.action, PoorAction::Choose);  // an unknown action loads as the default

  RaterSettings u;
  apply_section(Json::parse("[1, 2]"), u);
  EXPECT_EQ(u.action, PoorAction::Choose);
}

TEST(SettingsTest, SaveReplacesOnlyTheSection) {
  tess::testing::TempDir dir;
  auto file = dir / "config.json";
  tess::testing::write_file(file, R"({"exiftool_path": "/usr/bin/exiftool",
    "judderby": {"action": "rate", "old_key": 1}, "ostrevelsettings": {"a": "\u00e9"}})");
  EXPECT_EQ(load_judderby_settings(file)["action"], "rate");

  RaterSettings s;
  s.blur_threshold = 47.6;
  std::string err;
  ASSERT_TRUE(save_judderby_settings(to_section(s), &err, file)) << err;
  std::string text = tess::testing::read_file(file);
  // Searches the raw text, since 20 and 20.0 would read back as the same double.
  EXPECT_NE(text.find("\"dark_threshold\": 20.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"blur_threshold\": 47.6"), std::string::npos);
  Json doc = load_config(file);
  EXPECT_EQ(doc["exiftool_path"], "/usr/bin/exiftool");
  EXPECT_EQ(doc["ostrevelsettings"]["a"], "\u00e9");
  // The full list shows that old_key is gone and that the keys keep their writing order, not an
  // alphabetical one.
  std::vector<std::string> keys;
  for (auto it = doc["judderby"].begin(); it != doc["judderby"].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"blur_enabled", "blur_threshold", "dark_enabled",
                                      "dark_threshold", "bright_enabled", "bright_threshold",
                                      "contrast_enabled", "contrast_threshold", "entropy_enabled",
                                      "entropy_threshold", "action", "skip_rated"}));
}

TEST(SettingsTest, MissingOrBrokenFileGivesAnEmptySection) {
  tess::testing::TempDir dir;
  EXPECT_TRUE(load_judderby_settings(dir / "none.json").empty());
  tess::testing::write_file(dir / "bad.json", "{not json");
  EXPECT_TRUE(load_judderby_settings(dir / "bad.json").empty());
  tess::testing::write_file(dir / "odd.json", R"({"judderby": 5})");
  EXPECT_TRUE(load_judderby_settings(dir / "odd.json").empty());
  // The first save creates the file with the section.
  ASSERT_TRUE(save_judderby_settings(to_section(RaterSettings{}), nullptr, dir / "new.json"));
  // Five checks with two keys each, plus action and skip_rated, make 12.
  EXPECT_EQ(load_judderby_settings(dir / "new.json").size(), 12u);
}

}  // namespace
}  // namespace tess::rater
