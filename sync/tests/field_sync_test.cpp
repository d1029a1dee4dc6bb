/*
 * Checks how the IPTC and XMP copies of a photo's text fields are read, compared and brought in
 * step. The decision tests feed hand-made FieldMaps to _build_sync_args and compare its arguments
 * and change records. The file tests create JPEGs, set tags with ExifTool, read them with
 * read_fields_batch, pass the resulting map to sync_file_batch and look at the photo again to see
 * what was stored. Maps are looked up by the path text the read was given, and reads run either
 * through a session or, with none, as a one-shot process.
 */
#include "sync/field_sync.h"

#include <gtest/gtest.h>

#include "suite/exiftool_json.h"
#include "suite/testing/testing.h"
#include "suite/text.h"
#include "sync/exiftool_setup.h"
#include "sync/one_shot.h"
#include "sync/tests/sync_support.h"

namespace fs = std::filesystem;
using namespace tess::sync;
using tess::testing::TempDir;
namespace st = tess::sync::testing;

namespace {

// Starts from the empty map, so fields a case leaves out are present as empty pairs and not
// missing. In each pair the first list is the IPTC copy and the second the XMP copy; a fourth
// element names faces.
FieldMap fields(std::initializer_list<std::pair<const char*, FieldPair>> rows) {
  FieldMap m = empty_field_map();
  for (auto& [name, pair] : rows) m[name] = pair;
  return m;
}

using Args = std::vector<std::string>;

}  // namespace

