#include "suite/number_text.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(NumberText, FixedRoundsAsPrintfDoes) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  };
  const Case cases[] = {
      {1.25, 1, "1.2"},  // a binary tie goes to even
      {0.125, 2, "0.12"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {12.5, 0, "12"},
      {31.25, 0, "31"},
      {1.15, 1, "1.1"},  // 1.15 is just below the tie in binary
      {74.2427, 1, "74.2"},
      {1.5849625, 2, "1.58"},
      {12345.678, 2, "12345.68"},
      {-0.04, 1, "-0.0"},
      {7, -1, "7"},  // no negative precision
  };
  for (const Case& c : cases) EXPECT_EQ(tess::fixed_text(c.value, c.decimals), c.want) << c.value;
  // Long values come out whole, where a fixed buffer would cut them.
  const std::string big = tess::fixed_text(1e300, 3);
  char want[400];
  std::snprintf(want, sizeof want, "%.3f", 1e300);
  EXPECT_EQ(big, want);
  EXPECT_EQ(big.size(), 305u);
}
