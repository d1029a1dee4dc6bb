// The "<photo>_exiftool_tmp" copies ExifTool leaves when a write of it stops
// between making the copy and renaming it over the photo. ExifTool refuses
// to write a photo while its copy exists, so a killed write's copy would
// block the photo for good; but the copy of a write still running (ours, or
// one the user started by hand) is that write's work, and removing it may
// cost the photo. A copy is removed only when it is certainly abandoned.
//
//   EtWriteRecord record(args);            // before a write command
//   remove_abandoned_write_leftovers(args);
//   ... start ExifTool; record.started(child_pid); wait ...
//   if (killed) remove_abandoned_write_leftovers(args);   // the writer is gone
//   // the record is removed when it goes out of scope
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess {

// Whether an ExifTool command changes files: it assigns or copies a tag
// ("-TAG=", "-TAG<SRC", "-tagsFromFile") or names a write option. Reads never
// touch a leftover.
bool et_args_write(const std::vector<std::string>& args);

// A write of this user's suite in progress, kept as a small file in the
// private temporary folder while it runs: the ExifTool process's id (with
// its start, so a reused id is not taken for it), when the write began, and
// the absolute file arguments it writes. A record whose process is gone
// tells every program of the suite that the write was killed.
class EtWriteRecord {
 public:
  explicit EtWriteRecord(const std::vector<std::string>& args);
  ~EtWriteRecord();
  EtWriteRecord(const EtWriteRecord&) = delete;
  EtWriteRecord& operator=(const EtWriteRecord&) = delete;

  // Writes the record for the ExifTool process `writer`. Does nothing for a
  // command with no absolute file argument, or when the folder cannot be made.
  void started(pid_t writer);

 private:
  std::vector<std::string> files_;
  std::filesystem::path file_;
  std::chrono::system_clock::time_point began_;
};

// Removes the leftover of each absolute file argument in `args` when no
// process holds it open, the photo is still there (else the leftover may be
// its only copy), and either a record names the photo whose ExifTool process
// is gone and the leftover was made after that write began, or the leftover
// has not changed for `quiet`. Each removal is logged and told to the
// thread's WriteLeftoverReport. et_run and ExiftoolSession call it before every write command
// and after killing one.
void remove_abandoned_write_leftovers(const std::vector<std::string>& args,
                                      std::chrono::milliseconds quiet = std::chrono::minutes(10));

// While it lives, removals made on the creating thread are also told to
// `reporter` (a window's run log, say), not only logged.
class WriteLeftoverReport {
 public:
  explicit WriteLeftoverReport(std::function<void(const std::string& line)> reporter);
  ~WriteLeftoverReport();
  WriteLeftoverReport(const WriteLeftoverReport&) = delete;
  WriteLeftoverReport& operator=(const WriteLeftoverReport&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};

}  // namespace tess
