// What one repair produced: a record per stage that ran, the overall outcome,
// the files saved and which of them the user should see. Plain values only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tess::repair {

struct StageResult {
  explicit StageResult(std::string name) : name(std::move(name)) {}

  std::string name;                  // the stage key, e.g. "structural"
  std::string status = "skipped";    // "skipped", "success", "partial" or "failed"
  std::vector<std::string> actions;  // user-facing texts, in the order they happened
  double time_ms = 0.0;
};

struct RepairResult {
  explicit RepairResult(std::string source_path) : source_path(std::move(source_path)) {}

  std::string source_path;
  std::size_t file_size = 0;
  // In the order first registered; registering a key again replaces that record in place.
  std::vector<StageResult> stages;
  std::string final_status = "pending";
  bool thumbnail_recovered = false;
  std::vector<std::string>
      output_files;  // every save, in order (a name saved twice is listed twice)
  std::optional<std::string> output_path;  // the first save
  std::optional<double> decode_quality;    // share of real content, 0..1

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
enum class OutputClass { real, thumbnail, placeholder };
OutputClass classify_output(const std::string& path);

}  // namespace tess::repair
