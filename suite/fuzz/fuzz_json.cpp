// The readers of outside JSON on arbitrary text: no crash however deep the
// nesting, no failure from a number beyond a double, and ExifTool's numbers
// kept as the exact text it printed.
#include <cstdlib>
#include <string>
#include <string_view>

#include "suite/exiftool_json.h"
#include "suite/json_read.h"

namespace {

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether `token` appears in `text` as a whole bare or quoted token.
bool appears_whole(std::string_view text, std::string_view token) {
  for (auto at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    const bool before = at == 0 || !number_char(text[at - 1]);
    const bool after = at + token.size() >= text.size() || !number_char(text[at + token.size()]);
    if (before && after) return true;
  }
  return false;
}

void check_leaves(const tess::Json& v, std::string_view text) {
  if (v.is_structured()) {
    for (const auto& item : v) check_leaves(item, text);
    return;
  }
  if (!v.is_string()) return;
  const auto& s = v.get_ref<const std::string&>();
  if (!s.empty() && (s[0] == '-' || (s[0] >= '0' && s[0] <= '9')) && !appears_whole(text, s))
    std::abort();  // a number's text was changed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  nlohmann::json j = tess::read_json(text, false);  // never throws
  if (!j.is_discarded()) {
    nlohmann::json copy = j;  // copying and printing recurse per level
    (void)copy.dump();
  }
  try {
    (void)tess::read_json(text);
  } catch (const nlohmann::json::out_of_range&) {
    std::abort();  // a number beyond a double failed the document
  } catch (const nlohmann::json::parse_error&) {
  } catch (const tess::JsonTooDeep&) {
  }

  try {
    const tess::Json doc = tess::parse_exiftool_json(text);
    if (text.find('\\') == std::string_view::npos) check_leaves(doc, text);
  } catch (const std::runtime_error&) {
    // malformed or too deep: refused, as it should be
  }
  return 0;
}
