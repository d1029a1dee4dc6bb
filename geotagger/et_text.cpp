#include "geotagger/et_text.h"

namespace tess::geotagger {

std::string line_breaks_to_blanks(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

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
