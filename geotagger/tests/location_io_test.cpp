/*
 * Checks the reading and writing of location fields in photos, partly against the real ExifTool
 * and partly against small shell scripts put in its place. Three writers are compared, for one
 * photo, for a batch and for single-photo mode, and the readers are held to what the photo
 * contains. Tests that need existing tags make the photos in a TempDir, seed them with direct
 * ExifTool commands, run the function and read the tags back by a separate path, so a fault shared
 * by writer and reader would still show. A LogCapture must exist before the call whose log text is
 * checked.
 */
#include "geotagger/location_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "geotagger/location_data.h"
#include "photo_fixtures.h"
#include "suite/testing/testing.h"
#include "suite/text.h"

namespace tess::geotagger {
namespace {

using namespace testing;
using tess::testing::TempDir;
namespace fs = std::filesystem;

// Positional order is country, state, city, sublocation, POI. Every letter here exists in Latin,
// so writing these values gives no cause to turn an IPTC block into UTF-8.
const LocationFields PARIS{"France", "Île-de-France", "Paris", "7e Arrondissement", "Tour Eiffel"};

// Four of the fields must land twice, in IPTC and in XMP, while the POI goes to XMP alone.
TEST(LocationWrite, SinglePhotoGetsIptcAndXmpCopies) {
  TempDir dir;
  make_photo(dir / "a.jpg");
  LocationFields f = PARIS;
  f.city = "Paris\nCentre\r\n";  // line breaks must not split the argument
  const auto r = et_write_iptc(dir / "a.jpg", f, exiftool_at());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "1 image files updated");
  const auto tags = read_json_g1(dir / "a.jpg", {"IPTC:all", "XMP:all"});
  EXPECT_EQ(tags.value("IPTC:Country-PrimaryLocationName", ""), "France");
  EXPECT_EQ(tags.value("IPTC:Province-State", ""), "Île-de-France");
  // Each line-break character becomes one space and nothing is trimmed: "\n" gives the space
  // before "Centre", and "\r\n" gives the two at the end.
  EXPECT_EQ(tags.value("IPTC:City", ""), "Paris Centre  ");
  EXPECT_EQ(tags.value("IPTC:Sub-location", ""), "7e Arrondissement");
  EXPECT_EQ(tags.value("XMP-photoshop:Country", ""), "France");
  EXPECT_EQ(tags.value("XMP-photoshop:State", ""), "Île-de-France");
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Paris Centre  ");
  EXPECT_EQ(tags.value("XMP-iptcCore:Location", ""), "7e Arrondissement");
  EXPECT_EQ(tags.value("XMP-iptcExt:LocationShownLocationName", ""), "Tour Eiffel");
  EXPECT_FALSE(tags.contains("IPTC:LocationShownLocationName"));
  EXPECT_FALSE(tags.contains("IPTC:CodedCharacterSet"));  // Latin text keeps the block as it was

  // Empty fields leave the photo's tags alone: only the POI changes.
  const auto r2 =
      et_write_iptc(dir / "a.jpg", LocationFields{.poi = "Champ de Mars"}, exiftool_at());
  EXPECT_TRUE(r2.ok) << r2.message;
  const auto after =
      read_json_g1(dir / "a.jpg", {"IPTC:City", "XMP-photoshop:City", "XMP-iptcExt:all"});
  // The second write passed an empty city. Had it been sent as an empty assignment, ExifTool would
  // have deleted the tag instead of keeping the earlier value.
  EXPECT_EQ(after.value("IPTC:City", ""), "Paris Centre  ");
  EXPECT_EQ(after.value("XMP-iptcExt:LocationShownLocationName", ""), "Champ de Mars");
}

// Callers rely on getting a result with ok and message in each of these cases, so a missing photo,
// a missing program and a time-out must not surface as exceptions.
TEST(LocationWrite, FailuresComeBackAsResults) {
  TempDir dir;
  const auto missing = et_write_iptc(dir / "missing.jpg", PARIS, exiftool_at());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message.find("0 image files updated"), std::string::npos) << missing.message;

