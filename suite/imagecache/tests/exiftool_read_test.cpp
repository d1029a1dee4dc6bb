// The catalogue against the real ExifTool: batch read and rating write.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "suite/corrupt_register.h"
#include "suite/exiftool_json.h"
#include "suite/imagecache/image_catalogue.h"
#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/iptc_charset.h"
#include "suite/paths.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using tess::browser::testing::exiftool;
using tess::browser::testing::exiftool_output;
using tess::browser::testing::make_jpeg;
using tess::testing::TempDir;
using vips::VImage;

namespace {

// Gathers the paths the store reports as unreadable, in the order they are reported. The callback
// from fn holds a pointer to this object, so it must be declared before the store that uses it and
// outlive it.
struct Flags {
  std::vector<std::string> paths;
  CorruptFn fn() {
    return [this](const std::string& p) { paths.push_back(p); };
  }
};

// Gives each test its own data folder and its own photo folder. SetUp points the program's paths
// at the data folder before the test body runs, which matters because a default MetadataCache
// opens its file there; a cache made as a member of this fixture would open before that.
class RealExifTool : public ::testing::Test {
 protected:
  TempDir data;
  TempDir photos;
  // Initialised from data, so data has to stay declared above it.
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  void SetUp() override { tess::init_paths(data.path()); }

  // Searches by file name instead of by index, because the order of the listing comes from the
  // file system. It returns a copy, which later changes to the store do not reach.
  std::optional<ImageEntry> by_name(const ImageStore& s, const std::string& name) {
    for (const auto& e : s.images())
      if (e.name == name) return e;
    return std::nullopt;
  }
};

}  // namespace

TEST_F(RealExifTool, ReadsEveryFormatAndStoresTheRecords) {
  const fs::path jpg = photos / "Ørsted 東京.jpg";
  make_jpeg(jpg, 400, 300);
  // With -n the orientation is given as its number; 6 means a quarter turn, so the stored 400 x
  // 300 must be shown as 300 x 400. IPTC and XMP carry overlapping keywords on purpose, to
  // exercise the merging of both lists.
  exiftool({"-n",
            "-Orientation=6",
            "-IPTC:CodedCharacterSet=UTF8",
            "-IPTC:City=Zürich",
            "-IPTC:Country-PrimaryLocationName=Schweiz",
            "-IPTC:Province-State=ZH",
            "-IPTC:Sub-location=Altstadt",
            "-XMP-iptcExt:LocationShownLocationName=Grossmünster",
            "-IPTC:Caption-Abstract=Blick",
            "-IPTC:Keywords=beach",
            "-IPTC:Keywords=sea_side",
            "-IPTC:Keywords=2024",
            "-IPTC:Keywords=-0",  // printed bare, as numbers are
            "-IPTC:Keywords=1e999",
            "-XMP-dc:Subject=sea_side",
            "-XMP-dc:Subject=Beach",
            "-XMP-xmp:Rating=3",
            "-EXIF:DateTimeOriginal=2019:07:14 10:00:00",
            "-GPSLatitude=47.5",
            "-GPSLatitudeRef=S",
            "-GPSLongitude=8.25",
            "-GPSLongitudeRef=W",
            "-XMP-xmp:Label=Private",
            "-XMP-mwg-rs:RegionName=Anna",
            jpg.string()});

  ensure_vips();
  // Adding 100 turns the pixels into floats, hence the cast back to bytes. The four-band copy
  // below is scaled to 16 bits, 100 * 256 = 25600, and marked RGB16 so that the PNG is saved with
  // 16 bits per sample.
  const VImage grey = (VImage::black(64, 48) + 100).cast(VIPS_FORMAT_UCHAR);
  (VImage::bandjoin({grey, grey, grey, grey}).cast(VIPS_FORMAT_USHORT) * 256)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .pngsave((photos / "deep.png").c_str());
  exiftool({"-XMP-xmp:Rating=2", "-XMP-dc:Subject=night", (photos / "deep.png").string()});
  VImage::bandjoin({grey, grey, grey}).tiffsave((photos / "scan.tif").c_str());
  exiftool({"-IPTC:Keywords=archive", (photos / "scan.tif").string()});
  VImage::bandjoin({grey, grey, grey}).heifsave((photos / "phone.heic").c_str());
  exiftool({"-XMP-dc:Subject=phone", (photos / "phone.heic").string()});
  // A photo suffix on bytes that are no image: the scan lists it, and the read has to cope with
  // it.
  tess::testing::write_file(photos / "junk.jpg", std::string(3000, 'j'));

  MetadataCache cache;
  Flags flags;
  ImageStore store(&cache, {}, flags.fn());
  // The JPEG, PNG, TIFF, HEIC and the junk file make five. The batch asks for 200, and its count
  // is cut to what the folder holds.
  ASSERT_EQ(store.scan(photos.path().string(), false), 5);
  ASSERT_EQ(store.read_metadata_batch(0, 200), 5);

  auto a = *by_name(store, "Ørsted 東京.jpg");
  EXPECT_TRUE(a.meta_loaded);
  EXPECT_EQ(a.w, 300);
  EXPECT_EQ(a.h, 400);
  EXPECT_DOUBLE_EQ(a.aspect, 0.75);
  EXPECT_EQ(a.city, "Zürich");
  EXPECT_EQ(a.country, "Schweiz");
  EXPECT_EQ(a.state, "ZH");
  EXPECT_EQ(a.sublocation, "Altstadt");
  EXPECT_EQ(a.poi, "Grossmünster");
  EXPECT_EQ(a.description, "Blick");
  // Underscores become blanks, so the XMP sea_side repeats the IPTC one and is dropped. Duplicates
  // are compared with case, which is why Beach stays next to beach. Number-like keywords keep the
  // text as printed: 1e999 would not survive as a double.
  EXPECT_EQ(a.keywords,
            (std::vector<std::string>{"beach", "sea side", "2024", "-0", "1e999", "Beach"}));
  EXPECT_EQ(a.rating, 3);
  EXPECT_EQ(a.date, "2019:07:14 10:00:00");
  // The references S and W turn the positive values written above into negative ones.
  EXPECT_DOUBLE_EQ(a.gps_lat, -47.5);
  EXPECT_DOUBLE_EQ(a.gps_lon, -8.25);
  EXPECT_EQ(a.personal, 1);
  EXPECT_EQ(a.persons, std::vector<std::string>{"Anna"});

  auto png = *by_name(store, "deep.png");
  EXPECT_EQ(png.w, 64);
  EXPECT_EQ(png.rating, 2);
  EXPECT_EQ(png.keywords, std::vector<std::string>{"night"});
  EXPECT_EQ(by_name(store, "scan.tif")->keywords, std::vector<std::string>{"archive"});
  auto heic = *by_name(store, "phone.heic");
  EXPECT_EQ(heic.w, 64);
  EXPECT_EQ(heic.keywords, std::vector<std::string>{"phone"});
  // Comparing the whole list also shows that none of the four real photos was reported.
  EXPECT_EQ(flags.paths, std::vector<std::string>{(photos / "junk.jpg").string()});

  // The next opening of the folder needs no ExifTool.
  ImageStore again(&cache,
                   [](auto&&...) -> EtAnswer { throw std::logic_error("ExifTool started"); });
  again.scan(photos.path().string(), false);
  // The junk file counts too: its record was cached although it was reported as unreadable.
  EXPECT_EQ(again.metadata_loaded(), 5);
  EXPECT_EQ(by_name(again, "Ørsted 東京.jpg")->keywords, a.keywords);
}

