/*
 * Clears away the "_exiftool_tmp" files that killed ExifTool writes leave beside photos. An
 * EtWriteRecord notes the files and the time before a write, started() puts them on disk with the
 * writer's process id, and the destructor deletes that record, so a write cut off together with
 * its program leaves the record behind. remove_abandoned_write_leftovers() removes a leftover that
 * has been quiet long enough, or sooner when the record of an ended writer accounts for it. Its
 * messages go to the log and to the reporter of the calling thread, if one is set.
 */
#include "suite/exiftool_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "suite/file_write.h"
#include "suite/log.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"
#include "suite/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace tess {
namespace {

// read_record() ignores a file whose first line differs from this, so a change to the record's
// layout needs a new text here.
constexpr const char* RECORD_HEAD = "tessavane exiftool write 1";

thread_local std::function<void(const std::string&)> thread_reporter;

void tell(const std::string& line) {
  log::warning(line);
  if (thread_reporter) thread_reporter(line);
}

std::optional<fs::path> records_dir() {
  std::string why;
  auto base = platform::private_temp_dir("tessavane", &why);
  if (!base) return std::nullopt;
  fs::path dir = *base / "exiftool-writes";
  if (!platform::ensure_private_dir(dir, &why)) return std::nullopt;
  return dir;
}

bool process_running(pid_t pid, unsigned long long start) {
  if (pid <= 0) return false;
  const auto st = platform::process_stat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return false;
  // Process ids are reused, so the start time has to match too; a recorded 0 means it was not
  // known, and then any live process with that id counts as the writer.
  return start == 0 || st->start_ticks == start;
}

// A file argument on a line of its own: backslashes and line breaks escaped.
std::string escape_line(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string unescape_line(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A name holding a real backslash followed by n is stored as two backslashes and n; reading
    // them in pairs gives back the backslash and a plain n, not a line break.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Record {
  fs::path file;
  pid_t pid = 0;
  unsigned long long start = 0;
  Clock::time_point began;
  std::vector<std::string> files;
};

std::optional<Record> read_record(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || line != RECORD_HEAD) return std::nullopt;
  Record r;
  r.file = file;
  long long began_ns = 0;
  if (!std::getline(in, line)) return std::nullopt;
  // A line that does not start with a number leaves pid at 0, and the record is dropped.
  std::istringstream(line) >> r.pid >> r.start >> began_ns;
  if (r.pid <= 0) return std::nullopt;
  r.began = Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(began_ns)));
  while (std::getline(in, line)) r.files.push_back(unescape_line(line));
  return r;
}

std::vector<Record> read_records() {
  std::vector<Record> out;
  const auto dir = records_dir();
  if (!dir) return out;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto r = read_record(it->path())) out.push_back(std::move(*r));
  return out;
}

bool is_absolute_file(const std::string& a) { return !a.empty() && a[0] == '/'; }

Clock::time_point clock_time(long long sec, long long nsec) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// When the file was made, where the file system keeps it; else its last
// status change, which comes no earlier.
Clock::time_point made_at(const std::string& path, const struct stat& st) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME))
    return clock_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return clock_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool leftover_exists(const std::string& photo) {
  struct stat st {};
  return ::lstat((photo + "_exiftool_tmp").c_str(), &st) == 0;
}

// Records of killed writes are kept while a leftover of theirs may need them.
void prune_records(const std::vector<Record>& records) {
  for (const auto& r : records) {
    if (process_running(r.pid, r.start)) continue;
    bool needed = false;
    for (const auto& f : r.files) needed = needed || leftover_exists(f);
    if (!needed) ::unlink(r.file.c_str());
  }
}

}  // namespace

bool et_args_write(const std::vector<std::string>& args) {
  static const char* const WRITE_OPTIONS[] = {"-tagsfromfile",       "-geotag",
                                              "-overwrite_original", "-overwrite_original_in_place",
                                              "-delete_original",    "-restore_original"};
  for (const auto& a : args) {
    if (a.size() < 2 || a[0] != '-') continue;
    const std::string low = ascii_lower(a);
    for (const char* o : WRITE_OPTIONS)
      if (low == o || (low.starts_with(o) && low[std::string_view(o).size()] == '!')) return true;
    const auto op = a.find_first_of("=<");
    // At least one character must stand between the dash and the operator, and only tag-name
    // characters may: "-Artist+=Ann" counts as a write, an argument with a space, dot or slash
    // before its "=" does not.
    if (op == std::string::npos || op < 2) continue;
    bool tag = true;
    for (std::size_t i = 1; i < op && tag; ++i) {
      const unsigned char c = static_cast<unsigned char>(a[i]);
      tag = std::isalnum(c) || c == ':' || c == '_' || c == '-' || c == '#' || c == '*' ||
            c == '+' || c == '^';
    }
    if (tag) return true;
  }
  return false;
}

