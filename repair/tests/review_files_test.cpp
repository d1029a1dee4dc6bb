/*
 * Tests how a repaired output is put on disk, either over the damaged original or as a copy beside
 * it. The writing tests build their files in a fresh TempDir, pass output, target and original to
 * write_output_to, then compare bytes, mode, times or the error text. Counting the folder's
 * entries afterwards shows whether a stray file was left. The umask, the file size limit and the
 * SIGXFSZ handler belong to the whole process, so a test that changes one also sets it back.
 */
#include "repair/review_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "repair/jpeg_quality.h"
#include "repair/tests/late_fixtures.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/testing/testing.h"

namespace fs = std::filesystem;

namespace tess::repair {
namespace {

using tess::testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat
// fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ReviewFiles, CopyNamesAndKinds) {
  EXPECT_EQ(copy_path("/p/IMG_0042.JPG", "_fixed"), fs::path("/p/IMG_0042_fixed.JPG"));
  EXPECT_EQ(copy_path("/p/IMG_0042.JPG", kind_mark("thumbnail")),
            fs::path("/p/IMG_0042_thumb.JPG"));
  // Only the last extension is split off: the inner dot of "holiday.day1" stays in the stem.
  EXPECT_EQ(copy_path("/p/holiday.day1.jpeg", "_fixed"), fs::path("/p/holiday.day1_fixed.jpeg"));
  EXPECT_EQ(kind_mark("partial"), "_partial");
  EXPECT_TRUE(output_matches_kind("/t/a_embedded_2.jpg", "thumbnail"));
  EXPECT_FALSE(output_matches_kind("/t/a_grayfill.jpg", "thumbnail"));
  EXPECT_TRUE(output_matches_kind("/t/a_PARTIAL.jpg", "partial"));

  TempDir d;
  RepairResult r("/p/a.jpg");
  r.output_files = {(d / "a_thumbnail.jpg").string(), (d / "a_embedded_0.jpg").string()};
  // Being listed is not enough, as neither file exists yet. Once only the second one is written,
  // the lookup has to pass over the missing first entry and return index 1.
  EXPECT_FALSE(first_existing_of_kind(r, "thumbnail"));
  tess::testing::write_file(d / "a_embedded_0.jpg", "x");
  EXPECT_EQ(first_existing_of_kind(r, "thumbnail"), r.output_files[1]);
}

TEST(ReviewFiles, WritingKeepsTheTargetsModeAndTakesTheOutputsTimes) {
  TempDir d;
  const fs::path out = d / "out.jpg", original = d / "orig.jpg", copy = d / "orig_fixed.jpg";
  const Bytes fixed = testing::make_jpeg();
  write_bytes(out, fixed);
  ::chmod(out.c_str(), 0600);
  // utimensat takes the access time first, then the modification time. The values differ, so a
  // swap would show, and the 500 ns prove that the part below a second is carried over.
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
  ::utimensat(AT_FDCWD, out.c_str(), times, 0);
  write_bytes(original, testing::cut(fixed, 100));
  ::chmod(original.c_str(), 0644);

  std::string err;
  ASSERT_TRUE(write_output_to(out, original, original, &err)) << err;
  struct stat st {};
  ::stat(original.c_str(), &st);  // before reading it moves the access time
  EXPECT_EQ(read_bytes(original), fixed);
  EXPECT_EQ(mode_of(original), 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

  // With the mask fixed at 022 a file created as 0666 ends up as 0644, whatever mask the test run
  // inherited.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_output_to(out, copy, original, &err)) << err;
  ::umask(old_mask);
  EXPECT_EQ(mode_of(copy), 0644u);  // a new file: the default mode, not the output's 0600
  // Nothing is left behind in the folder.
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path())) (void)e, ++n;
  // The three are the output, the original and the copy.
  EXPECT_EQ(n, 3);

  EXPECT_FALSE(write_output_to(d / "gone.jpg", original, original, &err));
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST(ReviewFiles, PngOutputBecomesJpegAtTheSourcesQuality) {
  TempDir d;
  const fs::path png = d / "a_png_salvage.png", original = d / "a.jpg";
  Image img = *make_canvas(40, 30, PixelMode::Rgb, {200, 30, 30, 0});
  write_bytes(png, encode_png(img).data);
  // A PNG has no JPEG quality of its own, so it must come from the original. Comparing two
  // estimates spares the test from relying on the estimator to return exactly 70.
  const Bytes source = testing::make_jpeg({.quality = 70});
  write_bytes(original, source);
  std::string err;
  ASSERT_TRUE(write_output_to(png, original, original, &err)) << err;
  const Bytes written = read_bytes(original);
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[0], 0xFF);
  EXPECT_EQ(written[1], 0xD8);
  auto dec = decode_jpeg(written, DecodeMode::Strict);
  ASSERT_TRUE(dec) << dec.error;
  EXPECT_EQ(dec.image->width, 40);
  EXPECT_EQ(estimate_jpeg_quality(written), estimate_jpeg_quality(source));
}

TEST(ReviewFiles, AWriteCutShortLeavesTheOriginalAsItWas) {
  TempDir d;
  const fs::path out = d / "out.jpg", original = d / "orig.jpg";
  write_bytes(out, testing::make_jpeg({.width = 320, .height = 240, .quality = 95}));
  const Bytes before = testing::cut(testing::make_jpeg(), 200);
  write_bytes(original, before);

  // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit fails with
  // EFBIG instead, whose text contains "too large".
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit drops, so the old value can be set again without privileges. The output
  // has to be larger than these 1000 bytes for the write to fail.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err;
  // The outcome is stored, not checked here, so that limit and handler are restored before the
  // checks run.
  const bool ok = write_output_to(out, original, original, &err);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("too large"), std::string::npos) << err;
  EXPECT_EQ(read_bytes(original), before);
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path())) (void)e, ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace tess::repair
