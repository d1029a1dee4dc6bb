#include "suite/iptc_charset.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(IptcCharset, OnlyTextBeyondLatinSwitchesTheBlock) {
  for (const char* latin : {"", "Paris", "Île-de-France", "café ÿ", "\u00a0\u0085"})
    EXPECT_TRUE(iptc_utf8_args({{"IPTC:City", latin}}).empty()) << latin;
  for (const char* beyond : {"\u0100", "Łódź", "İstanbul", "東京", "€", "😀"})
    EXPECT_FALSE(iptc_latin_text(beyond)) << beyond;

  // Each written tag is left out of the carried-over values once.
  EXPECT_EQ(iptc_utf8_args(
                {{"IPTC:Keywords", "café"}, {"IPTC:Keywords", "żółw"}, {"IPTC:City", "Paris"}}),
            (std::vector<std::string>{"-tagsFromFile", "@", "-IPTC:all", "--IPTC:Keywords",
                                      "--IPTC:City", "-IPTC:CodedCharacterSet=UTF8"}));
}

}  // namespace
}  // namespace tess
