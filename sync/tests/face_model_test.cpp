/*
 * Checks the face model on literals, with no photo and no exiftool process involved. The tests
 * follow the data: readers turn exiftool JSON into FaceRegion lists, regions_match() decides
 * whether two regions are the same face, merge_face_tags() builds one master list with conflicts
 * and orphan names, and build_face_write_args() turns regions back into exiftool arguments. A
 * FaceRegion holds the centre and size of a face as fractions of the picture, so a format that
 * stores a corner is converted on the way in and again on the way out. Orders and texts are
 * compared exactly.
 */
#include <gtest/gtest.h>

#include "suite/exiftool_json.h"
#include "suite/text.h"
#include "sync/face_merge.h"
#include "sync/face_regions.h"
#include "sync/face_write.h"

using namespace tess::sync;
using tess::Json;
using tess::parse_exiftool_json;

namespace {

Json entry(const char* json) { return parse_exiftool_json(json); }

FaceRegion R(const char* name, double x, double y, double w, double h,
             FaceSource source = FaceSource::None) {
  return FaceRegion(name, x, y, w, h, "Face", source);
}

using Options = std::vector<std::pair<std::string, FaceSource>>;

}  // namespace

// Incomplete records sit between good ones, which shows that a dropped record does not take its
// neighbours with it.
TEST(FaceReaders, ReadEachFormatAsStored) {
  // Five entries give three regions: names are trimmed, and a blank or missing name drops the
  // entry. A coordinate may arrive as text, so "0.25" has to read as 0.25.
  auto [mwg, applied] = _parse_mwg_regions(entry(R"({"RegionInfo": {
      "AppliedToDimensions": {"W": 4000, "H": 3000, "Unit": "pixel"},
      "RegionList": [
        {"Name": "  Anna  ", "Area": {"X": "0.25", "Y": 0.5, "W": 0.1, "H": 0.2}},
        {"Name": "   ", "Area": {"X": 0.1}}, {"Area": {"X": 0.1}},
        {"Name": "Ben", "Type": "Pet"}, {"Name": "Cy", "Type": ""}]}})"));
  ASSERT_EQ(mwg.size(), 3u);
  EXPECT_EQ(mwg[0], FaceRegion("Anna", 0.25, 0.5, 0.1, 0.2, "Face", FaceSource::Mwg));
  // Ben has no Area. He stays in the list with zero coordinates, and has_coords() tells him apart
  // from a placed face.
  EXPECT_EQ(mwg[1], FaceRegion("Ben", 0, 0, 0, 0, "Pet", FaceSource::Mwg));
  EXPECT_FALSE(mwg[1].has_coords());
  // An empty Type is kept as stored, whereas a missing one, as for Anna, becomes "Face".
  EXPECT_EQ(mwg[2].type, "");
  EXPECT_EQ(applied, entry(R"({"W": 4000, "H": 3000, "Unit": "pixel"})"));

  // A Rectangle must hold exactly four numbers: three, five, a trailing comma or letters drop the
  // region, as does a missing name. Of seven entries two remain.
  auto mp = _parse_mp_regions(entry(R"({"RegionInfoMP": {"Regions": [
      {"PersonDisplayName": "Anna", "Rectangle": "0.1, 0.2, 0.3, 0.4"},
      {"PersonDisplayName": "three", "Rectangle": "0.1, 0.2, 0.3"},
      {"PersonDisplayName": "five", "Rectangle": "0.1, 0.2, 0.3, 0.4, 0.5"},
      {"PersonDisplayName": "trailing", "Rectangle": "0.1, 0.2, 0.3, 0.4,"},
      {"PersonDisplayName": "letters", "Rectangle": "a, b, c, d"},
      {"Rectangle": "0.1, 0.2, 0.3, 0.4"},
      {"PersonDisplayName": "Ben", "Rectangle": "0,0,1,1"}]}})"));
  ASSERT_EQ(mp.size(), 2u);
  EXPECT_EQ(mp[0].name, "Anna");
  // The rectangle stores left, top, width and height, so the centre is x = 0.1 + 0.3 / 2 = 0.25
  // and y = 0.2 + 0.4 / 2 = 0.4.
  EXPECT_DOUBLE_EQ(mp[0].x, 0.25);
  EXPECT_DOUBLE_EQ(mp[0].y, 0.4);
  EXPECT_EQ(mp[0].source, FaceSource::Mp);
  EXPECT_EQ(mp[1], FaceRegion("Ben", 0.5, 0.5, 1, 1, "Face", FaceSource::Mp));
  // An MWG container under RegionInfo holds no MP regions.
  EXPECT_TRUE(
      _parse_mp_regions(entry(R"({"RegionInfo": {"RegionList": [{"Name": "A"}]}})")).empty());

  // DLYArea is preferred, and an empty one gives way to ALYArea. The plain Area must not win: D
  // gets x 0.1, not 0.9.
  auto acd = _parse_acdsee_regions(entry(R"({"Regions": {"RegionList": [
      {"Name": "D", "DLYArea": {"X": 0.1, "Y": 0.1, "W": 0.1, "H": 0.1}, "Area": {"X": 0.9}},
      {"Name": "A", "DLYArea": {}, "ALYArea": {"X": 0.2, "Y": 0.2, "W": 0.2, "H": 0.2}}]}})"));
  ASSERT_EQ(acd.size(), 2u);
  EXPECT_EQ(acd[0], FaceRegion("D", 0.1, 0.1, 0.1, 0.1, "Face", FaceSource::Acdsee));
  EXPECT_DOUBLE_EQ(acd[1].x, 0.2);

  // Exiftool prints a list of one item as a bare string, so the reader has to accept both forms.
  EXPECT_EQ(_parse_iptc_person_in_image(entry(R"({"PersonInImage": "Solo"})")),
            std::vector<std::string>{"Solo"});
  // Blank names go and the rest are trimmed, but the second Anna stays. 1984 is unquoted because
  // exiftool prints number-like text as a JSON number; it must come back as text.
  EXPECT_EQ(_parse_iptc_person_in_image(
                entry(R"({"PersonInImage": ["Anna", " ", "Ben ", "Anna", 1984]})")),
            (std::vector<std::string>{"Anna", "Ben", "Anna", "1984"}));

  Json none = entry("{}");
  EXPECT_TRUE(_parse_mwg_regions(none).first.empty());
  EXPECT_TRUE(_parse_mwg_regions(none).second.empty());
  EXPECT_TRUE(_parse_mp_regions(none).empty());
  EXPECT_TRUE(_parse_acdsee_regions(none).empty());
  EXPECT_TRUE(_parse_iptc_person_in_image(none).empty());
}

