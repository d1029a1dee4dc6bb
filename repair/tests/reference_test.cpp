/*
 * Checks how a repairer picks a reference picture from the damaged file's own folder, and how
 * quantization tables are reduced to a fingerprint. The discovery tests write files of exact
 * sizes, run the search and read its choice from the collected progress lines and from the
 * reference and alternates left on the repairer. The wording of those lines is thus part of the
 * expected behaviour, and changing it breaks tests here. Files have to be in the folder before the
 * search runs.
 */
#include <gtest/gtest.h>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;
using Strings = std::vector<std::string>;

// Grows a picture with zeros behind its end, so the file reaches the wanted size while the JPEG
// stream in front keeps its bytes. Longer input is returned as it is, not cut.
Bytes padded(Bytes b, std::size_t size) {
  if (b.size() < size) b.resize(size, 0);
  return b;
}

// The length field is big-endian and counts its own two bytes: the 65-byte table payloads below
// give 67. A payload above 65,533 bytes would not fit the field.
Bytes segment(std::uint8_t m, const Bytes& payload) {
  Bytes out{0xFF, m, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
            static_cast<std::uint8_t>(payload.size() + 2)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(Reference, DqtFingerprint) {
  Bytes t0{0};
  t0.insert(t0.end(), 64, 1);
  Bytes t1{1};
  t1.insert(t1.end(), 64, 2);
  Bytes two{0xFF, 0xD8};
  for (const Bytes& s : {segment(0xE0, Bytes(14, 7)), segment(0xDB, t0), segment(0xDB, t1)})
    two.insert(two.end(), s.begin(), s.end());
  EXPECT_EQ(JpegRepairer::_dqt_fingerprint(two), "e0b4ec649ab9");
  Bytes one{0xFF, 0xD8};
  for (const Bytes& s : {segment(0xDB, t0), segment(0xDA, {1}), segment(0xDB, t1)})
    one.insert(one.end(), s.begin(), s.end());
  EXPECT_EQ(JpegRepairer::_dqt_fingerprint(one), "bbd2dbcfe20b");
  Bytes late{0xFF, 0xD8};
  // Three segments of 10,004 bytes after SOI put the first table at offset 30,014, too far in for
  // the fingerprint to find it.
  for (int i = 0; i < 3; ++i) {
    const Bytes s = segment(0xE1, Bytes(10000, 7));
    late.insert(late.end(), s.begin(), s.end());
  }
  const Bytes tail = segment(0xDB, t0);
  late.insert(late.end(), tail.begin(), tail.end());
  EXPECT_EQ(JpegRepairer::_dqt_fingerprint(late), std::nullopt);
  EXPECT_EQ(JpegRepairer::_dqt_fingerprint(Bytes{0xFF}), std::nullopt);
  // Files from one encoder at one quality share their fingerprint.
  EXPECT_EQ(JpegRepairer::_dqt_fingerprint(testing::make_jpeg({.quality = 70})),
            JpegRepairer::_dqt_fingerprint(testing::make_jpeg({.width = 90, .quality = 70})));
  EXPECT_NE(JpegRepairer::_dqt_fingerprint(testing::make_jpeg({.quality = 70})),
            JpegRepairer::_dqt_fingerprint(testing::make_jpeg({.quality = 71})));
}

struct Discovery {
  // The repairer's callback writes into h through a pointer, so h must outlive r; declared first,
  // it is destroyed after it.
  Harness h;
  std::unique_ptr<JpegRepairer> r;
  Strings log;

  // The damaged file is itself a .jpg of an allowed size in the searched folder. The search must
  // leave it out, or the test with no other file would report a candidate.
  explicit Discovery(std::size_t damaged_size = 50'000) {
    r = h.make(Bytes(damaged_size, 0x41), "damaged.jpg");
  }
  void add(const std::string& name, const Bytes& data) { h.write(name, data); }
  void run(std::optional<std::string> make = std::nullopt) {
    r->_camera_make = std::move(make);
    r->_auto_discover_reference();
    log = h.messages("parse");
  }
};

const Bytes photo = testing::make_jpeg({.width = 160, .height = 120, .quality = 95});

TEST(Reference, WhichFilesAreCandidates) {
  {
    Discovery d;
    d.run();
    EXPECT_EQ(d.log, (Strings{"  Searching folder for reference images...",
                              "  No candidate reference images found in folder"}));
  }
  {
    Discovery d;
    d.add("small.jpg", Bytes(9'999, 0));
    // The file is stretched to one byte above the upper limit without writing 50 MB of data; 9,999
    // above is one byte below the lower limit.
    d.h.write("big.jpg", {});
    std::filesystem::resize_file(d.h.dir / "big.jpg", 50'000'001);
    d.add("wrong.jpe", padded(photo, 20'000));
    d.add("wrong.png", padded(photo, 20'000));
    std::filesystem::create_directory(d.h.dir / "folder.jpg");
    d.run();
    EXPECT_EQ(d.log.back(), "  No candidate reference images found in folder");
  }
  {
    // The bounds themselves are candidates (junk here, so no reference comes of them).
    Discovery d;
    d.add("a.jpg", Bytes(10'000, 0));
    d.h.write("b.jpg", {});
    std::filesystem::resize_file(d.h.dir / "b.jpg", 50'000'000);
    d.run();
    // "No valid" in place of "No candidate" tells that both files passed the name and size tests
    // and failed on their content.
    EXPECT_EQ(d.log.back(), "  No valid reference image found in folder");
    EXPECT_TRUE(d.r->reference.empty());
  }
  {
    Discovery d;
    d.add("UPPER.JPG", padded(photo, 20'000));
    d.add("mixed.Jpeg",
          padded(testing::make_jpeg({.width = 160, .height = 120, .quality = 60}), 20'000));
    d.run();
    EXPECT_EQ(d.log.size(), 4u);
    EXPECT_EQ(d.log.back().rfind("  ✓ Using reference: ", 0), 0u);
    EXPECT_EQ(d.r->_alt_references.size(), 1u);
  }
  {
    Discovery d;
    // One side of 99 is enough to reject a picture, however long the other is; 100×100 just
    // passes.
    d.add("narrow.jpg", padded(testing::make_jpeg({.width = 99, .height = 400}), 20'000));
    d.add("square.jpg", padded(testing::make_jpeg({.width = 100, .height = 100}), 20'000));
    d.run();
    EXPECT_EQ(d.log, (Strings{"  Searching folder for reference images...",
                              "    Found reference: square.jpg (20,000B)",
                              "  ✓ Using reference: square.jpg"}));
    EXPECT_EQ(d.r->reference, padded(testing::make_jpeg({.width = 100, .height = 100}), 20'000));
  }
}

TEST(Reference, SameMakerWinsAndAlternatesDifferInTables) {
  Discovery d(100'000);
  auto with_make = [&](const std::string& name, Bytes jpeg, const std::string& make,
                       std::size_t size) {
    const auto p = d.h.write(name, jpeg);
    EXPECT_TRUE(testing::run_exiftool({"-Make=" + make}, p.string()));
    // Tagging changes the file's length, so the padding has to follow it; the other order would
    // miss the exact sizes.
    d.add(name, padded(testing::read_bytes(p), size));
  };
  const Bytes q80 = testing::make_jpeg({.width = 160, .height = 120, .quality = 80});
  with_make("a.jpg", q80, "Other", 100'100);
  with_make("b.jpg", q80, "Other", 100'200);
  with_make("c.jpg", testing::make_jpeg({.width = 160, .height = 120, .quality = 60}), "Kestrel",
            100'300);
  // c wins although it is examined last, because "Kestrel" matches a whole word of this name
  // whatever the case. b stays as the alternate; its quality 80 tables differ from those of c at
  // quality 60.
  d.run("KESTREL OPTICAL CO.");
  EXPECT_EQ(d.log, (Strings{"  Searching folder for reference images...",
                            "    Found reference: a.jpg (100,100B)",
                            "    Alt reference (different DQT): b.jpg",
                            "    Found reference: c.jpg (100,300B, same camera)",
                            "  ✓ Using reference: c.jpg (+1 alt DQT)"}));
  EXPECT_EQ(d.r->reference.size(), 100'300u);
  ASSERT_EQ(d.r->_alt_references.size(), 1u);
  EXPECT_EQ(d.r->_alt_references[0].size(), 100'200u);

  // Kestrel and Kestrelline are not the same maker.
  Discovery e(100'000);
  const auto p = e.h.write("k.jpg", q80);
  ASSERT_TRUE(testing::run_exiftool({"-Make=Kestrelline"}, p.string()));
  e.add("k.jpg", padded(testing::read_bytes(p), 100'010));
  e.run("Kestrel");
  EXPECT_EQ(e.log[1], "    Found reference: k.jpg (100,010B)");
}

TEST(Reference, FiveAlternatesEndTheSearch) {
  Discovery d(20'000);
  // Seven files have seven qualities. One reference and five alternates use up six, so q6 is not
  // reported.
  for (int i = 0; i < 7; ++i)
    d.add("q" + std::to_string(i) + ".jpg",
          padded(testing::make_jpeg({.width = 120, .height = 120, .quality = 50 + i}),
                 20'000 + 10 * (i + 1)));
  d.run();
  EXPECT_EQ(d.r->_alt_references.size(), 5u);
  EXPECT_EQ(d.log.size(), 8u);  // search, found, five alternates, using
  EXPECT_EQ(d.log.back(), "  ✓ Using reference: q0.jpg (+5 alt DQT)");
}

// Verdicts on candidates are kept between repairs, but a file that changed is
// judged again.
TEST(Reference, ChangedCandidateIsJudgedAgain) {
  Discovery first;
  Bytes broken = padded(photo, 20'000);
  std::fill(broken.begin() + 400, broken.begin() + 2000, 0x00);  // breaks the tables
  first.add("ref.jpg", broken);
  first.run();
  EXPECT_EQ(first.log.back(), "  No valid reference image found in folder");

  const auto p = first.h.dir / "ref.jpg";
  const auto before = std::filesystem::last_write_time(p);
  first.add("ref.jpg", padded(photo, 20'000));  // same size, new content
  // The size is unchanged, so the time is moved on by two seconds; a quick rewrite alone could
  // land on the same timestamp and hide the change.
  std::filesystem::last_write_time(p, before + std::chrono::seconds(2));
  auto again = first.h.make(Bytes(50'000, 0x41), "damaged.jpg");
  first.h.lines.clear();
  again->_auto_discover_reference();
  EXPECT_EQ(first.h.messages("parse").back(), "  ✓ Using reference: ref.jpg");
}

TEST(Reference, CancelledSearchExaminesNothing) {
  Discovery d;
  d.add("ok.jpg", padded(photo, 20'000));
  // The picture would be a valid reference. It is still listed, hence "No valid" and not "No
  // candidate", but the cancelled search does not report it as found.
  d.r->cancel();
  d.run();
  EXPECT_EQ(d.log, (Strings{"  Searching folder for reference images...",
                            "  No valid reference image found in folder"}));
}

}  // namespace
}  // namespace tess::repair
