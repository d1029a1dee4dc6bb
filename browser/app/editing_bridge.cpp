/*
 * Connects the page's editing calls to EditingTools. Arguments arrive as a positional JSON array;
 * the handlers unpack them, fill in defaults for what is missing and return JSON. Painting and
 * deleting work on image indices, which mean something only within one folder load, so these calls
 * first compare the page's generation with the store's. Their results then pass through
 * name_failures before they go back. The handlers keep a plain pointer to the tools, which must
 * therefore outlive the last call on the bridge.
 */
#include "browser/app/editing_bridge.h"

namespace tess::browser {

namespace {

using Json = webview::Json;

// An explicit null counts as missing, so a page can skip a middle argument. A value of the wrong
// type is not replaced: the caller's get<> throws on it.
Json arg(const Json& args, std::size_t i, Json fallback) {
  return i < args.size() && !args[i].is_null() ? args[i] : fallback;
}

// Entries that are not whole numbers are dropped without an error: [3, "x", 4.5, 7] gives {3, 7}.
// A missing list gives an empty selection.
std::vector<int> indices_of(const Json& args) {
  std::vector<int> out;
  for (const auto& v : arg(args, 0, Json::array()))
    if (v.is_number_integer()) out.push_back(v.get<int>());
  return out;
}

// False when the page names a folder load other than the catalogue's.
bool same_load(const Json& gen, ImageStore& store) {
  // A call that names no generation is accepted. With the store at load 5, a page that sends 4 is
  // refused.
  return !gen.is_number() || gen.get<std::uint64_t>() == store.generation();
}

// Both painters answer with this on a refusal. In the errors value the outer braces list the
// elements, the next pair makes an object and the innermost is its one key and value.
const Json kOtherFolder = {{"updated", 0},
                           {"errors", Json::array({{{"error", "another folder is open"}}})}};

}  // namespace

void add_editing_methods(webview::Bridge& bridge, EditingTools& tools) {
  EditingTools* t = &tools;
  bridge.add("get_custom_pois", [t](const Json&) { return t->places().get_custom_pois(); });
  bridge.add("get_location_autocomplete",
             [t](const Json&) { return t->places().get_location_autocomplete(t->api().store()); });
  bridge.add("search_downloaded_pois", [t](const Json& a) {
    return t->places().search_downloaded_pois(arg(a, 0, "").get<std::string>(),
                                              arg(a, 1, "").get<std::string>(),
                                              arg(a, 2, "").get<std::string>());
  });
  bridge.add("paint_location", [t](const Json& a) {
    if (!same_load(arg(a, 2, nullptr), t->api().store())) return kOtherFolder;
    return t->api().name_failures(t->paint_location(indices_of(a), arg(a, 1, Json::object())));
  });
  // The generation is argument 3 here, not 2 as in paint_location, because the mode comes before
  // it.
  bridge.add("paint_keywords", [t](const Json& a) {
    if (!same_load(arg(a, 3, nullptr), t->api().store())) return kOtherFolder;
    return t->api().name_failures(
        t->paint_keywords(indices_of(a), arg(a, 1, Json::array()).get<std::vector<std::string>>(),
                          arg(a, 2, "append").get<std::string>()));
  });
  bridge.add("get_keyword_autocomplete",
             [t](const Json&) { return t->get_keyword_autocomplete(); });
  bridge.add("delete_images", [t](const Json& a) {
    // Deleting reports its own keys, so a refusal is spelled out here instead of using
    // kOtherFolder.
    if (!same_load(arg(a, 1, nullptr), t->api().store()))
      return Json{{"deleted", 0},
                  {"deleted_indices", Json::array()},
                  {"errors", Json::array({{{"error", "another folder is open"}}})}};
    return t->api().name_failures(t->delete_images(indices_of(a)));
  });
  bridge.add("save_all_fields", [t](const Json& a) {
    return Json(t->fields().save_all_fields(a.at(0).get<int>(), arg(a, 1, Json::object())));
  });
  // Omitted arguments are passed on as null, so they stay distinct from empty values;
  // save_all_fields gets an empty object instead.
  bridge.add("save_image_edits", [t](const Json& a) {
    return Json(
        t->fields().save_image_edits(a.at(0).get<int>(), arg(a, 1, nullptr), arg(a, 2, nullptr)));
  });
}

}  // namespace tess::browser
