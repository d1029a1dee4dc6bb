// Field writes against the real ExifTool, read back from the files.
#include "browser/field_writes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "suite/imagecache/browser_exiftool.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"
#include "suite/text.h"

namespace fs = std::filesystem;
using namespace tess::browser;
using tess::browser_et_run;
using tess::EtRunFn;
using tess::ImageStore;
using tess::MetadataCache;
using tess::browser::testing::exiftool;
using tess::browser::testing::exiftool_output;
using tess::browser::testing::make_jpeg;
using tess::testing::TempDir;
using Json = nlohmann::json;

namespace {

// Drives FieldWriter on real files. The photos have a folder of their own, apart from data, so
// what the program stores under its paths does not turn up in the scan.
class FieldWrites : public ::testing::Test {
 protected:
  TempDir data;
  TempDir photos;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  // Holds the writer's runs only. The store is built with an empty runner of its own, so its reads
  // are not recorded.
  std::vector<std::vector<std::string>> runs;

  void SetUp() override { tess::init_paths(data.path()); }

  // Scans and reads the folder; the writer records its ExifTool arguments.
  FieldWriter open() {
    // Make the photos before calling open(), since it scans and reads at once. A second call
    // replaces the cache and the store that an earlier writer works on, so use one writer per
    // open().
    cache = std::make_unique<MetadataCache>();
    store = std::make_unique<ImageStore>(cache.get(), EtRunFn{}, [](const std::string&) {});
    store->scan(photos.path().string(), false);
    // Covers the first 50 photos, more than a test here creates. The records are thus filled
    // before a save is compared with them.
    store->read_metadata_batch(0, 50);
    return FieldWriter(*store, [this](const std::vector<std::string>& a, std::chrono::seconds t) {
      runs.push_back(a);
      return browser_et_run(a, t);
    });
  }

  // Returns the single object for the file. Keys carry the group, numbers are unformatted, and a
  // list with one entry appears as a plain string.
  Json read_back(const fs::path& p) {
    return Json::parse(exiftool_output({"-j", "-n", "-G1", p.string()}))[0];
  }
  int idx(const std::string& name) { return *store->index_of((photos / name).string()); }
};

// Compares whole arguments, so -GPSLatitude=33.5 is not satisfied by the XMP argument that
// contains similar text.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(FieldWriteArgs, HemisphereRuleAndShortestNumbers) {
  // EXIF takes the unsigned angle plus a hemisphere letter, while XMP takes the signed number:
  // -33.5 gives 33.5 and S in one and -33.5 in the other.
  EXPECT_EQ(
      field_save_gps_args(-33.5, 151.2),
      (std::vector<std::string>{"-GPSLatitude=33.5", "-GPSLatitudeRef=S", "-GPSLongitude=151.2",
                                "-GPSLongitudeRef=E", "-XMP-exif:GPSLatitude=-33.5",
                                "-XMP-exif:GPSLongitude=151.2"}));
  // Zero counts as north, so only a value below zero turns the letter: -0.1 gives W. Positions 1
  // and 3 in the list are the two letters.
  const auto zero = field_save_gps_args(0, -0.1);
  EXPECT_EQ(zero[1], "-GPSLatitudeRef=N");
  EXPECT_EQ(zero[3], "-GPSLongitudeRef=W");
  // Writes as many digits as are needed to read the same double back. This sum needs 17 of them,
  // while 151.2 above stays short.
  EXPECT_EQ(degrees_text(0.1 + 0.2), "0.30000000000000004");
  // The two empty assignments come first and drop the old lists; the pairs after them build the
  // new ones. Keywords are trimmed, so " a " becomes a, and the blank one disappears.
  EXPECT_EQ(
      keyword_list_args({" a ", "  ", "b"}),
      (std::vector<std::string>{"-IPTC:Keywords=", "-XMP-dc:Subject=", "-IPTC:Keywords=a",
                                "-XMP-dc:Subject=a", "-IPTC:Keywords=b", "-XMP-dc:Subject=b"}));
  // Success needs a count above zero in front of "updated". A zero count and "unchanged" both
  // count as no write.
  EXPECT_TRUE(et_reports_updated("    1 image files updated\n"));
  EXPECT_FALSE(
      et_reports_updated("    0 image files updated\n    1 files weren't updated due to errors\n"));
  EXPECT_FALSE(et_reports_updated("    1 image files unchanged\n"));
}