// The master's value replaces the other copy, except that an empty master is filled from the other
// side. Comparison is exact, so case and a trailing blank make a difference.
TEST(SyncDecision, MasterWinsAndEmptyMasterIsFilled) {
  struct Case {
    const char* what;
    FieldMap fields;
    bool iptc_master;
    // A list field begins with an empty assignment, then has one argument per keyword. A blank
    // keyword is dropped, which leaves just the empty assignment.
    Args args;  // without "-overwrite_original" and the path
    // A record reads field, value overwritten, value written, and direction, with the arrow
    // pointing at the copy that changes: IPTC Paris over XMP Lyon gives Lyon, Paris, XMP←IPTC.
    std::vector<ChangeRecord> changes;
  };
  // The face rows show the order of the written list: the source's plain keywords, then face names
  // the written copy already had, then face names of the source. With IPTC {Paris, nia}, XMP {New
  // York, Ola} and faces {Nia, Ola}, XMP becomes Paris, Ola, nia: New York goes because it is no
  // face name, and nia matches Nia regardless of case but keeps its spelling. In the last row the
  // IPTC master holds nothing but a face name, so it counts as empty and takes New York from XMP.
  const std::vector<Case> cases = {
      {"iptc wins",
       fields({{"City", {{"Paris"}, {"Lyon"}}}}),
       true,
       {"-XMP-photoshop:City=Paris"},
       {{"City", "Lyon", "Paris", "XMP←IPTC"}}},
      {"empty iptc master is filled",
       fields({{"City", {{}, {"Lyon"}}}}),
       true,
       {"-IPTC:City=Lyon"},
       {{"City", "", "Lyon", "IPTC←XMP"}}},
      {"xmp wins",
       fields({{"Country", {{"Frankreich"}, {"France"}}}}),
       false,
       {"-IPTC:Country-PrimaryLocationName=France"},
       {{"Country", "Frankreich", "France", "IPTC←XMP"}}},
      {"empty xmp master is filled",
       fields({{"State", {{"Bayern"}, {}}}}),
       false,
       {"-XMP-photoshop:State=Bayern"},
       {{"State", "", "Bayern", "XMP←IPTC"}}},
      {"case and trailing blank count",
       fields({{"City", {{"paris "}, {"Paris"}}}}),
       true,
       {"-XMP-photoshop:City=paris "},
       {{"City", "Paris", "paris ", "XMP←IPTC"}}},
      {"keyword lists replace the other list",
       fields({{"Keywords", {{"a", "b"}, {"b"}}}}),
       true,
       {"-XMP-dc:Subject=", "-XMP-dc:Subject=a", "-XMP-dc:Subject=b"},
       {{"Keywords", "b", "a, b", "XMP←IPTC"}}},
      {"a keyword holding a comma stays one",
       fields({{"Keywords", {{"Rome, Italy"}, {"Rome", "Italy"}}}}),
       true,
       {"-XMP-dc:Subject=", "-XMP-dc:Subject=Rome, Italy"},
       {{"Keywords", "Rome, Italy", "Rome, Italy", "XMP←IPTC"}}},
      {"blank master keyword empties the list",
       fields({{"Keywords", {{" "}, {"x"}}}}),
       true,
       {"-XMP-dc:Subject="},
       {{"Keywords", "x", " ", "XMP←IPTC"}}},
      {"several fields in table order",
       fields({{"Keywords", {{"k"}, {}}},
               {"Country", {{"A"}, {"B"}}},
               {"Description", {{}, {"two\nlines"}}}}),
       true,
       {"-XMP-photoshop:Country=A", "-IPTC:Caption-Abstract=two\nlines",
        "-XMP-dc:Subject=", "-XMP-dc:Subject=k"},
       {{"Country", "B", "A", "XMP←IPTC"},
        {"Description", "", "two\nlines", "IPTC←XMP"},
        {"Keywords", "", "k", "XMP←IPTC"}}},
      // A face run adds region names to both keyword copies.
      {"the written copy keeps the face names of either",
       fields({{"Keywords", {{"Paris", "nia"}, {"New York", "Ola"}, false, {"Nia", "Ola"}}}}),
       true,
       {"-XMP-dc:Subject=", "-XMP-dc:Subject=Paris", "-XMP-dc:Subject=Ola", "-XMP-dc:Subject=nia"},
       {{"Keywords", "New York, Ola", "Paris, Ola, nia", "XMP←IPTC"}}},
      {"an empty master keeps its face names",
       fields({{"Keywords", {{"Nia"}, {"New York"}, false, {"Nia"}}}}),
       true,
       {"-IPTC:Keywords=", "-IPTC:Keywords=New York", "-IPTC:Keywords=Nia"},
       {{"Keywords", "Nia", "New York, Nia", "IPTC←XMP"}}},
  };
  for (const auto& c : cases) {
    auto [args, changes] = _build_sync_args("/p/a.jpg", c.fields, c.iptc_master);
    ASSERT_TRUE(args) << c.what;
    Args expected{"-overwrite_original"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    expected.push_back("/p/a.jpg");
    EXPECT_EQ(*args, expected) << c.what;
    EXPECT_EQ(changes, c.changes) << c.what;
  }
  // Equal copies give no argument list at all, not one holding just the path. The loop below
  // extends this to face names: without Nia, matched regardless of case, both keyword lists are
  // {New York}, whichever side is master.
  auto [none, no_changes] = _build_sync_args("/p/a.jpg", fields({{"City", {{"X"}, {"X"}}}}), true);
  EXPECT_FALSE(none);
  EXPECT_TRUE(no_changes.empty());
  // Face names in only one copy are no difference, for either master.
  for (bool iptc_master : {true, false})
    EXPECT_FALSE(_build_sync_args(
                     "/p/a.jpg",
                     fields({{"Keywords", {{"New York"}, {"New York", "NIA"}, false, {"Nia"}}}}),
                     iptc_master)
                     .first)
        << iptc_master;
}

// Looking for the words alone is not enough, since a failed run also prints "0 image files
// updated". The count must be above zero, unchanged files do not count, and an Error line
// outweighs a count of 1.
TEST(SyncDecision, WriteIsConfirmedOnlyByAnUpdatedCount) {
  EXPECT_TRUE(write_confirmed("    1 image files updated"));
  EXPECT_FALSE(write_confirmed(""));
  EXPECT_FALSE(
      write_confirmed("    0 image files updated\n    1 files weren't updated due to errors"));
  EXPECT_FALSE(write_confirmed("    0 image files updated\n    1 image files unchanged"));
  EXPECT_FALSE(write_confirmed("Error: File format error\n    1 image files updated"));
}

TEST(FieldSync, ReadsBothCopiesAndSyncsThemThroughSession) {
  TempDir dir;
  const std::string a = (dir / "a.jpg").string(), b = (dir / "b.jpg").string();
  st::make_jpeg(a);
  st::make_jpeg(b);
  // These values are easily lost in parsing: ExifTool's JSON prints text like 0, 2.50 and false
  // without quotes, so reading them as numbers or booleans would turn 2.50 into 2.5 or take 0 and
  // false for empty.
  st::exiftool({"-overwrite_original", "-IPTC:Keywords=Rome, Italy", "-IPTC:Keywords=sea",
                "-XMP-dc:Subject=sea", "-IPTC:City=0", "-XMP-photoshop:City=2.50",
                "-XMP-photoshop:State=Lazio", "-XMP-dc:Description=first line\nsecond line",
                "-IPTC:Sub-location=false", a});
  st::exiftool({"-overwrite_original", "-IPTC:Country-PrimaryLocationName=Frankreich",
                "-XMP-photoshop:Country=France", "-XMP-iptcCore:Location= Quai ", b});

  auto read = read_fields_batch({a, b, (dir / "missing.jpg").string()});
  // The missing file gets no entry, unlike photos of a failed batch, which get empty ones.
  ASSERT_EQ(read.size(), 2u);
  const FieldMap& fa = read.at(a);
  EXPECT_EQ(fa.at("Keywords"), (FieldPair{{"Rome, Italy", "sea"}, {"sea"}}));
  EXPECT_EQ(fa.at("City"), (FieldPair{{"0"}, {"2.50"}}));
  EXPECT_EQ(fa.at("State"), (FieldPair{{}, {"Lazio"}}));
  EXPECT_EQ(fa.at("Description"), (FieldPair{{}, {"first line\nsecond line"}}));
  EXPECT_EQ(fa.at("Sublocation"), (FieldPair{{"false"}, {}}));
  EXPECT_EQ(read.at(b).at("Sublocation"), (FieldPair{{}, {" Quai "}}));

  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto [ok_a, changes_a] = sync_file_batch(et, a, fa, true);
  EXPECT_TRUE(ok_a) << (changes_a.empty() ? "" : changes_a[0].field);
  // With IPTC as master, Keywords, City and Sublocation go to XMP, while State and Description,
  // empty in IPTC, are filled from XMP: five records.
  EXPECT_EQ(changes_a.size(), 5u);
  auto [ok_b, changes_b] = sync_file_batch(et, b, read.at(b), false);
  EXPECT_TRUE(ok_b);

  auto again = read_fields_batch({a, b}, 50, {}, &et);
  for (const auto& row : FIELD_MAP) {
    const FieldPair& pa = again.at(a).at(row.name);
    EXPECT_EQ(pa.iptc, pa.xmp) << row.name;
    const FieldPair& pb = again.at(b).at(row.name);
    EXPECT_EQ(pb.iptc, pb.xmp) << row.name;
  }
  EXPECT_EQ(again.at(a).at("Keywords").xmp, (FieldValues{"Rome, Italy", "sea"}));
  EXPECT_EQ(again.at(a).at("City").xmp, FieldValues{"0"});
  EXPECT_EQ(again.at(a).at("Description").iptc, FieldValues{"first line\nsecond line"});
  EXPECT_EQ(again.at(b).at("Country").iptc, FieldValues{"France"});
  EXPECT_EQ(again.at(b).at("Sublocation").iptc, FieldValues{" Quai "});

  // Nothing left to write: ExifTool is not asked.
  auto [ok_none, none] = sync_file_batch(et, a, again.at(a), true);
  // False with no records means nothing needed writing. A failed write also returns false but
  // comes with a record that carries the message.
  EXPECT_FALSE(ok_none);
  EXPECT_TRUE(none.empty());
}

// Another program edits the photo between the run's batch read and its write
// (a Location Painter paint): the write is decided from what the photo holds
// then, so neither copy of the painted City goes back to its old value.
TEST(FieldSync, AnEditMadeAfterTheBatchReadIsNotUndoneByItsWrite) {
  struct Case {
    const char* name;
    Args before;
    bool iptc_master;
    std::vector<std::string> written;  // the fields the write changes
  };
  const std::string country = "-IPTC:Country-PrimaryLocationName=Deutschland";
  const std::vector<Case> cases = {
      {"iptc_only", {country, "-IPTC:City=Husum"}, true, {"Country"}},
      {"xmp_only", {country, "-XMP-photoshop:City=Husum"}, false, {"Country"}},
      {"copies_differ",
       {country, "-IPTC:City=Husum", "-XMP-photoshop:City=Hamburg"},
       false,
       {"Country"}},
      {"copies_differ_iptc_master",
       {country, "-IPTC:City=Husum", "-XMP-photoshop:City=Hamburg"},
       true,
       {"Country"}},
      // The paint brought the copies together: nothing is written.
      {"nothing_left", {"-IPTC:City=Husum"}, true, {}},
  };
  TempDir dir;
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = (dir / (std::string(c.name) + ".jpg")).string();
    st::make_jpeg(p);
    Args before = {"-overwrite_original"};
    before.insert(before.end(), c.before.begin(), c.before.end());
    before.push_back(p);
    st::exiftool(before);
    // Taken before the batch read and handed to the write, so an edit that falls between the stamp
    // and the read is later than the stamp too.
    const auto stamp = photo_stamp(p);
    ASSERT_TRUE(stamp);
    const auto batch = read_fields_batch({p});
    // Plays the other program: both copies now say Kiel while batch still holds the old City.
    // Written from batch, the iptc_only case would put Husum into XMP.
    st::exiftool({"-overwrite_original", "-IPTC:City=Kiel", "-XMP-photoshop:City=Kiel", p});

    auto [ok, changes] = sync_file_batch(et, p, batch.at(p), c.iptc_master, stamp);
    EXPECT_EQ(ok, !c.written.empty());
    std::vector<std::string> written;
    for (const auto& ch : changes) written.push_back(ch.field);
    EXPECT_EQ(written, c.written);
    const FieldMap after = read_fields_batch({p}).at(p);
    EXPECT_EQ(after.at("City").iptc, FieldValues{"Kiel"});
    EXPECT_EQ(after.at("City").xmp, FieldValues{"Kiel"});
    EXPECT_TRUE(copies_in_step("Country", after.at("Country")));
  }
}

