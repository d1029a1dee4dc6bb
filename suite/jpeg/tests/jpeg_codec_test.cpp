/*
 * Checks the codec against JPEGs built in memory and then damaged at known places. A damage test
 * finds a marker or the scan start in a fixture, alters a copy there and compares what strict and
 * tolerant decoding make of it. Strict decoding is expected to fail once picture data is lost,
 * while tolerant decoding returns the image it could get and reports the loss in data_lost. Later
 * tests put transcoding, encoding and the image helpers through the same kind of check, mainly by
 * comparing pixels. Each test builds its own input, so they can run in any order.
 */
#include "suite/jpeg/jpeg_codec.h"

#include <gtest/gtest.h>

#include "suite/jpeg/tests/jpeg_fixtures.h"

namespace tess {
namespace {

using repair::testing::FixtureOptions;
using repair::testing::make_jpeg;

// Intact files of each kind must decode strictly without a single warning, and the header reader
// must agree with the decoder on size and mode.
TEST(JpegCodec, DecodesEveryKindStrictly) {
  struct Case {
    FixtureOptions opt;
    PixelMode mode;
  };
  // No case sets a size, so the 64 and 48 expected below are the fixture's defaults and must
  // change with them.
  const std::vector<Case> cases = {{{}, PixelMode::Rgb},
                                   {{.progressive = true}, PixelMode::Rgb},
                                   {{.restart_interval = 1}, PixelMode::Rgb},
                                   {{.components = 1}, PixelMode::Grey},
                                   {{.components = 4}, PixelMode::Cmyk},
                                   {{.optimize = true}, PixelMode::Rgb}};
  for (const auto& c : cases) {
    const Bytes jpeg = make_jpeg(c.opt);
    auto r = decode_jpeg(jpeg, DecodeMode::Strict);
    // ASSERT rather than EXPECT, because the lines below dereference r.image, which a failed
    // decode need not have.
    ASSERT_TRUE(r) << r.error;
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.image->width, 64);
    EXPECT_EQ(r.image->height, 48);
    EXPECT_EQ(r.image->mode, c.mode);
    EXPECT_EQ(r.rows_decoded, 48);
    auto h = read_jpeg_header(jpeg);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 64);
    EXPECT_EQ(h->components, c.opt.components);
    EXPECT_EQ(h->progressive, c.opt.progressive);
    EXPECT_EQ(h->mode, c.mode);
  }
}