// A value of the wrong kind throws, unlike the malformed MP Rectangle above, which costs just its
// own region. The cases are a word as a coordinate, a list entry that is no object, and an object
// in place of a list.
TEST(FaceReaders, WrongKindsFailTheReader) {
  EXPECT_THROW(_parse_mwg_regions(entry(
                   R"({"RegionInfo": {"RegionList": [{"Name": "A", "Area": {"X": "left"}}]}})")),
               std::runtime_error);
  EXPECT_THROW(_parse_mwg_regions(entry(R"({"RegionInfo": {"RegionList": ["text"]}})")),
               std::runtime_error);
  EXPECT_THROW(_parse_acdsee_regions(entry(R"({"Regions": {"RegionList": {"Name": "A"}}})")),
               std::runtime_error);
  EXPECT_THROW(_parse_mp_regions(entry(R"({"RegionInfoMP": {"Regions": [7]}})")),
               std::runtime_error);
}

TEST(FaceRecords, PropertiesAndOwnLists) {
  ImageFaceTags a, b;
  // dc:Subject holds general keywords, so a subject alone does not make a photo one with faces. An
  // IPTC person name does, even without a region.
  a.dc_subjects = {"holiday"};
  EXPECT_FALSE(a.has_any_faces());
  a.iptc_names = {"Anna"};
  EXPECT_TRUE(a.has_any_faces());
  a.mwg_regions.push_back(R("x", 0, 0, 0, 0));
  EXPECT_TRUE(b.mwg_regions.empty());
  // One side of zero is enough to make a region count as having no coordinates.
  EXPECT_FALSE(R("x", 0.5, 0.5, 0.3, 0.0).has_coords());
  EXPECT_TRUE(R("x", 0.5, 0.5, 0.001, 0.001).has_coords());
}