TEST(FieldSync, FailedWriteIsReportedNotCounted) {
  TempDir dir;
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto [ok, records] =
      sync_file_batch(et, (dir / "gone.jpg").string(), fields({{"City", {{"X"}, {}}}}), true);
  EXPECT_FALSE(ok);
  ASSERT_EQ(records.size(), 1u);
  // ExifTool's reason first, all on one line.
  EXPECT_EQ(records[0].field, "exiftool: Error: File not found - " + (dir / "gone.jpg").string() +
                                  "; 0 image files updated; 1 files weren't updated due to errors");

  // A line break alone can be written, as other tests here show, but together with a dollar sign
  // it is refused. The message then starts with "Error: " and not with the "exiftool: " prefix
  // seen above.
  auto [ok2, refused] = sync_file_batch(et, (dir / "a.jpg").string(),
                                        fields({{"Description", {{"cost $5\nnext"}, {}}}}), true);
  EXPECT_FALSE(ok2);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field.rfind("Error: ", 0), 0u);
}

TEST(FieldSync, BatchesProgressAndFailures) {
  TempDir dir;
  st::make_jpeg(dir / "seed.jpg");
  std::vector<fs::path> files;
  for (int i = 0; i < 120; ++i) {
    fs::path p = dir / ("p" + std::to_string(i) + ".JPG");
    fs::copy_file(dir / "seed.jpg", p);
    files.push_back(p);
  }
  std::vector<std::pair<size_t, size_t>> calls;
  // This read reports once per batch: 120 files in batches of 50 are 50, 50 and 20, so the counts
  // are 50, 100 and 120. An empty list makes no call.
  auto read = read_fields_batch(files, 50, [&](size_t d, size_t t) { calls.emplace_back(d, t); });
  EXPECT_EQ(read.size(), 120u);
  EXPECT_EQ(calls, (std::vector<std::pair<size_t, size_t>>{{50, 120}, {100, 120}, {120, 120}}));
  EXPECT_TRUE(read_fields_batch({}, 50, [&](size_t, size_t) { ADD_FAILURE(); }).empty());

  // Output that is not JSON fails the batch: empty pairs, keys reported as failed.
  tess::testing::write_script(dir / "bad", "#!/bin/sh\necho 'this is not json'\n");
  std::vector<std::string> failed;
  OneShotOptions bad;
  bad.executable = (dir / "bad").string();
  auto broken = read_fields_batch({files[0], files[1]}, 50, {}, nullptr, &failed, bad);
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_EQ(broken.at(files[0].string()), empty_field_map());

  failed.clear();
  OneShotOptions none;
  none.executable = "";
  read_fields_batch({files[0]}, 50, {}, nullptr, &failed, none);
  EXPECT_EQ(failed, std::vector<std::string>{files[0].string()});
}

