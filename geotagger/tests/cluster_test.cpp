/*
 * Pins down how cluster_images groups photos: the first photo not yet taken seeds a cluster, which
 * then gathers free photos within the radius of that seed from its own grid cell and the eight
 * around it. Small hand-placed layouts fix the order, rounding and edge cases, and a plain model
 * is then compared with the result on random photos. Clusters hold pointers into the input vector,
 * so each test keeps that vector alive and unchanged while it reads the result.
 */
#include "geotagger/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "geotagger/distance.h"
#include "geotagger/settings.h"

namespace tess::geotagger {
namespace {

// About 111195 m, from the sphere radius of 6371 km that haversine is tested against, so a
// northward offset of d / METRES_PER_DEGREE_LAT measures d metres.
constexpr double METRES_PER_DEGREE_LAT = 6'371'000.0 * M_PI / 180.0;

std::vector<std::string> names(const Cluster& c) {
  std::vector<std::string> out;
  for (const auto* p : c.images) out.push_back(p->path.string());
  return out;
}

// Keeps the order of clusters and of their members, so comparing two layouts checks the order as
// well as the grouping.
std::vector<std::vector<std::string>> layout(const std::vector<Cluster>& clusters) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : clusters) out.push_back(names(c));
  return out;
}

using Layout = std::vector<std::vector<std::string>>;

TEST(ClusterImages, EmptyAndSingle) {
  const std::vector<PhotoPosition> none;
  EXPECT_TRUE(cluster_images(none, 30).empty());
  const std::vector<PhotoPosition> one{{"a.jpg", 48.1, 11.5}};
  const auto clusters = cluster_images(one, 30);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].center, (Position{48.1, 11.5}));
  ASSERT_EQ(clusters[0].images.size(), 1u);
  EXPECT_EQ(clusters[0].images[0], &one[0]);  // the record itself, not a copy
}

TEST(ClusterImages, DefaultRadiusIsTheCurrentSetting) {
  // The photos lie 40 m apart, between the two settings tried: 30 m separates them and 50 m joins
  // them.
  const double d = 40.0 / METRES_PER_DEGREE_LAT;
  const std::vector<PhotoPosition> photos{{"A", 10.0, 20.0}, {"B", 10.0 + d, 20.0}};
  S().set("cluster_radius_m", 30);
  _apply_settings();
  EXPECT_EQ(cluster_images(photos).size(), 2u);
  S().set("cluster_radius_m", 50);
  _apply_settings();
  EXPECT_EQ(cluster_images(photos).size(), 1u);
  // The settings are shared by the whole process, so the default is restored and applied again for
  // the tests that follow.
  S().reset();
  _apply_settings();
}

TEST(ClusterImages, DistanceFromSeedOnlyNoChaining) {
  // A, B and C stand 25 m apart in a line. Seeded from A, only B is within 30 m, and C at 50 m is
  // not pulled in through B. Seeded from B, both ends are within reach, so input order alone
  // changes the grouping.
  const double d = 25.0 / METRES_PER_DEGREE_LAT;
  const PhotoPosition a{"A", 10.0, 20.0}, b{"B", 10.0 + d, 20.0}, c{"C", 10.0 + 2 * d, 20.0};
  ASSERT_NEAR(haversine(a.lat, a.lon, c.lat, c.lon), 50.0, 1e-6);
  const std::vector<PhotoPosition> abc{a, b, c};
  EXPECT_EQ(layout(cluster_images(abc, 30)), (Layout{{"A", "B"}, {"C"}}));
  const std::vector<PhotoPosition> bac{b, a, c};
  const auto clusters = cluster_images(bac, 30);
  EXPECT_EQ(layout(clusters), (Layout{{"B", "A", "C"}}));
  EXPECT_NEAR(clusters[0].center.lat, 10.0 + d, 1e-12);
  EXPECT_DOUBLE_EQ(clusters[0].center.lon, 20.0);
}

