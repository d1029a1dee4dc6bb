// Pages kept as separate .html/.css/.js files (embedded at build time, see
// tess_embed_files) handed to a web view as one document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tess {

// Replaces every <link rel="stylesheet" href="NAME"> with a <style> block and
// every <script src="NAME"></script> with an inline <script> holding the file
// that `lookup(NAME)` gives. Throws std::runtime_error naming a file that
// lookup answers empty, so a page never loads half its code unnoticed.
std::string inline_page_assets(std::string_view html,
                               const std::function<std::string_view(std::string_view)>& lookup);

}  // namespace tess
