// The corrupt-image manager against real files, the real ExifTool, a real
// register and imagecache.db; desktop actions recorded.
#include "browser/corrupt_manager.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vips/vips8>

#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/imagecache/thumbnails.h"
#include "suite/paths.h"
#include "suite/sqlite.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess::browser;
using tess::CachedMeta;
using tess::ensure_vips;
using tess::EtRunFn;
using tess::ImageStore;
using tess::MetadataCache;
using tess::browser::testing::exiftool;
using tess::browser::testing::inspect_jpeg;
using tess::browser::testing::make_jpeg;
using tess::testing::TempDir;
using tess::testing::write_file;
using Json = nlohmann::json;

namespace {

// GLib allocates the buffer, so it is released with g_free once copied. The copy takes the
// explicit length because JPEG data contains zero bytes.
std::string unbase64(const std::string& text) {
  gsize n = 0;
  guchar* b = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<char*>(b), n);
  g_free(b);
  return out;
}

// Binary mode keeps the bytes exact for comparison; a file that cannot be opened reads as empty.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own data and photo folders, with a real register, cache and catalogue, while
// desktop actions land in `actions`. The member order matters: `env` takes its value from `data`,
// and `store` uses the pointer owned by `cache`, so it must be destroyed before it.
class CorruptManagerTest : public ::testing::Test {
 protected:
  TempDir data;
  TempDir photos;
  tess::testing::ScopedEnv env{"LOCALAPPDATA", data.path().string()};
  std::shared_ptr<tess::CorruptImageDB> reg;
  std::unique_ptr<MetadataCache> cache;
  std::unique_ptr<ImageStore> store;
  std::vector<std::string> actions;
  // Set to false to make the trash callback refuse, as on a system without a trash.
  bool trash_works = true;

  void SetUp() override {
    // The paths are set before anything is opened, so that the data folder is the temporary one.
    tess::init_paths(data.path());
    reg = tess::CorruptImageDB::open(data / "corrupt_images.db");
    cache = std::make_unique<MetadataCache>(data / "imagecache.db");
    store = std::make_unique<ImageStore>(cache.get(), EtRunFn{}, [](const std::string&) {});
  }

  // Replaces the register and the four desktop callbacks in `o`; other options, such as `exiftool`
  // and `private_hidden`, pass through. The callbacks hold `this`, so a manager must not outlive
  // its test.
  CorruptManager manager(CorruptManagerOptions o = {}) {
    o.register_db = [this] { return reg; };
    auto record = [this](const char* what) {
      return [this, what](const fs::path& p, std::string*) {
        actions.push_back(std::string(what) + " " + p.string());
        return true;
      };
    };
    o.reveal = record("reveal");
    o.open_path = record("open");
    // Really removes the file, so later calls in a test find it gone. A refusal returns before
    // anything is recorded.
    o.trash = [this](const fs::path& p, std::string* err) {
      if (!trash_works) {
        *err = "no trash here";
        return false;
      }
      actions.push_back("trash " + p.string());
      fs::remove(p);
      return true;
    };
    o.open_viewer = [this](int idx) { actions.push_back("viewer " + std::to_string(idx)); };
    return CorruptManager(*store, std::move(o));
  }

  // The full path as text, the same form the tests use as key in the register, the cache and the
  // catalogue.
  std::string p(const std::string& name) { return (photos / name).string(); }
  // Keeps the first half of a valid JPEG: the start marker and the 300 by 200 header survive, the
  // end marker is lost. The whole file is removed again so that a folder scan does not meet it.
  void truncated_jpeg(const std::string& name) {
    make_jpeg(photos / "whole.tmp.jpg", 300, 200);
    const std::string b = file_bytes(photos / "whole.tmp.jpg");
    write_file(photos / name, b.substr(0, b.size() / 2));
    fs::remove(photos / "whole.tmp.jpg");
  }
};

}  // namespace

