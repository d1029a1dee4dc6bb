// A repairer over bytes written to a file in a fresh folder, with its progress
// lines collected, for the repair engine's tests.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "repair/repairer.h"
#include "suite/jpeg/tests/jpeg_fixtures.h"
#include "suite/testing/testing.h"

namespace tess::repair::testing {

using Line = std::pair<std::string, std::string>;

struct Harness {
  tess::testing::TempDir dir;
  std::vector<Line> lines;

  std::filesystem::path write(const std::string& name, const Bytes& data) {
    const auto p = dir / name;
    tess::testing::write_file(p, std::string(data.begin(), data.end()));
    return p;
  }

  // A repairer for `data` saved as `name` in the folder; outputs in out/.
  std::unique_ptr<JpegRepairer> make(const Bytes& data, const std::string& name = "photo.jpg",
                                     Bytes reference = {}, int quality = 85) {
    const auto p = write(name, data);
    auto r = std::make_unique<JpegRepairer>(data, p.string(), dir / "out", std::move(reference),
                                            quality);
    r->_callback = [this](const std::string& s, const std::string& m) { lines.emplace_back(s, m); };
    return r;
  }

  ProgressCallback collector() {
    return [this](const std::string& s, const std::string& m) { lines.emplace_back(s, m); };
  }

  std::vector<std::string> messages(const std::string& stage) const {
    std::vector<std::string> out;
    for (const auto& [s, m] : lines)
      if (s == stage) out.push_back(m);
    return out;
  }
};

inline Bytes read_bytes(const std::filesystem::path& p) {
  const std::string s = tess::testing::read_file(p);
  return Bytes(s.begin(), s.end());
}

inline std::vector<std::uint16_t> markers(const SegmentList& segs) {
  std::vector<std::uint16_t> out;
  for (const auto& s : segs) out.push_back(s->marker);
  return out;
}

// PSNR of b against a in dB: 99 for identical pictures, 0 for other sizes.
inline double psnr(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 0;
  double se = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(a.pixels.size())));
}

}  // namespace tess::repair::testing
