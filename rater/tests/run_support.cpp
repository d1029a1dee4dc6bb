/*
 * Records what a run reports and connects run tests to the real ExifTool and trash. The methods of
 * RecordingSink lock one mutex and its getters hand out copies, so reports may come from several
 * threads. real_services first has trash_home point the data folder at a temporary place, which
 * must happen before the trash is used. read_rating and set_rating start ExifTool themselves, so a
 * test can prepare and check ratings without going through the run.
 */
#include "run_support.h"

#include <cstdlib>

#include "suite/platform/desktop.h"
#include "suite/platform/process.h"

namespace tess::rater::testing {

void RecordingSink::log(Level level, const std::string& message) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::string(level_name(level)) + "|" + message);
}
void RecordingSink::progress(double pct, const std::string& status) {
  std::lock_guard lock(mu_);
  progress_.emplace_back(pct, status);
}
void RecordingSink::image_result(const std::string& path, bool is_poor,
                                 const std::vector<std::string>& reasons, int analysed, int total) {
  std::lock_guard lock(mu_);
  results_.push_back({path, is_poor, reasons, analysed, total});
}
void RecordingSink::done(const StatsSnapshot& stats) {
  std::lock_guard lock(mu_);
  // Counted, not flagged, so that a test can tell one call from two.
  ++done_;
  stats_ = stats;
}
std::vector<std::string> RecordingSink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}
std::vector<std::string> RecordingSink::texts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Cuts at the first '|', which log() put in; later ones belong to the message, so "warn|a|b"
  // gives "a|b".
  for (const auto& l : lines_) out.push_back(l.substr(l.find('|') + 1));
  return out;
}
std::vector<std::pair<double, std::string>> RecordingSink::progress_calls() const {
  std::lock_guard lock(mu_);
  return progress_;
}
std::vector<RecordingSink::Result> RecordingSink::results() const {
  std::lock_guard lock(mu_);
  return results_;
}
int RecordingSink::done_calls() const {
  std::lock_guard lock(mu_);
  return done_;
}
StatsSnapshot RecordingSink::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}
bool RecordingSink::has_line(const std::string& l) const {
  std::lock_guard lock(mu_);
  for (const auto& x : lines_)
    if (x == l) return true;
  return false;
}

std::filesystem::path trash_home() {
  // GIO reads XDG_DATA_HOME once per process, so one folder serves all tests.
  static const std::filesystem::path home = [] {
    // The process id keeps test programs running at the same time out of one another's trash.
    auto p =
        std::filesystem::temp_directory_path() / ("judderby-trash-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    ::setenv("XDG_DATA_HOME", p.c_str(), 1);
    static const auto* leaked = new std::filesystem::path(p);  // outlives the statics
    // Registered while `home` is still being initialised, so it runs after `home` has been
    // destroyed and needs the leaked copy. A handler for atexit cannot capture, hence the static
    // pointer.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*leaked, ec);
    });
    return p;
  }();
  return home;
}

RunServices real_services(std::shared_ptr<RecordingSink> sink) {
  // Called for its side effect: XDG_DATA_HOME has to be set before GIO first looks for the trash.
  trash_home();
  RunServices s;
  s.sink = std::move(sink);
  // New flags for each call, so a cancel in one test does not reach the next.
  s.flags = std::make_shared<RunFlags>();
  s.exiftool = suite_exiftool_runner("/usr/bin/exiftool");
  s.trash = [](const std::filesystem::path& p, std::string* err) {
    return platform::move_to_trash(p, err);
  };
  return s;
}

std::string read_rating(const std::filesystem::path& photo) {
  // With -s3 ExifTool prints the bare value, leaving just the line end to strip; a missing tag
  // prints nothing.
  auto r = platform::run_process({"/usr/bin/exiftool", "-s3", "-XMP-xmp:Rating", photo.string()});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void set_rating(const std::filesystem::path& photo, int rating) {
  // Without -overwrite_original ExifTool would leave a backup copy beside the photo.
  platform::run_process({"/usr/bin/exiftool", "-overwrite_original",
                         "-XMP-xmp:Rating=" + std::to_string(rating), photo.string()});
}

}  // namespace tess::rater::testing
