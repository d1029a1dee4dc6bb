// The repair window's batch run without the window: the listed files and
// their results (shared by the GUI thread and the run's worker under one
// lock), and the worker that takes every listed file through the engine and
// reports through a sink.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "repair/repair_result.h"
#include "repair/review_model.h"

namespace tess::repair {

// The file list and the results map. Every access takes the lock, so the
// worker and the GUI thread can change them at the same time. Results keep the
// order in which paths first got one; a later result of a path replaces it in
// place. A stored result is changed only on the GUI thread afterwards.
class BatchFiles {
 public:
  using ResultPtr = std::shared_ptr<RepairResult>;

  // File list.
  std::size_t size() const;
  std::optional<std::string> at(std::size_t i) const;
  std::vector<std::string> list() const;
  bool contains(const std::string& path) const;
  void append(const std::string& path);
  // Removes the path from the list and its result from the map (returned).
  ResultPtr remove(const std::string& path);
  // Empties both; returns the results that were held.
  std::vector<ResultPtr> clear();

  // Results.
  void store(const std::string& path, ResultPtr result);
  ResultPtr result(const std::string& path) const;
  std::vector<std::pair<std::string, ResultPtr>> results() const;
  bool has_results() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> files_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, ResultPtr> results_;
};

// What a run reports. Every call returns at once; calls arrive in the order
// made (the window posts them to its GUI thread).
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual void file_status(const std::string& path, FileStatus status) = 0;
  virtual void current_file(const std::string& path) = 0;
  virtual void reset_stages() = 0;
  virtual void progress(std::size_t current, std::size_t total) = 0;
  virtual void log(LogTag tag, const std::string& message) = 0;
  virtual void stage_report(const std::string& stage, const std::string& message) = 0;
  virtual void summary_row(const std::string& path, const SummaryRow& row) = 0;
  virtual void done(int repaired, int partial, int failed) = 0;
};

struct BatchCounts {
  int repaired = 0, partial = 0, failed = 0;
};

// Walks the list by position (re-reading it at each step), repairs each file
// into `output_dir` and stores its result, until the list ends or `cancel` is
// found set before a file. Ends with sink.done(). `before_file`, when set, is
// called on the worker before each file's repair starts (a test seam).
BatchCounts run_batch(BatchFiles& files, const std::atomic<bool>& cancel,
                      const std::filesystem::path& output_dir, BatchSink& sink,
                      const std::function<void(std::size_t)>& before_file = nullptr);

}  // namespace tess::repair
