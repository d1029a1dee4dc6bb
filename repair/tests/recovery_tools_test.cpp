// The recovery tools of the late stages on their own: content measures, the
// EXIF thumbnail reader, stream rewrites, the stream search and the bit-flip
// search (fast form against one full decode per variant).
#include <gtest/gtest.h>

#include <random>

#include "repair/alternate_streams.h"
#include "repair/bitflip_search.h"
#include "repair/content_tests.h"
#include "repair/exif_thumbnail.h"
#include "repair/stream_mods.h"
#include "repair/tests/late_fixtures.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/testing/testing.h"

namespace tess::repair {
namespace {

using namespace testing;

// Fills the picture row by row, one byte per pixel at index y * w + x. The cast keeps only the low
// eight bits, so f should stay within 0 to 255; the mosaic below peaks at 31 * 3 + 31 * 2 = 155.
Image grey_image(int w, int h, const std::function<int(int, int)>& f) {
  Image img;
  img.width = w;
  img.height = h;
  img.mode = PixelMode::Grey;
  img.pixels.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.pixels[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(f(x, y));
  return img;
}

TEST(ContentTests, StructureAndScore) {
  std::mt19937 rng(7);
  const Image uniform = grey_image(100, 100, [](int, int) { return 77; });
  const Image noise = grey_image(256, 256, [&](int, int) { return static_cast<int>(rng() % 256); });
  const Image ramp = grey_image(256, 256, [](int x, int) { return x; });
  // Flat 8×8 tiles hold many grey levels, but brightness changes only on tile borders, so a spread
  // of levels alone must not pass as structure.
  const Image mosaic = grey_image(256, 256, [](int x, int y) { return (x / 8) * 3 + (y / 8) * 2; });
  const Image three = grey_image(256, 256, [](int x, int) {
    return x < 85 ? 10 : x < 170 ? 20 : 30;
  });
  // Fifteen columns of one value are as flat as the uniform picture, yet true and 0.5 are
  // expected, the same pair as for the unreadable buffer below.
  const Image narrow = grey_image(15, 100, [](int, int) { return 0; });

  EXPECT_FALSE(_image_has_structure(uniform));
  EXPECT_NEAR(_score_image_quality(uniform), 0.1, 1e-9);
  EXPECT_FALSE(_image_has_structure(noise));
  EXPECT_TRUE(_image_has_structure(ramp));
  EXPECT_FALSE(_image_has_structure(mosaic));
  EXPECT_FALSE(_image_has_structure(three));
  EXPECT_TRUE(_image_has_structure(narrow));
  EXPECT_EQ(_score_image_quality(narrow), 0.5);
  Image broken = ramp;
  broken.pixels.resize(10);  // pixels that cannot be read
  EXPECT_TRUE(_image_has_structure(broken));
  EXPECT_EQ(_score_image_quality(broken), 0.5);

  // A photo-like decode grades high.
  const DecodeResult photo =
      decode_jpeg(make_jpeg({.width = 320, .height = 240}), DecodeMode::Strict);
  ASSERT_TRUE(photo);
  EXPECT_TRUE(_image_has_structure(*photo.image));
  EXPECT_GT(_score_image_quality(*photo.image), 0.6);
}

TEST(ContentTests, PixelCoverage) {
  auto canvas = make_canvas(50, 50, PixelMode::Rgb, {128, 128, 128, 0});
  EXPECT_EQ(_estimate_pixel_coverage(*canvas), 0.0);
  auto cmyk = make_canvas(50, 50, PixelMode::Cmyk, {0, 0, 0, 0});
  EXPECT_EQ(_estimate_pixel_coverage(*cmyk), 1.0);
  // Even columns are 0 and odd ones 200, so 25 of the 50 columns count as covered: black counts as
  // unfilled.
  const Image half = grey_image(50, 50, [](int x, int) { return x % 2 ? 200 : 0; });
  EXPECT_EQ(_estimate_pixel_coverage(half), 0.5);
  // Top quarter real on a 1000×1000 gray canvas: about 25 %.
  auto big = make_canvas(1000, 1000, PixelMode::Rgb, {128, 128, 128, 0});
  // The values run from 1 to 120 and so miss both 0 and the canvas gray of 128; real pixels with
  // those values could pass for empty ones and lower the share of 250 / 1000 rows.
  const Image top = grey_image(1000, 250, [](int x, int y) { return 1 + (x + y) % 120; });
  paste(*big, top, 0, 0);
  EXPECT_NEAR(_estimate_pixel_coverage(*big), 0.25, 0.01);
  Image broken = half;
  broken.pixels.clear();
  EXPECT_EQ(_estimate_pixel_coverage(broken), 0.5);
}

TEST(ExifThumbnail, BothByteOrdersGiveTheSameBytes) {
  const Bytes thumb = make_jpeg({.width = 40, .height = 40});
  const Bytes ii = exif_payload(thumb, TiffByteOrder::Little);
  EXPECT_EQ(_extract_exif_thumbnail(ii), thumb);

  // The real ExifTool writes its own EXIF block (big-endian) around the thumbnail.
  tess::testing::TempDir dir;
  const auto img = dir / "a.jpg", th = dir / "t.jpg";
  write_bytes(img, make_jpeg({.width = 200, .height = 150}));
  write_bytes(th, thumb);
  ASSERT_TRUE(run_exiftool({"-ThumbnailImage<=" + th.string()}, img.string()));
  const Bytes file = read_bytes(img);
  const auto app1 = find_marker(file, 0xE1);
  ASSERT_NE(app1, std::string::npos);
  // The segment length is big-endian and counts its own two bytes. The payload therefore starts at
  // app1 + 4, after marker and length, and holds len - 2 bytes.
  const std::size_t len = (file[app1 + 2] << 8) | file[app1 + 3];
  const ByteView payload(file.data() + app1 + 4, len - 2);
  // Six bytes of Exif identifier come first, so byte 6 opens the TIFF header; 'M' proves that this
  // block is big-endian and that the second byte order is really covered.
  ASSERT_EQ(payload[6], 'M');
  EXPECT_EQ(_extract_exif_thumbnail(payload), thumb);
}

TEST(ExifThumbnail, Limits) {
  const Bytes thumb(200, 0xAB);
  const Bytes payload = exif_payload(thumb, TiffByteOrder::Little);
  // The thumbnail is the payload's last bytes: offset + length equals the block length.
  EXPECT_EQ(_extract_exif_thumbnail(payload), thumb);
  // The declared length now reaches one byte past the end of the block, and the thumbnail is
  // refused instead of being shortened.
  Bytes longer = exif_payload(thumb, TiffByteOrder::Big, /*extra_length=*/1);
  EXPECT_FALSE(_extract_exif_thumbnail(longer));
  EXPECT_FALSE(_extract_exif_thumbnail(ByteView(payload).first(13)));
  EXPECT_FALSE(
      _extract_exif_thumbnail(exif_payload(thumb, TiffByteOrder::Little, 0, /*ifd1=*/false)));
  // A zero-length thumbnail is a result that holds no bytes, not a missing result, so a caller
  // that tests only the optional goes on with empty data.
  EXPECT_EQ(_extract_exif_thumbnail(exif_payload({}, TiffByteOrder::Big)), Bytes{});
  Bytes bad_magic = payload;
  // Byte 8 is the low byte of the little-endian TIFF magic number, after 6 identifier bytes and 2
  // byte-order bytes; 43 replaces the required 42.
  bad_magic[8] = 43;
  EXPECT_FALSE(_extract_exif_thumbnail(bad_magic));
}

TEST(StreamMods, GenericHeader) {
  const Bytes h = _build_generic_header(Bytes(1'000'000, 0));
  ASSERT_EQ(h.size(), GENERIC_HEADER_SIZE);
  // The offsets follow from the lengths. Two tables of 65 bytes plus the length field make 132
  // from offset 4, so the next length stands at 138, after its marker; 138 + 418 = 556 is the
  // frame marker and 558 its length.
  EXPECT_EQ((h[4] << 8) | h[5], 132);
  EXPECT_EQ((h[138] << 8) | h[139], 418);
  EXPECT_EQ((h[558] << 8) | h[559], 17);
  EXPECT_EQ(Bytes(h.begin() + 7, h.begin() + 13), (Bytes{5, 3, 4, 4, 4, 3}));
  EXPECT_EQ(Bytes(h.begin() + 72, h.begin() + 78), (Bytes{5, 5, 5, 7, 6, 7}));
  EXPECT_EQ((h[561] << 8) | h[562], 1504);
  EXPECT_EQ((h[563] << 8) | h[564], 2000);

  // The expected sizes match three pixels per byte at 4:3, each side rounded to a multiple of 16
  // and held between 16 and 8192. 400 bytes give 40×30: 40 / 16 = 2.5 goes to the even 2, so 32,
  // and 30 also becomes 32. At 100,000,000 both sides hit the limit and the 4:3 shape is lost.
  const std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> sizes{
      {0, 16, 16},
      {144, 32, 16},
      {400, 32, 32},
      {1024, 64, 48},
      {5'000'000, 4480, 3360},
      {20'000'000, 8192, 6704},
      {100'000'000, 8192, 8192}};
  for (const auto& [bytes, w, h2] : sizes)
    EXPECT_EQ(generic_frame_size(Bytes(bytes, 0)), std::make_pair(w, h2)) << bytes;

  // EXIF pixel dimensions win, unrounded.
  tess::testing::TempDir dir;
  const auto img = dir / "e.jpg";
  write_bytes(img, make_jpeg());
  ASSERT_TRUE(run_exiftool({"-ExifImageWidth=1001", "-ExifImageHeight=667"}, img.string()));
  EXPECT_EQ(generic_frame_size(read_bytes(img)), std::make_pair(1001u, 667u));
}

TEST(StreamMods, Rewrites) {
  EXPECT_EQ(_force_baseline(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  EXPECT_EQ(_force_baseline(Bytes{1, 0xFF, 0xC2}), (Bytes{1, 0xFF, 0xC0}));
  const Bytes twice{0xFF, 0xC2, 0xFF, 0xC2};
  EXPECT_EQ(_force_baseline(twice), (Bytes{0xFF, 0xC0, 0xFF, 0xC2}));

  // APP0, APP1, APP14 go, COM stays; decodes the same.
  Bytes jpeg = make_jpeg();
  // Offset 2 is right after SOI. Each inserted length counts its own two bytes: 6 covers "Exif", 4
  // covers two bytes and 5 covers "hi!".
  jpeg = insert(jpeg, 2, Bytes{0xFF, 0xE1, 0, 6,    'E',  'x', 'i', 'f', 0xFF, 0xEE, 0,
                               4,    1,    2, 0xFF, 0xFE, 0,   5,   'h', 'i',  '!'});
  const Bytes stripped = _strip_app_segments(jpeg);
  for (std::uint8_t m : {0xE0, 0xE1, 0xEE}) EXPECT_EQ(find_marker(stripped, m), std::string::npos);
  EXPECT_NE(find_marker(stripped, 0xFE), std::string::npos);
  EXPECT_TRUE(decode_jpeg(stripped, DecodeMode::Strict));

  const Bytes restart = make_jpeg({.restart_interval = 2});
  const Bytes no_dri = _strip_dri(restart);
  EXPECT_EQ(find_marker(no_dri, 0xDD), std::string::npos);
  // RST0 survives: only the segment that defines the interval goes, while the restart markers
  // inside the scan data stay.
  EXPECT_NE(find_marker(no_dri, 0xD0), std::string::npos);

  // Nothing removed: same stream, length fields recomputed.
  EXPECT_EQ(_filter_reassemble(jpeg, MarkerSet{}), jpeg);
  EXPECT_TRUE(_filter_reassemble(Bytes{1, 2, 3}, MarkerSet{}).empty());
}

TEST(StreamMods, FirstProgressiveScanDecodes) {
  JpegParser p(make_jpeg({.width = 96, .height = 64, .progressive = true}));
  p.parse();
  ASSERT_GT(p.scan_data_list.size(), 2u);
  const Bytes first = _extract_first_progressive_scan(p.segments, p.scan_data_list);
  EXPECT_EQ(JpegParser(first).parse().back()->marker, MARKER_EOI);
  const DecodeResult d = decode_jpeg(first, DecodeMode::Tolerant);
  ASSERT_TRUE(d);
  EXPECT_EQ(d.image->width, 96);
  EXPECT_TRUE(_extract_first_progressive_scan(p.segments, {}).empty());
}

TEST(StreamSearch, FindsTheCleanStreamAfterADamagedOne) {
  Bytes damaged = make_jpeg({.width = 64, .height = 48});
  damaged = fill(damaged, find_marker(damaged, 0xC0), 12, 0x00);  // frame header gone
  const Bytes clean = make_jpeg({.width = 640, .height = 480});
  Bytes file = damaged;
  file.insert(file.end(), clean.begin(), clean.end());
  const auto found = _find_largest_jpeg_structure(file);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (StreamCandidate{damaged.size(), 640, 480}));

  EXPECT_FALSE(_find_largest_jpeg_structure(Bytes{0xFF, 0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A width of 65501 makes no candidate.
  Bytes wide = make_jpeg();
  const std::size_t sof = find_marker(wide, 0xC0);
  // The width starts 7 bytes after the marker does: marker 2, length 2, precision 1, height 2.
  // 0xFFDD is 65501.
  wide[sof + 7] = 0xFF;
  wide[sof + 8] = 0xDD;
  EXPECT_FALSE(_find_largest_jpeg_structure(wide));
  // Equal scores: the larger frame wins.
  Bytes two = make_jpeg({.width = 64, .height = 48});
  const Bytes bigger = make_jpeg({.width = 80, .height = 48});
  two.insert(two.end(), bigger.begin(), bigger.end());
  const auto pick = _find_largest_jpeg_structure(two);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->width, 80);
  // Equal scores and sizes: the first in the file wins.
  Bytes twins = make_jpeg({.width = 64, .height = 48});
  // A vector cannot insert a range of its own elements, so the second twin comes from a separate
  // copy.
  const Bytes copy = twins;
  twins.insert(twins.end(), copy.begin(), copy.end());
  const auto first = _find_largest_jpeg_structure(twins);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 0u);
}

TEST(BitFlipSearch, FastFormFindsThePlainWinner) {
  for (int restart : {0, 1}) {
    const Bytes base =
        make_jpeg({.width = 64, .height = 48, .components = 1, .restart_interval = restart});
    const std::size_t scan = scan_start(base);
    // The scan bytes damaged below must lie inside the search window, or neither form could reach
    // the flip that restores them.
    ASSERT_LT(scan + 40, BIT_FLIP_WINDOW);
    struct Case {
      const char* what;
      std::size_t offset;
      std::uint8_t mask;
    };
    // 0xD8 becomes 0xDC; the table marker 0xDB becomes 0xDA, a scan header; the high height byte
    // turns 48 into 32816; the count of two-bit codes gains 16, where at most four can exist.
    std::vector<Case> cases{
        {"SOI", 1, 0x04},
        {"DQT marker", find_marker(base, 0xDB) + 1, 0x01},
        {"frame height", find_marker(base, 0xC0) + 5, 0x80},
        {"Huffman counts", find_marker(base, 0xC4) + 6, 0x10},
    };
    // The first flip in the scan data that the strict decode notices.
    for (std::size_t off = scan + 4; off < scan + 40 && cases.size() == 4; ++off)
      for (int bit = 0; bit < 8; ++bit) {
        // A flip in scan data may still decode, so bits are tried in order until a strict decode
        // fails. The break leaves only the bit loop; the fifth case then ends the outer loop
        // through its size test.
        Bytes b = base;
        b[off] ^= static_cast<std::uint8_t>(1 << bit);
        if (!decode_jpeg(b, DecodeMode::Strict)) {
          cases.push_back({"scan data", off, static_cast<std::uint8_t>(1 << bit)});
          break;
        }
      }
    ASSERT_EQ(cases.size(), 5u);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (restart ? " with restart markers" : ""));
      Bytes broken = base;
      broken[c.offset] ^= c.mask;
      ASSERT_FALSE(decode_jpeg(broken, DecodeMode::Strict));
      // More than one flip may make a file decode, so the other two runs are held against this
      // plain search and not against base.
      const auto plain = _try_bit_flips_header(broken, {.fast = false});
      const auto fast = _try_bit_flips_header(broken, {.threads = 4});
      const auto threaded =
          _try_bit_flips_header(broken, {.threads = 4, .solo_start = std::chrono::milliseconds(0)});
      ASSERT_EQ(threaded.has_value(), plain.has_value());
      if (threaded) {
        // Offset and bit fold into one position in the search: offset 1, bit 2 is 10.
        EXPECT_EQ(threaded->offset * 8 + threaded->bit, plain->offset * 8 + plain->bit);
      }
      ASSERT_EQ(plain.has_value(), fast.has_value());
      // Finding nothing is accepted here, as long as all three runs agree on it.
      if (!plain) continue;
      EXPECT_EQ(fast->offset, plain->offset);
      EXPECT_EQ(fast->bit, plain->bit);
      EXPECT_EQ(fast->data, plain->data);
      EXPECT_TRUE(decode_jpeg(fast->data, DecodeMode::Strict));
    }
  }
  // The flipped byte itself is the fix for the SOI case, at bit 2.
  const Bytes base = make_jpeg({.width = 64, .height = 48, .components = 1});
  Bytes soi = base;
  soi[1] ^= 0x04;
  const auto fix = _try_bit_flips_header(soi);
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->offset, 1u);
  // Bits count from the least significant one, so the mask 0x04 is bit 2.
  EXPECT_EQ(fix->bit, 2);
  EXPECT_EQ(fix->data, base);
}

TEST(BitFlipSearch, NeutralBytesShareTheUnflippedVerdict) {
  // An EXIF block fills the window, and the damage lies beyond it: no flip helps.
  Bytes file = insert(make_jpeg({.width = 64, .height = 48}), 2, app1_filler(700));
  // The search starts at offset 700 to pass over filler bytes that might otherwise match the
  // marker.
  const std::size_t sof = find_marker(file, 0xC0, 700);
  file[sof + 1] = 0x00;  // frame header marker destroyed
  const auto plain = _try_bit_flips_header(file, {.fast = false});
  const auto fast = _try_bit_flips_header(file);
  EXPECT_FALSE(plain);
  EXPECT_FALSE(fast);
  // A file that already decodes: the first neutral flip passes in both forms.
  const Bytes good = insert(make_jpeg(), 2, app1_filler(300));
  const auto p2 = _try_bit_flips_header(good, {.fast = false});
  const auto f2 = _try_bit_flips_header(good);
  ASSERT_TRUE(p2 && f2);
  EXPECT_EQ(f2->offset * 8 + f2->bit, p2->offset * 8 + p2->bit);
}

}  // namespace
}  // namespace tess::repair