TEST_F(CorruptManagerTest, RegisterAndOneStarListsAsManagerRecords) {
  CorruptManager m = manager();
  EXPECT_EQ(m.get_corrupt_images(), Json::array());
  // Neither path exists on disk. The first row is given a size, the second none, which must come
  // back as null.
  reg->add("/gone/old.jpg", 12);
  reg->add("rel/<b>new&.jpg");
  {
    // A second connection backdates one row, since rows added in the same second would leave the
    // order open. The block closes it before the manager reads.
    tess::sqlite::Database db(data / "corrupt_images.db");
    db.exec(
        "UPDATE corrupt_images SET detection_date = '2020-01-01 10:00:00' "
        "WHERE filepath = '/gone/old.jpg'");
  }
  const Json list = m.get_corrupt_images();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["filepath"], "rel/<b>new&.jpg");  // newest first, as stored
  EXPECT_EQ(list[0]["name"], "<b>new&.jpg");
  EXPECT_EQ(list[0]["folder"], "rel");
  EXPECT_TRUE(list[0]["file_size"].is_null());
  EXPECT_EQ(list[1], manager_record("/gone/old.jpg", "2020-01-01 10:00:00", 12, 0));
  // The field count catches a key added to or lost from the record.
  EXPECT_EQ(list[1].size(), 15u);

  // A register that cannot be opened lists nothing.
  CorruptManager bad(*store, {.register_db = []() -> std::shared_ptr<tess::CorruptImageDB> {
    throw std::runtime_error("disk gone");
  }});
  EXPECT_EQ(bad.get_corrupt_images(), Json::array());

  make_jpeg(photos / "one.jpg", 30, 20);
  make_jpeg(photos / "gone.jpg", 30, 20);
  CachedMeta one;
  one.w = 30;
  one.h = 20;
  one.rating = 1;
  CachedMeta two = one;
  two.rating = 2;
  // The catalogue has scanned nothing, so the ratings can only come from these cache rows. two.jpg
  // has no file either, but it is its rating of 2 that keeps it out.
  cache->store_batch({{p("one.jpg"), one}, {p("gone.jpg"), one}, {p("two.jpg"), two}});
  // Removed after its row was stored: the photo must still be listed, with a null size.
  fs::remove(photos / "gone.jpg");
  Json stars = m.get_1star_images();
  ASSERT_EQ(stars.size(), 2u);
  // The order of the one-star list is not part of the test, so it is fixed here by name.
  std::sort(stars.begin(), stars.end(),
            [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(stars[0]["name"], "gone.jpg");
  EXPECT_TRUE(stars[0]["file_size"].is_null());
  EXPECT_EQ(stars[1]["file_size"], fs::file_size(photos / "one.jpg"));
  EXPECT_EQ(stars[1]["width"], 30);
  EXPECT_EQ(stars[1]["detection_date"], "");
  EXPECT_EQ(m.get_corrupt_images().size(), 2u);  // nothing added
}

TEST_F(CorruptManagerTest, PreviewsKeepTheirSizesAndFailApart) {
  // Needed before the test itself calls vips to build the PNG.
  ensure_vips();
  make_jpeg(photos / "big.jpg", 1600, 1200);
  make_jpeg(photos / "small.jpg", 100, 50);
  make_jpeg(photos / "thumb.tmp", 120, 90);
  // The "<=" form makes ExifTool take the value from a file, which embeds the 120 by 90 picture as
  // the thumbnail of big.jpg.
  exiftool({"-ThumbnailImage<=" + p("thumb.tmp"), p("big.jpg")});
  // Four bands give a PNG with an alpha channel, for which no quick preview is expected.
  vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 4))
      .pngsave(p("alpha.png").c_str());
  write_file(photos / "text.jpg", "not a picture at all");
  CorruptManager m = manager();

  Json big = m.get_corrupt_preview(p("big.jpg"));
  ASSERT_TRUE(big["thumb_b64"].is_string());
  EXPECT_EQ(unbase64(big["thumb_b64"]), file_bytes(photos / "thumb.tmp"));  // as stored
  auto q = inspect_jpeg(unbase64(big["quick_b64"]));
  // 1600 by 1200 shrinks by 10 to a long side of 160. The 100 by 50 picture below already fits and
  // must not be enlarged.
  EXPECT_EQ(q.width, 160);
  EXPECT_EQ(q.height, 120);
  // The quantisation table reveals the JPEG quality the preview was saved with, here 80.
  EXPECT_EQ(q.first_luma_quant, tess::browser::testing::standard_luma_quant(80));

  Json small = m.get_corrupt_preview(p("small.jpg"));
  EXPECT_TRUE(small["thumb_b64"].is_null());
  q = inspect_jpeg(unbase64(small["quick_b64"]));
  EXPECT_EQ(q.width, 100);
  EXPECT_EQ(q.height, 50);

  EXPECT_TRUE(m.get_corrupt_preview(p("alpha.png"))["quick_b64"].is_null());
  EXPECT_EQ(m.get_corrupt_preview(p("text.jpg")),
            Json({{"thumb_b64", nullptr}, {"quick_b64", nullptr}}));
}

