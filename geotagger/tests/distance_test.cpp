/*
 * Checks haversine against known distances, for symmetry and at opposite points of the globe.
 */
#include "geotagger/distance.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tess::geotagger {
namespace {

TEST(Haversine, KnownDistances) {
  EXPECT_EQ(haversine(48.8583, 2.2945, 48.8583, 2.2945), 0.0);
  // One degree is 6371000 * pi / 180, about 111195 m, along the equator and a meridian alike.
  EXPECT_NEAR(haversine(0, 0, 0, 1), 111195.0, 1.0);
  EXPECT_NEAR(haversine(0, 0, 1, 0), 111195.0, 1.0);
  // Paris to London, about 343.5 km on a 6371 km sphere.
  EXPECT_NEAR(haversine(48.8566, 2.3522, 51.5074, -0.1278), 343'560.0, 200.0);
}

TEST(Haversine, SymmetricAndFiniteAtAntipodes) {
  const double d1 = haversine(-33.86, 151.21, 40.71, -74.0);
  const double d2 = haversine(40.71, -74.0, -33.86, 151.21);
  EXPECT_EQ(d1, d2);
  const double half = haversine(0, 0, 0, 180);
  EXPECT_TRUE(std::isfinite(half));
  EXPECT_NEAR(half, 6'371'000.0 * M_PI, 1.0);
  // At antipodes rounding can push the haversine term past 1, where an arcsine would give NaN.
  EXPECT_TRUE(std::isfinite(haversine(45, 10, -45, -170)));
}

}  // namespace
}  // namespace tess::geotagger