TEST(ClusterImages, RadiusIsInclusiveAndDuplicatesAreSeparateRecords) {
  const PhotoPosition a{"a", 45.0, 7.0}, b{"b", 45.0002, 7.0001};
  const double exact = haversine(a.lat, a.lon, b.lat, b.lon);
  const std::vector<PhotoPosition> two{a, b};
  EXPECT_EQ(cluster_images(two, exact).size(), 1u);
  // The next double below the exact distance is already too small, which proves the comparison is
  // "less than or equal".
  EXPECT_EQ(cluster_images(two, std::nextafter(exact, 0.0)).size(), 2u);

  const std::vector<PhotoPosition> same{{"x.jpg", 1, 1}, {"x.jpg", 1, 1}};
  const auto clusters = cluster_images(same, 30);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].images[0], &same[0]);
  EXPECT_EQ(clusters[0].images[1], &same[1]);
}

TEST(ClusterImages, MembersFollowCellOrderThenInputOrder) {
  // Cell size for 111 m is exactly 0.001 degrees; seed in the middle of cell (1000, 1000).
  const double bs = 0.001;
  // Relative to the seed's cell the others fall in (1, 1), (0, 0), (-1, 0), (0, 0) and (0, -1).
  // Cells are visited by rising latitude key, then longitude key, hence south, west, own cell,
  // north-east. Inside the shared cell the input order holds, so same-cell-2 precedes same-cell-1.
  // The farthest, north-east, is about 94 m away and inside the radius.
  const std::vector<PhotoPosition> photos{
      {"seed", 1000 * bs, 1000 * bs},
      {"north-east", 1000 * bs + 0.0006, 1000 * bs + 0.0006},
      {"same-cell-2", 1000 * bs + 0.0001, 1000 * bs},
      {"south", 1000 * bs - 0.0006, 1000 * bs},
      {"same-cell-1", 1000 * bs - 0.0001, 1000 * bs},
      {"west", 1000 * bs, 1000 * bs - 0.0006},
  };
  EXPECT_EQ(layout(cluster_images(photos, 111.0)),
            (Layout{{"seed", "south", "west", "same-cell-2", "same-cell-1", "north-east"}}));
}

TEST(ClusterImages, EastNeighbourTwoCellsAwayAtHighLatitudeIsNotJoined) {
  const double radius = 30.0;
  const double bs = radius / 111000.0;
  const double seed_lon = (400.0 + 0.49) * bs;  // near the eastern edge of its cell
  // 25 m at latitude 60 is about 1.66 cells of longitude, so the key goes from 400.49 to 402.15.
  // These round to 400 and 402, which are not neighbours, and the photo stays out although its
  // distance is below the radius.
  const double east = 25.0 / (METRES_PER_DEGREE_LAT * std::cos(60.0 * M_PI / 180.0));
  const std::vector<PhotoPosition> photos{{"seed", 60.0, seed_lon},
                                          {"east", 60.0, seed_lon + east}};
  ASSERT_LT(haversine(60.0, seed_lon, 60.0, seed_lon + east), radius);
  EXPECT_EQ(layout(cluster_images(photos, radius)), (Layout{{"seed"}, {"east"}}));
}

TEST(ClusterImages, DegenerateRadiusAndPositionsGiveOwnClusters) {
  const std::vector<PhotoPosition> photos{{"a", 1, 1}, {"b", 1, 1}, {"nan", NAN, 1}, {"c", 1, 1}};
  // Without a positive radius even photos at the same spot stay apart.
  for (double radius : {0.0, -5.0, double(NAN)}) {
    EXPECT_EQ(cluster_images(photos, radius).size(), 4u) << radius;
  }
  // No comparison with NaN holds, so that photo joins nobody, and it does not stop c from joining
  // a.
  EXPECT_EQ(layout(cluster_images(photos, 30)), (Layout{{"a", "b", "c"}, {"nan"}}));
  // Divided by the cell size, these coordinates are far beyond any 64-bit integer key, yet each
  // photo must still come out as its own cluster.
  const std::vector<PhotoPosition> far{{"huge", 1e300, -1e300}, {"inf", INFINITY, 0}};
  EXPECT_EQ(cluster_images(far, 30).size(), 2u);
}

