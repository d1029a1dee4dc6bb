/*
 * Exercises the frame-header and scan stage: repairing or building the SOF, checking restart
 * markers, and cutting a scan where its bytes look damaged. run() puts segments and scans straight
 * into a repairer, clears the log, calls _stage3_frame_scan and hands back actions, log lines,
 * status and the repairer itself. The raw bytes, reference and camera profile passed in are the
 * sources for what a broken or missing frame header lacks. The last test parses a real file to
 * show that decodable scans are exempt from cutting.
 */
#include <gtest/gtest.h>

#include <random>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

using testing::Harness;
using Strings = std::vector<std::string>;

SegmentPtr seg(std::uint16_t m, Bytes d = {}, std::size_t off = 0) {
  return make_segment(m, std::move(d), off);
}

// A real JPEG whose EXIF block records the given pixel size.
Bytes with_exif_size(Harness& h, int w, int height) {
  const auto p = h.write("exif_src.jpg", testing::make_jpeg());
  // ExifTool works on a file on disk, so the photo is written out first and read back after the
  // edit. Only the EXIF tags are set; the picture keeps its own pixel size.
  EXPECT_TRUE(testing::run_exiftool(
      {"-ExifImageWidth=" + std::to_string(w), "-ExifImageHeight=" + std::to_string(height)},
      p.string()));
  return testing::read_bytes(p);
}

// Keeps the repairer alive so that a test can look into its working segments and scans after the
// stage has run.
struct Out {
  Strings actions;
  Strings log;
  StageStatus status = StageStatus::Skipped;
  std::unique_ptr<JpegRepairer> r;
};

// The default raw bytes are zeros without EXIF and the default reference is empty, so a test must
// pass in any source the stage is meant to draw on.
Out run(Harness& h, SegmentList segs, std::vector<Bytes> scans = {}, Bytes raw = Bytes(100, 0),
        Bytes reference = {}, const CameraProfile* profile = nullptr) {
  auto r = h.make(raw, "photo.jpg", std::move(reference));
  r->working_segments = std::move(segs);
  for (auto& s : scans)
    r->working_scan_data_list.push_back({make_segment(MARKER_SOS, {1}, 0), std::move(s)});
  r->_camera_profile = profile;
  // Tests share one harness between runs; clearing here leaves just this run's stage lines in the
  // log.
  h.lines.clear();
  r->_stage3_frame_scan();
  const StageResult* sr = r->result.stage("frame_scan");
  // Braced values are evaluated left to right, so `sr`, which points into the repairer, is read
  // before `r` is moved. Moving the unique_ptr does not move the object.
  return {sr->actions, h.messages("frame_scan"), sr->status, std::move(r)};
}

// A 16×16 frame of three components. The arguments give all samplings first and then all table
// ids, while the payload interleaves them as id, sampling, table.
Bytes sof3(std::uint8_t s0, std::uint8_t s1, std::uint8_t s2, std::uint8_t q0, std::uint8_t q1,
           std::uint8_t q2) {
  return {8, 0, 16, 0, 16, 3, 1, s0, q0, 2, s1, q1, 3, s2, q2};
}

