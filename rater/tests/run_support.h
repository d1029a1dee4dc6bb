// A recording sink and helpers for Judderby's run tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "rater/run.h"

namespace tess::rater::testing {

class RecordingSink : public RunSink {
 public:
  struct Result {
    std::string path;
    bool is_poor;
    std::vector<std::string> reasons;
    int analysed, total;
  };
  void log(Level level, const std::string& message) override;
  void progress(double pct, const std::string& status) override;
  void image_result(const std::string& path, bool is_poor, const std::vector<std::string>& reasons,
                    int analysed, int total) override;
  void done(const StatsSnapshot& stats) override;

  std::vector<std::string> lines() const;  // "level|text"
  std::vector<std::string> texts() const;  // text only
  std::vector<std::pair<double, std::string>> progress_calls() const;
  std::vector<Result> results() const;
  int done_calls() const;
  StatsSnapshot stats() const;
  bool has_line(const std::string& level_and_text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::pair<double, std::string>> progress_;
  std::vector<Result> results_;
  int done_ = 0;
  StatsSnapshot stats_;
};

// Services with the real ExifTool and the freedesktop trash in a
// process-wide temporary XDG_DATA_HOME (see trash_home()).
RunServices real_services(std::shared_ptr<RecordingSink> sink);
std::filesystem::path trash_home();

// The photo's XMP rating as ExifTool reads it; empty when none.
std::string read_rating(const std::filesystem::path& photo);
void set_rating(const std::filesystem::path& photo, int rating);

}  // namespace tess::rater::testing
