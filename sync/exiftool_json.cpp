/*
 * Turns JSON scalars and path strings into plain text; the path work is purely textual, so
 * symbolic links are not resolved.
 */
#include "sync/exiftool_json.h"

#include <filesystem>
#include <stdexcept>

namespace tess::sync {

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  throw std::runtime_error("expected a text value, got " + std::string(v.type_name()));
}

std::string normalize_path_text(std::string_view path) {
  if (path.empty()) return std::string();
  // lexically_normal() keeps a trailing separator: "a//b/./" becomes "a/b/", and the loop below
  // shortens it to "a/b".
  std::string out = std::filesystem::path(std::string(path)).lexically_normal().string();
  // "dir/" and "dir" name the same folder; keep the root itself.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tess::sync