// What each kind of damage does to a strict and a tolerant decode.
TEST(JpegCodec, StrictAndTolerantVerdictsOnDamage) {
  const Bytes base = make_jpeg({.width = 128, .height = 128});
  const Bytes progressive = make_jpeg({.width = 128, .height = 128, .progressive = true});
  const Bytes restarts = make_jpeg({.width = 128, .height = 128, .restart_interval = 4});
  // Offset of the first entropy-coded byte. Damage placed from here on leaves the headers whole,
  // so a failure comes from the scan data alone.
  const std::size_t s = repair::testing::scan_start(base);
  const std::size_t rs = repair::testing::scan_start(restarts);
  // Starting at the scan keeps header payloads out of the search. Within entropy data a literal
  // 0xFF is followed by a stuffed 0x00, so FF D0 there is a real restart marker.
  const std::size_t rst = repair::testing::find_marker(restarts, 0xD0, rs);
  const std::size_t rst1 = repair::testing::find_marker(restarts, 0xD1, rs);
  struct Case {
    const char* name;
    Bytes data;
    bool strict_ok;
    bool tolerant_ok;
  };
  const std::vector<Case> cases = {
      {"intact", base, true, true},
      {"tail cut in the scan", repair::testing::cut(base, s + (base.size() - s) / 2), false, true},
      {"EOI missing only", repair::testing::cut(base, base.size() - 2), false, true},
      {"progressive cut", repair::testing::cut(progressive, progressive.size() * 2 / 3), false,
       true},
      // Zero bits are valid short codes: a small zeroed range decodes without a
      // word from libjpeg, while a long one or random bytes break the code.
      {"64 zero bytes in the scan", repair::testing::fill(base, s + 200, 64, 0x00), true, true},
      {"4096 zero bytes in the scan", repair::testing::fill(base, s + 200, 4096, 0x00), false,
       true},
      {"FF bytes in the scan", repair::testing::fill(base, s + 200, 64, 0xFF), false, true},
      {"false DHT marker in a progressive scan",
       repair::testing::insert(progressive, repair::testing::scan_start(progressive) + 200,
                               {0xFF, 0xC4}),
       false, true},
      {"false marker in the scan", repair::testing::insert(base, s + 200, {0xFF, 0xC4}), false,
       true},
      {"restart segment lost",
       [&] {
         // Drops RST0 and the interval behind it, up to but not including RST1. The decoder then
         // meets RST1 where it is due to see RST0, and one interval of four MCUs is gone.
         Bytes b(restarts.begin(), restarts.begin() + rst);
         b.insert(b.end(), restarts.begin() + rst1, restarts.end());
         return b;
       }(),
       false, true},
      {"first progressive scan removed",
       [&] {
         // Searching from sos1 + 2 steps over the first SOS marker itself, which would otherwise
         // be found again.
         const std::size_t sos1 = repair::testing::find_marker(progressive, 0xDA);
         const std::size_t sos2 = repair::testing::find_marker(progressive, 0xDA, sos1 + 2);
         // A DHT between the two scans belongs to the later one, so the cut has to stop in front
         // of it. When there is none, find_marker gives npos, the largest size_t, and min falls
         // back to sos2.
         const std::size_t next =
             std::min(sos2, repair::testing::find_marker(progressive, 0xC4, sos1 + 2));
         Bytes b(progressive.begin(), progressive.begin() + sos1);
         b.insert(b.end(), progressive.begin() + next, progressive.end());
         return b;
       }(),
       false, true},
      {"junk before a marker",
       repair::testing::insert(base, repair::testing::find_marker(base, 0xC4), {1, 2, 3}), true,
       true},
      {"junk after EOI", repair::testing::insert(base, base.size(), {1, 2, 3}), true, true},
      {"DQT removed",
       repair::testing::remove_segment(base, repair::testing::find_marker(base, 0xDB)), false,
       false},
      {"SOF removed",
       repair::testing::remove_segment(base, repair::testing::find_marker(base, 0xC0)), false,
       false},
      // libjpeg stands in its standard tables for a missing DHT.
      {"DHT removed, standard tables",
       repair::testing::remove_segment(base, repair::testing::find_marker(base, 0xC4)), true, true},
      {"not a JPEG", Bytes(500, 0x41), false, false},
      {"empty", Bytes{}, false, false},
  };
  for (const auto& c : cases) {
    auto strict = decode_jpeg(c.data, DecodeMode::Strict);
    auto tolerant = decode_jpeg(c.data, DecodeMode::Tolerant);
    EXPECT_EQ(bool(strict), c.strict_ok) << c.name << ": " << strict.error;
    EXPECT_EQ(bool(tolerant), c.tolerant_ok) << c.name << ": " << tolerant.error;
    // A refusal must come with a reason, since callers have only the error text to show.
    if (!strict) {
      EXPECT_FALSE(strict.error.empty()) << c.name;
    }
    // Even with part of the scan gone, the tolerant image keeps the full size from the header. Its
    // data_lost flag must be set exactly when the strict decode is expected to fail: junk before a
    // marker loses nothing, a missing EOI counts as a loss.
    if (tolerant) {
      EXPECT_EQ(tolerant.image->width, 128) << c.name;
      EXPECT_EQ(tolerant.image->height, 128) << c.name;
      EXPECT_EQ(tolerant.data_lost, !c.strict_ok) << c.name;
    }
  }
}

