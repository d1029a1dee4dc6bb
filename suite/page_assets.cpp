/*
 * Builds one self-contained page by copying the HTML through and swapping each matched stylesheet
 * or script tag for the text that the caller's lookup returns. Inlined text first passes through
 * guard_close_tag, so it cannot close its own block.
 */
#include "suite/page_assets.h"

#include <regex>
#include <stdexcept>

namespace tess {
namespace {

// A closing tag inside inlined text would end the block early.
std::string guard_close_tag(std::string_view text, std::string_view tag) {
  std::string out;
  out.reserve(text.size());
  std::string needle = "</" + std::string(tag);
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, needle.size(), needle) == 0) {
      // Inside a JavaScript string "<\/" reads the same as "</", but the HTML parser no longer
      // sees a closing tag.
      out += "<\\/";
      out += tag;
      i += needle.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string inline_page_assets(std::string_view html,
                               const std::function<std::string_view(std::string_view)>& lookup) {
  static const std::regex asset(
      R"re(<link\s+rel="stylesheet"\s+href="([^"]+)"\s*/?>|<script\s+src="([^"]+)"\s*>\s*</script>)re");
  // The regex iterators and matches point into this copy, so it must outlive the loop.
  std::string in(html);
  std::string out;
  auto it = std::sregex_iterator(in.begin(), in.end(), asset);
  std::size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out.append(in, last, m.position(0) - last);
    // Group 1 is the stylesheet's href and group 2 the script's src; a match fills exactly one of
    // them.
    bool style = m[1].matched;
    std::string name = style ? m[1].str() : m[2].str();
    std::string_view body = lookup(name);
    if (body.empty()) throw std::runtime_error("page file missing: " + name);
    if (style)
      out += "<style>\n" + guard_close_tag(body, "style") + "\n</style>";
    else
      out += "<script>\n" + guard_close_tag(body, "script") + "\n</script>";
    last = m.position(0) + m.length(0);
  }
  out.append(in, last, std::string::npos);
  return out;
}

}  // namespace tess
