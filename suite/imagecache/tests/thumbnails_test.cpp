/*
 * Builds pictures in a temporary folder, runs the thumbnail code on them and checks the returned
 * JPEG bytes: size, bands, colours and the first luma quantiser, which tells an embedded preview
 * from a decoded photo. Most checks go through do_generate_thumbnail with a callback that records
 * damaged photos in one process-wide list, so several tests clear that list before relying on it.
 * The later tests cover the cap on parallel decodes and the cache folder, with its file names and
 * permissions.
 */
#include "suite/imagecache/thumbnails.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <latch>
#include <thread>

#include "suite/imagecache/tests/image_fixtures.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;
using namespace tess;
using tess::browser::testing::exiftool;
using tess::browser::testing::inspect_jpeg;
using tess::browser::testing::make_jpeg;
using tess::browser::testing::standard_luma_quant;
using tess::testing::TempDir;
using vips::VImage;

namespace {

// Filled on the thread that calls do_generate_thumbnail, so it needs no lock. The threaded test
// uses generate_thumbnail, which does not take these options and leaves the list alone.
std::vector<std::string> flagged;
// With no callback set, a failed photo would go to browser_flag_corrupt instead of staying inside
// the test.
ThumbOptions browser_opts() {
  ThumbOptions o;
  o.flag_corrupt = [](const std::string& p) { flagged.push_back(p); };
  return o;
}

// A failed thumbnail comes back as a default JpegInfo, so a width of 0 means that nothing was
// made.
tess::browser::testing::JpegInfo thumb(const fs::path& p, int width,
                                       ThumbMaker maker = ThumbMaker::Browser) {
  ThumbOptions o = browser_opts();
  o.maker = maker;
  auto bytes = do_generate_thumbnail(p.string(), width, o);
  if (!bytes) return {};
  return inspect_jpeg(*bytes);
}

// A JPEG carrying a w x h embedded EXIF thumbnail.
void add_embedded(const fs::path& photo, const fs::path& dir, int w, int h) {
  const fs::path t = dir / "embedded-source.jpg";
  make_jpeg(t, w, h, 85);
  // The <= form makes exiftool take the tag's value from the contents of the named file.
  exiftool({"-ThumbnailImage<=" + t.string(), photo.string()});
}

}  // namespace

TEST(Thumbnails, CacheKeyIsTheDigestOfPathAndWidth) {
  // The name is the MD5 of "/photos/a.jpg|300" in hex. It is pinned here because a change to the
  // text or its separator would orphan the thumbnails already on disk.
  EXPECT_EQ(thumb_cache_key("/photos/a.jpg", 300), "16d6c628ae7e61285ba9304037698f34.jpg");
  EXPECT_EQ(thumb_cache_key("/photos/a.jpg", 300), thumb_cache_key("/photos/a.jpg", 300));
  EXPECT_NE(thumb_cache_key("/photos/A.jpg", 300), thumb_cache_key("/photos/a.jpg", 300));
  EXPECT_NE(thumb_cache_key("/photos/a.jpg", 600), thumb_cache_key("/photos/a.jpg", 300));
}

