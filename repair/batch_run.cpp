/*
 * Keeps the list of files with their repair results, and runs the repair over that list. The run
 * asks for one path at a time by position, reads the file, estimates its quality, repairs it and
 * stores the result before reporting the outcome to the sink. The lock is held only inside each
 * list or result call, never during a repair, so other threads can use the list meanwhile. A file
 * that cannot be read or whose repair throws is counted as failed and the run goes on.
 */
#include "repair/batch_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "repair/file_bytes.h"
#include "repair/jpeg_quality.h"
#include "repair/repairer.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess::repair {

std::size_t BatchFiles::size() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

// Returns a copy, so the path stays valid if the list changes after the lock is released. A
// position past the end gives nullopt, which is how the run finds its end.
std::optional<std::string> BatchFiles::at(std::size_t i) const {
  std::lock_guard lock(mu_);
  if (i >= files_.size()) return std::nullopt;
  return files_[i];
}

std::vector<std::string> BatchFiles::list() const {
  std::lock_guard lock(mu_);
  return files_;
}

bool BatchFiles::contains(const std::string& path) const {
  std::lock_guard lock(mu_);
  return std::find(files_.begin(), files_.end(), path) != files_.end();
}

void BatchFiles::append(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.push_back(path);
}

// Drops every occurrence of the path. Null means that it had no result yet. The result is handed
// out, so its last reference is not released under the lock.
BatchFiles::ResultPtr BatchFiles::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(std::remove(files_.begin(), files_.end(), path), files_.end());
  auto it = results_.find(path);
  if (it == results_.end()) return nullptr;
  ResultPtr r = it->second;
  results_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
  return r;
}

std::vector<BatchFiles::ResultPtr> BatchFiles::clear() {
  std::lock_guard lock(mu_);
  std::vector<ResultPtr> held;
  // order_ and results_ hold the same paths, so this lookup finds an entry and inserts none.
  for (const auto& p : order_) held.push_back(results_[p]);
  files_.clear();
  order_.clear();
  results_.clear();
  return held;
}

void BatchFiles::store(const std::string& path, ResultPtr result) {
  std::lock_guard lock(mu_);
  // Only a new path joins order_: storing a, b, then a again leaves the order a, b with the newer
  // result for a.
  auto [it, inserted] = results_.insert_or_assign(path, std::move(result));
  if (inserted) order_.push_back(path);
}

BatchFiles::ResultPtr BatchFiles::result(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(path);
  return it == results_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, BatchFiles::ResultPtr>> BatchFiles::results() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, ResultPtr>> out;
  out.reserve(order_.size());
  for (const auto& p : order_) out.emplace_back(p, results_.at(p));
  return out;
}

bool BatchFiles::has_results() const {
  std::lock_guard lock(mu_);
  return !order_.empty();
}

namespace {

// The whole file, or the error text as the run log shows it.
std::shared_ptr<Bytes> read_source(const std::string& path, std::string& error) {
  int err = 0;
  auto data = read_file_bytes(path, SIZE_MAX, &err);
  if (!data) {
    error = errno_text(err, tess::utf8_text(path, false));
    return nullptr;
  }
  return std::make_shared<Bytes>(std::move(*data));
}

}  // namespace

BatchCounts run_batch(BatchFiles& files, const std::atomic<bool>& cancel,
                      const fs::path& output_dir, BatchSink& sink,
                      const std::function<void(std::size_t)>& before_file) {
  BatchCounts counts;
  // Taken once for the progress display. The loop does not rely on it, so files appended during
  // the run are still repaired.
  const std::size_t total = files.size();
  for (std::size_t i = 0;; ++i) {
    std::optional<std::string> entry = files.at(i);
    if (!entry) break;
    // Checked between files only; a repair under way is finished and stored first.
    if (cancel.load()) break;
    const std::string& filepath = *entry;
    sink.file_status(filepath, FileStatus::Processing);
    sink.current_file(filepath);
    sink.reset_stages();
    sink.progress(i, total);
    if (before_file) before_file(i);

    std::string read_error;
    std::shared_ptr<Bytes> raw = read_source(filepath, read_error);
    // Without data there is nothing to repair, so no result is stored for this path.
    if (!raw) {
      sink.log(LogTag::Error, "Cannot read: " + read_error);
      sink.file_status(filepath, FileStatus::Failed);
      ++counts.failed;
      continue;
    }
    try {
      const int quality = estimate_jpeg_quality(*raw);
      sink.log(LogTag::Dim, "  Source quality detected: " + std::to_string(quality) + "%");
      JpegRepairer repairer(std::shared_ptr<const Bytes>(raw), filepath, output_dir, {}, quality);
      RepairResult& done =
          repairer.repair([&sink](const std::string& stage, const std::string& msg) {
            sink.stage_report(stage, msg);
          });
      // The repairer ends with this block, so the map gets its own copy of the result.
      auto result = std::make_shared<RepairResult>(done);
      // Row and status are taken before the result is stored, because from then on the GUI thread
      // can reach and change it.
      const SummaryRow row = summary_row(filepath, *result);
      const FileStatus status = result->final_status;
      // Stored before the status is reported, so whoever reacts to the report finds the result.
      files.store(filepath, result);
      sink.file_status(filepath, status);
      sink.summary_row(filepath, row);
      if (status == FileStatus::Repaired)
        ++counts.repaired;
      else if (status == FileStatus::Partial)
        ++counts.partial;
      else
        ++counts.failed;
    } catch (const std::exception& e) {
      sink.log(LogTag::Error, std::string("Repair error: ") + e.what());
      sink.file_status(filepath, FileStatus::Failed);
      ++counts.failed;
    }
  }
  // Also reached after a cancel, when the counts cover only the files taken up: one repaired out
  // of three gives 1, 0, 0.
  sink.done(counts.repaired, counts.partial, counts.failed);
  return counts;
}

}  // namespace tess::repair