TEST_F(FieldWrites, WritesEveryFieldAndReadsItBack) {
  make_jpeg(photos / "a.jpg", 40, 30);
  FieldWriter w = open();
  // The position is given with both halves, which a save needs before it writes any GPS. Among the
  // keywords the blank one is dropped and the doubled one stays.
  const Json edits = {{"idx", 0},
                      {"country", "Australia"},
                      {"state", "NSW"},
                      {"city", "Sydney"},
                      {"sublocation", "Rocks"},
                      {"poi", "Opera"},
                      {"gps_lat", -33.5},
                      {"gps_lon", 151.25},
                      {"description", "Harbour"},
                      {"keywords", {"sea", "sea", " "}}};
  ASSERT_TRUE(w.save_all_fields(idx("a.jpg"), edits));
  // All fields travel in one ExifTool run, so the photo is not rewritten field by field.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(contains(runs[0], "-GPSLatitude=33.5"));
  EXPECT_TRUE(contains(runs[0], "-GPSLatitudeRef=S"));
  EXPECT_TRUE(contains(runs[0], "-XMP-exif:GPSLatitude=-33.5"));

  const Json t = read_back(photos / "a.jpg");
  EXPECT_EQ(t["IPTC:Country-PrimaryLocationName"], "Australia");
  EXPECT_EQ(t["XMP-photoshop:Country"], "Australia");
  EXPECT_EQ(t["IPTC:Province-State"], "NSW");
  EXPECT_EQ(t["XMP-photoshop:City"], "Sydney");
  EXPECT_EQ(t["XMP-iptcCore:Location"], "Rocks");
  EXPECT_EQ(t["XMP-iptcExt:LocationShownLocationName"], "Opera");
  EXPECT_EQ(t["IPTC:Caption-Abstract"], "Harbour");
  EXPECT_DOUBLE_EQ(t["GPS:GPSLatitude"].get<double>(), 33.5);
  EXPECT_EQ(t["GPS:GPSLatitudeRef"], "S");
  EXPECT_DOUBLE_EQ(t["XMP-exif:GPSLatitude"].get<double>(), -33.5);
  EXPECT_DOUBLE_EQ(t["GPS:GPSLongitude"].get<double>(), 151.25);
  // Replace writes a doubled keyword twice.
  EXPECT_EQ(t["IPTC:Keywords"], Json({"sea", "sea"}));
  EXPECT_EQ(t["XMP-dc:Subject"], Json({"sea", "sea"}));

  // A successful save also updates the store's record and the cache row, with signed degrees and
  // without reading the photo again.
  const auto e = *store->get(idx("a.jpg"));
  EXPECT_EQ(e.city, "Sydney");
  EXPECT_DOUBLE_EQ(e.gps_lat, -33.5);
  EXPECT_EQ(e.keywords, (std::vector<std::string>{"sea", "sea"}));  // as written
  const auto row = cache->get_batch({e.path}).at(e.path);
  EXPECT_EQ(row.poi, "Opera");
  EXPECT_DOUBLE_EQ(row.gps_lon, 151.25);
}

TEST_F(FieldWrites, NullLeavesAFieldAndAMissingKeyClearsIt) {
  make_jpeg(photos / "a.jpg", 40, 30);
  // City and country are set in both IPTC and XMP, so that keeping or clearing a field can be
  // checked in both places.
  exiftool({"-IPTC:City=Bern", "-XMP-photoshop:City=Bern", "-IPTC:Country-PrimaryLocationName=CH",
            "-XMP-photoshop:Country=CH", "-IPTC:Caption-Abstract=keep", "-GPSLatitude=46.9",
            "-GPSLatitudeRef=N", "-GPSLongitude=7.4", "-GPSLongitudeRef=E",
            (photos / "a.jpg").string()});
  FieldWriter w = open();
  const int i = idx("a.jpg");
  // City null: kept. Country missing: cleared. Only one GPS value: nothing.
  ASSERT_TRUE(w.save_all_fields(i, {{"city", nullptr}, {"gps_lat", 1.0}}));
  // Clearing the country has to remove both copies: one left behind could be read as the value
  // again.
  const Json t = read_back(photos / "a.jpg");
  EXPECT_EQ(t["IPTC:City"], "Bern");
  EXPECT_EQ(t["XMP-photoshop:City"], "Bern");
  EXPECT_FALSE(t.contains("IPTC:Country-PrimaryLocationName"));
  EXPECT_FALSE(t.contains("XMP-photoshop:Country"));
  // The description was missing from the edits as well, yet the caption stays. The rule that a
  // missing key clears holds for place fields such as the country, not for the caption.
  EXPECT_EQ(t["IPTC:Caption-Abstract"], "keep");
  EXPECT_DOUBLE_EQ(t["GPS:GPSLatitude"].get<double>(), 46.9);
  const auto e = *store->get(i);
  EXPECT_EQ(e.city, "Bern");
  EXPECT_EQ(e.country, "");
  EXPECT_DOUBLE_EQ(e.gps_lat, 46.9);  // a half-given position changes nothing in memory

  // Caption and keywords alone; a null keyword list leaves the keywords.
  exiftool({"-IPTC:Keywords=old", (photos / "a.jpg").string()});
  ASSERT_TRUE(w.save_image_edits(i, "", nullptr));
  // An empty caption removes the tag. The keyword "old" was put into the file after open(), so the
  // store had not read it, and the null list still leaves it in place.
  const Json t2 = read_back(photos / "a.jpg");
  EXPECT_FALSE(t2.contains("IPTC:Caption-Abstract"));
  EXPECT_EQ(t2["IPTC:Keywords"], "old");
  EXPECT_EQ(store->get(i)->description, "");
}