TEST(Thumbnails, SizesAndQualitiesOfTheThreeStrategies) {
  TempDir dir;
  const int q80 = standard_luma_quant(80), q78 = standard_luma_quant(78);
  // The quantiser tells the strategies apart below; if both qualities gave the same value, those
  // checks would prove nothing.
  ASSERT_NE(q80, q78);

  // The box is twice the target, 600 x 400, and fits 10 times, so the decode runs at 1/8 (750 x
  // 500) and the resize does the rest.
  make_jpeg(dir / "wide.jpg", 6000, 4000);  // reduced decode
  auto t = thumb(dir / "wide.jpg", 300);
  EXPECT_EQ(t.width, 300);
  EXPECT_EQ(t.height, 200);
  EXPECT_EQ(t.first_luma_quant, q80);
  EXPECT_FALSE(t.has_exif);

  // The upper-case suffix must still count as a JPEG. Decoded at 1/4 to 1000 x 750, the picture is
  // 750 x 1000 once turned, so width 300 gives height 1000 * 300 / 750 = 400.
  make_jpeg(dir / "turned.JPG", 4000, 3000);
  exiftool({"-n", "-Orientation=6", (dir / "turned.JPG").string()});
  t = thumb(dir / "turned.JPG", 300);
  EXPECT_EQ(t.width, 300);
  EXPECT_EQ(t.height, 400);

  add_embedded(dir / "turned.JPG", dir.path(), 160, 120);  // embedded wins at 300
  // The preview is 120 wide once turned, below 300, and is not enlarged.
  t = thumb(dir / "turned.JPG", 300);
  EXPECT_EQ(t.width, 120);
  EXPECT_EQ(t.height, 160);
  EXPECT_EQ(t.first_luma_quant, q78);
  t = thumb(dir / "turned.JPG", 600);  // but never above 400
  EXPECT_EQ(t.width, 600);
  EXPECT_EQ(t.height, 800);
  EXPECT_EQ(t.first_luma_quant, q80);

  make_jpeg(dir / "small.jpg", 250, 100);
  t = thumb(dir / "small.jpg", 300);
  EXPECT_EQ(t.width, 250);
  EXPECT_EQ(t.height, 100);

  make_jpeg(dir / "strip.jpg", 3000, 2);  // box height 0: full decode
  // The box height is 2 * 300 * 2 / 3000 = 0 in integers, so the reduced path gives up. The final
  // height, 2 * 300 / 3000, is also 0 and is raised to 1.
  t = thumb(dir / "strip.jpg", 300);
  EXPECT_EQ(t.width, 300);
  EXPECT_EQ(t.height, 1);

  ensure_vips();
  VImage::black(4000, 3000, VImage::option()->set("bands", 3))
      .cast(VIPS_FORMAT_UCHAR)
      .pngsave((dir / "big.png").c_str(), VImage::option()->set("compression", 1));
  t = thumb(dir / "big.png", 300);
  EXPECT_EQ(t.width, 300);
  EXPECT_EQ(t.height, 225);
  EXPECT_EQ(t.first_luma_quant, q80);
  // A strategy that gives up and passes the photo to the next one must not report it as corrupt.
  EXPECT_TRUE(flagged.empty());
}

// Orientations 3, 6 and 8 are turned; the mirrored ones (2, 5, 7) stay as stored. For 8 the turned
// size is 100 x 200, which already fits width 100, while an unturned 200 x 100 is halved to 100 x
// 50.
TEST(Thumbnails, OrientationRules) {
  TempDir dir;
  struct Case {
    const char* file;
    int orientation;
    int w, h;  // expected at width 100 from a 200 x 100 picture (turned ones fit)
  } cases[] = {
      {"o1.jpg", 1, 100, 50}, {"o2.jpg", 2, 100, 50},  {"o3.jpg", 3, 100, 50},
      {"o5.jpg", 5, 100, 50}, {"o7.jpg", 7, 100, 50},  {"o8.jpg", 8, 100, 200},
      {"o6.tif", 6, 100, 50}, {"o6.png", 6, 100, 200},
  };
  // The test calls libvips itself before any thumbnail call would have started it.
  ensure_vips();
  for (const auto& c : cases) {
    const fs::path p = dir / c.file;
    VImage img = VImage::black(200, 100, VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR);
    img.write_to_file(p.c_str());
    exiftool({"-n", "-Orientation=" + std::to_string(c.orientation), p.string()});
    // The tag's value is returned even where no turn follows, as for 2, 5 and 7. A TIFF reads as 1
    // because the tag is honoured just for the JPEG, PNG and WebP loaders.
    EXPECT_EQ(get_orientation(p.string()), p.extension() == ".tif" ? 1 : c.orientation) << c.file;
    auto t = thumb(p, 100);
    EXPECT_EQ(t.width, c.w) << c.file;
    EXPECT_EQ(t.height, c.h) << c.file;
  }
  // A file that cannot be opened counts as upright; no exception reaches the caller.
  EXPECT_EQ(get_orientation((dir / "missing.jpg").string()), 1);
}

