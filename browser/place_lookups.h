// Places drawn from the geotagger's store geocache.db for the browser's
// editing tools: the custom POIs completed with their nearest cached place,
// the Location Painter's suggestion lists and the offline POI search. The
// store is only read, through a read-only connection opened per call; a
// missing, locked or unreadable store gives the empty answer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "suite/imagecache/image_catalogue.h"

namespace tess::browser {

class PlaceLookups {
 public:
  // `store_path` names geocache.db at each call; default: the data folder's.
  explicit PlaceLookups(std::function<std::filesystem::path()> store_path = {});

  // [{name, lat, lon, country, state, city, sublocation}] ordered by name;
  // nameless POIs are left out, POIs sharing a name are all kept.
  nlohmann::json get_custom_pois() const;

  // {pois, countries, cities_by_country, states_by_country,
  //  sublocations_by_city} from the catalogue's records and the store's places.
  nlohmann::json get_location_autocomplete(const ImageStore& images) const;

  // At most 8 offline POIs {name, lat, lon} whose name starts with `query`
  // (2 characters at least), one per name, narrowed to the downloaded country
  // named exactly and to 30 km around a cached city of that name.
  nlohmann::json search_downloaded_pois(const std::string& query, const std::string& country = "",
                                        const std::string& city = "") const;

 private:
  std::filesystem::path path() const;
  std::function<std::filesystem::path()> store_path_;
};

}  // namespace tess::browser