TEST_F(FieldWrites, FailuresChangeNothing) {
  make_jpeg(photos / "a.jpg", 40, 30);
  // These bytes are no JPEG, but the file name is enough for the scan to list it, so it has an
  // index and a record.
  tess::testing::write_file(photos / "broken.jpg", std::string(3000, 'j'));
  FieldWriter w = open();
  const int b = idx("broken.jpg");
  // A copy of the whole record, so the comparison after the failed save covers every field it
  // compares, not only the city and the position that were sent.
  const auto before = *store->get(b);
  // ExifTool cannot write the photo: its run ends, but reports nothing updated.
  EXPECT_FALSE(w.save_all_fields(b, {{"city", "X"}, {"gps_lat", 1.0}, {"gps_lon", 2.0}}));
  EXPECT_EQ(*store->get(b), before);

  // Both ends of the range are tried: -1, and total(), which is one past the last photo. A bad
  // index gives false, whereas malformed values throw.
  EXPECT_FALSE(w.save_all_fields(-1, Json::object()));
  EXPECT_FALSE(w.save_all_fields(store->total(), Json::object()));
  EXPECT_FALSE(w.save_image_edits(store->total(), "x", nullptr));
  // The save of broken.jpg did start a run. The list is emptied so that the last check speaks only
  // of the malformed edits.
  runs.clear();
  // Malformed values fail before anything runs.
  EXPECT_THROW(w.save_all_fields(idx("a.jpg"), {{"gps_lat", "north"}, {"gps_lon", 1}}),
               std::invalid_argument);
  // Keywords must be strings, and the edits as a whole must be an object.
  EXPECT_THROW(w.save_all_fields(idx("a.jpg"), {{"keywords", {1, 2}}}), std::invalid_argument);
  EXPECT_THROW(w.save_all_fields(idx("a.jpg"), Json::array()), std::invalid_argument);
  // All values are checked before the first run, so a malformed edit cannot leave a photo half
  // written.
  EXPECT_TRUE(runs.empty());
}

TEST_F(FieldWrites, HostileNamesAndValuesStayData) {
  // The name starts like an option and contains a space, quotes and a shell substitution; the save
  // has to address exactly this file.
  const std::string name = "-if $(id) 'q\" <img src=x onerror=alert(1)>.jpg";
  make_jpeg(photos / name, 40, 30);
  FieldWriter w = open();
  const std::string hostile = "<img src=x onerror=alert(1)> \"$(id)\" 'x'";
  // "-overwrite_original" and "-if" are real ExifTool options and must arrive as text. In an
  // ExifTool argument file a raw line break ends an argument, so the last keyword would split in
  // three if it were passed on as it is.
  ASSERT_TRUE(w.save_all_fields(idx(name), {{"city", hostile},
                                            {"poi", "-overwrite_original"},
                                            {"keywords", {"-if", "$(id)", "a\n-if\n1"}}}));
  const Json t = read_back(photos / name);
  EXPECT_EQ(t["XMP-photoshop:City"], hostile);  // IPTC holds 32 bytes only
  EXPECT_EQ(t["XMP-iptcExt:LocationShownLocationName"], "-overwrite_original");
  EXPECT_EQ(t["XMP-dc:Subject"], Json({"-if", "$(id)", "a\n-if\n1"}));
}

