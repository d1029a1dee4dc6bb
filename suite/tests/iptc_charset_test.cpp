#include "suite/iptc_charset.h"

#include "suite/text.h"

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

TEST(IptcCharset, ACutOfTheXmpTextReadsAsTheWholeText) {
  const std::string city = "Sankt Peter-Ording an der Nordseeküste";
  std::string latin_caption;  // 2,240 bytes, cut to 2,000 characters in a Latin block
  for (int i = 0; i < 2120; ++i) latin_caption += i % 16 == 0 ? "ü" : "u";
  const struct {
    const char* tag;
    std::string iptc, xmp;
    bool cut;
  } cases[] = {
      {"IPTC:City", "Sankt Peter-Ording an der Nordse", city, true},
      {"IPTC:City", "Ærøskøbing Havn og Marstal F", "Ærøskøbing Havn og Marstal Færgeleje",
       true},  // a UTF-8 block counts 32 bytes
      {"IPTC:City", "Ærøskøbing Havn og Marstal Færge", "Ærøskøbing Havn og Marstal Færgeleje",
       true},  // a Latin block 32 characters
      {"IPTC:Caption-Abstract", utf8_prefix(latin_caption, 2000), latin_caption, true},
      {"IPTC:Sub-location", "Königsstraße am Münsterplatz", "Königsstraße am Münsterplatz 12 Ost",
       true},                                     // the cut's last blank dropped
      {"IPTC:City", "Sankt Peter", city, false},  // a shorter value the user gave
      {"IPTC:City", city, city, false},
      {"IPTC:City", "", city, false},
      {"IPTC:City", "Sankt Peter-Ording an der Nordsx", city + "x", false},
      {"IPTC:ObjectName2", "Sankt Peter-Ording an der Nordse", city, false},  // no known limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iptc_cut_of(c.tag, c.iptc, c.xmp), c.cut) << c.tag << " " << c.iptc;
    EXPECT_EQ(iptc_whole_text(c.tag, c.iptc, c.xmp), c.cut || c.iptc.empty() ? c.xmp : c.iptc)
        << c.iptc;
  }
  const std::string kw = "Naturschutzgebiet Schleswig-Holsteinisches Wattenmeer und Halligen";
  EXPECT_EQ(iptc_whole_items("IPTC:Keywords", {"New York", utf8_prefix(kw, 64)}, {"New York", kw}),
            (std::vector<std::string>{"New York", kw}));
}

TEST(IptcCharset, UnmarkedBlockReadsAsUtf8OnlyWhenItsBytesAreUtf8) {
  using Reads = std::vector<std::string>;
  // ExifTool's Latin reading of every byte from 0x80 comes back to the byte.
  std::string all_high;
  for (int b = 0x80; b <= 0xFF; ++b) all_high += static_cast<char>(b);
  const std::string read_high =
      "€\u0081‚ƒ„…†‡ˆ‰Š‹Œ\u008dŽ\u008f\u0090‘’“”•–—˜™š›œ\u009džŸ"
      "\u00a0¡¢£¤¥¦§¨©ª«¬\u00ad®¯°±²³´µ¶·¸¹º»¼½¾¿ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞß"
      "àáâãäåæçèéêëìíîïðñòóôõö÷øùúûüýþÿ";
  EXPECT_EQ(iptc_stored_bytes(read_high), all_high);
  EXPECT_EQ(iptc_stored_bytes("\u0080"), std::nullopt);  // 0x80 reads as €
  EXPECT_EQ(iptc_stored_bytes("Łódź"), std::nullopt);

  EXPECT_EQ(iptc_unmarked_utf8({"TÃ¸nder", "Ã†rÃ¸", "plain"}), (Reads{"Tønder", "Ærø", "plain"}));
  EXPECT_EQ(iptc_unmarked_utf8({"â‚¬ 5"}), Reads{"€ 5"});
  for (const Reads& latin :
       {Reads{"Tønder"}, Reads{"TÃ¸nder", "Tønder"}, Reads{"plain"}, Reads{}, Reads{"Ã"}})
    EXPECT_EQ(iptc_unmarked_utf8(latin), std::nullopt) << ::testing::PrintToString(latin);

  EXPECT_EQ(plan_iptc_writes({{"IPTC:City", "Tårnby"}}, IptcBlockText::UnmarkedUtf8).options,
            (Args{"-m", "-charset", "iptc=UTF8"}));
  const auto cut =
      plan_iptc_writes({{"IPTC:City", std::string(31, 'a') + "é"}}, IptcBlockText::UnmarkedUtf8);
  EXPECT_EQ(cut.writes.at(0).second, std::string(31, 'a'));

  // A whole block, as its entry of the block read: a marker or one value that
  // is not UTF-8 keeps it as ExifTool reads it.
  const auto block = [](const char* json) {
    return iptc_block_text(parse_exiftool_json(json).at(0));
  };
  EXPECT_EQ(block(R"([{"SourceFile":"ø.jpg","City":"TÃ¸nder","Keywords":["Ã†rÃ¸",2024],)"
                  R"("ApplicationRecordVersion":4}])"),
            IptcBlockText::UnmarkedUtf8);
  for (const char* standard :
       {R"([{"SourceFile":"a.jpg","IPTC:CodedCharacterSet":"UTF8","IPTC:City":"TÃ¸nder"}])",
        R"([{"SourceFile":"a.jpg","City":"TÃ¸nder","By-line":"JÃ¸rgen Ø"}])",
        R"([{"SourceFile":"a.jpg","City":"Ribe"}])", R"([{"SourceFile":"a.jpg"}])"})
    EXPECT_EQ(block(standard), IptcBlockText::Standard) << standard;
  // A "-G1" read: only the IPTC values count and change.
  Json g1 = parse_exiftool_json(
      R"([{"SourceFile":"a.jpg","IPTC:City":"TÃ¸nder","XMP-photoshop:City":"Tønder",)"
      R"("IPTC:Keywords":["Ã†rÃ¸",2024]}])")[0];
  EXPECT_TRUE(iptc_entry_as_utf8(g1));
  EXPECT_EQ(g1.dump(),
            Json::parse(R"({"SourceFile":"a.jpg","IPTC:City":"Tønder",)"
                        R"("XMP-photoshop:City":"Tønder","IPTC:Keywords":["Ærø","2024"]})")
                .dump());
  EXPECT_FALSE(iptc_entry_as_utf8(g1));  // never taken as UTF-8 twice

  // A caller's argument list gets the plan after its leading options.
  EXPECT_EQ(iptc_planned_args(
                {"-overwrite_original", "-IPTC:Keywords=", "-IPTC:Keywords=Ærø",
                 "-XMP-dc:Subject=Ærø", "-IPTC:City=" + std::string(31, 'a') + "é", "a.jpg"},
                1, IptcBlockText::UnmarkedUtf8),
            (Args{"-overwrite_original", "-m", "-charset", "iptc=UTF8",
                  "-IPTC:Keywords=", "-IPTC:Keywords=Ærø", "-XMP-dc:Subject=Ærø",
                  "-IPTC:City=" + std::string(31, 'a'), "a.jpg"}));

  // Only text beyond ASCII is stored differently, so only it needs the read.
  EXPECT_FALSE(iptc_writes_need_block({{"IPTC:City", "Ribe"}, {"IPTC:Keywords", ""}}));
  EXPECT_TRUE(iptc_writes_need_block({{"IPTC:City", "Ribe"}, {"IPTC:Sub-location", "Zürich"}}));
}

}  // namespace
}  // namespace tess
