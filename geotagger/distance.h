// Great-circle distance: the geotagger's one measure of distance between positions.
#pragma once

namespace tess::geotagger {

// Distance in metres between two positions in signed decimal degrees
// (Earth radius 6,371,000 m). Symmetric in its two positions.
double haversine(double lat1, double lon1, double lat2, double lon2);

}  // namespace tess::geotagger
