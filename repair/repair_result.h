// What one repair produced: a record per stage that ran, the overall outcome,
// the files saved and which of them the user should see. Plain values only.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::repair {

// A stage's outcome. Success means the stage noted something, not that it
// recovered anything.
enum class StageStatus { Skipped, Success, Partial, Failed };

// A file's state: the engine leaves Repaired, Partial or Failed; the list
// shows Processing while the file runs; the review sets Accepted or Rejected.
enum class FileStatus { Pending, Processing, Repaired, Partial, Failed, Accepted, Rejected };

// The words the window, the log and the CSV export show ("skipped", "repaired"...).
std::string_view status_word(StageStatus status);
std::string_view status_word(FileStatus status);
std::ostream& operator<<(std::ostream& out, StageStatus status);
std::ostream& operator<<(std::ostream& out, FileStatus status);

// Repaired or Partial: the engine produced something (and the user still has to decide).
inline bool has_outcome(FileStatus status) {
  return status == FileStatus::Repaired || status == FileStatus::Partial;
}

struct StageResult {
  explicit StageResult(std::string name) : name(std::move(name)) {}

  std::string name;  // the stage key, e.g. "structural"
  StageStatus status = StageStatus::Skipped;
  std::vector<std::string> actions;  // user-facing texts, in the order they happened
  double time_ms = 0.0;
};

struct RepairResult {
  explicit RepairResult(std::string source_path) : source_path(std::move(source_path)) {}

  std::string source_path;
  std::size_t file_size = 0;
  // In the order first registered; registering a key again replaces that record in place.
  std::vector<StageResult> stages;
  FileStatus final_status = FileStatus::Pending;
  bool thumbnail_recovered = false;
  std::vector<std::string>
      output_files;  // every save, in order (a name saved twice is listed twice)
  std::optional<std::string> output_path;  // the first save
  std::optional<double> decode_quality;    // share of real content, 0..1
  // The whole repair, checks and saves between the stages included; 0 until
  // the repair has run.
  double total_ms = 0.0;

  // Stores `sr` under its name, replacing an earlier record of that name.
  void register_stage(StageResult sr);
  const StageResult* stage(const std::string& key) const;
  StageResult* stage(const std::string& key);
  bool has_stage(const std::string& key) const { return stage(key) != nullptr; }

  // A real output over a thumbnail output over anything else; the only file
  // when there is one; nullopt when nothing was saved.
  std::optional<std::string> best_output() const;
};

// How best_output() and the repair window class an output by its file name.
enum class OutputClass { Real, Thumbnail, Placeholder };
OutputClass classify_output(const std::string& path);

}  // namespace tess::repair