EtWriteRecord::EtWriteRecord(const std::vector<std::string>& args)
    // File times come from the kernel's coarse clock, a tick behind.
    : began_(Clock::now() - std::chrono::milliseconds(20)) {
  // Only absolute arguments are kept, because the clean-up compares them by exact text and skips
  // others too.
  for (const auto& a : args)
    if (is_absolute_file(a)) files_.push_back(a);
}

void EtWriteRecord::started(pid_t writer) {
  if (files_.empty() || !file_.empty()) return;
  const auto dir = records_dir();
  if (!dir) return;
  // Once a run: records of writes killed with no leftover left behind.
  static std::once_flag pruned;
  std::call_once(pruned, [] { prune_records(read_records()); });
  static std::atomic<unsigned> counter{0};
  const fs::path file =
      *dir / ("write-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".txt");
  const auto st = platform::process_stat(writer);
  std::string text =
      std::string(RECORD_HEAD) + "\n" + std::to_string(writer) + " " +
      std::to_string(st ? st->start_ticks : 0) + " " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(began_.time_since_epoch()).count()) +
      "\n";
  for (const auto& f : files_) text += escape_line(f) + "\n";
  FileWriteOptions fo;
  fo.mode = 0600;
  fo.durable = false;  // a record lost with the machine names a writer that is gone anyway
  // A failed record only costs the quicker clean-up: file_ stays empty and the destructor has
  // nothing to delete.
  if (const auto ec = write_file_atomic(file, text, fo))
    log::warning("cannot record an ExifTool write in " + file.string() + ": " + ec.message());
  else
    file_ = file;
}

EtWriteRecord::~EtWriteRecord() {
  if (!file_.empty()) ::unlink(file_.c_str());  // already gone when pruned
}

void remove_abandoned_write_leftovers(const std::vector<std::string>& args,
                                      std::chrono::milliseconds quiet) {
  std::optional<std::vector<Record>> records;  // read once, when a leftover is seen
  for (const auto& a : args) {
    if (!is_absolute_file(a)) continue;
    const std::string leftover = a + "_exiftool_tmp";
    struct stat st {};
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code ec;
    // With the photo itself gone, the leftover may be all that remains of it and is kept.
    if (!fs::is_regular_file(a, ec)) continue;
    // The status change time moves with every write, time set and rename.
    const auto changed = clock_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    // With quiet at 60 s, a leftover last changed 75 s ago passes by age alone; one changed 5 s
    // ago needs the record of a writer that has ended.
    bool abandoned = Clock::now() - changed >= quiet;
    if (!abandoned) {
      // One made before the killed write began is another writer's.
      const auto made = made_at(leftover, st);
      if (!records) records = read_records();
      for (const auto& r : *records) {
        if (made < r.began || process_running(r.pid, r.start)) continue;
        for (const auto& f : r.files)
          if (f == a) abandoned = true;
      }
    }
    // Both ways of judging end here: a leftover reported as held open stays, however old it is.
    if (!abandoned || platform::file_held_open(leftover)) continue;
    // remove() gives false without an error when the file vanished in the meantime, so nothing is
    // reported then.
    if (fs::remove(leftover, ec))
      tell("Removed " + leftover + ", left by an ExifTool write that was stopped");
    else if (ec)
      tell("Cannot remove " + leftover + ": " + ec.message());
  }
  // Pruning follows the removals, because a record is no longer needed once its leftovers are
  // gone.
  if (records) prune_records(*records);
}

// The previous reporter is put back on destruction, so these objects can nest; they must end in
// reverse order and on the thread that made them.
WriteLeftoverReport::WriteLeftoverReport(std::function<void(const std::string&)> reporter)
    : previous_(std::exchange(thread_reporter, std::move(reporter))) {}

WriteLeftoverReport::~WriteLeftoverReport() { thread_reporter = std::move(previous_); }

}  // namespace tess
