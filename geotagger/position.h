// A position on the Earth in signed decimal degrees (north and east positive).
#pragma once

namespace tess::geotagger {

struct Position {
  double lat = 0.0;
  double lon = 0.0;
  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace tess::geotagger