  // Nothing to write: no ExifTool is started (this one does not exist).
  const auto nowhere = exiftool_at((dir / "no-such-exiftool").string());
  // The photo was never created either, so this message can appear only if the check for empty
  // fields comes before everything else.
  EXPECT_EQ(et_write_iptc(dir / "a.jpg", {}, nowhere).message, "nothing to write");
  const auto batch = et_write_iptc_batch({dir / "a.jpg", dir / "b.jpg"}, {}, nowhere);
  // With nothing to write, the batch still accounts for its input: both files count as failed, not
  // as skipped.
  EXPECT_EQ(std::tie(batch.num_ok, batch.num_fail, batch.message),
            std::make_tuple(0, 2, std::string("nothing to write")));
  EXPECT_EQ(write_iptc_location(dir / "a.jpg", {}, nowhere).message, "nothing to write");
  // With real fields the start is attempted, and a program that cannot be started becomes a failed
  // result.
  EXPECT_FALSE(et_write_iptc(dir / "a.jpg", PARIS, nowhere).ok);

  TempDir fake_dir;
  auto slow = fake_exiftool(fake_dir, "sleep 5");
  // The script sleeps 5 seconds against a limit of 300 ms, so only the time-out can end the call.
  // Both single-photo writers must report it in the same words.
  slow.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(et_write_iptc(dir / "a.jpg", PARIS, slow).message, "exiftool timeout");
  EXPECT_EQ(write_iptc_location(dir / "a.jpg", PARIS, slow).message, "exiftool timeout");
}

