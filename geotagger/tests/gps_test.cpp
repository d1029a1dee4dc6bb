/*
 * Checks how positions are read from photos, using files written by ExifTool, by Exiv2 or byte by
 * byte. Three outcomes are kept apart: a position, no position in a readable file, and an
 * unreadable file that is also reported as corrupt. Most tests pass a recording reporter to see
 * which files were flagged, and the last one lets the default reporter write to the real register.
 */
#include "geotagger/gps.h"
#include "geotagger/heif_exif.h"

#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "photo_fixtures.h"
#include "suite/corrupt_register.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace tess::geotagger {
namespace {

using testing::exiftool_commands;
using testing::make_photo;

// Collects the paths reported as corrupt. The reporter holds a pointer to this object, so the
// object must outlive it.
struct Flags {
  std::vector<std::filesystem::path> paths;
  CorruptReporter reporter() {
    return [this](const std::filesystem::path& p) { paths.push_back(p); };
  }
};

// 48° 51' 30" is about 48.858333 degrees and 2° 17' 40.2" is 2.2945, the same values that gps_args
// writes.
constexpr double PARIS_LAT = 48.0 + 51.0 / 60.0 + 30.0 / 3600.0;
constexpr double PARIS_LON = 2.0 + 17.0 / 60.0 + 40.2 / 3600.0;

std::vector<std::string> gps_args(const std::string& lat_ref, const std::string& lon_ref,
                                  const std::filesystem::path& file) {
  std::vector<std::string> a{"-overwrite_original", "-GPSLatitude=48 51 30.0",
                             "-GPSLongitude=2 17 40.2"};
  // The # suffix makes ExifTool take the value as raw, so unusual references such as "s", or "W"
  // for a latitude, can be stored. An empty reference adds no argument.
  if (!lat_ref.empty()) a.push_back("-GPSLatitudeRef#=" + lat_ref);
  if (!lon_ref.empty()) a.push_back("-GPSLongitudeRef#=" + lon_ref);
  a.push_back(file.string());
  return a;
}

TEST(ExtractGps, ReadsPositionWrittenByExifToolInEveryFormat) {
  tess::testing::TempDir dir;
  struct Case {
    std::string file, lat_ref, lon_ref;
    double lat, lon;
  };
  // Only a capital S or W makes a coordinate negative. Lower-case letters and missing references
  // leave it positive.
  const std::vector<Case> cases{
      {"north_east.jpg", "N", "E", PARIS_LAT, PARIS_LON},
      {"south_west.jpg", "S", "W", -PARIS_LAT, -PARIS_LON},
      {"south_west.png", "S", "W", -PARIS_LAT, -PARIS_LON},
      {"south_west.tif", "S", "W", -PARIS_LAT, -PARIS_LON},
      {"south_west.heic", "S", "W", -PARIS_LAT, -PARIS_LON},
      {"lower_case.jpg", "s", "w", PARIS_LAT, PARIS_LON},
      {"no_refs.jpg", "", "", PARIS_LAT, PARIS_LON},
      {"west_latitude.jpg", "W", "N", -PARIS_LAT, PARIS_LON},  // the same test serves both axes
  };
  std::vector<std::vector<std::string>> cmds;
  for (const auto& c : cases) {
    make_photo(dir / c.file);
    cmds.push_back(gps_args(c.lat_ref, c.lon_ref, dir / c.file));
  }
  exiftool_commands(cmds);
  Flags flags;
  for (const auto& c : cases) {
    const auto pos = extract_gps(dir / c.file, flags.reporter());
    ASSERT_TRUE(pos.has_value()) << c.file;
    // A tolerance of 1e-7 degrees is about a centimetre on the ground.
    EXPECT_NEAR(pos->lat, c.lat, 1e-7) << c.file;
    EXPECT_NEAR(pos->lon, c.lon, 1e-7) << c.file;
  }
  EXPECT_TRUE(flags.paths.empty());
}

TEST(ExtractGps, NoPositionWithoutFlag) {
  tess::testing::TempDir dir;
  for (const char* f : {"plain.jpg", "no_gps.jpg", "lat_only.jpg", "zeros.jpg"})
    make_photo(dir / f);
  exiftool_commands(
      {{"-overwrite_original", "-Make=Test", (dir / "no_gps.jpg").string()},
       {"-overwrite_original", "-GPSLatitude=10", "-GPSLatitudeRef=N",
        (dir / "lat_only.jpg").string()},
       {"-overwrite_original", "-GPSLatitude=0", "-GPSLongitude=0", (dir / "zeros.jpg").string()}});
  // One recorder serves all four files, so the final check shows that absent or incomplete GPS
  // data is not treated as damage.
  Flags flags;
  EXPECT_FALSE(extract_gps(dir / "plain.jpg", flags.reporter()));
  EXPECT_FALSE(extract_gps(dir / "no_gps.jpg", flags.reporter()));
  EXPECT_FALSE(extract_gps(dir / "lat_only.jpg", flags.reporter()));
  // All zeros is a position here; callers decide what (0, 0) means.
  EXPECT_EQ(extract_gps(dir / "zeros.jpg", flags.reporter()), (Position{0.0, 0.0}));
  EXPECT_TRUE(flags.paths.empty());
}

// Odd GPS values ExifTool will not write: set them with Exiv2 directly.
void set_gps(const std::filesystem::path& file, const std::string& lat_value) {
  auto image = Exiv2::ImageFactory::open(file.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  Exiv2::URationalValue lat;
  lat.read(lat_value);
  exif["Exif.GPSInfo.GPSLatitude"] = lat;
  Exiv2::URationalValue lon;
  // The longitude is well formed, 402/10 being 40.2 seconds, so a missing position can only come
  // from the latitude under test.
  lon.read("2/1 17/1 402/10");
  exif["Exif.GPSInfo.GPSLongitude"] = lon;
  image->writeMetadata();
}

TEST(ExtractGps, MalformedGpsValuesGiveNoPositionWithoutFlag) {
  tess::testing::TempDir dir;
  init_exiv2();
  // The cases are a latitude without seconds, a division by zero in the degrees and 0/0. None may
  // turn into an infinite or NaN position.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"two_components.jpg", "48/1 51/1"},
                                                        {"zero_denominator.jpg", "48/0 51/1 30/1"},
                                                        {"zero_over_zero.jpg", "0/0 0/1 0/1"}}) {
    make_photo(dir / name);
    set_gps(dir / name, value);
    Flags flags;
    EXPECT_FALSE(extract_gps(dir / name, flags.reporter())) << name;
    EXPECT_TRUE(flags.paths.empty()) << name;
  }
  // Broken EXIF blocks in a good JPEG: a cut TIFF header, a directory of garbage.
  make_photo(dir / "x.jpg");
  const std::string jpeg = tess::testing::read_file(dir / "x.jpg");
  using namespace std::string_literals;
  // The first block stops inside the TIFF header. The second has a full header pointing to a
  // directory at offset 8, whose entry count of 65535 goes far beyond the data.
  for (const std::string& tiff : {"II*"s, "II*\0\x08\0\0\0\xff\xff garbage garbage"s}) {
    const std::string app1 = "Exif\0\0"s + tiff;
    // A JPEG segment length counts its own two bytes, high byte first. The three-byte header plus
    // the six-byte Exif prefix gives 9 + 2 = 11, written as 00 0B. The segment goes right after
    // the two-byte start marker.
    const std::size_t len = app1.size() + 2;
    tess::testing::write_file(
        dir / "bad_exif.jpg",
        jpeg.substr(0, 2) + "\xff\xe1" + char(len >> 8) + char(len & 0xff) + app1 + jpeg.substr(2));
    Flags flags;
    EXPECT_FALSE(extract_gps(dir / "bad_exif.jpg", flags.reporter())) << tiff.size();
    EXPECT_TRUE(flags.paths.empty()) << tiff.size();
  }
}