// A scan knocked out of step by damage decodes to the end without a bad code,
// and libjpeg only reports the bytes it skipped before the next restart marker
// or the end of the image: that is lost data. Bytes skipped between header
// segments lose nothing.
TEST(JpegCodec, SkippedEntropyBytesFailAStrictDecode) {
  const Bytes base = make_jpeg({.width = 128, .height = 128});
  const Bytes restarts = make_jpeg({.width = 128, .height = 128, .restart_interval = 4});
  // True when there is at least one warning and each one reports skipped bytes. The empty list has
  // to give false, or the search below would settle on a flip that left no trace at all.
  auto only_skipped_bytes = [](const DecodeResult& d) {
    if (d.warnings.empty()) return false;
    for (const auto& w : d.warnings)
      if (w.find("extraneous bytes before marker") == std::string::npos) return false;
    return true;
  };
  // Expects the full verdict on such damage: tolerant decoding succeeds, strict decoding fails,
  // sets data_lost and names the skipped bytes in its error.
  auto fails_strictly = [&](const Bytes& b, const char* what) {
    EXPECT_TRUE(decode_jpeg(b, DecodeMode::Tolerant)) << what;
    const DecodeResult strict = decode_jpeg(b, DecodeMode::Strict);
    EXPECT_FALSE(strict) << what;
    EXPECT_TRUE(strict.data_lost) << what;
    EXPECT_NE(strict.error.find("extraneous bytes before marker"), std::string::npos)
        << what << ": " << strict.error;
  };
  // The first single flipped bit in a restart interval whose only trace is
  // the bytes skipped before the next restart marker.
  const std::size_t rs = repair::testing::scan_start(restarts);
  // Guards the search: without the check after the loops, a run in which no flip qualified would
  // pass having tested nothing.
  bool found = false;
  // Both loops test found, so the search ends at the first hit. In the worst case it decodes 580
  // bytes times 8 bits, or 4640 variants.
  for (std::size_t at = rs + 20; at < rs + 600 && !found; ++at)
    for (int bit = 0; bit < 8 && !found; ++bit) {
      // A fresh copy for each try, so that exactly one bit differs from the intact file.
      Bytes b = restarts;
      b[at] ^= static_cast<std::uint8_t>(1 << bit);
      const DecodeResult d = decode_jpeg(b, DecodeMode::Tolerant);
      // Passes over flips that break the decode, leave no warning or cause warnings of another
      // kind as well.
      if (!d || !only_skipped_bytes(d)) continue;
      found = true;
      fails_strictly(b, "bit flipped before a restart marker");
    }
  EXPECT_TRUE(found);
  // Zero bytes are valid codes: inserted into a scan, they push the rest of it
  // past the last block, to be skipped before the end of the image.
  fails_strictly(
      repair::testing::insert(base, repair::testing::scan_start(base) + 200, Bytes(64, 0x00)),
      "zero bytes inserted in the scan");

  // The counterpart: three stray bytes between header segments, in front of the first DHT. Strict
  // decoding accepts them and reports the whole run in one warning, not one per byte.
  const Bytes between =
      repair::testing::insert(base, repair::testing::find_marker(base, 0xC4), {1, 2, 3});
  const DecodeResult d = decode_jpeg(between, DecodeMode::Strict);
  ASSERT_TRUE(d);
  EXPECT_EQ(d.warnings.size(), 1u);
}

// Compares a file cut short with its intact original: the top rows must match exactly, and the
// bottom must be the filler.
TEST(JpegCodec, TolerantDecodeKeepsTheRowsItGot) {
  const Bytes base = make_jpeg({.width = 64, .height = 256});
  const std::size_t s = repair::testing::scan_start(base);
  auto full = decode_jpeg(base, DecodeMode::Strict);
  // The cut leaves a quarter of the scan data. The 16 rows compared are a sixteenth of the height
  // and lie inside what is left, while row 255 lies far beyond it.
  auto part =
      decode_jpeg(repair::testing::cut(base, s + (base.size() - s) / 4), DecodeMode::Tolerant);
  ASSERT_TRUE(full && part);
  // The first rows are those of the intact file; the bottom is the decoder's gray.
  EXPECT_TRUE(std::equal(full.image->row(0), full.image->row(16), part.image->row(0)));
  const std::uint8_t* last = part.image->row(255);
  // All 64 pixels of three channels are checked; the tolerance of 1 leaves room for rounding in
  // the colour conversion.
  for (int i = 0; i < 64 * 3; ++i) EXPECT_NEAR(last[i], 128, 1);
}