TEST_F(FieldWrites, AppendKeepsUnreadKeywordsAndWritesADoubleOnce) {
  make_jpeg(photos / "a.jpg", 40, 30);
  make_jpeg(photos / "b.jpg", 40, 30);
  tess::testing::write_file(photos / "broken.jpg", std::string(3000, 'j'));
  exiftool({"-IPTC:Keywords=Private", "-XMP-dc:Subject=Private", (photos / "a.jpg").string()});
  // The store is built by hand because open() would read the photos, and this case needs records
  // that are still empty.
  cache = std::make_unique<MetadataCache>();
  store = std::make_unique<ImageStore>(cache.get(), EtRunFn{}, [](const std::string&) {});
  store->scan(photos.path().string(), false);  // nothing read yet
  tess::ExiftoolSession session;
  // Trimming turns " private " into a repeat of "private", and the empty keyword drops out, which
  // leaves "private" and "Private". They differ in case and count as two. Index 99 is no photo and
  // is skipped without an error.
  const auto r =
      append_keywords(*store, {&session}, {idx("a.jpg"), idx("b.jpg"), idx("broken.jpg"), 99},
                      {"private", " private ", "Private", ""});
  EXPECT_EQ(r.updated, 2);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0]["idx"], idx("broken.jpg"));
  // a.jpg already had Private, so only "private" is added behind it. b.jpg had none and receives
  // both in the order given.
  EXPECT_EQ(read_back(photos / "a.jpg")["XMP-dc:Subject"], Json({"Private", "private"}));
  EXPECT_EQ(read_back(photos / "b.jpg")["IPTC:Keywords"], Json({"private", "Private"}));
  // The record now holds the merged list although the photo was not read beforehand. The broken
  // photo's record stays empty.
  EXPECT_EQ(store->get(idx("a.jpg"))->keywords, (std::vector<std::string>{"Private", "private"}));
  EXPECT_TRUE(store->get(idx("broken.jpg"))->keywords.empty());
}

// Phone apps store UTF-8 in IPTC without the character-set marker. The record reads it
// as UTF-8, and a Save of another field (which sends the place fields and keywords as
// read) or a keyword paint keeps the block UTF-8; a Latin block stays Latin.
// Another program cut values for IPTC only; XMP holds them whole.
TEST_F(FieldWrites, TheViewerReadsAndKeepsTheWholeXmpText) {
  // The city has 38 characters, over IPTC's 32, and the keyword below has 66, over its 64. Both
  // lose their ends in IPTC.
  const std::string city = "Sankt Peter-Ording an der Nordseeküste";
  const std::string keyword = "Naturschutzgebiet Schleswig-Holsteinisches Wattenmeer und Halligen";
  std::string caption;  // 2,240 bytes; a Latin block keeps 2,000 characters
  for (int i = 0; i < 2120; ++i) caption += i % 16 == 0 ? "ü" : "u";
  // Plays the part of the other program that shortened the values.
  const auto cut = [](const std::string& t, std::size_t chars) {
    return tess::utf8_prefix(t, chars);
  };
  make_jpeg(photos / "a.jpg", 40, 30);
  exiftool({"-m", "-IPTC:City=" + cut(city, 32), "-XMP-photoshop:City=" + city,
            "-IPTC:Caption-Abstract=" + cut(caption, 2000), "-XMP-dc:Description=" + caption,
            "-IPTC:Keywords=New York", "-IPTC:Keywords=" + cut(keyword, 64),
            "-XMP-dc:Subject=New York", "-XMP-dc:Subject=" + keyword, (photos / "a.jpg").string()});
  // The record takes the whole XMP text where IPTC holds only its beginning. The keywords stay two
  // entries: the shortened one is recognised as the same keyword and is not listed beside the
  // whole one.
  FieldWriter w = open();
  const auto e = *store->get(idx("a.jpg"));
  EXPECT_EQ(e.city, city);
  EXPECT_EQ(e.description, caption);
  EXPECT_EQ(e.keywords, (std::vector<std::string>{"New York", keyword}));

  // The viewer sends every field as shown, with only the state changed.
  const Json save = {{"country", e.country},
                     {"state", "Schleswig-Holstein"},
                     {"city", e.city},
                     {"sublocation", e.sublocation},
                     {"poi", e.poi},
                     {"description", e.description},
                     {"keywords", Json(e.keywords)}};
  // Had the record held IPTC's shortened city, this save would have written the 32 characters into
  // XMP as well, and the rest would be lost.
  ASSERT_TRUE(w.save_all_fields(idx("a.jpg"), save));
  const Json t = read_back(photos / "a.jpg");
  EXPECT_EQ(t["XMP-photoshop:City"], city);
  EXPECT_EQ(t["IPTC:City"], cut(city, 32));
  EXPECT_EQ(t["XMP-dc:Description"], caption);
  EXPECT_EQ(t["XMP-dc:Subject"], Json({"New York", keyword}));
  EXPECT_EQ(t["IPTC:Keywords"], Json({"New York", cut(keyword, 64)}));
}

