/*
 * Checks how camera make, model and pixel dimensions are read from EXIF data, both from whole JPEG
 * byte streams and from bare EXIF payloads. One test has exiftool write the tags; the others build
 * their bytes by hand. There, TiffBuilder turns entry lists into a payload, app1 wraps it in a
 * segment and jpeg_with puts segments into a stream for the _read_ functions. The _parse_
 * functions take the payload directly. Numeric values must come from a builder with the same byte
 * order as the one that writes them.
 */
#include "repair/jpeg_exif.h"

#include <gtest/gtest.h>

#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/testing/testing.h"

namespace tess::repair {
namespace {

// Builds an EXIF APP1 payload ("Exif\0\0" + TIFF) entry by entry.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool little) : little_(little) {}
  // The count is written as given and never checked against the size of value, so a test can
  // declare more data than it supplies.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;  // up to 4 bytes go into the entry, more into the data area
  };
  void ifd0(std::vector<Entry> e) { ifd0_ = std::move(e); }
  void exif_ifd(std::vector<Entry> e) { exif_ = std::move(e); }
  void magic(std::uint16_t m) { magic_ = m; }

  Bytes payload() const {
    // Layout: header(8) | IFD0 | Exif IFD | data area.
    const std::uint32_t ifd0_off = 8;
    // Offsets count from the TIFF header, not from "Exif". An IFD takes 2 bytes for the entry
    // count, 12 per entry and 4 for the next-IFD link. With three IFD0 entries the Exif IFD starts
    // at 8 + 2 + 36 + 4 = 50; with two entries of its own, the data area starts at 80.
    const std::uint32_t exif_off = ifd0_off + 2 + 12 * ifd0_.size() + 4;
    std::uint32_t data_off = exif_off + 2 + 12 * exif_.size() + 4;
    Bytes t;
    t.push_back(little_ ? 'I' : 'M');
    t.push_back(little_ ? 'I' : 'M');
    put16(t, magic_);
    put32(t, ifd0_off);
    Bytes data;
    auto write_ifd = [&](const std::vector<Entry>& entries) {
      put16(t, static_cast<std::uint16_t>(entries.size()));
      for (const auto& e : entries) {
        put16(t, e.tag);
        put16(t, e.type);
        put32(t, e.count);
        // An Exif IFD pointer given without a value gets the computed offset, so tests need not
        // know the layout.
        if (e.tag == 34665 && e.value.empty()) {
          put32(t, exif_off);
        } else if (e.value.size() <= 4) {
          Bytes v = e.value;
          // Padding goes on the right, so a two-byte value stays in the first half of the field in
          // both byte orders.
          v.resize(4, 0);
          t.insert(t.end(), v.begin(), v.end());
        } else {
          // The offset is taken before the append, so it points at the first byte of this value.
          put32(t, data_off + static_cast<std::uint32_t>(data.size()));
          data.insert(data.end(), e.value.begin(), e.value.end());
        }
      }
      // A next-IFD link of zero ends the chain.
      put32(t, 0);
    };
    // This order must match the offsets computed above. The Exif IFD is written even when it has
    // no entries, taking 6 bytes, which data_off already counts.
    write_ifd(ifd0_);
    write_ifd(exif_);
    t.insert(t.end(), data.begin(), data.end());
    Bytes out = {'E', 'x', 'i', 'f', 0, 0};
    out.insert(out.end(), t.begin(), t.end());
    return out;
  }
  Bytes short_value(std::uint16_t v) const {
    Bytes b;
    put16(b, v);
    return b;
  }
  Bytes long_value(std::uint32_t v) const {
    Bytes b;
    put32(b, v);
    return b;
  }