TEST_F(RealExifTool, RatingWriteSucceedsOnlyWhenTheFileIsUpdated) {
  make_jpeg(photos / "a.jpg", 40, 30);
  exiftool({"-XMP-xmp:Rating=2", (photos / "a.jpg").string()});
  tess::testing::write_file(photos / "broken.jpg", std::string(3000, 'j'));
  // Taken after the ExifTool call above, which rewrites the file itself.
  const double mtime_before = *file_mtime(photos / "a.jpg");

  MetadataCache cache;
  Flags flags;
  ImageStore store(&cache, {}, flags.fn());
  store.scan(photos.path().string(), false);
  store.read_metadata_batch(0, 50);
  const int a = *store.index_of((photos / "a.jpg").string());
  const int broken = *store.index_of((photos / "broken.jpg").string());
  ASSERT_EQ(store.get(a)->rating, 2);

  EXPECT_TRUE(store.write_rating(a, 4));
  EXPECT_EQ(store.get(a)->rating, 4);
  auto ix = store.indexes();
  // This check has to come before the next one: operator[] would insert key 2 if it were missing.
  EXPECT_TRUE(ix.rating.count(2));  // the old key stays, without the photo
  EXPECT_FALSE(ix.rating[2].count(a));
  EXPECT_TRUE(ix.rating[4].count(a));
  EXPECT_EQ(exiftool_output({"-s3", "-XMP-xmp:Rating", (photos / "a.jpg").string()}), "4\n");
  EXPECT_NEAR(*file_mtime(photos / "a.jpg"), mtime_before,
              1.0);  // -P keeps the file time (to the second)
  // The new rating must reach the cache row as well as the record in memory, or the next scan
  // would show the old one.
  EXPECT_EQ(cache.get_batch({(photos / "a.jpg").string()}).at((photos / "a.jpg").string()).rating,
            4);

  // ExifTool cannot write the damaged file: failure, nothing changes.
  const int old = store.get(broken)->rating;
  EXPECT_FALSE(store.write_rating(broken, 5));
  EXPECT_EQ(store.get(broken)->rating, old);
  EXPECT_FALSE(store.indexes().rating[5].count(broken));

  // The two indexes just outside the valid range, 0 to total - 1.
  EXPECT_FALSE(store.write_rating(-1, 3));
  EXPECT_FALSE(store.write_rating(store.total(), 3));
}