TEST(Stage3, FrameHeaderChecks) {
  Harness h;
  {
    Bytes d = sof3(0x22, 0x11, 0x11, 0, 1, 1);
    d[0] = 0;
    Out o = run(h, {seg(MARKER_SOI), seg(MARKER_SOF0, d), seg(MARKER_EOI)});
    EXPECT_EQ(o.actions, Strings{"Fixed invalid precision 0 → 8"});
    EXPECT_EQ(o.log, (Strings{"Stage 3: Frame/scan repair", "  ~ Fixed precision 0 → 8"}));
    EXPECT_EQ(o.r->working_segments[1]->data[0], 8);
  }
  {
    Bytes d = sof3(0x22, 0x11, 0x11, 0, 1, 1);
    // Precision 12 exists in JPEG, so it is left as it is; the case above corrects 0, which can
    // mean nothing.
    d[0] = 12;
    Out o = run(h, {seg(MARKER_SOI), seg(MARKER_SOF0, d), seg(MARKER_EOI)});
    EXPECT_TRUE(o.actions.empty());
    EXPECT_EQ(o.status, StageStatus::Skipped);
    EXPECT_EQ(o.log, Strings{"Stage 3: Frame/scan repair"});
  }
  {
    // Sampling factors run from 1 to 4 and table ids from 0 to 3. 0x55 is too large, 0x00 too
    // small and table 7 out of range, so components 0 and 1 return to 0x22 with table 0 and 0x11
    // with table 1; the third is untouched.
    Out o = run(h, {seg(MARKER_SOI), seg(MARKER_SOF0, sof3(0x55, 0x00, 0x11, 0, 7, 1))});
    EXPECT_EQ(o.actions, (Strings{"Fixed component 0 parameters", "Fixed component 1 parameters"}));
    EXPECT_EQ(o.r->working_segments[1]->data, sof3(0x22, 0x11, 0x11, 0, 1, 1));
  }
  {
    // The default parameters apply to three-component frames: here sampling 0x00 and table 9 stay
    // as they are.
    const Bytes two{8, 0, 16, 0, 16, 2, 1, 0x00, 0, 2, 0x00, 9};
    Out o = run(h, {seg(MARKER_SOI), seg(MARKER_SOF0, two)});
    EXPECT_TRUE(o.actions.empty());
    EXPECT_EQ(o.r->working_segments[1]->data, two);
  }
  {
    // Five bytes are too few for a frame header, so the stage passes over it without even the
    // zero-size warning.
    Out o = run(h, {seg(MARKER_SOI), seg(MARKER_SOF0, {0, 0, 0, 0, 0}), seg(MARKER_SOS, {1})});
    EXPECT_TRUE(o.actions.empty());
    EXPECT_EQ(o.r->working_segments.size(), 3u);
  }
}

TEST(Stage3, ZeroSizeTakesTheExifSize) {
  Harness h;
  const Bytes exif = with_exif_size(h, 4000, 3000);
  Bytes d = sof3(0x22, 0x11, 0x11, 0, 1, 1);
  // SOF stores height before width, each high byte first: 0x0BB8 is 3000. Only the width is zero,
  // yet the EXIF size replaces both, with 0x0FA0 for 4000.
  d[1] = 0x0B;
  d[2] = 0xB8;  // height 3000
  d[3] = d[4] = 0;
  Out o = run(h, {seg(MARKER_SOI), seg(MARKER_SOF0, d)}, {}, exif);
  EXPECT_EQ(o.actions, Strings{"Fixed zero SOF dimensions → 4000×3000 from EXIF"});
  EXPECT_EQ(o.log.back(), "  ~ Fixed zero dims → 4000×3000 (EXIF)");
  EXPECT_EQ(
      Bytes(o.r->working_segments[1]->data.begin() + 1, o.r->working_segments[1]->data.begin() + 5),
      (Bytes{0x0B, 0xB8, 0x0F, 0xA0}));

  Out none = run(h, {seg(MARKER_SOI), seg(MARKER_SOF0, d)});
  EXPECT_EQ(none.actions, Strings{"WARNING: Zero dimensions (0×3000) in SOF"});
  EXPECT_EQ(none.log.back(), "  ! Zero dimensions in SOF");
  // A warning is recorded as an action too, so the status is Success although the header is
  // unchanged.
  EXPECT_EQ(none.status, StageStatus::Success);
  EXPECT_EQ(none.r->working_segments[1]->data, d);
}

