#include "suite/iptc_charset.h"

#include <algorithm>

namespace tess {

bool iptc_latin_text(std::string_view text) {
  // Lead bytes from 0xC4 up start characters beyond U+00FF.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0xC4; });
}

std::vector<std::string> iptc_utf8_args(const std::vector<IptcWrite>& writes) {
  if (std::all_of(writes.begin(), writes.end(),
                  [](const IptcWrite& w) { return iptc_latin_text(w.second); }))
    return {};
  std::vector<std::string> args{"-tagsFromFile", "@", "-IPTC:all"};
  std::vector<std::string> seen;
  for (const auto& w : writes) {
    if (std::find(seen.begin(), seen.end(), w.first) != seen.end()) continue;
    seen.push_back(w.first);
    args.push_back("--" + w.first);
  }
  args.push_back("-IPTC:CodedCharacterSet=UTF8");
  return args;
}

}  // namespace tess
