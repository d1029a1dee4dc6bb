#include "suite/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using tess::normalize_path_text;

TEST(PathText, OneNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},  // names no file: never the working folder
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../", ".."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a/b///", "/a/b"},
      {"/a//./b/../c.jpg", "/a/c.jpg"},
      {"sub/./", "sub"},
      {"caf\xe9/\xff\xfe.jpg", "caf\xe9/\xff\xfe.jpg"},  // not UTF-8: bytes kept
      {"caf\xe9//x/../\xff.jpg", "caf\xe9/\xff.jpg"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path_text(in), want) << in;
}

TEST(Utf8Text, CutsNeverSplitACharacter) {
  const std::string s = "a\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80z";  // a é 東 😀 z
  EXPECT_EQ(tess::utf8_length(s), 5u);
  const std::vector<std::pair<size_t, std::string>> by_chars = {
      {0, ""}, {1, "a"}, {2, "a\xc3\xa9"}, {4, "a\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80"}, {99, s}};
  for (const auto& [n, want] : by_chars) EXPECT_EQ(tess::utf8_prefix(s, n), want) << n;
  const std::vector<std::pair<size_t, std::string>> by_bytes = {{0, ""},
                                                                {1, "a"},
                                                                {2, "a"},
                                                                {3, "a\xc3\xa9"},
                                                                {5, "a\xc3\xa9"},
                                                                {6, "a\xc3\xa9\xe6\x9d\xb1"},
                                                                {9, "a\xc3\xa9\xe6\x9d\xb1"},
                                                                {11, s},
                                                                {99, s}};
  for (const auto& [n, want] : by_bytes) EXPECT_EQ(tess::utf8_cut_bytes(s, n), want) << n;
  // A stray continuation byte stays with the character before it.
  EXPECT_EQ(tess::utf8_prefix("a\x80\x80"
                              "b",
                              1),
            "a\x80\x80");
}

TEST(Utf8Text, LowerCase) {
  EXPECT_EQ(tess::utf8_lower("ABC xyz"), "abc xyz");
  EXPECT_EQ(tess::utf8_lower("\xc3\x89"
                             "COLE \xd0\x9c\xd0\x98\xd0\xa0"),
            "\xc3\xa9"
            "cole \xd0\xbc\xd0\xb8\xd1\x80");  // ÉCOLE МИР
  // Not UTF-8: the ASCII letters still change, the other bytes stay.
  EXPECT_EQ(tess::utf8_lower("AB\xff\xc3"), "ab\xff\xc3");
  // ASCII only, whatever the bytes: the UTF-8 letters stay.
  EXPECT_EQ(tess::ascii_lower("IMG.JPG \xc3\x89"), "img.jpg \xc3\x89");
}

TEST(Utf8Text, Trims) {
  EXPECT_EQ(tess::trim(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(tess::trim(" \t "), "");
  EXPECT_EQ(tess::trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // ASCII only
  EXPECT_EQ(tess::trim_unicode("\xc2\xa0\xe3\x80\x80 x y\xe2\x80\xa8\n"), "x y");
  EXPECT_EQ(tess::trim_unicode("\xe3\x80\x80"), "");
  // Trimming stops at bytes that are not a well-formed character.
  EXPECT_EQ(tess::trim_unicode(" \xff x \xa0"), "\xff x \xa0");
}