// Cell keys round halves to the even integer (2.5 -> 2, -0.5 -> 0, -2.5 -> -2, 3.5 -> 4).
// At latitude 60 a cell is half as wide in metres east-west, so a photo two cells away can
// lie within the radius; which cells are neighbours shows how the seed's key was rounded.
TEST(ClusterImages, CellKeysRoundHalfToEven) {
  const double bs = 1.0 / 1024.0;       // exact in binary, so keys land on exact halves
  const double radius = 111000.0 * bs;  // about 108 m; a cell at 60 degrees is about 54 m
  struct Case {
    double seed_key;
    double other_key;
    bool joined;
  };
  // For 2.5 and 3.6 the keys are 2 and 4, so the photos stay apart; rounding the half up would
  // give 3 and join them. For -0.5 and 1.4 the keys are 0 and 1, while rounding away from zero
  // would give -1 and separate them.
  for (const Case& c : {Case{2.5, 3.6, false}, Case{2.5, 0.6, true}, Case{-0.5, 1.4, true},
                        Case{-2.5, -0.6, true}, Case{3.5, 5.4, true}, Case{3.5, 1.6, false}}) {
    const std::vector<PhotoPosition> photos{{"s", 60.0, c.seed_key * bs},
                                            {"o", 60.0, c.other_key * bs}};
    // The widest gap is 1.9 cells, about 103 m, so distance never keeps a pair apart here and only
    // the keys decide.
    ASSERT_LT(haversine(60.0, photos[0].lon, 60.0, photos[1].lon), radius);
    EXPECT_EQ(cluster_images(photos, radius).size() == 1, c.joined)
        << c.seed_key << " " << c.other_key;
  }
}

// Straightforward model of the clustering, to compare against the fast grid.
std::vector<std::vector<std::size_t>> reference(const std::vector<PhotoPosition>& v, double r) {
  // Needs r above zero and coordinates whose quotient fits a long long, since llrint has no
  // defined result otherwise.
  const double bs = r / 111000.0;
  auto key = [&](const PhotoPosition& p) {
    // llrint follows the current rounding mode, which by default sends halves to the even integer.
    return std::pair<long long, long long>(std::llrint(p.lat / bs), std::llrint(p.lon / bs));
  };
  std::map<std::pair<long long, long long>, std::vector<std::size_t>> buckets;
  // Indices enter each bucket in rising order, which gives the input order within a cell.
  for (std::size_t i = 0; i < v.size(); ++i) buckets[key(v[i])].push_back(i);
  std::vector<bool> assigned(v.size());
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t s = 0; s < v.size(); ++s) {
    if (assigned[s]) continue;
    std::vector<std::size_t> items{s};
    // Marked before the scan, because the seed also sits in its own bucket and would be added
    // twice.
    assigned[s] = true;
    const auto [kl, ko] = key(v[s]);
    for (long long di = -1; di <= 1; ++di)
      for (long long dj = -1; dj <= 1; ++dj) {
        auto it = buckets.find({kl + di, ko + dj});
        if (it == buckets.end()) continue;
        // Distance is taken from the seed s, not from photos that joined earlier, so clusters do
        // not chain.
        for (std::size_t i : it->second)
          if (!assigned[i] && haversine(v[s].lat, v[s].lon, v[i].lat, v[i].lon) <= r) {
            items.push_back(i);
            assigned[i] = true;
          }
      }
    out.push_back(items);
  }
  return out;
}

TEST(ClusterImages, MatchesStraightforwardModelOnRandomPhotos) {
  std::mt19937_64 rng(42);
  for (double lat0 : {0.0, 47.0, -65.0}) {
    std::uniform_real_distribution<double> dl(-0.003, 0.003);
    std::vector<PhotoPosition> photos;
    for (int i = 0; i < 3000; ++i)
      photos.push_back({std::to_string(i), lat0 + dl(rng), 10.0 + dl(rng)});
    for (double radius : {5.0, 30.0, 120.0}) {
      const auto clusters = cluster_images(photos, radius);
      const auto expected = reference(photos, radius);
      // Stops here on a mismatch, as expected[c] below would otherwise run past the end.
      ASSERT_EQ(clusters.size(), expected.size()) << lat0 << " " << radius;
      for (std::size_t c = 0; c < clusters.size(); ++c) {
        std::vector<std::size_t> got;
        // The pointers lead into photos, so subtracting its start recovers the input index that
        // reference works with.
        for (const auto* p : clusters[c].images)
          got.push_back(static_cast<std::size_t>(p - photos.data()));
        ASSERT_EQ(got, expected[c]) << "cluster " << c;
      }
    }
  }
}

}  // namespace
}  // namespace tess::geotagger
