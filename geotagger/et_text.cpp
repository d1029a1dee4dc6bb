/*
 * Concatenates without quoting or escaping, so an empty value gives "-TAG=", which ExifTool takes
 * as deleting the tag.
 */
#include "geotagger/et_text.h"

namespace tess::geotagger {

std::string tag_assignment(std::string_view tag, std::string_view value) {
  std::string a;
  a.reserve(tag.size() + value.size() + 2);
  a += '-';
  a += tag;
  a += '=';
  a += value;
  return a;
}

}  // namespace tess::geotagger
