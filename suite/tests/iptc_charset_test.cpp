#include "suite/iptc_charset.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using Args = std::vector<std::string>;

TEST(IptcCharset, OnlyTextBeyondLatinSwitchesTheBlock) {
  for (const char* latin : {"", "Paris", "Île-de-France", "café ÿ", "\u00a0\u0085"})
    EXPECT_TRUE(plan_iptc_writes({{"IPTC:City", latin}}).options.empty()) << latin;
  for (const char* beyond : {"\u0100", "Łódź", "İstanbul", "東京", "€", "😀"})
    EXPECT_FALSE(iptc_latin_text(beyond)) << beyond;

  // Each written tag is left out of the carried-over values once, and ExifTool
  // is told to keep carried-over values whole.
  EXPECT_EQ(plan_iptc_writes(
                {{"IPTC:Keywords", "café"}, {"IPTC:Keywords", "żółw"}, {"IPTC:City", "Paris"}})
                .options,
            (Args{"-m", "-tagsFromFile", "@", "-IPTC:all", "--IPTC:Keywords", "--IPTC:City",
                  "-IPTC:CodedCharacterSet=UTF8"}));
}

TEST(IptcCharset, NewValuesAreCutOnlyWhereIptcCannotHoldThem) {
  const std::string a32(32, 'a');
  struct Case {
    const char* what;
    IptcWrite write;
    std::string kept;
    bool told_not_to_cut;
  };
  const std::vector<Case> cases = {
      {"fits", {"IPTC:City", "Paris"}, "Paris", false},
      {"unknown tag is never cut",
       {"IPTC:SpecialInstructions", std::string(300, 'x')},
       std::string(300, 'x'),
       false},
      // A Latin block holds one byte per character: 32 characters fit.
      {"latin counts characters", {"IPTC:City", a32 + "é"}, a32, false},
      {"latin with umlauts fits",
       {"IPTC:City", std::string(30, 'u') + "üü"},
       std::string(30, 'u') + "üü",
       true},
      // UTF-8: "ł" would straddle byte 32, so it goes whole.
      {"utf8 never ends inside a character",
       {"IPTC:City", std::string(31, 'a') + "łx"},
       std::string(31, 'a'),
       true},
      {"keyword limit",
       {"IPTC:Keywords", std::string(62, 'k') + "żż"},
       std::string(62, 'k') + "ż",
       true},
  };
  for (const auto& c : cases) {
    const auto plan = plan_iptc_writes({c.write});
    ASSERT_EQ(plan.writes.size(), 1u) << c.what;
    EXPECT_EQ(plan.writes[0].second, c.kept) << c.what;
    EXPECT_EQ(plan.cuts.empty(), c.kept == c.write.second) << c.what;
    EXPECT_EQ(!plan.options.empty() && plan.options[0] == "-m", c.told_not_to_cut) << c.what;
  }
  const auto plan = plan_iptc_writes(
      {{"IPTC:Sub-location", "Königsstraße am Münsterplatz 12 Ost"}, {"IPTC:City", "Łódź"}});
  ASSERT_EQ(plan.cuts.size(), 1u);
  EXPECT_EQ(plan.cuts[0], (IptcCut{"IPTC:Sub-location", "Königsstraße am Münsterplatz 12 Ost",
                                   "Königsstraße am Münsterplatz "}));
  EXPECT_EQ(iptc_cut_note(plan.cuts),
            "IPTC:Sub-location holds 32 bytes: kept \"Königsstraße am Münsterplatz \", the whole "
            "text is in XMP");
  EXPECT_EQ(iptc_kept_text("IPTC:City", "Königsstraße am Münsterplatz 12", true),
            "Königsstraße am Münsterplatz ");
  EXPECT_EQ(iptc_kept_text("IPTC:City", "Königsstraße am Münsterplatz 12", false),
            "Königsstraße am Münsterplatz 12");
}

}  // namespace
}  // namespace tess
