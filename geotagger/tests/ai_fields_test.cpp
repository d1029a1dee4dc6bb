/*
 * Checks how an AI answer ends up in a photo's metadata: text is cleaned, description, keywords
 * and rating go through ExifTool, and the tags are read back. The first tests work on freshly made
 * photos and also cover the encoding of IPTC values that were there before. The later ones swap in
 * a shell script that replays chosen answers and counts its runs, which brings out the rules for
 * retries, failures and timeouts without needing an image.
 */
#include "geotagger/ai_fields.h"

#include <gtest/gtest.h>

#include <chrono>

#include "photo_fixtures.h"
#include "suite/testing/testing.h"

namespace tess::geotagger {
namespace {

using namespace testing;
using tess::testing::TempDir;
using namespace std::string_literals;

TEST(SanitizeExifText, CleansControlsAndBlanks) {
  struct Case {
    std::string in, out;
  };
  // Line breaks and tabs turn into blanks, runs of blanks shrink to one and the ends are trimmed,
  // while NUL, vertical tab and DEL vanish without leaving a gap. The s suffix keeps the bytes
  // after the NUL, and the literal is split after \x7f because the d and e that follow would
  // otherwise be read as hex digits.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"First line\r\nsecond\tline", "First line second line"},
                                         {"a\rb\nc", "a b c"},
                                         {"nul\0here\vand\x7f"
                                          "del"s,
                                          "nulhereanddel"},
                                         {"  Café  Zürich — 東京\u3000", "Café Zürich — 東京"},
                                         {"\u00a0 padded \t\n", "padded"},
                                         {"many     blanks \r\n\r\n end", "many blanks end"},
                                         {"\x01\x02", ""}}) {
    EXPECT_EQ(sanitize_exif_text(c.in), c.out) << c.in;
  }
}

TEST(AiFields, WritesCleanedDescriptionKeywordsAndRating) {
  TempDir dir;
  make_photo(dir / "a.jpg");
  // Old values are planted first, so the comparisons below show that keywords and rating are
  // replaced, not added to.
  exiftool_commands({{"-overwrite_original", "-IPTC:Keywords=old", "-XMP-dc:Subject=old",
                      "-XMP-xmp:Rating=4", (dir / "a.jpg").string()}});
  const auto r = et_write_ai_fields(dir / "a.jpg", "A tower\r\nat\tdusk",
                                    {"new_york", "", "  ", "a__b", "_", "dup", "dup"},
                                    AiQuality::Poor, exiftool_at());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "1 image files updated");
  const auto tags = read_json_g1(dir / "a.jpg", {"IPTC:all", "XMP-dc:all", "XMP-xmp:Rating"});
  EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), "A tower at dusk");
  EXPECT_EQ(tags.value("XMP-dc:Description", ""), "A tower at dusk");
  // Underscores count as blanks: a__b gives "a b", while _ and the blank entries come out empty
  // and are dropped. Duplicates stay, so seven inputs leave four keywords.
  const nlohmann::json expected = {"new york", "a b", "dup", "dup"};
  EXPECT_EQ(tags["IPTC:Keywords"], expected);
  EXPECT_EQ(tags["XMP-dc:Subject"], expected);
  EXPECT_EQ(tags["XMP-xmp:Rating"], 1);

  // Rating alone; nothing else is touched.
  make_photo(dir / "b.jpg");
  exiftool_commands(
      {{"-overwrite_original", "-IPTC:Caption-Abstract=kept", (dir / "b.jpg").string()}});
  // Poor alone is enough to write because it sets rating 1. Good without any text leaves nothing
  // to write, as a later test shows.
  EXPECT_TRUE(et_write_ai_fields(dir / "b.jpg", "", {}, AiQuality::Poor, exiftool_at()).ok);
  const auto b = read_json_g1(dir / "b.jpg", {"IPTC:Caption-Abstract", "XMP-xmp:Rating"});
  EXPECT_EQ(b.value("IPTC:Caption-Abstract", ""), "kept");
  EXPECT_EQ(b["XMP-xmp:Rating"], 1);
}