TEST(RegionMatch, IntersectionOverUnion) {
  EXPECT_TRUE(regions_match(R("a", .5, .5, .2, .2), R("b", .5, .5, .2, .2)));
  // The first region spans 0.375 to 0.625 and the second 0.625 to 0.875, so the shared area is
  // zero. These numbers are exact in binary, so no rounding creates a sliver of overlap.
  EXPECT_FALSE(regions_match(R("a", .5, .5, .25, .25), R("b", .75, .5, .25, .25)));  // shared edge
  // Shared area 0.1 * 0.2 = 0.02, union 0.04 + 0.04 - 0.02 = 0.06, which gives 1/3 and still
  // matches.
  EXPECT_TRUE(regions_match(R("a", .5, .5, .2, .2), R("b", .6, .5, .2, .2)));        // IoU 1/3
  // Lying wholly inside the other region is not enough: 0.01 / 0.25 = 0.04.
  EXPECT_FALSE(regions_match(R("a", .5, .5, .1, .1), R("b", .5, .5, .5, .5)));       // IoU 0.04
  // Identical regions without a positive size must not match. With zero width the union is zero
  // too, so there is no ratio to take.
  EXPECT_FALSE(regions_match(R("a", .5, .5, 0, .2), R("b", .5, .5, 0, .2)));
  EXPECT_FALSE(regions_match(R("a", .5, .5, -.2, .2), R("b", .5, .5, -.2, .2)));
}

// MWG regions are the master list. A region from another format that overlaps an entry is compared
// with it by name, and an MP region that overlaps none becomes an entry of its own.
TEST(FaceMerge, MasterListConflictsAndOrphans) {
  {
    auto r = merge_face_tags(ImageFaceTags{});
    EXPECT_TRUE(r.merged.empty() && r.conflicts.empty() && r.orphan_names.empty());
  }
  {  // same person, other spelling of case and blanks: no conflict
    ImageFaceTags t;
    t.mwg_regions = {R("Anna", .5, .5, .2, .2, FaceSource::Mwg)};
    t.mp_regions = {R("anna ", .5, .5, .2, .2, FaceSource::Mp)};
    auto r = merge_face_tags(t);
    EXPECT_EQ(r.merged.size(), 1u);
    EXPECT_TRUE(r.conflicts.empty());
  }
  {  // three names on one face; repeated options once; Ann from two sources twice
    ImageFaceTags t;
    t.mwg_regions = {R("Anna", .5, .5, .2, .2, FaceSource::Mwg)};
    // The second MP Ann repeats a name and source already listed and adds no option. ACDSee's Ann
    // has another source and is listed again, which makes four options.
    t.mp_regions = {R("Ann", .5, .5, .2, .2, FaceSource::Mp),
                    R("Ann", .51, .5, .2, .2, FaceSource::Mp)};
    t.acdsee_regions = {R("Annie", .5, .5, .2, .2, FaceSource::Acdsee),
                        R("Ann", .5, .5, .2, .2, FaceSource::Acdsee)};
    t.iptc_names = {"Ann", " ANNA"};
    auto r = merge_face_tags(t);
    ASSERT_EQ(r.merged.size(), 1u);
    EXPECT_EQ(r.merged[0].name, "Anna");
    ASSERT_EQ(r.conflicts.size(), 1u);
    EXPECT_EQ(r.conflicts[0].options, (Options{{"Anna", FaceSource::Mwg},
                                               {"Ann", FaceSource::Mp},
                                               {"Annie", FaceSource::Acdsee},
                                               {"Ann", FaceSource::Acdsee}}));
    EXPECT_EQ(r.conflicts[0].region_area, (std::array<double, 4>{.5, .5, .2, .2}));
    // " ANNA" belongs to the merged Anna once blanks and case are ignored. "Ann" is just an option
    // of the conflict and not a merged name, so it is an orphan.
    EXPECT_EQ(r.orphan_names, std::vector<std::string>{"Ann"});
  }
  {  // no MWG: overlapping MP regions both enter; ACDSee clashes with the first
    ImageFaceTags t;
    // Regions of one format are not paired with each other: Bo and Cy overlap with 0.18 / 0.22,
    // about 0.82, yet stay two faces. Dan lies exactly on Bo, so Bo is his partner.
    t.mp_regions = {R("Bo", .5, .5, .2, .2, FaceSource::Mp),
                    R("Cy", .52, .5, .2, .2, FaceSource::Mp)};
    t.acdsee_regions = {R("Dan", .5, .5, .2, .2, FaceSource::Acdsee)};
    auto r = merge_face_tags(t);
    ASSERT_EQ(r.merged.size(), 2u);
    ASSERT_EQ(r.conflicts.size(), 1u);
    EXPECT_EQ(r.conflicts[0].options[0],
              (std::pair<std::string, FaceSource>{"Bo", FaceSource::Mp}));
  }
  {  // two overlapping faces (IoU 0.6) stored alike: each pairs with itself, in any order
    ImageFaceTags t;
    // The overlap is 0.15 / 0.25 = 0.6, well within matching range. Taking the first region that
    // matches would pair MP's Bob with MWG's Anna and report a false conflict, so the closest
    // partner has to win.
    t.mwg_regions = {R("Anna", .45, .5, .2, .2, FaceSource::Mwg),
                     R("Bob", .5, .5, .2, .2, FaceSource::Mwg)};
    t.mp_regions = {R("Bob", .5, .5, .2, .2, FaceSource::Mp),
                    R("Anna", .45, .5, .2, .2, FaceSource::Mp)};
    t.acdsee_regions = {R("Anna", .45, .5, .2, .2, FaceSource::Acdsee),
                        R("Bo", .5, .5, .2, .2, FaceSource::Acdsee)};
    auto r = merge_face_tags(t);
    ASSERT_EQ(r.merged.size(), 2u);
    ASSERT_EQ(r.conflicts.size(), 1u);  // only the real clash, on Bob's face
    // The region number is an index into `merged`, counted from 0; Bob's face is the second entry.
    EXPECT_EQ(r.conflicts[0].region, 1u);
    EXPECT_EQ(r.conflicts[0].options,
              (Options{{"Bob", FaceSource::Mwg}, {"Bo", FaceSource::Acdsee}}));
  }
  {  // regions without a size: MWG stays, MP is dropped and protects no name
    ImageFaceTags t;
    // Eve has no size and so cannot match Fay, who enters as a face of her own. Gus is dropped for
    // want of a size, which leaves his IPTC name without a region.
    t.mwg_regions = {R("Eve", .5, .5, 0, 0, FaceSource::Mwg)};
    t.mp_regions = {R("Fay", .5, .5, .2, .2, FaceSource::Mp),
                    R("Gus", .5, .5, 0, 0, FaceSource::Mp)};
    t.iptc_names = {"Gus", "eve"};
    auto r = merge_face_tags(t);
    ASSERT_EQ(r.merged.size(), 2u);
    EXPECT_EQ(r.merged[1].name, "Fay");
    EXPECT_EQ(r.orphan_names, std::vector<std::string>{"Gus"});
  }
}

