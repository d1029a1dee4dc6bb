/*
 * Flattens a JSON value to text, calling itself for array elements.
 */
#include "geotagger/et_json.h"

namespace tess::geotagger {

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_array()) {
    std::string out;
    for (const auto& v : value) {
      // Leading empty elements add no separator: ["", "a"] gives "a".
      if (!out.empty()) out += ", ";
      out += json_text(v);
    }
    return out;
  }
  return value.dump();
}

}  // namespace tess::geotagger
