/*
 * Checks how a repair result picks its best output from the file names and how it stores stage
 * results by name.
 */
#include "repair/repair_result.h"

#include <gtest/gtest.h>

namespace tess::repair {
namespace {

TEST(RepairResult, BestOutputPrefersRealThenThumbnailThenFirst) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> best;
  };
  // List order decides only within a class. The transplant beats a thumbnail and a gray fill
  // listed before it, while a raw scan does not beat a gray fill, since neither counts as a real
  // result. The upper-case THUMBNAIL shows that case is ignored.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"/o/a_grayfill.jpg"}, "/o/a_grayfill.jpg"},
      {{"/o/a_thumbnail.jpg", "/o/a_grayfill.jpg", "/o/a_transplant.jpg"}, "/o/a_transplant.jpg"},
      {{"/o/a_grayfill.jpg", "/o/a_raw_scan.jpg"}, "/o/a_grayfill.jpg"},
      {{"/o/a_embedded_1.jpg", "/o/a_raw_scan.jpg"}, "/o/a_embedded_1.jpg"},
      {{"/o/a_raw_scan.jpg", "/o/a_THUMBNAIL.jpg"}, "/o/a_THUMBNAIL.jpg"},
      // Only the file name counts, not the folders above it.
      {{"/o_thumbnail/a_grayfill.jpg", "/o_thumbnail/a.jpg"}, "/o_thumbnail/a.jpg"},
      // A source named like a marker makes every output look like that class.
      {{"/o/beach_thumbnail_grayfill.jpg", "/o/beach_thumbnail.jpg"},
       "/o/beach_thumbnail_grayfill.jpg"},
  };
  for (const auto& c : cases) {
    RepairResult r("x.jpg");
    r.output_files = c.files;
    EXPECT_EQ(r.best_output(), c.best) << (c.files.empty() ? "" : c.files.front());
  }
}

TEST(RepairResult, RegisteringAKeyAgainReplacesInPlace) {
  RepairResult r("x.jpg");
  EXPECT_EQ(r.final_status, FileStatus::Pending);
  StageResult a("structural");
  EXPECT_EQ(a.status, StageStatus::Skipped);
  EXPECT_EQ(a.time_ms, 0.0);
  r.register_stage(a);
  r.register_stage(StageResult("tables"));
  StageResult again("structural");
  again.status = StageStatus::Success;
  // The name is the key: the second "structural" takes over slot 0, so it stays ahead of "tables"
  // and the list keeps two entries.
  r.register_stage(again);
  ASSERT_EQ(r.stages.size(), 2u);
  EXPECT_EQ(r.stages[0].name, "structural");
  EXPECT_EQ(r.stages[0].status, StageStatus::Success);
  EXPECT_FALSE(r.has_stage("transplant"));
}

}  // namespace
}  // namespace tess::repair