// Colours and layout survive the decode, the reduction and the turn: a photo
// red on the left, blue on the right, with a green top band, in colour and in
// grey, upright and turned a quarter.
TEST(Thumbnails, ThePictureIsKeptThroughDecodeReductionAndTurn) {
  TempDir dir;
  ensure_vips();
  // At width 300 the decode runs at 1/4, giving 600 x 400, and the resize halves that, so both
  // kinds of reduction are exercised.
  const int w = 2400, h = 1600;
  // Band 0 of this image holds each pixel's x and band 1 its y; the comparisons below turn them
  // into masks.
  VImage x = VImage::xyz(w, h);
  VImage left = x.extract_band(0) < (w / 2), top = x.extract_band(1) < (h / 4);
  VImage red = top.ifthenelse(0, left.ifthenelse(220, 20));
  VImage green = top.ifthenelse(200, 20);
  VImage blue = top.ifthenelse(0, left.ifthenelse(20, 220));
  VImage colour = VImage::bandjoin({red, green, blue})
                      .cast(VIPS_FORMAT_UCHAR)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  colour.jpegsave((dir / "colour.jpg").c_str(), VImage::option()->set("Q", 95));
  (red * 0.299 + green * 0.587 + blue * 0.114)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))
      .jpegsave((dir / "grey.jpg").c_str(), VImage::option()->set("Q", 95));
  for (auto* f : {"colour.jpg", "grey.jpg"}) {
    // The turned copies hold the same pixels and differ in the orientation tag.
    fs::copy_file(dir / f, dir / ("turned-" + std::string(f)));
    exiftool({"-n", "-Orientation=6", (dir / ("turned-" + std::string(f))).string()});
  }
  struct Spot {
    double fx, fy;  // where, as a fraction of the thumbnail
    std::array<int, 3> rgb;
  };
  // Turned a quarter clockwise, the top band is on the right and the red
  // half on top.
  const std::vector<Spot> upright = {
      {0.25, 0.6, {220, 20, 20}}, {0.75, 0.6, {20, 20, 220}}, {0.5, 0.1, {0, 200, 0}}};
  // A clockwise quarter turn moves the point (x, y) to (1 - y, x): red at (0.25, 0.6) lands on
  // (0.4, 0.25).
  const std::vector<Spot> turned = {
      {0.4, 0.25, {220, 20, 20}}, {0.4, 0.75, {20, 20, 220}}, {0.9, 0.5, {0, 200, 0}}};
  struct Case {
    const char* file;
    bool grey;
    int tw, th;
    const std::vector<Spot>& spots;
  } cases[] = {{"colour.jpg", false, 300, 200, upright},
               {"grey.jpg", true, 300, 200, upright},
               {"turned-colour.jpg", false, 300, 450, turned},
               {"turned-grey.jpg", true, 300, 450, turned}};
  for (const auto& c : cases) {
    auto bytes = do_generate_thumbnail((dir / c.file).string(), 300, browser_opts());
    ASSERT_TRUE(bytes) << c.file;
    // libvips reads from this buffer without copying it, so `bytes` must outlive `t`.
    VImage t = VImage::new_from_buffer(bytes->data(), bytes->size(), "");
    ASSERT_EQ(t.width(), c.tw) << c.file;
    ASSERT_EQ(t.height(), c.th) << c.file;
    ASSERT_EQ(t.bands(), c.grey ? 1 : 3) << c.file;
    for (const auto& s : c.spots) {
      // The spots lie well inside their fields, away from blended edges: (0.25, 0.6) of 300 x 200
      // is pixel (75, 120), while the edges are at x = 150 and y = 50.
      const auto px = t.getpoint(static_cast<int>(s.fx * c.tw), static_cast<int>(s.fy * c.th));
      // The same weights as the grey fixture: red gives about 80, blue 43 and green 117, further
      // apart than the tolerance of 12, so swapped fields would fail.
      const double grey_of = 0.299 * s.rgb[0] + 0.587 * s.rgb[1] + 0.114 * s.rgb[2];
      for (int b = 0; b < t.bands(); ++b)
        EXPECT_NEAR(px[b], c.grey ? grey_of : s.rgb[b], 12)
            << c.file << " at " << s.fx << "," << s.fy << " band " << b;
    }
  }
}