// The script does nothing but print a prepared text, so the verdict can differ between cases only
// through that text.
TEST(LocationWrite, OutputIsJudgedByExifToolsWords) {
  TempDir dir;
  struct Case {
    std::string out;
    bool ok;
    std::string message;
  };
  // White space is trimmed at the ends but kept inside, which is why the second message still has
  // four spaces after its line break. "unchanged" counts as success even behind a warning, and
  // empty output gives "unexpected: " with nothing after it.
  for (const Case& c : std::vector<Case>{
           {"    1 image files updated\n", true, "1 image files updated"},
           {"    0 image files updated\n    1 files weren't updated due to errors\n", false,
            "0 image files updated\n    1 files weren't updated due to errors"},
           {"Warning: odd\n    1 image files unchanged\n", true,
            "Warning: odd\n    1 image files unchanged"},
           {"Error: bad thing\n", false, "Error: bad thing"},
           {"", false, "unexpected: "}}) {
    TempDir fake;
    // The text reaches the script through a file, because the apostrophe in "weren't" would end a
    // single-quoted shell string.
    tess::testing::write_file(fake / "out.txt", c.out);
    const auto r = et_write_iptc(dir / "a.jpg", PARIS,
                                 fake_exiftool(fake, "cat '" + (fake / "out.txt").string() + "'"));
    EXPECT_EQ(r.ok, c.ok) << c.out;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(LocationWrite, BatchCountsWhatExifToolUpdated) {
  TempDir dir;
  // The missing files stand between the good ones, so the count of 3 is reached only if a failure
  // does not stop the files after it.
  std::vector<fs::path> files{dir / "1.jpg", dir / "gone1.jpg", dir / "2.png", dir / "gone2.jpg",
                              dir / "3.tif"};
  for (const char* f : {"1.jpg", "2.png", "3.tif"}) make_photo(dir / f);
  const auto r = et_write_iptc_batch(files, PARIS, exiftool_at());
  EXPECT_EQ(r.num_ok, 3);
  EXPECT_EQ(r.num_fail, 2);
  // ExifTool's errors are part of the message, so the run log says which files failed.
  EXPECT_EQ(
      r.message.rfind("3 image files updated\n    2 files weren't updated due to errors\n", 0), 0u)
      << r.message;
  for (const char* f : {"gone1.jpg", "gone2.jpg"})
    EXPECT_NE(r.message.find("Error: File not found - " + (dir / f).string()), std::string::npos);
  // Reads each photo itself, so the count is not taken on ExifTool's word alone.
  for (const char* f : {"1.jpg", "2.png", "3.tif"})
    EXPECT_EQ(read_json_g1(dir / f, {"XMP-iptcExt:all"})
                  .value("XMP-iptcExt:LocationShownLocationName", ""),
              "Tour Eiffel")
        << f;

  TempDir fake;
  // Output without a count proves no success: all 5 files are counted as failed, although three of
  // them exist, and the trimmed output becomes the message.
  const auto no_count =
      et_write_iptc_batch(files, PARIS, fake_exiftool(fake, "echo '  something else  '"));
  EXPECT_EQ(std::tie(no_count.num_ok, no_count.num_fail, no_count.message),
            std::make_tuple(0, 5, std::string("something else")));
}

// Covers all three writers, since each has to move a Latin block to UTF-8 before it can hold "東京",
// and must carry the values already there along.
TEST(LocationWrite, LettersBeyondLatinReachIptcIntact) {
  TempDir dir;
  const std::vector<fs::path> files{dir / "one.jpg", dir / "batch1.jpg", dir / "batch2.tif",
                                    dir / "single.jpg"};
  for (const auto& f : files) make_photo(f);
  // Latin values already in blocks without a character set, one different value per photo.
  std::vector<std::vector<std::string>> setup;
  // The caption includes the file's own stem, for example "batch1 à côté", so a batch that
  // re-encoded one photo's values and wrote them into another would be caught.
  for (const auto& f : files)
    setup.push_back({"-overwrite_original", "-charset", "utf8", "-IPTC:Keywords=café",
                     "-IPTC:Caption-Abstract=" + f.stem().string() + " à côté", f.string()});
  exiftool_commands(setup);

  const LocationFields f{"Polska", "", "東京", "Łódź", "İstanbul"};
  EXPECT_TRUE(et_write_iptc(files[0], f, exiftool_at()).ok);
  const auto batch = et_write_iptc_batch({files[1], files[2]}, f, exiftool_at());
  EXPECT_EQ(batch.num_ok, 2) << batch.message;
  EXPECT_TRUE(write_iptc_location(files[3], f, exiftool_at()).ok);
  for (const auto& file : files) {
    const auto tags = read_json_g1(file, {"IPTC:all"});
    EXPECT_EQ(tags.value("IPTC:City", ""), "東京") << file;
    EXPECT_EQ(tags.value("IPTC:Sub-location", ""), "Łódź") << file;
    EXPECT_EQ(tags.value("IPTC:Country-PrimaryLocationName", ""), "Polska") << file;
    // Keywords and caption were not part of the write. They were stored as Latin bytes and read
    // correctly under the new character set only if they were converted with it.
    EXPECT_EQ(tags.value("IPTC:Keywords", ""), "café") << file;
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), file.stem().string() + " à côté") << file;
  }
  // A Latin write to a block already in UTF-8 stays readable.
  EXPECT_TRUE(et_write_iptc(files[0], LocationFields{.city = "Zürich"}, exiftool_at()).ok);
  const auto again = read_json_g1(files[0], {"IPTC:all"});
  EXPECT_EQ(again.value("IPTC:City", ""), "Zürich");
  // The earlier value must survive as well: falling back to Latin for "Zürich" would leave no way
  // to hold "Łódź" in the same block.
  EXPECT_EQ(again.value("IPTC:Sub-location", ""), "Łódź");
}