TEST_F(FieldWrites, EachIptcBlockIsReadAndWrittenInItsOwnEncoding) {
  struct Photo {
    const char* name;
    const char* city;
    bool phone;  // UTF-8 without the marker; else Latin
  };
  // Tønder appears in both encodings, so the same text has to be read from different bytes. 東京
  // cannot be expressed in Latin at all.
  const std::vector<Photo> table = {{"tonder.jpg", "Tønder", true},
                                    {"zurich.jpg", "Zürich", true},
                                    {"tokyo.jpg", "東京", true},
                                    {"latin.jpg", "Tønder", false}};
  for (const auto& p : table) {
    const fs::path f = photos / p.name;
    make_jpeg(f, 40, 30);
    std::vector<std::string> args{"-IPTC:City=" + std::string(p.city), "-IPTC:Keywords=Ærø",
                                  f.string()};
    // Has ExifTool store the text as UTF-8 and set no marker. The photo without this option gets
    // Latin text.
    if (p.phone) args.insert(args.begin(), {"-charset", "iptc=UTF8"});
    exiftool(args);
  }
  // Plain ExifTool's reading, told the block is UTF-8 for a phone photo.
  const auto iptc = [&](const Photo& p) {
    // One line per tag that is present and none for a missing one. Three lines in the comparisons
    // below therefore also mean that no character-set marker was added.
    std::vector<std::string> args{"-s3",
                                  "-sep",
                                  "|",
                                  "-IPTC:City",
                                  "-IPTC:Caption-Abstract",
                                  "-IPTC:Keywords",
                                  "-IPTC:CodedCharacterSet",
                                  (photos / p.name).string()};
    if (p.phone) args.insert(args.begin(), {"-charset", "iptc=UTF8"});
    return exiftool_output(args);
  };
  FieldWriter w = open();
  tess::ExiftoolSession session;
  for (const auto& p : table) {
    // The record must hold the same text whichever encoding the block uses.
    const auto e = *store->get(idx(p.name));
    EXPECT_EQ(e.city, p.city) << p.name;
    EXPECT_EQ(e.keywords, std::vector<std::string>{"Ærø"}) << p.name;
    // The viewer sends every place field and the keywords as read.
    const Json save = {{"country", e.country},         {"state", e.state}, {"city", e.city},
                       {"sublocation", e.sublocation}, {"poi", e.poi},     {"description", "Havn"},
                       {"keywords", Json(e.keywords)}};
    ASSERT_TRUE(w.save_all_fields(idx(p.name), save)) << p.name;
    EXPECT_EQ(iptc(p), std::string(p.city) + "\nHavn\nÆrø\n") << p.name;
    // The append goes through the resident session, not through the writer, and must follow the
    // same rule: Ærø is written again next to Åen, so a change of encoding would damage both.
    EXPECT_EQ(append_keywords(*store, {&session}, {idx(p.name)}, {"Åen"}).updated, 1);
    EXPECT_EQ(iptc(p), std::string(p.city) + "\nHavn\nÆrø|Åen\n") << p.name;
  }
  // The next reading, from the files.
  ImageStore fresh(nullptr, EtRunFn{}, [](const std::string&) {});
  fresh.scan(photos.path().string(), false);
  // This store has no cache, so the values can come only from the photos. It shows that what was
  // written is also recognised by a first reading.
  fresh.read_metadata_batch(0, 50);
  for (const auto& p : table) {
    const auto e = *fresh.get(*fresh.index_of((photos / p.name).string()));
    EXPECT_EQ(std::tie(e.city, e.description), std::tie(p.city, "Havn")) << p.name;
    EXPECT_EQ(e.keywords, (std::vector<std::string>{"Ærø", "Åen"})) << p.name;
  }
}