TEST(FieldSync, ScanPathsAreTheReadKeys) {
  TempDir dir;
  fs::create_directories(dir / "sub" / "deeper");
  st::make_jpeg(dir / "sub" / "A.JPG");
  st::make_jpeg(dir / "sub" / "deeper" / "b.jpeg");
  tess::testing::write_file(dir / "sub" / "notes.txt", "x");
  // The path goes down into deeper and back up, so it names the sub folder itself. The scan must
  // find the two images there, one of them a level down, and leave notes.txt out.
  const std::string messy = (dir / "sub" / "." / "deeper" / "..").string() + "/";
  auto scanned = scan_images(messy, true);
  ASSERT_EQ(scanned.size(), 2u);
  std::vector<fs::path> paths(scanned.begin(), scanned.end());
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto read = read_fields_batch(paths, 50, {}, &et);
  for (const auto& p : scanned) EXPECT_TRUE(read.count(p)) << p;

  // A relative folder: ExifTool is given absolute paths, results keep the scan's texts.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto relative = scan_images("sub/./", false);
  ASSERT_EQ(relative, std::vector<std::string>{"sub/A.JPG"});
  // Has to run before the working folder is put back, since sub/A.JPG resolves against it.
  auto rel_read = read_fields_batch({relative[0]});
  fs::current_path(old);
  EXPECT_TRUE(rel_read.count("sub/A.JPG"));
}