// Reduced-size decoding must judge damage just as full-size decoding does, so that a cheap scaled
// pass can stand in for a full one as a check.
TEST(JpegCodec, ScaledDecodesGiveTheSameVerdict) {
  const Bytes base = make_jpeg({.width = 128, .height = 96});
  const Bytes damaged =
      repair::testing::fill(base, repair::testing::scan_start(base) + 300, 64, 0xFF);
  // 128 and 96 divide evenly by each scale (at 8 they give 16 and 12), so the expected sizes
  // involve no rounding.
  for (int scale : {2, 4, 8}) {
    auto r = decode_jpeg(base, DecodeMode::Strict, scale);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.image->width, 128 / scale);
    EXPECT_EQ(r.image->height, 96 / scale);
    EXPECT_FALSE(decode_jpeg(damaged, DecodeMode::Strict, scale)) << scale;
    EXPECT_TRUE(decode_jpeg(damaged, DecodeMode::Tolerant, scale)) << scale;
  }
  // The file is intact, so the refusal comes from the scale of 3 alone.
  EXPECT_FALSE(decode_jpeg(base, DecodeMode::Strict, 3));
}

// A header can claim a huge image in a few bytes, so the decoder must refuse by the declared size
// in both modes, tolerant included.
TEST(JpegCodec, PixelLimitFailsForgedHeaders) {
  Bytes big = make_jpeg();
  // After the two marker bytes come a two-byte length and the precision byte, so the height starts
  // at +5 and the width at +7, high byte first. 0xEA60 is 234 * 256 + 96 = 60000.
  const std::size_t sof = repair::testing::find_marker(big, 0xC0);
  big[sof + 5] = 0xEA;  // height 60000 ...
  big[sof + 6] = 0x60;
  big[sof + 7] = 0xEA;  // ... and width 60000: 3.6 gigapixels
  big[sof + 8] = 0x60;
  for (auto mode : {DecodeMode::Strict, DecodeMode::Tolerant}) {
    auto r = decode_jpeg(big, mode);
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("exceeds the limit"), std::string::npos) << r.error;
  }
  // Reading the header alone applies no such limit: it reports the declared size as it stands.
  auto h = read_jpeg_header(big);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 60000);
  std::string err;
  // The canvas maker has the same kind of limit. 65535 is the largest value a 16-bit size field
  // can hold, and its square is about 4.3 gigapixels.
  EXPECT_FALSE(make_canvas(65535, 65535, PixelMode::Rgb, {}, &err));
  EXPECT_NE(err.find("exceeds the limit"), std::string::npos);
}

