// The metadata of one photo as the catalogue and imagecache.db exchange it.
#pragma once

#include <string>
#include <vector>

namespace tess {

struct CachedMeta {
  int w = 0;  // as shown, after the orientation swap
  int h = 0;
  double aspect = 1.333;
  std::string country;
  std::string state;
  std::string city;
  std::string sublocation;
  std::string poi;
  std::string description;
  std::vector<std::string> keywords;
  int rating = 0;
  std::string date;  // capture date text as ExifTool prints it
  double gps_lat = 0;
  double gps_lon = 0;
  int personal = 0;  // 1 for a photo marked private
  std::vector<std::string> persons;

  bool operator==(const CachedMeta&) const = default;
};

}  // namespace tess