// A lone byte e9 is not valid UTF-8, while c3 a9 is é. The name therefore comes back as "caf?
// ét?.jpg", which is not the path asked for, and the result has to be matched to its own key.
TEST(FieldSync, NameThatIsNotUtf8IsReadUnderItsOwnKey) {
  TempDir dir;
  // ExifTool echoes each byte that is not UTF-8 as "?".
  const std::string odd = (dir / "caf\xe9 \xc3\xa9t\xe9.jpg").string();
  st::make_jpeg(odd);
  st::exiftool({"-overwrite_original", "-IPTC:City=Lyon", odd});
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  // Null selects the one-shot process. The cast is needed because a braced list of nullptr and &et
  // gives no single type to deduce.
  for (tess::ExiftoolSession* session : {static_cast<tess::ExiftoolSession*>(nullptr), &et}) {
    auto read = read_fields_batch({odd}, 50, {}, session);
    ASSERT_EQ(read.size(), 1u);
    ASSERT_TRUE(read.count(odd)) << (session ? "session: " : "one-shot: ") << read.begin()->first;
    EXPECT_EQ(read.at(odd).at("City").iptc, FieldValues{"Lyon"});
  }
}

TEST(FieldSync, LettersBeyondLatinReachIptcIntact) {
  TempDir dir;
  const std::string a = (dir / "a.jpg").string();
  st::make_jpeg(a);
  // IPTC without a character set holds Latin text; XMP holds what IPTC cannot.
  st::exiftool({"-overwrite_original", "-IPTC:Province-State=Zürich", "-IPTC:Keywords=café",
                "-XMP-photoshop:State=Zürich", "-XMP-photoshop:City=Łódź 東京",
                "-XMP-dc:Subject=café", "-XMP-dc:Subject=żółw", a});
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto before = read_fields_batch({a}, 50, {}, &et);
  // With XMP as master, City needs letters that Latin text lacks, so the block must change its
  // encoding. Values already there have to be converted with it: é is the single byte e9 in Latin
  // and c3 a9 in UTF-8.
  auto [ok, changes] = sync_file_batch(et, a, before.at(a), false);
  ASSERT_TRUE(ok) << (changes.empty() ? "" : changes[0].field);
  auto after = read_fields_batch({a}, 50, {}, &et);
  EXPECT_EQ(after.at(a).at("City").iptc, FieldValues{"Łódź 東京"});
  EXPECT_EQ(after.at(a).at("Keywords").iptc, (FieldValues{"café", "żółw"}));
  EXPECT_EQ(after.at(a).at("State").iptc, FieldValues{"Zürich"});  // untouched, still readable
  for (const auto& row : FIELD_MAP) {
    const FieldPair& p = after.at(a).at(row.name);
    EXPECT_EQ(p.iptc, p.xmp) << row.name;
  }
}

