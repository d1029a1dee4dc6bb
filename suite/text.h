// Small text helpers every program shares: UTF-8 checks and cuts, trimming,
// and the one normal form of a path's text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tess {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Text of `bytes` as UTF-8: invalid sequences become U+FFFD; with
// `normalise_line_ends`, CR LF and lone CR become LF.
std::string utf8_text(std::string_view bytes, bool normalise_line_ends);

// Characters (code points) of UTF-8 text; a stray byte counts as one.
std::size_t utf8_length(std::string_view text);

// The first `chars` characters of UTF-8 text, never cutting one (a stray
// continuation byte goes with the character before it).
std::string utf8_prefix(std::string_view text, std::size_t chars);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a character.
std::string utf8_cut_bytes(std::string_view text, std::size_t max_bytes);

// ASCII letters in lower case; every other byte unchanged (file suffixes,
// ExifTool's answers, markers in names).
std::string ascii_lower(std::string_view text);

// Lower case in the Unicode sense; in text that is not UTF-8 only the ASCII
// letters change.
std::string utf8_lower(std::string_view text);

// Each carriage return and each line feed becomes one blank (one ExifTool
// argument line per value).
std::string line_breaks_to_blanks(std::string_view text);

// `text` without ASCII white space (" \t\n\v\f\r") at either end.
std::string trim(std::string_view text);

// `text` without Unicode white space at either end (UTF-8; trimming stops at
// a byte that is not part of a well-formed character).
std::string trim_unicode(std::string_view text);

// The one normal form of a path's text, used wherever paths are keys:
// repeated separators collapse, "." parts go, ".." parts are resolved in the
// text (never on disk), a trailing separator goes except on the root itself.
// A path that reduces to nothing is "."; the empty path stays empty (it names
// no file, and must not turn into the working folder). Bytes that are not
// UTF-8 pass unchanged.
std::string normalize_path_text(std::string_view path);

}  // namespace tess