TEST_F(CorruptManagerTest, AnalysisOfMarkersExiftoolAndDecoder) {
  make_jpeg(photos / "good.jpg", 64, 48);
  truncated_jpeg("cut.jpg");
  // A single byte cannot hold either two-byte marker, so both flags must be 0 and no width can be
  // found.
  write_file(photos / "one.jpg", "x");
  CorruptManager m = manager();

  EXPECT_EQ(m.analyse_corrupt_image(p("missing.jpg")),
            Json({{"ok", false}, {"error", "File not found"}}));

  Json d = m.analyse_corrupt_image(p("good.jpg"))["data"];
  EXPECT_EQ(d["has_soi"], 1);
  EXPECT_EQ(d["has_eoi"], 1);
  EXPECT_EQ(d["exiftool_ok"], 1);
  EXPECT_TRUE(d["exiftool_error"].is_null());
  EXPECT_EQ(d["decoder_ok"], 1);
  EXPECT_EQ(d["width"], 64);
  EXPECT_EQ(d["file_size"], fs::file_size(photos / "good.jpg"));
  // The date takes 10 characters, the separator 1 and hours with minutes 5, which makes 16.
  EXPECT_EQ(d["analysed_date"].get<std::string>().size(), 16u);  // local, to the minute

  d = m.analyse_corrupt_image(p("cut.jpg"))["data"];
  EXPECT_EQ(d["has_soi"], 1);
  EXPECT_EQ(d["has_eoi"], 0);
  EXPECT_EQ(d["decoder_ok"], 0);
  EXPECT_FALSE(d["decoder_warnings"].get<std::string>().empty());
  // The size is still known although decoding fails, because the header lies in the half that was
  // kept.
  EXPECT_EQ(d["width"], 300);

  d = m.analyse_corrupt_image(p("one.jpg"))["data"];
  EXPECT_EQ(d["has_soi"], 0);
  EXPECT_EQ(d["has_eoi"], 0);
  EXPECT_EQ(d["decoder_ok"], 0);
  EXPECT_TRUE(d["width"].is_null());

  // Without ExifTool the decoder still gives the size.
  CorruptManagerOptions o;
  // Names a program that does not exist, so the ExifTool part of the analysis fails while the
  // markers and the decoder are still checked.
  o.exiftool = (data / "no-exiftool").string();
  d = manager(o).analyse_corrupt_image(p("good.jpg"))["data"];
  EXPECT_EQ(d["exiftool_ok"], 0);
  EXPECT_FALSE(d["exiftool_error"].get<std::string>().empty());
  EXPECT_EQ(d["width"], 64);
  EXPECT_EQ(d["height"], 48);
}

