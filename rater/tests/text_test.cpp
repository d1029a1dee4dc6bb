/*
 * Pins the exact wording and spacing of the texts a run shows: grouped numbers, file names, the
 * closing summary and the status line. The inputs are plain values, so no window or run is needed.
 */
#include "rater/text.h"

#include <gtest/gtest.h>

namespace tess::rater {
namespace {

TEST(TextTest, NumbersWithSeparators) {
  EXPECT_EQ(with_separators(0), "0");
  EXPECT_EQ(with_separators(999), "999");
  EXPECT_EQ(with_separators(2500), "2,500");
  EXPECT_EQ(with_separators(1234567), "1,234,567");
  EXPECT_EQ(file_name("/a/b/IMG 1.jpg"), "IMG 1.jpg");
  EXPECT_EQ(file_name("IMG.jpg"), "IMG.jpg");
}

TEST(TextTest, SummaryBlock) {
  StatsSnapshot s;
  // rated and skipped stay at zero, so their lines must be absent and nine remain.
  s.total = 12;
  s.analysed = 11;
  s.poor = 3;
  s.deleted = 2;
  s.errors = 1;
  auto lines = summary_lines(s);
  std::vector<std::string> texts;
  for (const auto& [level, text] : lines)
    texts.push_back(std::string(level_name(level)) + "|" + text);
  const std::string rule(44, '=');
  EXPECT_EQ(texts,
            (std::vector<std::string>{"info|", "info|" + rule, "success|  COMPLETE",
                                      "info|  Total images:     12", "info|  Analysed:         11",
                                      "warn|  Poor quality:     3", "success|  Deleted to trash: 2",
                                      "error|  Errors:           1", "info|" + rule}));
  // With each counter at 1 nothing is left out: six opening lines, four optional ones and the
  // closing rule make 11, which puts the rated line at index 6 and the skipped one at 8.
  StatsSnapshot all{1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(summary_lines(all).size(), 11u);
  EXPECT_EQ(summary_lines(all)[6].second, "  Rated as 1 star:  1");
  EXPECT_EQ(summary_lines(all)[8].second, "  Skipped:          1");
}

TEST(TextTest, ReviewStatus) {
  EXPECT_EQ(review_status(3, 2, 1234, 5000),
            "Reviewing #3  (+2 waiting)  \u2014 analysing 1,234/5,000");
  EXPECT_EQ(review_status(3, 0, 1234, 5000), "Reviewing #3  \u2014 analysing 1,234/5,000");
  // Analysed has reached the total, so the progress tail goes.
  EXPECT_EQ(review_status(3, 2, 5000, 5000), "Reviewing #3  (+2 waiting)");
  EXPECT_EQ(review_status(1, 0, 10, 10), "Reviewing #1");
}

}  // namespace
}  // namespace tess::rater