TEST(Stage3, MissingFrameHeaderIsBuilt) {
  Harness h;
  const Bytes exif = with_exif_size(h, 640, 480);
  Out o = run(h, {seg(MARKER_SOI), seg(MARKER_SOS, {1}), seg(MARKER_EOI)}, {}, exif);
  EXPECT_EQ(o.actions, Strings{"Created SOF from EXIF dimensions (640×480)"});
  EXPECT_EQ(o.log.back(), "  + Created SOF from EXIF: 640×480");
  ASSERT_EQ(o.r->working_segments[1]->marker, MARKER_SOF0);
  // 0x01E0 is 480 and 0x0280 is 640, followed by three components with sampling 0x22, 0x11, 0x11
  // and tables 0, 1, 1. The new segment stands in front of the SOS.
  EXPECT_EQ(o.r->working_segments[1]->data, (Bytes{0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x22,
                                                   0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01}));

  Out canon =
      run(h, {seg(MARKER_SOI), seg(MARKER_SOS, {1})}, {}, exif, {}, _match_camera_profile("Canon"));
  // Byte 7 is the first component's sampling, after precision, height, width, count and id. The
  // profile changes it to 0x21, twice as fine across but not down.
  EXPECT_EQ(canon.r->working_segments[1]->data[7], 0x21);

  const Bytes ref = testing::make_jpeg({.width = 40, .height = 30});
  Out from_ref = run(h, {seg(MARKER_SOI), seg(MARKER_SOS, {1})}, {}, Bytes(100, 0), ref);
  EXPECT_EQ(from_ref.actions, Strings{"Transplanted SOF from reference image"});
  EXPECT_EQ(from_ref.log.back(), "  + Transplanted SOF from reference");
  ASSERT_EQ(from_ref.r->working_segments[1]->marker, MARKER_SOF0);
  // The segment keeps its offset in the reference, which shows that it was taken from there and
  // not built.
  EXPECT_EQ(from_ref.r->working_segments[1]->offset, testing::find_marker(ref, 0xC0));

  Out nothing =
      run(h, {seg(MARKER_SOI), seg(MARKER_SOS, {1})}, {}, Bytes(100, 0), Bytes(3000, 0x41));
  EXPECT_TRUE(nothing.actions.empty());
  EXPECT_EQ(nothing.r->working_segments.size(), 2u);
}

// The filler is drawn from 1 to 254, so a 0xFF or zero byte appears only where a test puts one,
// and the fixed seed gives the same scan each time. Each marker needs two bytes, so `off + 1` must
// lie below `len`.
Bytes scan_with_markers(std::size_t len, const std::vector<std::pair<std::size_t, int>>& rst) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> dist(1, 254);
  Bytes d(len);
  for (auto& b : d) b = static_cast<std::uint8_t>(dist(gen));
  for (auto [off, n] : rst) {
    d[off] = 0xFF;
    d[off + 1] = static_cast<std::uint8_t>(0xD0 + n);
  }
  return d;
}