TEST(FieldSync, IptcValuesStayWholeWhenTheBlockTurnsUtf8) {
  TempDir dir;
  const std::string a = (dir / "a.jpg").string();
  st::make_jpeg(a);
  // Latin values that fit IPTC's limits but grow past them as UTF-8.
  const std::string street = "Königsstraße am Münsterplatz 12";
  // 63 letters and é are 64 bytes in Latin but 65 in UTF-8, one past the 64 a keyword may have.
  // The street likewise grows from 31 bytes to 34, past its 32.
  const std::string keyword = std::string(63, 'k') + "é";
  const std::string state = "Województwo zachodniopomorskieł";  // "ł" at bytes 32-33
  st::exiftool({"-overwrite_original", "-IPTC:Sub-location=" + street,
                "-XMP-iptcCore:Location=" + street, "-IPTC:Keywords=" + keyword,
                "-XMP-dc:Subject=" + keyword, "-XMP-photoshop:City=Łódź",
                "-XMP-photoshop:State=" + state, a});
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto before = read_fields_batch({a}, 50, {}, &et);
  ASSERT_EQ(before.at(a).at("Sublocation").iptc, FieldValues{street});
  // IPTC lacks City and State, so both are filled from XMP, and Łódź forces the block into UTF-8.
  // Street and keyword are equal in both copies and get no record, yet must survive the change.
  auto [ok, changes] = sync_file_batch(et, a, before.at(a), true);
  ASSERT_TRUE(ok) << (changes.empty() ? "" : changes[0].field);

  auto after = read_fields_batch({a}, 50, {}, &et);
  const FieldMap& f = after.at(a);
  EXPECT_EQ(f.at("City").iptc, FieldValues{"Łódź"});
  EXPECT_EQ(f.at("Sublocation").iptc, FieldValues{street});  // carried over whole
  EXPECT_EQ(f.at("Keywords").iptc, FieldValues{keyword});
  // The new value IPTC cannot hold is cut before the letter that would straddle its
  // limit, XMP keeps it whole, and the record says so.
  EXPECT_EQ(f.at("State").iptc, FieldValues{"Województwo zachodniopomorskie"});
  EXPECT_EQ(f.at("State").xmp, FieldValues{state});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].field, "State");
  EXPECT_EQ(changes[0].new_value, "Województwo zachodniopomorskie");
  EXPECT_NE(changes[0].note.find("IPTC:Province-State holds 32 bytes"), std::string::npos);
  EXPECT_TRUE(changes[1].note.empty());

  // The cut copy is in step: no later sync takes it back into XMP.
  for (bool iptc_master : {true, false})
    EXPECT_FALSE(_build_sync_args(a, f, iptc_master).first) << iptc_master;
}