TEST_F(CorruptManagerTest, FolderScanReportsAndRegistersUndecodableFiles) {
  make_jpeg(photos / "good.jpg", 40, 30);
  // The scan is more lenient than the analysis, which reports decoder_ok 0 for a file cut the same
  // way.
  truncated_jpeg("cut.jpg");  // the decoder keeps what it holds
  write_file(photos / "notes.txt", "hello");
  // The upper-case extension must be recognised as well.
  write_file(photos / "broken.JPG", std::string(500, 'b'));
  write_file(photos / "raw.nef", std::string(500, 'r'));
  write_file(photos / "phone.heic", std::string(500, 'h'));
  // A folder named like a photo must not be taken for one.
  fs::create_directory(photos / "sub.jpg");
  CorruptManager m = manager();
  // Registered beforehand with size 7 and then dated back, so that a scan which rewrote the row
  // with the real 500 bytes or a new date would show.
  reg->add(p("raw.nef"), 7);
  {
    tess::sqlite::Database db(data / "corrupt_images.db");
    db.exec("UPDATE corrupt_images SET detection_date = '2020-01-01 10:00:00'");
  }

  // The argument is a photo, but its whole folder is scanned.
  Json found = m.check_corrupt_in_path(p("good.jpg"));
  std::vector<std::string> names;
  for (const auto& r : found) names.push_back(r["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"broken.JPG", "raw.nef"}));
  // Safe to check by position without sorting: both reported files are 500 undecodable bytes.
  EXPECT_EQ(found[0]["decoder_ok"], 0);
  EXPECT_EQ(found[0]["decoder_warnings"], "Failed to decode");
  EXPECT_EQ(found[0]["file_size"], 500);
  const auto rows = reg->list();
  // Two rows, not three: raw.nef was not added a second time. Its 2020 date puts it last, as the
  // newest comes first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].filepath, p("raw.nef"));  // kept its date and size
  EXPECT_EQ(rows[1].file_size, 7);
  EXPECT_EQ(m.check_corrupt_in_path(p("good.jpg")).size(), 2u);  // listed again
  EXPECT_EQ(m.check_corrupt_in_path((photos / "gone" / "x.jpg").string()), Json::array());
}

TEST_F(CorruptManagerTest, FileActions) {
  make_jpeg(photos / "a.jpg", 40, 30);
  make_jpeg(photos / "b.jpg", 40, 30);
  fs::create_directory(photos / "other");
  make_jpeg(photos / "other" / "c.jpg", 40, 30);
  // Not recursive, so other/c.jpg exists on disk but stays outside the catalogue, which the
  // fallback below depends on.
  store->scan(photos.path().string(), false);
  reg->add(p("a.jpg"));
  reg->add(p("gone.jpg"));
  reg->add(p("b.jpg"));
  CorruptManager m = manager();

  EXPECT_EQ(m.delete_corrupt_image(p("a.jpg")), Json({{"ok", true}}));
  // The file never existed; the call still succeeds and must drop its stale row.
  EXPECT_EQ(m.delete_corrupt_image(p("gone.jpg")), Json({{"ok", true}}));
  trash_works = false;
  EXPECT_EQ(m.delete_corrupt_image(p("b.jpg")), Json({{"ok", false}, {"error", "no trash here"}}));
  ASSERT_EQ(reg->list().size(), 1u);  // the row of a photo still there stays
  EXPECT_TRUE(fs::exists(photos / "b.jpg"));

  EXPECT_EQ(m.open_file_location(p("b.jpg")), Json({{"ok", true}}));
  // a.jpg is already in the trash, so its folder is opened instead of the file being revealed.
  EXPECT_EQ(m.open_file_location(p("a.jpg")), Json({{"ok", true}}));
  EXPECT_EQ(m.open_file_location((photos / "nowhere" / "x.jpg").string()),
            Json({{"error", "Path not found"}}));

  // A photo of the catalogue goes to the viewer and the answer is null; one outside it is opened
  // by path and says so with "fallback".
  EXPECT_EQ(m.open_viewer_by_path(p("b.jpg")), Json());
  EXPECT_EQ(m.open_viewer_by_path(p("other/c.jpg")), Json({{"ok", true}, {"fallback", true}}));
  EXPECT_EQ(m.open_viewer_by_path(p("never.jpg")), Json({{"error", "File not found"}}));
  // The exact list also proves that the refused trash, the missing files and the unknown folder
  // set off no action.
  EXPECT_EQ(
      actions,
      (std::vector<std::string>{
          "trash " + p("a.jpg"), "reveal " + p("b.jpg"), "open " + photos.path().string(),
          "viewer " + std::to_string(*store->index_of(p("b.jpg"))), "open " + p("other/c.jpg")}));
}

TEST_F(CorruptManagerTest, ThumbnailRebuildWritesARealThumbnail) {
  make_jpeg(photos / "a.jpg", 640, 480);
  write_file(photos / "text.jpg", "not a picture at all");
  CorruptManager m = manager();
  EXPECT_EQ(m.regenerate_exif_thumbnail(p("gone.jpg")),
            Json({{"ok", false}, {"error", "File not found"}}));
  EXPECT_EQ(m.regenerate_exif_thumbnail(p("text.jpg")),
            Json({{"ok", false}, {"error", "Thumbnail regeneration failed or image too damaged"}}));

  const Json r = m.regenerate_exif_thumbnail(p("a.jpg"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  const auto t = inspect_jpeg(unbase64(r["thumb_b64"]));
  // 640 by 480 shrinks by 4 to 160 by 120.
  EXPECT_EQ(t.width, 160);
  EXPECT_EQ(t.height, 120);
  // Reading the thumbnail back through the preview proves it was written into the file, not merely
  // returned.
  EXPECT_EQ(m.get_corrupt_preview(p("a.jpg"))["thumb_b64"], r["thumb_b64"]);
}

// While private photos are locked away, no list, preview or opening of the
// manager gives one away, whichever source knows the mark: the catalogue,
// the cache or only the file.
TEST_F(CorruptManagerTest, PrivatePhotosStayOutWhileLocked) {
  make_jpeg(photos / "open.jpg", 40, 30);
  make_jpeg(photos / "marked.jpg", 40, 30);
  // Written with a capital here and in lower case further down, so both spellings must count.
  exiftool({"-overwrite_original", "-XMP-xmp:Label=Private", p("marked.jpg")});
  ASSERT_EQ(store->scan(photos.path().string(), false), 2);
  // Once read, the catalogue's own record knows the mark of marked.jpg.
  ASSERT_EQ(store->read_metadata_batch(0, 2), 2);

  // This folder is never scanned, so its photos are unknown to the catalogue: labelled.jpg has the
  // mark only in the file, cached.jpg only in its cache row.
  TempDir other;
  const std::string in_file = (other / "labelled.jpg").string();
  const std::string in_cache = (other / "cached.jpg").string();
  const std::string plain = (other / "plain.jpg").string();
  for (const auto& f : {in_file, in_cache, plain}) make_jpeg(f, 40, 30);
  exiftool({"-overwrite_original", "-XMP-xmp:Label=private", in_file});
  CachedMeta star;
  star.rating = 1;
  CachedMeta private_star = star;
  private_star.personal = 1;
  cache->store_batch({{plain, star}, {in_cache, private_star}});
  for (const auto& f : {p("open.jpg"), p("marked.jpg"), in_file, in_cache}) reg->add(f);
  bool locked = true;
  // `locked` is captured by reference, so flipping it changes the answers of this same manager
  // without building a new one.
  CorruptManager m = manager({.private_hidden = [&] { return locked; }});
  auto names = [](const Json& list) {
    std::set<std::string> out;
    for (const auto& r : list) out.insert(r["name"].get<std::string>());
    return out;
  };
  // The locked pass must come first: its scan registers the two damaged files that the unlocked
  // pass then expects in the register.
  for (const bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "locked" : "unlocked");
    locked = lock;
    using Names = std::set<std::string>;
    // Unlocked, the register holds the damaged files the locked scan added too.
    const Names registered =
        lock ? Names{"open.jpg"} : Names{"open.jpg",   "marked.jpg",    "labelled.jpg",
                                         "cached.jpg", "cut_plain.jpg", "cut_private.jpg"};
    const Names stars = lock ? Names{"plain.jpg"} : Names{"plain.jpg", "cached.jpg"};
    const Names found = lock ? Names{"cut_plain.jpg"} : Names{"cut_plain.jpg", "cut_private.jpg"};
    // Runs before this pass scans its damaged files, which is why the locked pass finds only
    // open.jpg.
    EXPECT_EQ(names(m.get_corrupt_images()), registered);
    EXPECT_EQ(names(m.get_1star_images()), stars);
    // Damaged files in a scanned folder, one of them private.
    TempDir damaged;
    // A frame header of precision 3 no decoder takes; the metadata before
    // it still reads.
    auto undecodable = [&](const std::string& name, bool labelled) {
      make_jpeg(damaged / "whole.jpg", 300, 200);
      if (labelled)
        exiftool(
            {"-overwrite_original", "-XMP-xmp:Label=private", (damaged / "whole.jpg").string()});
      std::string b = file_bytes(damaged / "whole.jpg");
      const auto sof = b.find("\xFF\xC0");
      ASSERT_NE(sof, std::string::npos);
      // Two marker bytes and two length bytes come before the precision byte, hence offset 4 from
      // the start of the marker.
      b[sof + 4] = 3;
      write_file(damaged / name, b);
      fs::remove(damaged / "whole.jpg");
    };
    undecodable("cut_plain.jpg", false);
    undecodable("cut_private.jpg", true);
    // x.jpg does not exist; only its folder matters to the scan.
    EXPECT_EQ(names(m.check_corrupt_in_path((damaged / "x.jpg").string())), found);
    // The private one is registered all the same.
    const auto rows = reg->list();
    // Hiding applies to the answer only. Were the file left unregistered, it would be missing from
    // the register's list after unlocking.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const tess::CorruptImageRow& r) {
      return r.filepath == (damaged / "cut_private.jpg").string();
    }));
    // One photo for each source of the mark: catalogue, file and cache.
    for (const auto& f : {p("marked.jpg"), in_file, in_cache}) {
      SCOPED_TRACE(f);
      EXPECT_EQ(m.get_corrupt_preview(f)["quick_b64"].is_null(), lock);
      EXPECT_EQ(m.analyse_corrupt_image(f)["ok"], !lock);
      EXPECT_EQ(m.regenerate_exif_thumbnail(f)["ok"], !lock);
    }
    // Drops what the earlier pass recorded, so the comparison below sees this opening alone.
    actions.clear();
    m.open_viewer_by_path(p("marked.jpg"));
    const std::string viewer = "viewer " + std::to_string(*store->index_of(p("marked.jpg")));
    // Locked, the list must be empty: opening by path as a fallback would give the photo away just
    // as the viewer would.
    EXPECT_EQ(actions, lock ? std::vector<std::string>{} : std::vector<std::string>{viewer});
    // The counter-check: an unmarked photo keeps its preview in both passes, so the nulls above
    // come from the lock.
    EXPECT_FALSE(m.get_corrupt_preview(p("open.jpg"))["quick_b64"].is_null());
  }
}