TEST(Thumbnails, OddPixelFormatsAreConvertedNotFlagged) {
  TempDir dir;
  ensure_vips();
  flagged.clear();
  // The pictures are 64 x 48, smaller than the requested 300, so a size change would be a mistake
  // of the conversion.
  const VImage grey = (VImage::black(64, 48) + 100).cast(VIPS_FORMAT_UCHAR);
  const VImage colour =
      VImage::bandjoin(
          {grey, (grey * 2).cast(VIPS_FORMAT_UCHAR), (grey / 2).cast(VIPS_FORMAT_UCHAR)})
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // 16-bit RGB with alpha, grey with alpha, 16-bit grey, palette, CMYK, HEIC.
  VImage rgba16 = (VImage::bandjoin({grey, grey, grey, grey}).cast(VIPS_FORMAT_USHORT) * 256)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  // The fourth band loads as alpha, which jpeg_ready drops before it brings the samples down to 8
  // bits: 100 * 256 = 25600 becomes about 100 again.
  rgba16.pngsave((dir / "rgba16.png").c_str());
  grey.bandjoin(grey).pngsave((dir / "greya.png").c_str());
  (grey.cast(VIPS_FORMAT_USHORT) * 256)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16))
      .pngsave((dir / "grey16.png").c_str());
  colour.pngsave((dir / "palette.png").c_str(), VImage::option()->set("palette", true));
  // Four bands make decode_whole decline although the name says JPEG; libvips decodes it and
  // jpeg_ready converts it to RGB.
  VImage::bandjoin({grey, grey, grey, grey})
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK))
      .jpegsave((dir / "cmyk.jpg").c_str());
  colour.heifsave((dir / "photo.heic").c_str());
  colour.tiffsave((dir / "photo.tif").c_str());

  struct Case {
    const char* file;
    int bands;
  } cases[] = {{"rgba16.png", 3}, {"greya.png", 1},  {"grey16.png", 1}, {"palette.png", 3},
               {"cmyk.jpg", 3},   {"photo.heic", 3}, {"photo.tif", 3}};
  for (const auto& c : cases) {
    auto t = thumb(dir / c.file, 300);
    EXPECT_EQ(t.width, 64) << c.file;
    EXPECT_EQ(t.height, 48) << c.file;
    EXPECT_EQ(t.bands, c.bands) << c.file;
    EXPECT_GT(t.first_luma_quant, 0) << c.file;
  }
  // A report here would mean that every strategy tried had failed on a valid file.
  EXPECT_TRUE(flagged.empty());
}