// Phone apps store UTF-8 in IPTC without the character-set marker.
TEST(FieldSync, UnmarkedUtf8IptcIsReadAsUtf8AndWrittenSo) {
  TempDir dir;
  const std::string phone = (dir / "phone.jpg").string(), latin = (dir / "latin.jpg").string(),
                    ascii = (dir / "ascii.jpg").string(), fill = (dir / "fill.jpg").string();
  for (const auto& p : {phone, latin, ascii, fill}) st::make_jpeg(p);
  // The charset option makes ExifTool store IPTC as UTF-8 without setting the marker, which is how
  // phone, ascii and fill are made; latin goes without it.
  st::exiftool({"-overwrite_original", "-charset", "iptc=UTF8", "-IPTC:City=Tønder",
                "-IPTC:Keywords=Ærø", "-IPTC:Keywords=plain", "-XMP-photoshop:City=Tønder",
                "-XMP-dc:Subject=Ærø", "-XMP-dc:Subject=plain", phone});
  st::exiftool({"-overwrite_original", "-IPTC:City=Tønder", "-XMP-photoshop:City=Tønder", latin});
  st::exiftool({"-overwrite_original", "-charset", "iptc=UTF8", "-IPTC:City=Ribe", ascii});
  st::exiftool({"-overwrite_original", "-charset", "iptc=UTF8", "-IPTC:Keywords=Ærø",
                "-XMP-dc:Subject=Ærø", "-XMP-photoshop:City=Tårnby", "-XMP-iptcCore:Location=Łódź",
                fill});
  // ø is c3 b8 in UTF-8, and read as Latin those two bytes are Ã and ¸, so the photo really lacks
  // the marker.
  ASSERT_EQ(st::exiftool({"-s3", "-IPTC:City", phone}), "TÃ¸nder\n");  // ExifTool's own reading

  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  auto read = read_fields_batch({phone, latin, ascii, fill}, 50, {}, &et);
  EXPECT_EQ(read.at(phone).at("City").iptc, FieldValues{"Tønder"});
  EXPECT_EQ(read.at(phone).at("Keywords").iptc, (FieldValues{"Ærø", "plain"}));
  EXPECT_TRUE(read.at(phone).at("City").iptc_unmarked_utf8);
  EXPECT_EQ(read.at(latin).at("City").iptc, FieldValues{"Tønder"});
  // In Latin ø is the single byte f8, which is not valid UTF-8, so the text is taken as Latin.
  // Plain ASCII such as Ribe is the same in both encodings and does not set the flag.
  EXPECT_FALSE(read.at(latin).at("City").iptc_unmarked_utf8);
  EXPECT_FALSE(read.at(ascii).at("City").iptc_unmarked_utf8);
  // In step: IPTC as master overwrites nothing.
  for (const auto& p : {phone, latin}) EXPECT_FALSE(_build_sync_args(p, read.at(p), true).first);

  // XMP as master fills the block in its own encoding, without a marker.
  auto [ok, changes] = sync_file_batch(et, fill, read.at(fill), false);
  ASSERT_TRUE(ok) << (changes.empty() ? "" : changes[0].field);
  // Four tags are asked for but three lines expected: CodedCharacterSet is absent and prints
  // nothing. Ærø stays readable beside the new values because they were stored in the encoding the
  // block already had.
  EXPECT_EQ(st::exiftool({"-s3", "-charset", "iptc=UTF8", "-IPTC:City", "-IPTC:Sub-location",
                          "-IPTC:Keywords", "-IPTC:CodedCharacterSet", fill}),
            "Tårnby\nŁódź\nÆrø\n");
  auto again = read_fields_batch({fill}, 50, {}, &et);
  for (bool iptc_master : {true, false})
    EXPECT_FALSE(_build_sync_args(fill, again.at(fill), iptc_master).first) << iptc_master;

  // The block's only text beyond ASCII is in a field no sync touches.
  const std::string mixed = (dir / "mixed.jpg").string();
  st::make_jpeg(mixed);
  st::exiftool({"-overwrite_original", "-charset", "iptc=UTF8", "-IPTC:ObjectName=Ærø",
                "-IPTC:City=", "-XMP-photoshop:City=Tønder", mixed});
  auto m = read_fields_batch({mixed}, 50, {}, &et);
  // City is empty here, so the flag reflects the whole block and not the field's own text. Without
  // it, the new Tønder could end up in another encoding than ObjectName.
  EXPECT_TRUE(m.at(mixed).at("City").iptc_unmarked_utf8);
  ASSERT_TRUE(sync_file_batch(et, mixed, m.at(mixed), true).first);
  EXPECT_EQ(st::exiftool({"-s3", "-charset", "iptc=UTF8", "-IPTC:City", "-IPTC:ObjectName",
                          "-IPTC:CodedCharacterSet", mixed}),
            "Tønder\nÆrø\n");
}

// One such path must not fail the batch it is in: good.jpg is still read, while the odd one is
// reported and keeps an entry with the empty map, both through a session and as a one-shot
// process.
TEST(FieldSync, PathNoArgumentLineCarriesFailsAlone) {
  TempDir dir;
  const fs::path good = dir / "good.jpg", odd = dir / "cost $5\nnext.jpg";
  st::make_jpeg(good);
  st::make_jpeg(odd);
  st::exiftool({"-overwrite_original", "-IPTC:City=Lyon", good.string()});
  tess::ExiftoolSession et(session_options(st::EXIFTOOL));
  for (tess::ExiftoolSession* session : {static_cast<tess::ExiftoolSession*>(nullptr), &et}) {
    std::vector<std::string> failed;
    auto read = read_fields_batch({good, odd}, 50, {}, session, &failed);
    EXPECT_EQ(failed, std::vector<std::string>{odd.string()});
    EXPECT_EQ(read.at(good.string()).at("City").iptc, FieldValues{"Lyon"});
    EXPECT_EQ(read.at(odd.string()), empty_field_map());
  }
}
