// Private photos: the private marker written into the files (the label the
// catalogue reads back, plus the keyword "private" in both keyword lists),
// and the password gate that decides whether the page may show them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/gallery_api.h"
#include "suite/exiftool_session.h"

namespace tess::browser {

// The keyword list a photo gets when marked (`mark`) or unmarked: marking
// appends "private" and drops exact repeats (first kept; "Private" stays),
// unmarking drops every case variant of "private".
std::vector<std::string> private_keywords(const std::vector<std::string>& keywords, bool mark);

// The ExifTool arguments of one photo's mark or unmark (file argument last).
std::vector<std::string> private_marker_args(const std::vector<std::string>& keywords, bool mark,
                                             const std::string& file_arg);

// Marks or unmarks each photo, one command per photo through the resident
// session under the process-wide ExifTool lock, in the given order (indices
// outside the catalogue skipped). A photo not read yet is read first so its
// keywords survive. A photo counts only when ExifTool reports it updated;
// only those change in memory and in the cache, and their records are pushed
// to the page. Answers {"updated", "errors": [{"idx", "error"}]}.
nlohmann::json toggle_personal(GalleryApi& api, ExiftoolSession& session,
                               const std::vector<int>& indices, bool mark);

// What a view answers for a photo it hides while private photos are locked.
inline constexpr const char* PRIVATE_LOCKED_ERROR =
    "This photo is private: unlock personal images to see it.";

// Which of `paths` (exact texts) are marked private: the catalogue's record
// once it has been read, else the metadata cache's row, else the label in the
// file itself, read by one ExifTool run for all of those. A file none of them
// can tell about counts as not private.
std::unordered_set<std::string> private_paths(const ImageStore& store,
                                              const std::vector<std::string>& paths,
                                              const std::optional<std::string>& exiftool = {});

// `paths` in their order without the private ones.
std::vector<std::string> without_private(const ImageStore& store,
                                         const std::vector<std::string>& paths,
                                         const std::optional<std::string>& exiftool = {});

// Equality whose time depends on neither where the texts differ nor their
// lengths.
bool equal_in_constant_time(const std::string& a, const std::string& b);

// The gate: the password stored in config.json (settings.private_password,
// protected or legacy plain) against `entered`. {"ok": true},
// {"ok": false, "reason": "no_password"} or {"ok": false, "reason": "wrong"}.
// The file is read at every call; neither text is ever logged.
nlohmann::json check_private_password(const std::string& entered,
                                      const std::filesystem::path& config_file = {});

}  // namespace tess::browser