// Each block's DC gives its mean level, and the layout follows the sampling;
// scan data that ends early gives nothing.
TEST(JpegCodec, DcLevelsOfEveryBlock) {
  Image grey = *make_canvas(64, 48, PixelMode::Grey, {40, 0, 0, 0});
  // The edge at x = 32 falls on a block border (32 / 8 = 4), so each block is flat and its mean is
  // exactly 40 or 200 before encoding.
  for (int y = 0; y < 48; ++y)
    for (int x = 32; x < 64; ++x) grey.row(y)[x] = 200;
  const Bytes g = encode_jpeg(grey, 90).data;
  const auto levels = read_dc_levels(g);
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->components.size(), 1u);
  const DcPlane& p = levels->components[0];
  // 64 / 8 = 8 blocks across and 48 / 8 = 6 down. With a single component an MCU is one block,
  // hence 8 MCUs across as well.
  EXPECT_EQ(p.blocks_wide, 8);
  EXPECT_EQ(p.blocks_high, 6);
  EXPECT_EQ(levels->mcus_wide, 8);
  // A block's DC coefficient is 8 times its mean after 128 is subtracted, stored divided by
  // quant0. For level 40 that is (40 - 128) * 8 = -704; with a step of 3, for example, -235 is
  // stored, and 128 - 235 * 3 / 8 gives 39.9.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_NEAR(128 + p.dc[static_cast<std::size_t>(y * 8 + x)] * p.quant0 / 8.0,
                  x < 4 ? 40 : 200, 2.0)
          << x << "," << y;
  const auto colour = read_dc_levels(make_jpeg({}));
  ASSERT_TRUE(colour);
  ASSERT_EQ(colour->components.size(), 3u);
  // Horizontal sampling of 2 makes an MCU 16 pixels wide, so 64 pixels take 4 MCUs: 4 * 2 = 8
  // luminance blocks across, and 4 * 1 = 4 for the next component.
  EXPECT_EQ(colour->mcus_wide, 4);
  EXPECT_EQ(colour->components[0].h_samp, 2);
  EXPECT_EQ(colour->components[0].blocks_wide, 8);
  EXPECT_EQ(colour->components[1].h_samp, 1);
  EXPECT_EQ(colour->components[1].blocks_wide, 4);
  EXPECT_FALSE(
      read_dc_levels(Bytes(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(g.size() / 2))));
  EXPECT_FALSE(read_dc_levels({}));
}

// A rewrite from the coefficients decodes to exactly the source's pixels,
// damaged or not, in every layout, and keeps the restart interval.
TEST(JpegCodec, TranscodeKeepsEveryPixel) {
  const std::vector<FixtureOptions> layouts = {{.width = 96, .height = 80},
                                               {.width = 96, .height = 80, .components = 1},
                                               {.width = 96, .height = 80, .components = 4},
                                               {.width = 96, .height = 80, .restart_interval = 2},
                                               {.width = 96, .height = 80, .arithmetic = true}};
  for (const auto& opt : layouts) {
    const Bytes good = make_jpeg(opt);
    const std::size_t s = repair::testing::scan_start(good);
    // Both kinds of damage begin well inside the scan data, so the headers survive and a tolerant
    // decode still has an image to compare with.
    const std::vector<std::pair<const char*, Bytes>> sources = {
        {"intact", good},
        {"bytes zeroed", repair::testing::fill(good, s + (good.size() - s) / 3, 3, 0x00)},
        {"tail cut", repair::testing::cut(good, s + (good.size() - s) / 2)}};
    for (const auto& [name, data] : sources) {
      // Names the layout and the damage in any failure message, as the loops share the same
      // checks.
      SCOPED_TRACE(std::string(name) + " " + std::to_string(opt.components) + " rst " +
                   std::to_string(opt.restart_interval) + (opt.arithmetic ? " arith" : ""));
      const auto want = decode_jpeg(data, DecodeMode::Tolerant);
      ASSERT_TRUE(want);
      const TranscodeResult t = transcode_jpeg(data, DecodeMode::Tolerant);
      ASSERT_TRUE(t) << t.error;
      // The rewrite is a complete file even when its source was not, so the loss shows only in
      // this flag; the strict decode of the result must pass.
      EXPECT_EQ(t.data_lost, want.data_lost);
      const auto got = decode_jpeg(t.data, DecodeMode::Strict);
      ASSERT_TRUE(got) << got.error;
      EXPECT_EQ(got.image->mode, want.image->mode);
      // Exact equality, with no tolerance: the same coefficients give the same samples, whereas
      // encoding from pixels would round a second time.
      EXPECT_TRUE(got.image->pixels == want.image->pixels);
      // RST0 appears in the output just when the source had a restart interval. 96 x 80 pixels
      // hold more than two MCUs, so an interval of 2 does produce one.
      EXPECT_EQ(repair::testing::find_marker(t.data, 0xD0) != std::string::npos,
                opt.restart_interval > 0);
      EXPECT_EQ(bool(transcode_jpeg(data, DecodeMode::Strict)), !want.data_lost);
    }
  }
  EXPECT_FALSE(transcode_jpeg({}, DecodeMode::Tolerant));
  // SOI directly followed by EOI is well-formed as markers go, but has no frame to take
  // coefficients from.
  EXPECT_FALSE(transcode_jpeg(repair::testing::B({0xFF, 0xD8, 0xFF, 0xD9}), DecodeMode::Tolerant));
}

