/*
 * Tests the header transplant on a photo stripped of its tables and frame header, with references
 * that fit, decode to nothing useful, fail or are progressive. prepared() parses the damaged bytes
 * into the repairer's working lists, so most tests call _transplant_headers directly and judge its
 * return value, its notes and the saved picture. One test runs the full repair() instead, where
 * the reference is found in the folder. Pictures are compared by mean difference, since each
 * output has been encoded again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;
using Strings = std::vector<std::string>;

// Every DQT, DHT and SOF segment taken out: the headers are gone, the scans stay.
Bytes without_headers(Bytes b) {
  for (std::uint8_t m : {0xDB, 0xC4, 0xC0, 0xC2}) {
    // Only segments before the first SOS are removed. Its position is looked up again on each pass
    // because every removal shifts it.
    for (std::size_t at = testing::find_marker(b, m, 2);
         at != std::string::npos && at < testing::find_marker(b, 0xDA);
         at = testing::find_marker(b, m, 2))
      b = testing::remove_segment(b, at);
  }
  return b;
}

// The same photo at another quality setting: every quantiser value set to `v`.
Bytes with_dqt_values(Bytes b, std::uint8_t v) {
  for (std::size_t at = testing::find_marker(b, 0xDB); at != std::string::npos;
       at = testing::find_marker(b, 0xDB, at + 2)) {
    const std::size_t len = (b[at + 2] << 8) | b[at + 3];
    // The length counts its own two bytes, so the segment ends at at + 2 + len. Steps of 65 assume
    // 8-bit tables: with two tables len is 132, and p takes at + 4 and at + 69. The id byte at p
    // is kept.
    for (std::size_t p = at + 4; p < at + 2 + len; p += 65)
      std::fill(b.begin() + p + 1, b.begin() + p + 65, v);
  }
  return b;
}

double mean_abs_diff(const Image& a, const Image& b) {
  // 255 is the largest possible difference, so pictures with unequal buffers miss any bound used
  // here.
  if (a.pixels.size() != b.pixels.size()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / static_cast<double>(a.pixels.size());
}

// The members are initialised in order, so `original` must stay first. Its Huffman tables are
// fitted to the picture, so standard ones could not stand in for them. Quantisers of 1 shrink the
// coefficients until little but gray is left, though the scans still decode.
struct Fixture {
  // Camera-like files: image-specific Huffman tables, low quality.
  Bytes original =
      testing::make_jpeg({.width = 400, .height = 300, .quality = 20, .optimize = true});
  Bytes damaged = without_headers(original);
  Bytes flat_reference = with_dqt_values(original, 1);  // decodes the scans to flat gray
};

std::unique_ptr<JpegRepairer> prepared(Harness& h, const Bytes& damaged, Bytes reference,
                                       std::vector<Bytes> alts = {}) {
  auto r = h.make(damaged, "photo.jpg", std::move(reference));
  r->_alt_references = std::move(alts);
  JpegParser p(damaged);
  p.parse();
  r->working_segments = p.segments;
  r->working_scan_data_list = p.scan_data_list;
  return r;
}

TEST(Transplant, PrimaryReferenceRecoversThePicture) {
  Harness h;
  Fixture f;
  // Both checks guard the fixture: the tests below need a picture that counts as content and one
  // that decodes but does not.
  ASSERT_TRUE(
      JpegRepairer::_image_has_structure(*decode_jpeg(f.original, DecodeMode::Strict).image));
  ASSERT_FALSE(
      JpegRepairer::_image_has_structure(*decode_jpeg(f.flat_reference, DecodeMode::Strict).image));

  auto r = prepared(h, f.damaged, f.original);
  StageResult sr("transplant");
  EXPECT_TRUE(r->_transplant_headers(sr));
  // Success with the primary reference adds no note, and the method leaves the stage status and
  // the final file status to its caller.
  EXPECT_TRUE(sr.actions.empty());
  EXPECT_EQ(sr.status, StageStatus::Skipped);
  ASSERT_EQ(r->result.output_files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(r->result.output_files[0]).filename(), "photo_transplant.jpg");
  EXPECT_EQ(r->result.final_status, FileStatus::Pending);
  const auto out = decode_jpeg(testing::read_bytes(r->result.output_files[0]), DecodeMode::Strict);
  ASSERT_TRUE(out);
  // The transplant is decoded and encoded once more, so the pixels can only come close to the
  // original.
  EXPECT_LT(mean_abs_diff(*out.image, *decode_jpeg(f.original, DecodeMode::Strict).image), 6.0);

  Harness none;
  auto bare = prepared(none, f.damaged, {});
  StageResult untouched("transplant");
  EXPECT_FALSE(bare->_transplant_headers(untouched));
  EXPECT_TRUE(untouched.actions.empty());
}

TEST(Transplant, AlternatesAndNotes) {
  Fixture f;
  const std::string no_content =
      "Primary reference: transplant decoded but no real content — trying alternate DQT";
  // Repeated 0x41 bytes hold no SOF or DQT, so this reference is dropped without a note of its
  // own.
  const Bytes junk(20000, 0x41);
  // Its frame header lists one component while the damaged scans were written for three, so
  // decoding fails and the error becomes a note.
  const Bytes grey_frame = testing::make_jpeg({.width = 400, .height = 300, .components = 1});
  struct Case {
    const char* name;
    Bytes primary;
    std::vector<Bytes> alts;
    bool ok;
    Strings notes;  // a note ending in "…" is compared by its start
  };
  // The closing "Tried" note needs more than one reference and counts them all: primary, junk and
  // flat alternate make 3. Variants are numbered from 1 with the primary first, so the first
  // alternate is #2.
  const std::vector<Case> cases = {
      {"flat primary, working alternate",
       f.flat_reference,
       {f.original},
       true,
       {no_content, "Transplant succeeded with alternate reference (DQT variant #2)"}},
      {"flat primary alone", f.flat_reference, {}, false, {no_content}},
      {"failing primary alone", grey_frame, {}, false, {"Header transplant failed: …"}},
      {"three that fail; unusable ones count",
       f.flat_reference,
       {junk, f.flat_reference},
       false,
       {no_content,
        "Tried 3 DQT variants — scan data does not match any (likely FAT cluster corruption)"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = prepared(h, f.damaged, c.primary, c.alts);
    StageResult sr("transplant");
    EXPECT_EQ(r->_transplant_headers(sr), c.ok) << c.name;
    ASSERT_EQ(sr.actions.size(), c.notes.size()) << c.name;
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      const std::string& want = c.notes[i];
      // The ellipsis takes three bytes in UTF-8, hence the 3. What follows the fixed start is the
      // decoder's message, cut to 80 bytes at most.
      if (want.size() > 3 && want.compare(want.size() - 3, 3, "…") == 0) {
        const std::string head = want.substr(0, want.size() - 3);
        EXPECT_EQ(sr.actions[i].rfind(head, 0), 0u) << c.name << ": " << sr.actions[i];
        EXPECT_LE(sr.actions[i].size() - head.size(), 80u);
      } else {
        EXPECT_EQ(sr.actions[i], want) << c.name;
      }
    }
    EXPECT_EQ(r->result.output_files.size(), c.ok ? 1u : 0u) << c.name;
  }
}

TEST(Transplant, CancelledBeforeTheFirstReference) {
  Harness h;
  Fixture f;
  auto r = prepared(h, f.damaged, f.original, {f.original});
  r->cancel();
  StageResult sr("transplant");
  EXPECT_FALSE(r->_transplant_headers(sr));
  // Cancelling returns before the loop ends, so even the "Tried 2" note is absent.
  EXPECT_TRUE(sr.actions.empty());
  EXPECT_TRUE(r->result.output_files.empty());
}

// Scans written with restart markers need their restart interval: the damaged
// file's own DRI goes into the rebuilt stream, else the reference's.
TEST(Transplant, RestartIntervalIsCarriedOver) {
  const Bytes original = testing::make_jpeg(
      {.width = 400, .height = 300, .quality = 20, .restart_interval = 2, .optimize = true});
  const Bytes truth = decode_jpeg(original, DecodeMode::Strict).image->pixels;
  const std::size_t dri = testing::find_marker(original, 0xDD);
  ASSERT_NE(dri, std::string::npos);
  const Bytes reference_without_dri = testing::remove_segment(original, dri);
  // without_headers() leaves DRI segments alone, so the one in the reference has to be removed
  // first. The two cases below then each have exactly one side holding the interval.
  const Bytes damaged_without_dri = without_headers(reference_without_dri);
  struct Case {
    const char* name;
    Bytes damaged, reference;
  };
  for (const Case& c : {Case{"own DRI", without_headers(original), reference_without_dri},
                        Case{"reference's DRI", damaged_without_dri, original}}) {
    Harness h;
    auto r = prepared(h, c.damaged, c.reference);
    StageResult sr("transplant");
    ASSERT_TRUE(r->_transplant_headers(sr)) << c.name;
    const auto out =
        decode_jpeg(testing::read_bytes(r->result.output_files[0]), DecodeMode::Strict);
    ASSERT_TRUE(out) << c.name;
    Image want{out.image->width, out.image->height, out.image->mode, truth};
    EXPECT_LT(mean_abs_diff(*out.image, want), 6.0) << c.name;
  }
}

}  // namespace
}  // namespace tess::repair

namespace tess::repair {
namespace {

// A progressive reference defines its Huffman tables between scans: a
// header-only transplant would decode the scans into noise, so none is made.
TEST(Transplant, ProgressiveReferenceIsNotUsed) {
  Harness h;
  Fixture f;
  const Bytes progressive = testing::make_jpeg(
      {.width = 400, .height = 300, .quality = 20, .progressive = true, .optimize = true});
  auto r = prepared(h, f.damaged, progressive);
  StageResult sr("transplant");
  EXPECT_FALSE(r->_transplant_headers(sr));
  // With a single reference the progressive note stands alone; no "Tried" line follows.
  EXPECT_EQ(sr.actions, Strings{"Reference is progressive \u2014 transplant not attempted"});
  EXPECT_TRUE(r->result.output_files.empty());
}

// Lost quantisation tables are guessed; a photo of the same camera in the
// folder lends its own as well, and the better picture is listed first, also
// when the guess is close (both pictures then look like photos).
TEST(Transplant, ReferenceTablesBesideGuessedOnes) {
  for (int quality : {30, 80, 92}) {
    const Bytes original = testing::make_jpeg({.width = 400, .height = 300, .quality = quality});
    Bytes damaged = original;
    for (std::size_t at = testing::find_marker(damaged, 0xDB); at != std::string::npos;
         at = testing::find_marker(damaged, 0xDB))
      damaged = testing::remove_segment(damaged, at);
    Harness h;
    // No reference is passed to make(), so repair() has to find this file beside the damaged one.
    h.write("backup.jpg", original);
    auto r = h.make(damaged, "IMG_0002.jpg");
    auto& res = r->repair(h.collector());
    EXPECT_EQ(res.final_status, FileStatus::Partial) << quality;
    ASSERT_TRUE(res.stage("transplant")) << quality;
    // One picture comes from the guessed tables and one from the tables of backup.jpg.
    ASSERT_EQ(res.output_files.size(), 2u) << quality;
    const auto want = decode_jpeg(original, DecodeMode::Strict);
    const auto best = decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict);
    ASSERT_TRUE(best) << quality;
    for (const auto& o : res.output_files) {
      const auto other = decode_jpeg(testing::read_bytes(o), DecodeMode::Strict);
      ASSERT_TRUE(other) << o;
      // The best output is also in the list and equals itself, hence "less or equal".
      EXPECT_LE(mean_abs_diff(*best.image, *want.image), mean_abs_diff(*other.image, *want.image))
          << quality << " " << o;
    }
  }
}

// Scans decoded under another photo's Huffman codes and quantisers come out as
// rows of noise: such a picture is not kept, only the matching reference's.
TEST(Transplant, NoisePictureIsNotKept) {
  const Bytes damaged = without_headers(
      testing::make_jpeg({.width = 400, .height = 300, .quality = 75, .optimize = true}));
  for (int quality : {20, 50, 75, 90}) {
    Harness h;
    auto r = prepared(
        h, damaged,
        testing::make_jpeg({.width = 400, .height = 300, .quality = quality, .optimize = true}));
    StageResult sr("transplant");
    // Huffman tables are fitted to each quality, so of the four references only the one at 75 has
    // the codes and quantisers these scans were written with.
    EXPECT_EQ(r->_transplant_headers(sr), quality == 75) << quality;
    EXPECT_EQ(r->result.output_files.size(), quality == 75 ? 1u : 0u) << quality;
  }
}

}  // namespace
}  // namespace tess::repair
