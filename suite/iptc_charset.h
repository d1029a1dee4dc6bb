// IPTC text beyond Latin. An IPTC block without a character set holds Latin
// text only, and ExifTool writes every other letter there as "?" while
// reporting success; the arguments here make such a write keep its text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

// True when every character of the UTF-8 text lies in U+0000..U+00FF.
bool iptc_latin_text(std::string_view text);

// One IPTC value being written: the tag ("IPTC:City") and its text.
using IptcWrite = std::pair<std::string, std::string>;

// Extra write arguments, to stand before the caller's assignments, that store
// the IPTC block as UTF-8 with its other values carried over re-encoded; none
// when every value fits Latin. "@" names each target file itself, so one set
// serves a write over many files.
std::vector<std::string> iptc_utf8_args(const std::vector<IptcWrite>& writes);

}  // namespace tess