TEST(JpegCodec, EncodeKeepsTheModeAndRoundTrips) {
  for (auto mode : {PixelMode::Grey, PixelMode::Rgb, PixelMode::Cmyk}) {
    // The fill has four values whatever the mode; channels(mode) decides how many of them are
    // compared.
    auto canvas = make_canvas(40, 30, mode, {30, 90, 150, 20});
    ASSERT_TRUE(canvas);
    auto enc = encode_jpeg(*canvas, 95);
    ASSERT_TRUE(enc) << enc.error;
    auto dec = decode_jpeg(enc.data, DecodeMode::Strict);
    ASSERT_TRUE(dec) << dec.error;
    EXPECT_EQ(dec.image->mode, mode);
    EXPECT_EQ(dec.image->width, 40);
    // The canvas is one flat colour, so its first pixel stands for all; the tolerance of 3 covers
    // quantisation and colour conversion.
    for (int c = 0; c < channels(mode); ++c)
      EXPECT_NEAR(dec.image->pixels[c], canvas->pixels[c], 3) << mode_name(mode) << c;
  }
}

TEST(JpegCodec, PngEncode) {
  auto rgb = make_canvas(5, 4, PixelMode::Rgb, {10, 20, 30, 0});
  auto png = encode_png(*rgb);
  ASSERT_TRUE(png) << png.error;
  // More than 8 bytes means that something follows the PNG signature, whose second to fourth bytes
  // are the letters PNG.
  ASSERT_GT(png.data.size(), 8u);
  EXPECT_EQ(png.data[1], 'P');
  EXPECT_EQ(png.data[2], 'N');
  // PNG has no CMYK colour type, so the encoder must refuse instead of writing wrong colours.
  auto cmyk = make_canvas(5, 4, PixelMode::Cmyk);
  EXPECT_FALSE(encode_png(*cmyk));
}

TEST(JpegCodec, GreyscaleWeightsCanvasAndPaste) {
  Image rgb = *make_canvas(3, 1, PixelMode::Rgb);
  const std::uint8_t px[] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  std::copy(std::begin(px), std::end(px), rgb.pixels.begin());
  // The weights are 0.299, 0.587 and 0.114, rounded to nearest: 255 times them is 76.2, 149.7 and
  // 29.1.
  EXPECT_EQ(to_greyscale(rgb).pixels, (std::vector<std::uint8_t>{76, 150, 29}));
  // Full black ink alone must come out as 0, which fixes the polarity: 255 means full ink, not
  // none.
  Image cmyk = *make_canvas(1, 1, PixelMode::Cmyk, {0, 0, 0, 255});
  EXPECT_EQ(to_greyscale(cmyk).pixels[0], 0);

  Image canvas = *make_canvas(4, 3, PixelMode::Rgb, {128, 128, 128, 0});
  Image grey = *make_canvas(3, 3, PixelMode::Grey, {10, 0, 0, 0});
  paste(canvas, grey, 2, 1);  // clipped to a 2×2 corner
  int tens = 0;
  // Adds 1 for each sample equal to 10. The canvas was filled with 128, so each one counted came
  // from the paste: 2 columns by 2 rows, with the grey value copied into all three channels.
  for (auto v : canvas.pixels) tens += v == 10;
  EXPECT_EQ(tens, 2 * 2 * 3);
  EXPECT_EQ(canvas.row(0)[0], 128);
  // Index 3 * 3 is the first channel of column 3, so this is the bottom right pixel, the far
  // corner of the clipped area.
  EXPECT_EQ(canvas.row(2)[3 * 3], 10);
  paste(canvas, grey, -10, -10);  // wholly outside: nothing changes
  paste(canvas, grey, 100, 0);
  EXPECT_EQ(canvas.row(0)[0], 128);
}

}  // namespace
}  // namespace tess