TEST(AiFields, LettersBeyondLatinReachIptcIntact) {
  TempDir dir;
  make_photo(dir / "a.jpg");
  // Ł and 東京 do not fit a Latin-1 block, so the city is stored beforehand to prove that a value
  // the call does not set still reads correctly after the new text is in.
  exiftool_commands({{"-overwrite_original", "-charset", "utf8", "-IPTC:City=Zürich",
                      "-IPTC:Keywords=old", (dir / "a.jpg").string()}});
  EXPECT_TRUE(et_write_ai_fields(dir / "a.jpg", "Łódź at night", {"東京", "café"}, AiQuality::Good,
                                 exiftool_at())
                  .ok);
  const auto tags = read_json_g1(dir / "a.jpg", {"IPTC:all"});
  EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), "Łódź at night");
  EXPECT_EQ(tags["IPTC:Keywords"], (nlohmann::json{"東京", "café"}));
  EXPECT_EQ(tags.value("IPTC:City", ""), "Zürich");

  // A phone photo's block, UTF-8 without the marker, gets UTF-8 and stays unmarked.
  const std::string phone = (dir / "phone.jpg").string();
  make_photo(phone);
  exiftool_commands({{"-overwrite_original", "-charset", "iptc=UTF8", "-IPTC:City=Tønder", phone}});
  EXPECT_TRUE(
      et_write_ai_fields(phone, "Havn i Tønder", {"havn", "Åen"}, AiQuality::Good, exiftool_at())
          .ok);
  // With -s3 each tag prints its bare value on a line and -sep joins the keywords. An absent
  // CodedCharacterSet prints no line, so the expected text ending after the keywords proves that
  // the block stayed unmarked.
  EXPECT_EQ(exiftool_commands(
                {{"-s3", "-charset", "iptc=UTF8", "-sep", "|", "-IPTC:City",
                  "-IPTC:Caption-Abstract", "-IPTC:Keywords", "-IPTC:CodedCharacterSet", phone}}),
            "Tønder\nHavn i Tønder\nhavn|Åen\n");
}

TEST(AiFields, NothingToWriteStartsNoExifTool) {
  TempDir dir;
  // The path leads to no program, so an attempt to start it could not produce the message expected
  // below.
  const auto nowhere = exiftool_at((dir / "no-such-exiftool").string());
  for (const std::string desc : {"", " \r\n\t "}) {
    const auto r =
        et_write_ai_fields(dir / "a.jpg", desc, {"", "_", "  "}, AiQuality::Good, nowhere);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "nothing to write") << desc;
  }
}

// A stand-in that answers each run with the next line of `answers` (the last one repeats).
EtRunOptions scripted(const TempDir& dir, const std::vector<std::string>& answers) {
  // The run number lives in a file next to the script, because each run is a new process. The
  // first run finds no file and starts from 0.
  std::string body = "n=$(cat '" + (dir / "count").string() +
                     "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" +
                     (dir / "count").string() + "'\ncase $n in\n";
  // The last answer gets the pattern * and so also serves later runs. Answers stand in single
  // quotes in the script and must not contain one.
  for (std::size_t i = 0; i < answers.size(); ++i)
    body += (i + 1 == answers.size() ? "*" : std::to_string(i + 1)) + ") printf '%s\\n' '" +
            answers[i] + "';;\n";
  body += "esac";
  return fake_exiftool(dir, body);
}

// Valid only after at least one run, since the script creates the count file.
int runs(const TempDir& dir) { return std::stoi(tess::testing::read_file(dir / "count")); }

TEST(AiFields, RenameErrorsAreRetriedTwice) {
  TempDir dir;
  {
    // A fresh directory for each block makes the run count start again.
    TempDir fake;
    const auto start = std::chrono::steady_clock::now();
    const auto r =
        et_write_ai_fields(dir / "a.jpg", "d", {}, AiQuality::Good,
                           scripted(fake, {"Error renaming x_exiftool_tmp.jpg",
                                           "ERROR RENAMING again", "    1 image files updated"}));
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "1 image files updated");
    EXPECT_EQ(runs(fake), 3);
    // Two retries must wait at least one second in total.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  {
    TempDir fake;
    // The fourth answer would succeed, so ending with the third error after three runs proves the
    // limit.
    const auto r =
        et_write_ai_fields(dir / "a.jpg", "d", {}, AiQuality::Good,
                           scripted(fake, {"Error renaming 1", "Error renaming 2",
                                           "Error renaming 3", "    1 image files updated"}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Error renaming 3");
    EXPECT_EQ(runs(fake), 3);
  }
  {
    TempDir fake;
    // An answer without a rename error is final: one run, and its text comes back trimmed.
    const auto r = et_write_ai_fields(dir / "a.jpg", "d", {}, AiQuality::Good,
                                      scripted(fake, {"    0 image files updated"}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "0 image files updated");
    EXPECT_EQ(runs(fake), 1);
  }
  {
    TempDir fake;
    auto slow = fake_exiftool(fake, "sleep 5");
    slow.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(et_write_ai_fields(dir / "a.jpg", "d", {}, AiQuality::Good, slow).message,
              "exiftool timeout");
  }
}

}  // namespace
}  // namespace tess::geotagger
