#include "geotagger/distance.h"

#include <cmath>
#include <numbers>

namespace tess::geotagger {

namespace {
constexpr double EARTH_DIAMETER_M = 12'742'000.0;
constexpr double radians(double deg) { return deg * std::numbers::pi / 180.0; }
}  // namespace

double haversine(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = radians(lat1);
  const double phi2 = radians(lat2);
  const double half_dphi = std::sin(radians(lat2 - lat1) / 2.0);
  const double half_dlambda = std::sin(radians(lon2 - lon1) / 2.0);
  const double a =
      half_dphi * half_dphi + std::cos(phi1) * std::cos(phi2) * half_dlambda * half_dlambda;
  // Rounding can push a just past 1 for nearly antipodal points; keep the root real.
  const double ac = std::fmin(std::fmax(a, 0.0), 1.0);
  return EARTH_DIAMETER_M * std::atan2(std::sqrt(ac), std::sqrt(1.0 - ac));
}

}  // namespace tess::geotagger
