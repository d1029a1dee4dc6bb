// Undamaged pictures with strong straight edges, text, grids, flat fields,
// noise, night and sky, coded in many ways: none of them may be judged damaged.
#include <gtest/gtest.h>

#include "bench/repair/intact_corpus.h"
#include "repair/content_tests.h"
#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

// The content tests the verdict on a decoded output runs, on the quarter-size
// decode it runs them on.
TEST(IntactCorpus, ContentTestsRaiseNoAlarm) {
  for (const auto& shot : bench::intact_corpus()) {
    const DecodeResult d = decode_jpeg(shot.jpeg, DecodeMode::Strict, 4);
    ASSERT_TRUE(d) << shot.name;
    const bool alarm =
        !_image_has_structure(*d.image, 2) || _has_level_seam(*d.image, 2, scan_layout(shot.jpeg));
    EXPECT_FALSE(alarm) << shot.name;
  }
}

// The verdict on an intact file is "repaired", whatever the decode of its
// picture looks like.
TEST(IntactCorpus, IntactFilesAreRepaired) {
  for (const auto& shot : bench::intact_corpus(2)) {
    testing::Harness h;
    auto r = h.make(shot.jpeg);
    EXPECT_EQ(r->repair().final_status, FileStatus::Repaired) << shot.name;
  }
}

}  // namespace
}  // namespace tess::repair
