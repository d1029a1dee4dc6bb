/*
 * Builds the POI manager page as one HTML string, offers the API's methods to its script through a
 * named bridge, and puts both into a window. Calls travel from the page through the bridge to the
 * API object; scripts travel the other way, through the function handed to set_window. The bridge
 * holds a bare pointer to the API object, so that object must outlive every call the page can
 * make.
 */
#include "geotagger/app/poi_manager_window.h"

#include "geotagger_pages.h"
#include "suite/page_assets.h"

namespace tess::geotagger {

std::string poi_manager_html(const std::string& tile_url) {
  std::string html = inline_page_assets(pages::file("poi_manager.html"),
                                        [](std::string_view name) { return pages::file(name); });
  const webview::Json config = {
      {"tile_url", tile_url},
      {"attribution",
       "&copy; <a href=\"https://www.openstreetmap.org/copyright\">OpenStreetMap</a> "
       "contributors &copy; <a href=\"https://carto.com/attributions\">CARTO</a>"}};
  // JSON with every non-ASCII character escaped; "<" too, so no value can end the script.
  std::string json = webview::to_script_json(config);
  std::string safe;
  for (char c : json) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  const std::string block = "<script>window.POI_CONFIG = " + safe + ";</script>\n";
  // The configuration goes in front of the first script tag without attributes, so that script
  // already finds POI_CONFIG when it runs; with no such tag the block is appended at the end.
  const auto at = html.find("<script>");
  html.insert(at == std::string::npos ? html.size() : at, block);
  return html;
}

std::shared_ptr<webview::Bridge> make_poi_manager_bridge(CustomPOIManagerAPI& api) {
  using webview::Json;
  auto b = std::make_shared<webview::Bridge>();
  auto* a = &api;
  b->add("get_all_pois", [a](const Json&) { return a->get_all_pois(); });
  b->add("get_image_counts", [a](const Json&) { return a->get_image_counts(); });
  // Arguments are read by position, so the order here must match the page's call; a missing one or
  // one of the wrong type throws.
  b->add("add_poi", [a](const Json& x) {
    return a->add_poi(x.at(0).get<double>(), x.at(1).get<double>(), x.at(2).get<std::string>(),
                      x.at(3).get<double>());
  });
  b->add("update_poi", [a](const Json& x) {
    return Json(a->update_poi(x.at(0).get<std::int64_t>(), x.at(1).get<double>(),
                              x.at(2).get<double>(), x.at(3).get<std::string>(),
                              x.at(4).get<double>()));
  });
  b->add("delete_poi",
         [a](const Json& x) { return Json(a->delete_poi(x.at(0).get<std::int64_t>())); });
  b->add("rename_poi_on_images", [a](const Json& x) {
    return a->rename_poi_on_images(x.at(0).get<std::string>(), x.at(1).get<std::string>());
  });
  return b;
}

std::shared_ptr<webview::Window> open_poi_manager_window(webview::Host& host,
                                                         CustomPOIManagerAPI& api,
                                                         const std::string& tile_url) {
  webview::WindowOptions o;
  o.title = "Custom POI Manager — Tessavane";
  o.html = poi_manager_html(tile_url);
  o.bridge = make_poi_manager_bridge(api);
  o.width = 1100;
  o.height = 750;
  o.min_width = 800;
  o.min_height = 500;
  auto win = host.create_window(std::move(o));
  // The stored function holds only a weak reference, so it does not keep the window alive, and a
  // script sent after the window is gone is dropped.
  std::weak_ptr<webview::Window> weak = win;
  api.set_window([weak](const std::string& script) {
    if (auto w = weak.lock()) w->eval(script);
  });
  return win;
}

}  // namespace tess::geotagger