// Switching the block to UTF-8 re-encodes the values already there; none of them may
// shrink, and a new value IPTC cannot hold is cut for IPTC only, at a character boundary.
TEST(LocationWrite, IptcValuesStayWholeWhenTheBlockTurnsUtf8) {
  TempDir dir;
  const std::vector<fs::path> files{dir / "one.jpg", dir / "batch.jpg", dir / "single.jpg"};
  // 31 characters with three umlaut or ß letters: 31 bytes in Latin, within IPTC's 32 for this
  // tag, but 34 bytes once in UTF-8.
  const std::string street = "Königsstraße am Münsterplatz 12";
  // 63 + 1 = 64 bytes in Latin and 63 + 2 = 65 in UTF-8, so re-encoding pushes it one byte over
  // the limit.
  const std::string keyword = std::string(63, 'k') + "é";  // "é" at IPTC's 64-byte limit
  std::vector<std::vector<std::string>> setup;
  for (const auto& f : files) {
    make_photo(f);
    setup.push_back({"-overwrite_original", "-charset", "utf8", "-IPTC:Sub-location=" + street,
                     "-IPTC:Keywords=" + keyword, f.string()});
  }
  exiftool_commands(setup);

  // The text before "ł" takes 31 bytes and the letter needs two more. A cut at exactly 32 would
  // split it, so the kept part ends at byte 31.
  const std::string state = "Województwo zachodniopomorskieł";  // "ł" at bytes 32-33
  const LocationFields f{.state = state, .city = "Łódź"};
  LogCapture log;
  const auto one = et_write_iptc(files[0], f, exiftool_at());
  const auto batch = et_write_iptc_batch({files[1]}, f, exiftool_at());
  const auto single = write_iptc_location(files[2], f, exiftool_at());
  const std::string told =
      "IPTC:Province-State holds 32 bytes: kept \"Województwo zachodniopomorskie\", the whole "
      "text is in XMP";
  // Brings the three result types to one shape. Cutting a value for IPTC is still a success, but
  // each writer has to tell the user about it in its message.
  for (const auto& [ok, message] : {std::pair{one.ok, one.message},
                                    {batch.num_ok == 1, batch.message},
                                    {single.ok, single.message}}) {
    EXPECT_TRUE(ok) << message;
    EXPECT_NE(message.find(told), std::string::npos) << message;
  }
  EXPECT_NE(log.text().find(told), std::string::npos);
  for (const auto& file : files) {
    const auto tags = read_json_g1(file, {"IPTC:all", "XMP-photoshop:State"});
    EXPECT_EQ(tags.value("IPTC:City", ""), "Łódź") << file;
    // The limit binds new values only: this one stays at 34 bytes, since cutting it would lose
    // text the user never touched.
    EXPECT_EQ(tags.value("IPTC:Sub-location", ""), street) << file;
    EXPECT_EQ(tags.value("IPTC:Keywords", ""), keyword) << file;
    EXPECT_EQ(tags.value("IPTC:Province-State", ""), "Województwo zachodniopomorskie") << file;
    EXPECT_EQ(tags.value("XMP-photoshop:State", ""), state) << file;
  }
}