// A version 2 RGB profile of the matrix kind: D50-adapted primaries and one
// gamma for the three channels.
std::string rgb_profile(const std::string& description, const double (&xyz)[3][3], double gamma) {
  // The header's 128 bytes are reserved now and filled last, since its size field needs the
  // finished length.
  std::string p(128, '\0');
  auto u32 = [](std::string& out, std::uint32_t v) {
    // ICC numbers are big-endian, so the high byte goes first.
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s & 0xff);
  };
  auto fixed = [&](std::string& out, double v) {
    // Signed 16.16 fixed point, rounded: 0.9642 * 65536 is about 63189.8 and is stored as 63190.
    u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 65536 + 0.5)));
  };
  auto xyz_tag = [&](double x, double y, double z) {
    std::string t = "XYZ ";
    u32(t, 0), fixed(t, x), fixed(t, y), fixed(t, z);
    return t;
  };
  std::string desc = "desc";
  // The stored length counts the closing NUL, so "ROMM-RGB" is written as 9.
  u32(desc, 0), u32(desc, static_cast<std::uint32_t>(description.size() + 1));
  desc += description + '\0';
  desc += std::string(4 + 4 + 2 + 1 + 67, '\0');  // no Unicode or ScriptCode text
  std::string curve = "curv";
  // A count of one makes the entry a plain gamma in 8.8 fixed point: 2.2 * 256 is cut to 563,
  // stored as the bytes 2 and 51.
  u32(curve, 0), u32(curve, 1);
  curve += static_cast<char>(static_cast<int>(gamma * 256) >> 8);
  curve += static_cast<char>(static_cast<int>(gamma * 256) & 0xff);
  const std::vector<std::pair<const char*, std::string>> tags = {
      {"desc", desc},
      {"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
      {"rXYZ", xyz_tag(xyz[0][0], xyz[0][1], xyz[0][2])},
      {"gXYZ", xyz_tag(xyz[1][0], xyz[1][1], xyz[1][2])},
      {"bXYZ", xyz_tag(xyz[2][0], xyz[2][1], xyz[2][2])},
      {"rTRC", curve},
      {"gTRC", curve},
      {"bTRC", curve}};
  std::string table, data;
  u32(table, static_cast<std::uint32_t>(tags.size()));
  // Offsets count from the start of the profile: with eight tags the data begins at 128 + 4 + 96 =
  // 228.
  const std::size_t start = 128 + 4 + 12 * tags.size();
  for (const auto& [sig, body] : tags) {
    table += sig;
    u32(table, static_cast<std::uint32_t>(start + data.size()));
    u32(table, static_cast<std::uint32_t>(body.size()));
    data += body;
    // Padding keeps the next offset a multiple of 4. The size was recorded before it, so a 14-byte
    // curve is listed as 14 and takes up 16.
    data.resize((data.size() + 3) / 4 * 4, '\0');
  }
  p += table + data;
  std::string head;
  u32(head, static_cast<std::uint32_t>(p.size()));
  p.replace(0, 4, head);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  p.replace(8, 4, std::string("\x02\x10\x00\x00", 4));
  // The colour space lands at byte 16, where wide_rgb_profile looks for "RGB ".
  p.replace(12, 12, "mntrRGB XYZ ");
  p.replace(36, 4, "acsp");
  std::string d50;
  fixed(d50, 0.9642), fixed(d50, 1.0), fixed(d50, 0.8249);
  p.replace(68, 12, d50);
  return p;
}