TEST_F(RealExifTool, RatingWriteNeverMakesAnOutdatedCacheRowLookCurrent) {
  const fs::path p = photos / "a.jpg";
  make_jpeg(p, 40, 30);
  exiftool({"-IPTC:Keywords=old", p.string()});
  MetadataCache cache;
  {
    // This store just fills the cache with the old keyword; the row outlives it because the cache
    // belongs to the outer scope.
    ImageStore first(&cache);
    first.scan(photos.path().string(), false);
    ASSERT_EQ(first.read_metadata_batch(0, 50), 1);
  }
  // Another program changes the photo; the next opening still shows the
  // cached record until the background check reads it again.
  exiftool({"-IPTC:Keywords=new", p.string()});
  // Ten seconds is well past the 1 s tolerance of get_cached_meta, so the row is outdated even
  // when both ExifTool runs fall into the same second. It must follow the ExifTool call, which
  // sets a time of its own.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(10));
  ImageStore store(&cache);
  store.scan(photos.path().string(), false);
  ASSERT_EQ(store.get(0)->keywords, std::vector<std::string>{"old"});

  ASSERT_TRUE(store.write_rating(0, 3));
  // Two outcomes are sound: no row for the photo's current time (the outdated
  // row stays outdated and is read again), or a row that holds what the photo
  // holds now. The old keywords under the current time never are.
  const auto row = cache.get_cached_meta(p.string(), *file_mtime(p));
  if (!row) {
    SUCCEED() << "the outdated row is left to be read again";
  } else {
    EXPECT_EQ(row->keywords, std::vector<std::string>{"new"})
        << "an outdated row passes for current";
  }
}

TEST_F(RealExifTool, UnreadablePhotosReachTheCorruptImageRegister) {
  tess::testing::write_file(photos / "junk.jpg", std::string(3000, 'j'));
  tess::testing::write_file(photos / "junk.png", std::string(10, 'p'));
  ImageStore store(nullptr);  // the browser's runner and register
  store.scan(photos.path().string(), false);
  ASSERT_EQ(store.read_metadata_batch(0, 50), 2);
  // A second route to the register: the ten bytes cannot be decoded as an image, so the thumbnail
  // fails as well.
  EXPECT_FALSE(do_generate_thumbnail((photos / "junk.png").string(), 300));
  // Reports are written in the background; listing the register before they are done could miss
  // rows.
  ASSERT_TRUE(tess::wait_corrupt_writes(std::chrono::seconds(10)));
  auto reg = tess::CorruptImageDB::get();
  ASSERT_TRUE(reg);
  auto rows = reg->list();
  ASSERT_EQ(rows.size(), 2u);  // the second report of junk.png changes nothing
  for (const auto& r : rows) {
    // The order of the rows is left open, so each may be either file.
    EXPECT_TRUE(r.filepath == (photos / "junk.jpg").string() ||
                r.filepath == (photos / "junk.png").string());
    EXPECT_TRUE(r.file_size == 3000 || r.file_size == 10);
  }
}

// An IPTC block without the marker is taken as UTF-8 from all its texts, as
// the writers judge it, also where the texts the gallery shows would look
// like UTF-8 on their own.
TEST_F(RealExifTool, AnUnmarkedBlockReadsAsTheWritersJudgeItFromAllItsTexts) {
  struct Case {
    const char* name;
    bool phone;  // stored as UTF-8 without the marker
    const char* object_name;
    const char* city;
  };
  // In Latin bytes Ærø is C6 72 F8, which is not valid UTF-8, while Ã¸ is C3 B8, the UTF-8 form of
  // ø. Judged by its City alone, latin.jpg would read as ø; the object name shows that the block
  // is Latin.
  const std::vector<Case> cases = {
      {"phone.jpg", true, "Ærø", "Tønder"},
      {"phone_ascii_city.jpg", true, "Ærø", "Tonder"},
      // A Latin block whose City's bytes are valid UTF-8 on their own.
      {"latin.jpg", false, "Ærø", "Ã¸"},
  };
  for (const auto& c : cases) {
    const fs::path p = photos / c.name;
    make_jpeg(p, 40, 30);
    std::vector<std::string> args = {std::string("-IPTC:ObjectName=") + c.object_name,
                                     std::string("-IPTC:City=") + c.city, p.string()};
    // Makes ExifTool store the texts as UTF-8 bytes. No CodedCharacterSet is written in either
    // case, so the block carries no marker.
    if (c.phone) args.insert(args.begin(), {"-charset", "iptc=UTF8"});
    exiftool(args);
  }
  MetadataCache cache;
  ImageStore store(&cache);
  store.scan(photos.path().string(), false);
  ASSERT_EQ(store.read_metadata_batch(0, 50), static_cast<int>(cases.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = (photos / c.name).string();
    std::vector<std::string> read = tess::iptc_block_read_args();
    read.push_back(p);
    tess::Json writers = tess::parse_exiftool_json(exiftool_output(read)).at(0);
    tess::iptc_entry_as_utf8(writers);
    // First settles that the writers' own reading gives the expected city; the two checks below
    // then hold the gallery and its cache to the same result.
    ASSERT_EQ(writers.value("City", ""), c.city);
    EXPECT_EQ(by_name(store, c.name)->city, c.city);
    EXPECT_EQ(cache.get_cached_meta(p, *file_mtime(p))->city, c.city);
  }
}
