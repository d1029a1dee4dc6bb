// The splash's place on the screen.
#include <gtest/gtest.h>

#include "browser/app/splash.h"

TEST(SplashTest, CentredOnTheScreenRoundedDown) {
  using tess::browser::splash_position;
  EXPECT_EQ(splash_position(1920, 1080), std::make_pair(790, 460));
  EXPECT_EQ(splash_position(1366, 769), std::make_pair(513, 304));
}