TEST(ExtractGps, UnreadableFilesAreFlaggedOnce) {
  tess::testing::TempDir dir;
  tess::testing::write_file(dir / "notes.jpg", "this is not an image\n");
  tess::testing::write_file(dir / "empty.jpg", "");
  make_photo(dir / "whole.jpg");
  // The whole file carries a position, so its 40-byte beginning fails because of the cut and not
  // for lack of GPS data.
  exiftool_commands({{"-overwrite_original", "-GPSLatitude=10", "-GPSLongitude=10",
                      (dir / "whole.jpg").string()}});
  tess::testing::write_file(dir / "cut.jpg",
                            tess::testing::read_file(dir / "whole.jpg").substr(0, 40));
  for (const char* name : {"missing.jpg", "notes.jpg", "empty.jpg", "cut.jpg"}) {
    Flags flags;
    EXPECT_FALSE(extract_gps(dir / name, flags.reporter())) << name;
    // Comparing the full list checks both the path and that it was reported exactly once.
    EXPECT_EQ(flags.paths, std::vector<std::filesystem::path>{dir / name}) << name;
  }
}

// The HEIF item tables are parsed by our own code: cut and damaged files must only ever
// give a position or none.
TEST(ExtractGps, DamagedHeicFilesNeverCrash) {
  tess::testing::TempDir dir;
  make_photo(dir / "a.heic");
  exiftool_commands({gps_args("S", "W", dir / "a.heic")});
  const std::string whole = tess::testing::read_file(dir / "a.heic");
  ASSERT_TRUE(extract_gps(dir / "a.heic", {}));
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < 600; ++i) {
    std::string bytes = whole;
    // The first 300 rounds cut the file to a random shorter length, possibly zero. The others keep
    // the length and overwrite four random places.
    if (i < 300) {
      bytes.resize(rng() % whole.size());
    } else {
      for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    tess::testing::write_file(dir / "damaged.heic", bytes);
    const auto pos = extract_gps(dir / "damaged.heic", {});
    if (pos) {
      EXPECT_TRUE(std::isfinite(pos->lat) && std::isfinite(pos->lon));
    }
  }
}