TEST(FaceWriteArgs, StructuresInExifToolSyntax) {
  // With no regions there are no arguments at all, rather than a command that would write empty
  // lists.
  EXPECT_EQ(build_face_write_args("/p/a.jpg", {}, 10, 10, {true, true, true, true}),
            (std::pair<std::optional<std::vector<std::string>>, std::string>{std::nullopt,
                                                                             "no regions"}));

  // The MWG regions are written even with all four switches off. The third switch turns on
  // PersonInImage and the fourth dc:Subject, as the later calls show.
  auto [one, d1] = build_face_write_args("/p/a.jpg", {R("Anna", .5, .5, .2, .2)}, 40, 30,
                                         {false, false, false, false});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one,
            (std::vector<std::string>{"-overwrite_original", "-charset", "utf8",
                                      "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=40,H=30,Unit="
                                      "pixel},RegionList=[{Area={X=0.5,"
                                      "Y=0.5,W=0.2,H=0.2,Unit=normalized},Name=Anna,Type=Face}]}",
                                      "/p/a.jpg"}));
  EXPECT_EQ(d1, "MWG: 1 regions");

  // The name holds characters with a meaning in exiftool's structure syntax, plus a newline. The
  // height 0.0078125 is exact in binary and lies halfway between two six-place values, so it shows
  // which way a tie is rounded.
  FaceRegion odd("x},RegionList=[ |y\nz", 0.05, 0.5, 0.2, 0.0078125, "");
  auto [all, d2] = build_face_write_args("/p/a.jpg", {odd, R("Zoë 東", .5, .5, .123456789, 5e-5)},
                                         0, 0, {true, true, true, true});
  ASSERT_TRUE(all);
  // Three options, one argument each for MWG, MP and ACDSee, the clearing of PersonInImage, two
  // names, two subjects and the file make 12. The indexes below rely on this order.
  ASSERT_EQ(all->size(), 12u);
  EXPECT_EQ(d2,
            "MWG: 2 regions; MP: 2 regions; ACDSee: 2 regions; IPTC PersonInImage: 2 names; "
            "dc:Subject: +2 names");
  // A bar escapes the closing brace, the comma and the bar itself. The opening bracket stays bare
  // because it matters just at the start of a value. The empty type is written as Face.
  EXPECT_NE((*all)[3].find("Name=x|}|,RegionList=[ ||y\nz,Type=Face}"), std::string::npos)
      << (*all)[3];
  // The tie goes to the even digit: 0.0078125 becomes 0.007812, not 0.007813.
  EXPECT_NE((*all)[3].find("{Area={X=0.05,Y=0.5,W=0.2,H=0.007812,Unit=normalized}"),
            std::string::npos);
  EXPECT_NE((*all)[3].find("W=0.123457,H=5e-05,"), std::string::npos) << (*all)[3];
  // Back from centre to corner: left is 0.05 - 0.2 / 2 = -0.05, which is not clipped at zero, and
  // top is 0.5 - 0.0078125 / 2 = 0.496094 after rounding. The commas are escaped because the
  // rectangle is a single text field inside a structure.
  EXPECT_NE((*all)[4].find("Rectangle=-0.050000|, 0.496094|, 0.200000|, 0.007812}"),
            std::string::npos)
      << (*all)[4];
  EXPECT_EQ((*all)[4].rfind("-XMP-MP:RegionInfoMP={Regions=[", 0), 0u);
  EXPECT_EQ((*all)[5].rfind("-XMP-acdsee-rs:Regions={AppliedToDimensions={W=0,H=0,Unit=pixel},"
                            "RegionList=[{DLYArea={X=",
                            0),
            0u);
  // The empty assignment clears the list and the next ones refill it, so PersonInImage is replaced
  // as a whole, whereas dc:Subject is extended with +=.
  EXPECT_EQ((*all)[6], "-XMP-iptcExt:PersonInImage=");
  // This is a plain value and not a structure field, so it gets no bars; the newline becomes a
  // blank.
  EXPECT_EQ((*all)[7], "-XMP-iptcExt:PersonInImage=x},RegionList=[ |y z");
  EXPECT_EQ((*all)[9], "-XMP-dc:Subject+=x},RegionList=[ |y z");
  EXPECT_EQ((*all)[11], "/p/a.jpg");

  // Orphan names stay in PersonInImage; names already among the subjects are not added.
  auto [kept, d3] = build_face_write_args(
      "/p/a.jpg", {R("Anna", .5, .5, .2, .2), R("Bob", .2, .2, .1, .1), R("anna", .8, .8, .1, .1)},
      0, 0, {false, false, true, true}, {{"Carl"}, {"trip", "ANNA"}});
  ASSERT_TRUE(kept);
  // The range leaves out the three options, the MWG argument and the file. PersonInImage keeps
  // both Anna and anna, while dc:Subject gains just Bob, since ANNA is there already in another
  // case.
  EXPECT_EQ(
      std::vector<std::string>(kept->begin() + 4, kept->end() - 1),
      (std::vector<std::string>{"-XMP-iptcExt:PersonInImage=", "-XMP-iptcExt:PersonInImage=Anna",
                                "-XMP-iptcExt:PersonInImage=Bob", "-XMP-iptcExt:PersonInImage=anna",
                                "-XMP-iptcExt:PersonInImage=Carl", "-XMP-dc:Subject+=Bob"}));
  EXPECT_EQ(d3, "MWG: 3 regions; IPTC PersonInImage: 4 names; dc:Subject: +1 names");
  // Where IPTC holds keywords, the names go there too, as one whole list.
  auto [both, d4] = build_face_write_args("/p/a.jpg", {R("Anna", .5, .5, .2, .2)}, 0, 0,
                                          {false, false, false, true}, {{}, {}, {"trip"}});
  ASSERT_TRUE(both);
  // The keyword list is cleared and rebuilt with the existing "trip" first; leaving it out would
  // delete it from the photo.
  EXPECT_EQ(std::vector<std::string>(both->begin() + 4, both->end() - 1),
            (std::vector<std::string>{"-XMP-dc:Subject+=Anna", "-IPTC:Keywords=",
                                      "-IPTC:Keywords=trip", "-IPTC:Keywords=Anna"}));
  EXPECT_EQ(d4, "MWG: 1 regions; dc:Subject: +1 names; IPTC Keywords: +1 names");

  // The leading blank takes the bar. The brace is then no longer the first character and needs
  // none, unlike the bracket in the next line.
  EXPECT_EQ(escape_struct_value(" {lead"), "| {lead");
  EXPECT_EQ(escape_struct_value("[x]"), "|[x|]");
  // Whole numbers keep a ".0". 0.0001 is still written out, while 1e-6 takes exponent form with
  // two digits.
  EXPECT_EQ(shortest_real(4000), "4000.0");
  EXPECT_EQ(shortest_real(1e-6), "1e-06");
  EXPECT_EQ(shortest_real(0.0001), "0.0001");
  EXPECT_EQ(round_places(0.0078125, 6), 0.007812);
}
