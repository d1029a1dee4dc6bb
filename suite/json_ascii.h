// JSON text in which every character outside ASCII is a \u escape, for files
// and script calls that other programs (or pages) read.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// `bytes` as a quoted JSON string: '"' and '\' escaped, control characters as
// \b \f \n \r \t or \u00XX, every character beyond ASCII as \uXXXX (astral
// ones as a surrogate pair, lower-case hex). A byte that is not part of valid
// UTF-8 (a file name in another encoding) becomes \udcXX, its value in the
// low-surrogate block, so a reader that knows the convention gets the byte back.
std::string json_ascii_string(std::string_view bytes);

}  // namespace tess