// An EXIF item whose many extents all point at one large block of the meta box must
// not make the reader gather it again and again.
TEST(ExtractGps, HeifExifItemFromRepeatedExtentsStaysBounded) {
  // Writes the lowest bytes of a number with the highest first, as HEIF boxes need: be(1, 2) gives
  // 00 01.
  auto be = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // A box starts with a four-byte size that includes its own eight-byte header, followed by the
  // four-letter type.
  auto box = [&](const std::string& type, const std::string& payload) {
    return be(8 + payload.size(), 4) + type + payload;
  };
  const std::string full0("\0\0\0\0", 4);
  // The item data starts with a four-byte offset to the TIFF header, here 0, then the header
  // itself, padded with zeros to 1 MiB.
  std::string block = be(0, 4) + std::string("II*\0\x08\0\0\0", 8);
  block.resize(1 << 20, '\0');
  const int extents = 20;
  // Describes one item whose extents lie in the idat box, with four-byte offsets and lengths and
  // no base offset. Each of the 20 extents covers the whole block, so joining them would turn a
  // file of about 1 MiB into 20 MiB.
  std::string iloc = std::string("\x01\0\0\0", 4) + be(0x4400, 2) + be(1, 2) + be(1, 2) + be(1, 2) +
                     be(0, 2) + be(extents, 2);
  for (int i = 0; i < extents; ++i) iloc += be(0, 4) + be(block.size(), 4);
  const std::string infe = box(
      "infe", std::string("\x02\0\0\0", 4) + be(1, 2) + be(0, 2) + "Exif" + std::string(1, '\0'));
  const std::string meta = box("meta", full0 + box("iinf", full0 + be(1, 2) + infe) +
                                           box("iloc", iloc) + box("idat", block));
  tess::testing::TempDir dir;
  tess::testing::write_file(dir / "many.heic", box("ftyp", "heic" + be(0, 4) + "mif1") + meta);
  EXPECT_FALSE(read_heif_exif(dir / "many.heic"));
}

TEST(ExtractGps, DefaultReporterWritesTheCorruptRegister) {
  tess::testing::TempDir root;
  tess::testing::ScopedEnv local{"LOCALAPPDATA", root.path().string()};
  tess::init_paths();
  tess::testing::write_file(root / "notes.jpg", "not an image");
  EXPECT_FALSE(extract_gps(root / "notes.jpg"));
  // The register is written in the background, so the test must wait for it before reading the
  // rows.
  ASSERT_TRUE(tess::wait_corrupt_writes(std::chrono::seconds(10)));
  const auto db = tess::CorruptImageDB::get();
  ASSERT_TRUE(db);
  const auto rows = db->list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filepath, (root / "notes.jpg").string());
  // "not an image" is 12 bytes long.
  EXPECT_EQ(rows[0].file_size, 12);
}

}  // namespace
}  // namespace tess::geotagger
