// The custom POI manager window: the page with the map library compiled in,
// its bridge to CustomPOIManagerAPI, and the web-view window around them.
#pragma once

#include <memory>
#include <string>

#include "geotagger/poi_manager.h"
#include "suite/webview/webview.h"

namespace tess::geotagger {

// Where map tiles come from ({s} sub-domain a-d, {z}/{x}/{y}, {r} retina suffix).
inline constexpr const char* DEFAULT_TILE_URL =
    "https://{s}.basemaps.cartocdn.com/rastertiles/voyager/{z}/{x}/{y}{r}.png";

// The whole page, with the tile address put in as data.
std::string poi_manager_html(const std::string& tile_url = DEFAULT_TILE_URL);

// The page's methods, each calling `api`.
std::shared_ptr<webview::Bridge> make_poi_manager_bridge(CustomPOIManagerAPI& api);

// Creates the window "Custom POI Manager — Tessavane" (1100x750, at least
// 800x500) and binds it to `api`.
std::shared_ptr<webview::Window> open_poi_manager_window(
    webview::Host& host, CustomPOIManagerAPI& api, const std::string& tile_url = DEFAULT_TILE_URL);

}  // namespace tess::geotagger
