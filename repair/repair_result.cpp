/*
 * Keeps the records of one repair and picks the output to show. Stages are found by name with a
 * linear search, and registering relies on that search to replace a record where it stands.
 * Choosing an output rests on file names alone: each saved path is classed by the markers in its
 * name, and the order of saving settles ties within a class.
 */
#include "repair/repair_result.h"
#include "suite/text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>

namespace tess::repair {

std::string_view status_word(StageStatus status) {
  switch (status) {
    case StageStatus::Skipped:
      return "skipped";
    case StageStatus::Success:
      return "success";
    case StageStatus::Partial:
      return "partial";
    case StageStatus::Failed:
      return "failed";
  }
  return "skipped";
}

std::string_view status_word(FileStatus status) {
  switch (status) {
    case FileStatus::Pending:
      return "pending";
    case FileStatus::Processing:
      return "processing";
    case FileStatus::Repaired:
      return "repaired";
    case FileStatus::Partial:
      return "partial";
    case FileStatus::Failed:
      return "failed";
    case FileStatus::Accepted:
      return "accepted";
    case FileStatus::Rejected:
      return "rejected";
  }
  return "pending";
}

std::ostream& operator<<(std::ostream& out, StageStatus status) {
  return out << status_word(status);
}

std::ostream& operator<<(std::ostream& out, FileStatus status) {
  return out << status_word(status);
}

// Appending can move the vector's storage, so a pointer obtained from stage() must not be used
// after registering a new name.
void RepairResult::register_stage(StageResult sr) {
  if (StageResult* old = stage(sr.name)) {
    *old = std::move(sr);
    return;
  }
  stages.push_back(std::move(sr));
}

const StageResult* RepairResult::stage(const std::string& key) const {
  for (const auto& s : stages)
    if (s.name == key) return &s;
  return nullptr;
}

StageResult* RepairResult::stage(const std::string& key) {
  for (auto& s : stages)
    if (s.name == key) return &s;
  return nullptr;
}

// Thumbnail markers are tested first, so a name carrying both "_thumbnail" and "_grayfill" counts
// as a thumbnail.
OutputClass classify_output(const std::string& path) {
  const std::string name = ascii_lower(std::filesystem::path(path).filename().string());
  auto has = [&](const char* marker) { return name.find(marker) != std::string::npos; };
  if (has("_thumbnail") || has("_embedded_")) return OutputClass::Thumbnail;
  if (has("_grayfill") || has("_raw_scan")) return OutputClass::Placeholder;
  return OutputClass::Real;
}

// The first file of a class wins, so a step that wants its file shown must put it ahead of the
// others. With x_grayfill.jpg, x_thumbnail.jpg and x.jpg saved in that order, x.jpg is returned.
std::optional<std::string> RepairResult::best_output() const {
  if (output_files.empty()) return std::nullopt;
  if (output_files.size() == 1) return output_files.front();
  const std::string* real = nullptr;
  const std::string* thumb = nullptr;
  for (const auto& p : output_files) {
    switch (classify_output(p)) {
      case OutputClass::Thumbnail:
        if (!thumb) thumb = &p;
        break;
      case OutputClass::Real:
        if (!real) real = &p;
        break;
      case OutputClass::Placeholder:
        break;
    }
  }
  if (real) return *real;
  if (thumb) return *thumb;
  return output_files.front();
}

}  // namespace tess::repair