 private:
  void put16(Bytes& b, std::uint16_t v) const {
    if (little_) {
      b.push_back(v & 0xFF);
      b.push_back(v >> 8);
    } else {
      b.push_back(v >> 8);
      b.push_back(v & 0xFF);
    }
  }
  void put32(Bytes& b, std::uint32_t v) const {
    // The halves are ordered here and the bytes within each half by put16; both must follow the
    // same byte order.
    if (little_) {
      put16(b, v & 0xFFFF);
      put16(b, v >> 16);
    } else {
      put16(b, v >> 16);
      put16(b, v & 0xFFFF);
    }
  }
  bool little_;
  std::uint16_t magic_ = 42;
  std::vector<Entry> ifd0_, exif_;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A string literal's bytes, embedded zeros included, without the terminator.
template <std::size_t N>
Bytes lit(const char (&s)[N]) {
  // N counts the terminator the compiler adds, so lit("Canon\0") gives 6 bytes, the last one zero.
  return Bytes(s, s + N - 1);
}

Bytes app1(const Bytes& payload) {
  // The segment length includes its own two bytes but not the marker. It has 16 bits, so the
  // payload must not exceed 65533 bytes.
  Bytes b = {0xFF, 0xE1, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
             static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes jpeg_with(std::initializer_list<Bytes> segments) {
  Bytes out = {0xFF, 0xD8};
  for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
  const Bytes tail = {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(JpegExif, RealFilesWrittenByExiftool) {
  tess::testing::TempDir dir;
  for (const char* order : {"Big-endian", "Little-endian"}) {
    const auto path = (dir / (std::string(order) + ".jpg")).string();
    const Bytes jpeg = testing::make_jpeg();
    tess::testing::write_file(path, std::string(jpeg.begin(), jpeg.end()));
    ASSERT_TRUE(testing::run_exiftool(
        {std::string("-ExifByteOrder=") + order, "-Make=NIKON CORPORATION", "-Model=NIKON D750",
         "-ExifImageWidth=6016", "-ExifImageHeight=4016", "-XMP:Title=x", "-Comment=hello"},
        path));
    const std::string written = tess::testing::read_file(path);
    const ByteView data = as_bytes(written);
    EXPECT_EQ(_read_exif_make_model(data), (ExifMakeModel{"NIKON CORPORATION", "NIKON D750"}))
        << order;
    EXPECT_EQ(_read_exif_dimensions(data), (ExifDimensions{6016, 4016})) << order;
    EXPECT_EQ(_read_exif_make_model(data.first(32768)).make, "NIKON CORPORATION");
  }
}

TEST(JpegExif, SegmentWalk) {
  TiffBuilder tb(false);
  // Both texts are longer than 4 bytes and land in the data area, while the empty 34665 value
  // becomes the offset of the Exif IFD.
  tb.ifd0({{271, 2, 6, lit("Canon\0")}, {272, 2, 8, lit("EOS R5\0\0")}, {34665, 4, 1, {}}});
  tb.exif_ifd({{40962, 3, 1, tb.short_value(800)}, {40963, 4, 1, tb.long_value(600)}});
  const Bytes exif = app1(tb.payload());
  const ExifMakeModel canon{"Canon", "EOS R5"};
  const Bytes app0 = {0xFF, 0xE0, 0x00, 0x04, 0x11, 0x22};
  // This shares the APP1 marker with EXIF but lacks the "Exif" prefix, so the walk has to look at
  // the payload and move on.
  const Bytes xmp = app1(lit("http://ns.adobe.com/xap/1.0/\0<x/>"));
  const Bytes com = {0xFF, 0xFE, 0x00, 0x03, 0x41};
  const Bytes dqt = {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00};

  EXPECT_EQ(_read_exif_make_model(jpeg_with({app0, xmp, com, exif})), canon);
  EXPECT_EQ(_read_exif_dimensions(jpeg_with({app0, xmp, com, exif})), (ExifDimensions{800, 600}));
  // A DQT ends the search, so EXIF placed after it is not found.
  EXPECT_EQ(_read_exif_make_model(jpeg_with({dqt, exif})), ExifMakeModel{});
  // The extra FF makes the bytes after the SOI read FF FF E1, and the segment behind it is not
  // picked up.
  EXPECT_EQ(_read_exif_make_model(jpeg_with({Bytes{0xFF}, exif})), ExifMakeModel{});
  EXPECT_EQ(_read_exif_make_model(jpeg_with({Bytes{1, 2, 3}, exif})), canon);  // stepped over
  EXPECT_EQ(_read_exif_make_model(exif), canon);  // no SOI: walked from offset 0
  EXPECT_EQ(_read_exif_make_model(Bytes(11, 0xFF)), ExifMakeModel{});
  // Lengths 0 and 1 still move the walk on.
  EXPECT_EQ(_read_exif_make_model(
                jpeg_with({Bytes{0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xE0, 0x00, 0x01, 0x00}, exif})),
            canon);

  // The first EXIF segment decides make and model; dimensions go on looking.
  TiffBuilder empty(false);
  empty.ifd0({});
  const Bytes both = jpeg_with({app1(empty.payload()), exif});
  EXPECT_EQ(_read_exif_make_model(both), ExifMakeModel{});
  EXPECT_EQ(_read_exif_dimensions(both), (ExifDimensions{800, 600}));

  // An EXIF segment at offset 65535 is found by both, at 65536 only by the other.
  for (std::size_t at : {65535u, 65536u}) {
    Bytes data = {0xFF, 0xD8};
    // Filling with zeros up to `at` puts the FF of the APP1 at exactly that offset.
    data.resize(at, 0x00);
    data.insert(data.end(), exif.begin(), exif.end());
    data.resize(data.size() + 8, 0);
    EXPECT_EQ(_read_exif_make_model(data) == canon, at == 65535u) << at;
    EXPECT_TRUE(_read_exif_dimensions(data)) << at;
  }

  // Payloads of 13 bytes are stepped over; any two bytes after "Exif" do.
  EXPECT_EQ(_read_exif_make_model(jpeg_with({app1(lit("Exif\0\0MM\0*\0\0\0")), exif})), canon);
  Bytes odd = tb.payload();
  odd[4] = 'x';
  odd[5] = 'y';
  EXPECT_EQ(_read_exif_make_model(jpeg_with({app1(odd)})), canon);
  // A truncated APP1 is read from what is there.
  Bytes cut_exif = app1(tb.payload());
  // Only the high length byte changes. The payload is 100 bytes, so the length goes from 102
  // (0x0066) to 32614 (0x7F66).
  cut_exif[2] = 0x7F;  // declared far past the end
  EXPECT_EQ(_read_exif_make_model(cut_exif), canon);
}

TEST(JpegExif, TiffStructure) {
  for (bool little : {false, true}) {
    TiffBuilder tb(little);
    // Four bytes just fit inside the entry, and the text is accepted without a closing zero.
    tb.ifd0({{271, 2, 4, text("Sony")}, {34665, 4, 1, {}}});
    // 70000 does not fit in 16 bits, so a reader that cut the LONG short would return 4464.
    tb.exif_ifd({{40962, 4, 1, tb.long_value(70000)}, {40963, 3, 1, tb.short_value(5)}});
    EXPECT_EQ(_parse_exif_make_model(tb.payload()), (ExifMakeModel{"Sony", std::nullopt}));
    EXPECT_EQ(_parse_exif_dimensions(tb.payload()), (ExifDimensions{70000, 5}));
    tb.magic(43);
    EXPECT_EQ(_parse_exif_make_model(tb.payload()), ExifMakeModel{});
    EXPECT_FALSE(_parse_exif_dimensions(tb.payload()));
  }
  auto entries = [](std::size_t n, TiffBuilder::Entry e) {
    return std::vector<TiffBuilder::Entry>(n, e);
  };
  TiffBuilder tb(false);
  auto make = [&](std::size_t n) {
    // The make comes last, after n - 1 filler entries, so it is entry 100 in the accepted case and
    // entry 101 in the refused one.
    auto v = entries(n - 1, {1, 3, 1, {}});
    v.push_back({271, 2, 5, text("Leica")});
    return v;
  };
  tb.ifd0(make(100));
  EXPECT_EQ(_parse_exif_make_model(tb.payload()).make, "Leica");
  tb.ifd0(make(101));
  EXPECT_EQ(_parse_exif_make_model(tb.payload()), ExifMakeModel{});
  for (std::size_t n : {200u, 201u}) {
    // Width and height take the last two places. At 201 entries the height is the 201st, and no
    // dimensions are expected.
    auto v = entries(n - 2, {1, 3, 1, {}});
    v.push_back({40962, 3, 1, tb.short_value(10)});
    v.push_back({40963, 3, 1, tb.short_value(20)});
    tb.ifd0({{34665, 4, 1, {}}});
    tb.exif_ifd(v);
    EXPECT_EQ(_parse_exif_dimensions(tb.payload()).has_value(), n == 200u) << n;
  }
}

TEST(JpegExif, MakeTexts) {
  struct Case {
    TiffBuilder::Entry entry;
    std::optional<std::string> make;
  };
  std::string pad = "  Pad  ";
  // Trailing zeros and outer spaces go, but a leading zero stays. E9 followed by 'a' is not valid
  // UTF-8 and becomes U+FFFD; the expected literal is split there because "\xBDab" would be read
  // as one hex escape. A count of 255 is taken and 256 is not. All zeros give an empty text, which
  // differs from absent, and type 7 is not accepted as text.
  const std::vector<Case> cases = {
      {{271, 2, 8, lit("Kodak\0\0\0")}, "Kodak"},
      {{271, 2, 7, text(pad)}, "Pad"},
      {{271, 2, 6, lit("\0Zeiss")}, std::string("\0Zeiss", 6)},
      {{271, 2, 5, Bytes{'C', 0xE9, 'a', 'b', 0}},
       "C\xEF\xBF\xBD"
       "ab"},
      {{271, 2, 256, Bytes(256, 'A')}, std::nullopt},
      {{271, 2, 255, Bytes(255, 'A')}, std::string(255, 'A')},
      {{271, 2, 3, text("Abc")}, "Abc"},
      {{271, 2, 6, Bytes(6, 0)}, ""},
      {{271, 7, 6, text("Undef!")}, std::nullopt},
  };
  for (const auto& c : cases) {
    TiffBuilder tb(true);
    tb.ifd0({c.entry});
    EXPECT_EQ(_parse_exif_make_model(tb.payload()).make, c.make) << c.entry.count;
  }
  // A value past the end is passed over and the walk goes on.
  TiffBuilder tb(false);
  // The make's data starts at TIFF offset 44 and claims 50 bytes, while only 48 bytes of TIFF
  // remain after the cut. The model sits inside its entry, where padding supplies its third byte.
  tb.ifd0({{271, 2, 50, text("Nikon")}, {272, 2, 3, text("Z6")}});
  Bytes p = tb.payload();
  p.resize(p.size() - 1);
  EXPECT_EQ(_parse_exif_make_model(p), (ExifMakeModel{std::nullopt, "Z6"}));
}

TEST(JpegExif, Dimensions) {
  struct Case {
    std::vector<TiffBuilder::Entry> ifd0, exif;
    std::optional<ExifDimensions> dims;
  };
  // Big-endian like the builder in the loop below; otherwise a SHORT of 4 would be read as 1024.
  TiffBuilder b(false);
  // The pointer may have type 4 or 13. A width of type 5 or of zero leaves no result at all, not
  // just a missing width, and size tags placed in IFD0 are not used.
  const std::vector<Case> cases = {
      {{{34665, 4, 1, {}}},
       {{40962, 3, 1, b.short_value(4)}, {40963, 3, 1, b.short_value(3)}},
       ExifDimensions{4, 3}},
      {{{34665, 13, 1, {}}},
       {{40962, 4, 1, b.long_value(4)}, {40963, 4, 1, b.long_value(3)}},
       ExifDimensions{4, 3}},
      {{{34665, 4, 1, {}}},
       {{40962, 5, 1, b.long_value(4)}, {40963, 3, 1, b.short_value(3)}},
       std::nullopt},
      {{{34665, 4, 1, {}}},
       {{40962, 3, 1, b.short_value(0)}, {40963, 3, 1, b.short_value(3)}},
       std::nullopt},
      {{{40962, 3, 1, b.short_value(4)}, {40963, 3, 1, b.short_value(3)}}, {}, std::nullopt},
      // A later entry replaces an earlier one, even with absent.
      {{{34665, 4, 1, {}}},
       {{40962, 3, 1, b.short_value(4)},
        {40963, 3, 1, b.short_value(3)},
        {40962, 5, 1, b.long_value(9)}},
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TiffBuilder tb(false);
    tb.ifd0(cases[i].ifd0);
    tb.exif_ifd(cases[i].exif);
    EXPECT_EQ(_parse_exif_dimensions(tb.payload()), cases[i].dims) << i;
  }
}

}  // namespace
}  // namespace tess::repair