// Phone apps store UTF-8 in IPTC without the character-set marker. Every writer keeps such
// a block UTF-8 (nothing in Latin beside it, no marker), and a Latin block Latin until a
// value beyond Latin turns it into marked UTF-8; one batch may hold both kinds.
TEST(LocationWrite, EachIptcBlockKeepsItsOwnEncoding) {
  struct Photo {
    const char* name;
    const char* city;
    bool phone;  // UTF-8 without the marker; else Latin
  };
  // "Tønder" appears once as unmarked UTF-8 and once as Latin. In the batch both go through one
  // call, so the encoding has to be decided per file and not per run.
  const std::vector<Photo> photos = {{"tonder.jpg", "Tønder", true},
                                     {"zurich.jpg", "Zürich", true},
                                     {"tokyo.jpg", "東京", true},
                                     {"latin.jpg", "Tønder", false}};
  using Files = std::vector<fs::path>;
  using Writer = std::function<bool(const Files&, const LocationFields&)>;
  const std::vector<std::pair<const char*, Writer>> writers = {
      {"one by one",
       [](const Files& files, const LocationFields& f) {
         bool ok = true;
         // The call stands before "&& ok" so that every photo is written even after one has
         // failed; the other way round, short-circuiting would skip the rest.
         for (const auto& p : files) ok = et_write_iptc(p, f, exiftool_at()).ok && ok;
         return ok;
       }},
      {"batch",
       [](const Files& files, const LocationFields& f) {
         const auto r = et_write_iptc_batch(files, f, exiftool_at());
         // A photo that was dropped from both counts would fail this too, because num_ok must
         // equal the number of files.
         return r.num_ok == static_cast<int>(files.size()) && r.num_fail == 0;
       }},
      {"single-photo mode", [](const Files& files, const LocationFields& f) {
         bool ok = true;
         for (const auto& p : files) ok = write_iptc_location(p, f, exiftool_at()).ok && ok;
         return ok;
       }}};
  // Plain ExifTool's reading, told the block is UTF-8 for a phone photo.
  const auto read_back = [](const fs::path& f, bool utf8) {
    // -s3 prints bare values, one per line in the order asked for, and a missing tag gives no
    // line. The expected strings below depend on that order.
    std::vector<std::string> cmd{"-s3"};
    if (utf8) cmd.insert(cmd.end(), {"-charset", "iptc=UTF8"});
    cmd.insert(cmd.end(), {"-IPTC:City", "-IPTC:Province-State", "-IPTC:Sub-location",
                           "-IPTC:Keywords", "-IPTC:CodedCharacterSet", f.string()});
    return exiftool_commands({cmd});
  };
  // Each writer starts from fresh photos, because the first write beyond Latin changes the Latin
  // block for good.
  for (const auto& [how, write] : writers) {
    TempDir dir;
    Files files;
    std::vector<std::vector<std::string>> setup;
    for (const auto& p : photos) {
      files.push_back(dir / p.name);
      make_photo(files.back());
      std::vector<std::string> cmd{"-overwrite_original"};
      // With this option ExifTool stores the value as UTF-8 without adding the marker, which is
      // the state phone apps leave behind.
      if (p.phone) cmd.insert(cmd.end(), {"-charset", "iptc=UTF8"});
      cmd.insert(cmd.end(), {std::string("-IPTC:City=") + p.city, "-IPTC:Keywords=Ærø",
                             files.back().string()});
      setup.push_back(std::move(cmd));
    }
    exiftool_commands(setup);

    // A Latin value, then one beyond Latin.
    ASSERT_TRUE(write(files, {.sublocation = "Søndergade"})) << how;
    // Expected for tonder.jpg: "Tønder", "Søndergade", "Ærø". There is no state line yet, and no
    // marker line for either kind, as a Latin value gives no reason to add one.
    for (std::size_t i = 0; i < photos.size(); ++i)
      EXPECT_EQ(read_back(files[i], photos[i].phone),
                std::string(photos[i].city) + "\nSøndergade\nÆrø\n")
          << how << " " << photos[i].name;
    ASSERT_TRUE(write(files, {.state = "Łódź"})) << how;
    for (std::size_t i = 0; i < photos.size(); ++i) {
      const bool phone = photos[i].phone;
      // The state now appears between city and sublocation. Only latin.jpg gains a last line
      // "UTF8"; the phone photos could take "Łódź" without any change of encoding.
      EXPECT_EQ(read_back(files[i], phone),
                std::string(photos[i].city) + "\nŁódź\nSøndergade\nÆrø\n" + (phone ? "" : "UTF8\n"))
          << how << " " << photos[i].name;
      // As the programs judge the block: still UTF-8 without the marker.
      const std::string arg = files[i].string();
      // The result is looked up by the same path string that was passed in. A block counts as
      // Standard once it has its marker, so latin.jpg is in that group after the switch.
      EXPECT_EQ(et_iptc_block_texts({arg}, {{"IPTC:City", "ø"}}, et_command(exiftool_at()))[arg],
                phone ? IptcBlockText::UnmarkedUtf8 : IptcBlockText::Standard)
          << how << " " << photos[i].name;
    }
  }
}

