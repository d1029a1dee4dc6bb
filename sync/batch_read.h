// What the two batch readers share: one ExifTool read command per batch,
// through a session or a one-shot run, and the keys their results use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "suite/exiftool_json.h"

namespace tess {
class ExiftoolSession;
}

namespace tess::sync {

using ProgressCallback = std::function<void(std::size_t done, std::size_t total)>;

// Where one-shot reads find ExifTool; tests point it elsewhere.
struct OneShotOptions {
  std::optional<std::string> executable;  // default: find_exiftool()
};

// A path ExifTool cannot be handed in a batch, and why.
struct RefusedFile {
  std::string key;
  std::string why;
};

// One batch of photos: the file arguments handed to ExifTool (absolute, so
// none reads as an option) and the result key of each (the caller's path,
// normalised). A path no argument line can carry is left out and listed in
// `refused` (logged as "<path>: <why>"), so it fails on its own.
struct BatchFiles {
  std::vector<std::string> keys;
  std::vector<std::string> args;
  std::vector<RefusedFile> refused;
  SourceFileMatcher key_of_arg;  // normalised arg -> key

  explicit BatchFiles(const std::vector<std::filesystem::path>& paths);
  // The result key of a file ExifTool reported as `source_file`.
  std::string key_for(const std::string& source_file) const;
};

// ExifTool's output for `read_args` followed by the batch's files (none
// started, "" returned, when the batch has no file to send). Throws
// std::runtime_error with the failure's text ("exiftool timeout", "exiftool
// not found", a run failure). One-shot runs get 2 s per file, at least 30 s.
std::string run_read_command(const std::vector<std::string>& read_args, const BatchFiles& files,
                             ExiftoolSession* session, const OneShotOptions& one_shot);

}  // namespace tess::sync
