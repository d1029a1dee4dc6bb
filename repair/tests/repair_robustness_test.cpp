#include <gtest/gtest.h>

#include <random>

#include "repair/tests/repair_harness.h"

namespace tess::repair {
namespace {

// Randomly damaged files of every kind run through the whole pipeline: each
// repair ends with a verdict, and every listed output exists. Under the
// sanitizers this also shows that no stage reads outside its bytes.
TEST(RepairRobustness, RandomDamageAlwaysEndsWithAVerdict) {
  const std::vector<Bytes> bases = {
      testing::make_jpeg({.width = 64, .height = 48}),
      testing::make_jpeg({.width = 64, .height = 48, .progressive = true}),
      testing::make_jpeg({.width = 64, .height = 48, .restart_interval = 1}),
      testing::make_jpeg({.width = 40, .height = 40, .components = 1}),
      testing::make_jpeg({.width = 40, .height = 40, .components = 4}),
  };
  testing::Harness h;
  // Healthy photos beside the damaged ones, so references and transplants run too.
  for (std::size_t i = 0; i < bases.size(); ++i) {
    Bytes ref =
        testing::make_jpeg({.width = 128, .height = 128, .quality = 60 + static_cast<int>(i)});
    ref.resize(12'000, 0);
    h.write("ref" + std::to_string(i) + ".jpg", ref);
  }
  std::mt19937 rng(1234);
  for (int n = 0; n < 300; ++n) {
    Bytes b = bases[static_cast<std::size_t>(n) % bases.size()];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b[at] = 0xFF;
          if (at + 1 < b.size()) b[at + 1] = static_cast<std::uint8_t>(0xC0 + rng() % 64);
          break;
        case 2:
          b.resize(at);
          break;
        case 3:
          std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
                    b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + rng() % 400)),
                    0);
          break;
        default:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                   static_cast<std::size_t>(rng() % 300), static_cast<std::uint8_t>(rng()));
          break;
      }
    }
    auto r = h.make(b, "damaged.jpg");
    const RepairResult& res = r->repair();
    ASSERT_TRUE(res.final_status == FileStatus::Repaired ||
                res.final_status == FileStatus::Partial || res.final_status == FileStatus::Failed)
        << n << ": " << res.final_status;
    for (const auto& f : res.output_files) ASSERT_TRUE(std::filesystem::exists(f)) << n;
    if (res.final_status == FileStatus::Repaired) {
      ASSERT_TRUE(res.best_output());
      EXPECT_TRUE(decode_jpeg(testing::read_bytes(*res.best_output()), DecodeMode::Strict)) << n;
    }
  }
}

}  // namespace
}  // namespace tess::repair