// A name that no argument line can carry (a line break with "$") fails alone.
TEST(LocationWrite, PathNoArgumentLineCarriesFailsAlone) {
  TempDir dir;
  // The line break would end the argument line early, and the "$" rules out the way of writing
  // such a name that would otherwise serve.
  const fs::path good = dir / "good.jpg", odd = dir / "cost $5\nnext.jpg";
  make_photo(good);
  make_photo(odd);
  LogCapture log;
  const auto w = et_write_iptc_batch({good, odd}, PARIS, exiftool_at());
  EXPECT_EQ(std::tie(w.num_ok, w.num_fail), std::make_tuple(1, 1)) << w.message;
  // The reason is prefixed with the full path, so the user can tell which of the files was left
  // out.
  EXPECT_NE(w.message.find(odd.string() + ": "), std::string::npos) << w.message;
  EXPECT_EQ(read_tag(good, "IPTC:City"), "Paris");
  const auto read = et_read_iptc_batch({good, odd}, exiftool_at());
  EXPECT_EQ(read.at(good.string()).city, "Paris");
  // The unreadable name still has an entry, an empty one, so callers can use at() for every path
  // they asked for.
  EXPECT_EQ(read.at(odd.string()), LocationFields{});
  EXPECT_NE(log.text().find(odd.string()), std::string::npos);
}

// The single-photo writer goes through the runner: a write killed at its time-out leaves
// no temporary file that would refuse every later write of the photo.
TEST(LocationWrite, SinglePhotoWriteKilledLeavesNoTemporaryFile) {
  TempDir dir, fake;
  make_photo(dir / "a.jpg");
  // Like ExifTool, only a write makes the copy beside the photo.
  auto slow = fake_exiftool(fake,
                            "f=$(tail -n 1 \"$2\"); grep -q '^-[A-Za-z:-]*=' \"$2\" && "
                            "echo part > \"${f}_exiftool_tmp\"; /bin/sleep 60");
  // The script takes the last line of the argument file as the photo, and if some line assigns a
  // tag it creates the "_exiftool_tmp" file, then sleeps 60 seconds. The limit has to be long
  // enough for that file to appear before the kill, or its absence afterwards would prove nothing.
  slow.timeout = std::chrono::milliseconds(500);
  EXPECT_EQ(write_iptc_location(dir / "a.jpg", PARIS, slow).message, "exiftool timeout");
  EXPECT_FALSE(fs::exists(dir / "a.jpg_exiftool_tmp"));
  EXPECT_TRUE(write_iptc_location(dir / "a.jpg", PARIS, exiftool_at()).ok);
}

TEST(LocationRead, BatchMatchesEntriesByFileNotPosition) {
  TempDir dir;
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) make_photo(dir / f);
  exiftool_commands({{"-overwrite_original", "-charset", "utf8", "-IPTC:City=Köln",
                      "-IPTC:Country-PrimaryLocationName=Germany",
                      "-XMP-iptcExt:LocationShownLocationName=Dom", (dir / "a.jpg").string()},
                     // Values ExifTool prints as bare JSON numbers and booleans.
                     {"-overwrite_original", "-IPTC:City=0", "-IPTC:Province-State=true",
                      "-IPTC:Sub-location=2.50", (dir / "c.jpg").string()}});
  LogCapture log;
  // ExifTool leaves the missing file out of its answer; c.jpg must not get b.jpg's record.
  const auto map = et_read_iptc_batch(
      {dir / "a.jpg", dir / "missing.jpg", dir / "b.jpg", dir / "c.jpg", dir / "a.jpg"},
      exiftool_at());
  // Five paths give four entries: a.jpg was asked for twice and shares one key, while missing.jpg
  // has an entry although ExifTool returned no record for it.
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at((dir / "a.jpg").string()), (LocationFields{"Germany", "", "Köln", "", "Dom"}));
  EXPECT_EQ(map.at((dir / "missing.jpg").string()), LocationFields{});
  EXPECT_EQ(map.at((dir / "b.jpg").string()), LocationFields{});
  // The values must come back as the text that was stored. "2.50" keeps its final zero, which a
  // detour through a floating-point number would lose.
  EXPECT_EQ(map.at((dir / "c.jpg").string()), (LocationFields{"", "true", "0", "2.50", ""}));
  // One missing file is an ordinary outcome for a batch and must not be logged as a failure of the
  // whole read.
  EXPECT_EQ(log.text().find("et_read_iptc_batch failed"), std::string::npos);

  EXPECT_TRUE(et_read_iptc_batch({}, exiftool_at((dir / "no-such-exiftool").string())).empty());
}