VImage with_profile(VImage img, const std::string& profile) {
  // VImage is a shared handle; without its own copy, the profile would be attached to the caller's
  // picture and carry over to the next case.
  img = img.copy();
  vips_image_set_blob_copy(img.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
  return img;
}

std::array<double, 3> mean_rgb(const VImage& img) {
  return {img.extract_band(0).avg(), img.extract_band(1).avg(), img.extract_band(2).avg()};
}

// A photo in a wide-gamut space must look as it does colour-managed, not as
// its numbers read as sRGB.
TEST(Thumbnails, WideGamutPhotosAreConvertedToSrgb) {
  TempDir dir;
  tess::ensure_vips();
  flagged.clear();
  const double adobe[3][3] = {
      {0.60974, 0.31111, 0.01947}, {0.20528, 0.62567, 0.06087}, {0.14919, 0.06322, 0.74457}};
  const double romm[3][3] = {
      {0.7977, 0.2880, 0.0}, {0.1352, 0.7119, 0.0}, {0.0313, 0.0001, 0.8249}};
  const std::string adobe_icc = rgb_profile("AdobeRGB (1998)", adobe, 2.2);
  const std::string romm_icc = rgb_profile("ROMM-RGB", romm, 1.8);
  // The description's entry survives the cut but points at byte 228, past the 160 that are left.
  // The description therefore reads as empty and the profile counts as wide, so a conversion is
  // attempted and must leave the colours alone.
  const std::string broken = adobe_icc.substr(0, 160);  // cut inside its table of tags

  // Three fields of moderate colour, as a landscape's sky, grass and roof.
  const int w = 1200, h = 800;
  VImage x = VImage::xyz(w, h).extract_band(0);
  VImage r = (x < w / 3).ifthenelse(70, (x < 2 * w / 3).ifthenelse(90, 190));
  VImage g = (x < w / 3).ifthenelse(120, (x < 2 * w / 3).ifthenelse(160, 90));
  VImage b = (x < w / 3).ifthenelse(190, (x < 2 * w / 3).ifthenelse(70, 60));
  const VImage picture =
      VImage::bandjoin({r, g, b})
          .cast(VIPS_FORMAT_UCHAR)
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  struct Case {
    const char* file;
    const std::string& profile;
    bool managed;  // false: the colours stay as they are
  } cases[] = {{"adobe.jpg", adobe_icc, true},
               {"romm.jpg", romm_icc, true},
               {"adobe.png", adobe_icc, true},
               {"broken.jpg", broken, false}};
  for (const auto& c : cases) {
    const fs::path file = dir / c.file;
    const VImage tagged = with_profile(picture, c.profile);
    // The two formats get the profile differently: a JPEG decoded in memory has none and borrows
    // the one in the file's header, while a loaded PNG carries its own.
    if (file.extension() == ".png")
      tagged.pngsave(file.c_str());
    else
      tagged.jpegsave(file.c_str(), VImage::option()->set("Q", 95));
    auto bytes = do_generate_thumbnail(file.string(), 300, browser_opts());
    ASSERT_TRUE(bytes) << c.file;
    const auto ours = mean_rgb(VImage::new_from_buffer(bytes->data(), bytes->size(), ""));
    const auto raw = mean_rgb(picture);
    // The reference converts the full-size picture, while the thumbnail is converted after
    // reduction; over flat fields their averages should still agree.
    const auto managed =
        c.managed
            ? mean_rgb(VImage::new_from_file(file.c_str())
                           .icc_transform("srgb",
                                          VImage::option()->set("embedded", true)->set("depth", 8)))
            : raw;
    // The largest shift the profile causes in a band. It must exceed 6 while the thumbnail may be
    // off by 2, so skipping the conversion cannot pass unnoticed.
    double apart = 0;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(ours[k], managed[k], 2.0) << c.file << " band " << k;
      apart = std::max(apart, std::abs(managed[k] - raw[k]));
    }
    if (c.managed) {
      EXPECT_GT(apart, 6.0) << c.file << ": the profile should matter";
    }
  }
  EXPECT_TRUE(flagged.empty());
}