TEST(Stage3, RestartRecoveryAndCuts) {
  Harness h;
  const SegmentList head{seg(MARKER_SOI), seg(MARKER_SOS, {1}), seg(MARKER_EOI)};
  {
    // RST3 lost: two issues, and the scan is cut before RST2 (at 300 of 1,000: not taken).
    Bytes d = scan_with_markers(1000, {{100, 0}, {200, 1}, {300, 2}, {400, 4}, {500, 5}});
    Out o = run(h, head, {d});
    // RST4 stands where RST3 is due and RST5 where RST4 is due: the expected number follows the
    // marker's position and does not restart from the one found, so a single loss counts twice
    // here.
    EXPECT_EQ(o.actions, Strings{"Scan 0: 2 restart marker issues"});
    EXPECT_EQ(o.log[1], "  ! Scan 0: 2 RST issues");
    EXPECT_EQ(o.r->working_scan_data_list[0].data, d);
  }
  {
    // Cut at 501 of 1,000 bytes is taken; at 500 it is not.
    Bytes d = scan_with_markers(1000, {{101, 0}, {301, 1}, {501, 2}, {601, 4}});
    Out o = run(h, head, {d});
    EXPECT_EQ(o.actions,
              (Strings{"Scan 0: 1 restart marker issues", "Scan 0: RST-based recovery applied"}));
    EXPECT_EQ(o.log.back(), "  ✓ Scan 0: RST recovery applied");
    EXPECT_EQ(o.r->working_scan_data_list[0].data.size(), 501u);
    Bytes e = scan_with_markers(1000, {{100, 0}, {300, 1}, {500, 2}, {600, 4}});
    Out p = run(h, head, {e});
    EXPECT_EQ(p.r->working_scan_data_list[0].data.size(), 1000u);
  }
  {
    // A blanked region keeps the length and is always taken.
    Bytes d = scan_with_markers(1000, {{100, 0}, {200, 1}, {300, 5}, {400, 3}});
    Out o = run(h, head, {d});
    EXPECT_EQ(o.actions.back(), "Scan 0: RST-based recovery applied");
    EXPECT_EQ(o.r->working_scan_data_list[0].data.size(), 1000u);
  }
  {
    // A scan of 3,071 bytes is left whole even when it is all zeros; the statistics are applied to
    // longer ones. The second scan starts with 700 zeros, so its cut falls at 0.
    Bytes small(3071, 0);
    Bytes zero_start = scan_with_markers(20480, {});
    std::fill(zero_start.begin(), zero_start.begin() + 700, 0);
    Out o = run(h, head, {small, zero_start});
    EXPECT_EQ(o.actions,
              Strings{"Scan 1: truncated at corruption point (kept 0/20,480 bytes, 0%)"});
    EXPECT_EQ(o.log.back(), "  ~ Scan 1: truncated at 0 (0%)");
    EXPECT_EQ(o.r->working_scan_data_list[0].data.size(), 3071u);
    // The cut empties the data but keeps the list entry, so scan numbers stay the same.
    EXPECT_TRUE(o.r->working_scan_data_list[1].data.empty());
  }
}

// The corruption test reads statistics, not the picture: the scan of a smooth
// picture can look like damage. A file whose scans decode is never cut.
TEST(Stage3, SoundScansAreNotCut) {
  // Noise above, a flat area below: the flat area's codes repeat, and the
  // byte entropy of its blocks falls like that of damaged data.
  Image img{512, 512, PixelMode::Rgb, {}};
  img.pixels.resize(img.stride() * 512);
  std::mt19937 gen(1);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512 * 3; ++x)
      img.row(y)[x] = y < 256 ? static_cast<std::uint8_t>(gen() % 256) : 120;
  const Bytes jpeg = encode_jpeg(img, 90).data;
  const std::size_t s = testing::scan_start(jpeg);
  // The statistics must flag this scan, or the Skipped status below would prove nothing. The two
  // bytes taken off the end are the EOI marker.
  ASSERT_TRUE(JpegRepairer::_find_scan_corruption(ByteView(jpeg).subspan(s, jpeg.size() - 2 - s)));
  Harness h;
  auto r = h.make(jpeg);
  JpegParser p(jpeg);
  p.parse();
  r->working_segments = p.segments;
  r->working_scan_data_list = p.scan_data_list;
  r->_stage3_frame_scan();
  EXPECT_EQ(r->result.stage("frame_scan")->status, StageStatus::Skipped);
  EXPECT_EQ(r->working_scan_data_list[0].data, p.scan_data_list[0].data);

  // The same scan behind a broken header is cut as before.
  auto broken = h.make(jpeg);
  // The segment before the last is the SOS. With no tables or frame header the scan cannot decode,
  // so the statistics decide again.
  broken->working_segments = {seg(MARKER_SOI), p.segments[p.segments.size() - 2], seg(MARKER_EOI)};
  ASSERT_EQ(broken->working_segments[1]->marker, MARKER_SOS);
  broken->working_scan_data_list = p.scan_data_list;
  broken->_stage3_frame_scan();
  EXPECT_LT(broken->working_scan_data_list[0].data.size(), p.scan_data_list[0].data.size());
}

}  // namespace
}  // namespace tess::repair