// Another program cut values for IPTC only; XMP holds them whole.
TEST(LocationRead, TheWholeXmpTextIsReadAndSavedBack) {
  TempDir dir;
  const fs::path p = dir / "a.jpg";
  make_photo(p);
  // 39 bytes in UTF-8; the 32-byte IPTC copy ends at "Nordse".
  const std::string city = "Sankt Peter-Ording an der Nordseeküste";
  // 66 bytes, so the 64-byte IPTC copy ends at "Hallig". It no longer equals the XMP keyword and
  // has to be recognised as the start of it.
  const std::string keyword = "Naturschutzgebiet Schleswig-Holsteinisches Wattenmeer und Halligen";
  exiftool_commands({{"-overwrite_original", "-m", "-IPTC:City=" + utf8_prefix(city, 32),
                      "-XMP-photoshop:City=" + city, "-IPTC:Keywords=" + utf8_prefix(keyword, 64),
                      "-IPTC:Keywords=New York", "-XMP-dc:Subject=" + keyword,
                      "-XMP-dc:Subject=New York", "-XMP-dc:Subject=Nia", p.string()}});
  EXPECT_EQ(et_read_iptc_batch({p}, exiftool_at()).at(p.string()).city, city);

  // The location window: rows as shown, then a save after typing only a POI.
  const LocationRead read = read_location_data(p, exiftool_at());
  ASSERT_FALSE(read.error) << *read.error;
  std::vector<std::string> texts;
  for (const auto& row : LOCATION_FIELDS) {
    const RowState st = row_state(read.data, row);
    if (row.label == "City") {
      EXPECT_EQ(st.value, city);
      // An IPTC value that is merely the cut start of the XMP text is no disagreement, so the row
      // must not be flagged.
      EXPECT_FALSE(st.mismatch);
    }
    if (row.label == "Keywords") {
      // The cut IPTC keyword gives way to its whole form, "New York" is listed once although both
      // blocks have it, and "Nia", known to XMP only, is kept.
      EXPECT_EQ(st.value, keyword + ", New York, Nia");
    }
    // One text is added per row in the order of LOCATION_FIELDS, since location_save_args receives
    // them without labels.
    texts.push_back(row.label == "POI" ? "Leuchtturm" : st.value);
  }
  const auto args = location_save_args(texts, p);
  ASSERT_TRUE(args);
  const auto r = et_run(*args, exiftool_at());
  ASSERT_TRUE(r.ok()) << r.error;
  const auto tags = read_json_g1(p, {"IPTC:City", "XMP-photoshop:City", "XMP-dc:Subject"});
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), city);
  // Saving writes the whole city to XMP and cuts it for IPTC again, so a save that did not touch
  // the city leaves both copies as they were.
  EXPECT_EQ(tags.value("IPTC:City", ""), utf8_prefix(city, 32));
  // The comma-separated row text has to become three list items again, not one long keyword.
  EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json({keyword, "New York", "Nia"}));
}

// ExifTool shows each stray byte of a name that is not UTF-8 as "?": such a
// file still gets its record, unless two names look alike that way.
TEST(LocationRead, NamesThatAreNotUtf8FindTheirRecords) {
  TempDir dir;
  // "\xe9" and "\xe8" are not valid UTF-8 here. The first name is shown as "caf?.jpg", which is
  // unique, but both twins turn into "x?.jpg".
  const fs::path latin = dir / "caf\xe9.jpg", twin_a = dir / "x\xe9.jpg",
                 twin_b = dir / "x\xe8.jpg";
  for (const auto& p : {latin, twin_a, twin_b}) make_photo(p);
  exiftool_commands({{"-overwrite_original", "-IPTC:City=Paris", latin.string(), twin_a.string()},
                     {"-overwrite_original", "-IPTC:City=Lyon", twin_b.string()}});
  const auto map = et_read_iptc_batch({dir / "missing.jpg", latin, twin_a, twin_b}, exiftool_at());
  EXPECT_EQ(map.at(latin.string()).city, "Paris");
  // Paris or Lyon could belong to either twin, so both stay empty rather than one showing the
  // other's city.
  EXPECT_EQ(map.at(twin_a.string()).city, "");
  EXPECT_EQ(map.at(twin_b.string()).city, "");
}