TEST(Thumbnails, DamagedPhotos) {
  TempDir dir;
  flagged.clear();
  tess::testing::write_file(dir / "junk.jpg", std::string(5000, 'j'));
  EXPECT_FALSE(do_generate_thumbnail((dir / "junk.jpg").string(), 300, browser_opts()));
  // One failed call makes one report, however many strategies were tried.
  EXPECT_EQ(flagged, std::vector<std::string>{(dir / "junk.jpg").string()});
  EXPECT_FALSE(do_generate_thumbnail((dir / "missing.jpg").string(), 300, browser_opts()));
  // A file that cannot be found is reported just like a damaged one.
  EXPECT_EQ(flagged.size(), 2u);

  // A truncated JPEG: the browser shows what is there, the cache builder
  // makes nothing (and reports nothing).
  make_jpeg(dir / "whole.jpg", 1600, 1200);
  std::string bytes = tess::testing::read_file(dir / "whole.jpg");
  tess::testing::write_file(dir / "cut.jpg", bytes.substr(0, bytes.size() / 2));
  flagged.clear();
  // Width 600 rules out the embedded preview. The strict in-memory decode refuses lost data, and
  // libvips, told to tolerate it for the browser, returns the full frame: 1200 * 600 / 1600 = 450.
  auto t = thumb(dir / "cut.jpg", 600);
  EXPECT_EQ(t.width, 600);
  EXPECT_EQ(t.height, 450);
  // For the cache builder libvips fails on truncation, so each attempt ends empty; reports are
  // made for the browser alone.
  EXPECT_EQ(thumb(dir / "cut.jpg", 600, ThumbMaker::CacheBuilder).width, 0);
  EXPECT_TRUE(flagged.empty());
}

// Takes every decode permit, then shows that a priority call finishes while an ordinary one waits.
TEST(Thumbnails, PriorityCallsSkipTheDecodeCap) {
  TempDir dir;
  make_jpeg(dir / "a.jpg", 200, 100);
  const std::string p = (dir / "a.jpg").string();
  const int n = thumb_workers();
  std::latch holding(n);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> holders;
  for (int i = 0; i < n; ++i)
    holders.emplace_back([&] {
      // The client check runs once the permit is held, so blocking inside it keeps the permit
      // taken.
      generate_thumbnail(p, 100, [&] {
        holding.count_down();
        released.wait();
        return false;  // the client went away: no decode
      });
    });
  // Without this wait the calls below could find a free permit and the test would show nothing.
  holding.wait();  // every permit taken

  std::atomic<bool> waiter_done{false};
  std::thread waiter([&] {
    auto r = generate_thumbnail(p, 100);
    waiter_done = r.has_value();
  });
  // If this call needed a permit it would hang here, because the holders are released further
  // down.
  EXPECT_TRUE(generate_thumbnail(p, 100, {}, true).has_value());
  // Gives the waiter time to finish wrongly if the cap did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(waiter_done.load());
  // Must come before the joins: the holders wait for it, and the waiter needs a permit they give
  // back.
  release.set_value();
  for (auto& t : holders) t.join();
  waiter.join();
  EXPECT_TRUE(waiter_done.load());
}

TEST(Thumbnails, CacheFilesAndFolder) {
  TempDir dir;
  auto written = write_thumb_file(dir.path(), "/photos/a.jpg", 300, "JPEGDATA");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, dir / "16d6c628ae7e61285ba9304037698f34.jpg");
  EXPECT_EQ(tess::testing::read_file(*written), "JPEGDATA");
  // A leftover temporary file would show up as a second entry.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left
  // The writer does not create a missing folder; it returns nothing.
  EXPECT_FALSE(write_thumb_file(dir / "missing", "/a.jpg", 300, "x"));

  // Thumbnails are the user's photos: no one else may read them.
  EXPECT_EQ(fs::status(*written).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "data" / "thumbcache");
  fs::permissions(dir / "data" / "thumbcache", fs::perms::all);  // left open by an older start
  EXPECT_EQ(choose_thumb_cache_dir(dir / "data" / "thumbcache"), dir / "data" / "thumbcache");
  // An existing folder is narrowed to its owner, not just accepted as found.
  EXPECT_EQ(fs::status(dir / "data" / "thumbcache").permissions(), fs::perms::owner_all);
  // A plain file in the parent's place makes creating the wanted folder fail, which forces the
  // fallback.
  tess::testing::write_file(dir / "blocked", "a file where the data folder should be");
  tess::testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path fallback = choose_thumb_cache_dir(dir / "blocked" / "thumbcache");
  EXPECT_TRUE(fallback.filename().string().starts_with("marrowick_thumbcache"));
  EXPECT_TRUE(fs::is_directory(fallback));
}
