// The file work of the review decisions: which output a decision uses, the
// name of a copy beside the original, writing an output over the original or
// to a copy, and deleting a result's outputs. No toolkit; errors come back as
// text for the window's message boxes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "repair/repair_result.h"

namespace tess::repair {

// IMG_0042.JPG + "_fixed" -> IMG_0042_fixed.JPG beside it; holiday.day1.jpeg
// keeps "holiday.day1" as its stem.
std::filesystem::path copy_path(const std::filesystem::path& original, const std::string& mark);
// The mark of a kind: "thumbnail" -> "_thumb", any other kind K -> "_K".
std::string kind_mark(const std::string& kind);

// Whether an output matches a kind: "thumbnail" is the thumbnail class, any
// other kind K a lower-cased name containing "_K".
bool output_matches_kind(const std::string& output, const std::string& kind);
// The first output of the kind whose file exists, in saved order.
std::optional<std::string> first_existing_of_kind(const RepairResult& result,
                                                  const std::string& kind);

// Writes `output` to `target` through a temporary file in the target's folder
// (flushed, then renamed over it), so a failure leaves an existing target
// byte for byte as it was. The written file takes the output's access and
// modification times; it keeps the permission bits of the file it replaces,
// and a new file gets the default mode. A PNG output is re-encoded as JPEG at
// the quality estimated from `quality_source` (the corrupt original) first.
// False with `error` set on failure.
bool write_output_to(const std::filesystem::path& output, const std::filesystem::path& target,
                     const std::filesystem::path& quality_source, std::string* error);

// Deletes every file the result names; gone or undeletable files are passed over.
void delete_outputs(const RepairResult& result);

}  // namespace tess::repair