TEST(LocationRead, FailedReadsGiveEmptyRecords) {
  TempDir dir;
  const std::vector<fs::path> files{dir / "a.jpg", dir / "b.jpg", dir / "c.jpg"};
  struct Case {
    std::string script;
    bool logged;
  };
  // No output at all, with or without an error code, gives empty records silently. Output that is
  // there but cannot be used, either broken JSON or a SourceFile that is not a string, is logged.
  for (const Case& c : std::vector<Case>{{"true", false},
                                         {"echo 'not json at all'", true},
                                         {"echo '{\"SourceFile\": 1}'", true},
                                         {"exit 3", false}}) {
    TempDir fake;
    LogCapture log;
    const auto map = et_read_iptc_batch(files, fake_exiftool(fake, c.script));
    ASSERT_EQ(map.size(), 3u) << c.script;
    for (const auto& f : files) EXPECT_EQ(map.at(f.string()), LocationFields{}) << c.script;
    EXPECT_EQ(log.text().find("et_read_iptc_batch failed: ") != std::string::npos, c.logged)
        << c.script << log.text();
  }
  LogCapture log;
  // A program that cannot be started is logged like unusable output, and the map still has one
  // empty record per file.
  const auto map = et_read_iptc_batch(files, exiftool_at((dir / "no-such-exiftool").string()));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_NE(log.text().find("et_read_iptc_batch failed: "), std::string::npos);
}

TEST(LocationWrite, SinglePhotoModeWritesIptcOnlyPlusXmpPoi) {
  TempDir dir;
  make_photo(dir / "-starts-with-dash.jpg");
  const auto r = write_iptc_location(dir / "-starts-with-dash.jpg", PARIS, exiftool_at());
  EXPECT_TRUE(r.ok) << r.message;
  const auto tags = read_json_g1(dir / "-starts-with-dash.jpg", {"IPTC:all", "XMP:all"});
  EXPECT_EQ(tags.value("IPTC:City", ""), "Paris");
  EXPECT_EQ(tags.value("IPTC:Province-State", ""), "Île-de-France");
  EXPECT_EQ(tags.value("XMP-iptcExt:LocationShownLocationName", ""), "Tour Eiffel");
  // The difference from et_write_iptc: this mode makes no XMP copies of the four IPTC fields, and
  // the POI is its only XMP value.
  EXPECT_FALSE(tags.contains("XMP-photoshop:City"));
  EXPECT_FALSE(tags.contains("XMP-iptcCore:Location"));
  EXPECT_FALSE(write_iptc_location(dir / "missing.jpg", PARIS, exiftool_at()).ok);
}

TEST(LocationWrite, SinglePhotoModeNeverRunsExifToolFromTheWorkingFolder) {
  TempDir dir;
  tess::testing::write_script(dir / "cwd" / "exiftool", "echo from the working folder");
  tess::testing::write_script(dir / "bin" / "exiftool", "echo from PATH");
  // "." comes first in PATH, so an ordinary lookup would pick the script in the working folder.
  tess::testing::ScopedEnv path("PATH", ".:" + (dir / "bin").string());
  const fs::path old = fs::current_path();
  fs::current_path(dir / "cwd");
  const auto r = write_iptc_location(dir / "a.jpg", PARIS, exiftool_at("exiftool"));
  // The working folder belongs to the whole process, so it is put back before any check and before
  // the TempDir it points into goes away.
  fs::current_path(old);
  EXPECT_TRUE(r.ok) << r.message;
  // The message tells which script ran. In this mode output without a file count is still a
  // success, whereas the batch writer counts such output as failure.
  EXPECT_EQ(r.message, "from PATH");
}

}  // namespace
}  // namespace tess::geotagger
