// Moving the gallery's photos to the user's trash.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "suite/imagecache/image_catalogue.h"

namespace tess::browser {

struct TrashOutcome {
  std::vector<int> deleted_indices;                 // moved, in request order
  nlohmann::json errors = nlohmann::json::array();  // {"idx", "path", "error"}
  nlohmann::json to_json() const;
};

// Moves each photo to the trash and drops its imagecache.db row. A photo that
// cannot be moved stays where it is (never deleted instead); indices outside
// the catalogue are skipped. The catalogue keeps its records and indices.
TrashOutcome delete_images(ImageStore& store, const std::vector<int>& indices);

}  // namespace tess::browser
