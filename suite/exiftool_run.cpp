/*
 * Runs ExifTool as a one-shot child process and turns its outcome into an EtRunResult. et_run
 * encodes the profile's leading options and the caller's arguments into a temporary argument file,
 * finds the program, starts it with "-@" and sorts the ending into timeout, error or finished. A
 * command that writes also gets a record and a sweep of abandoned copies before the start, and
 * another sweep if it was killed. et_run_multi wraps a runner passed in by its caller and learns
 * from a list file which photos were not updated. The encoder and the profiles also serve the
 * resident session.
 */
#include "suite/exiftool_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "suite/exiftool.h"
#include "suite/log.h"
#include "suite/platform/folders.h"
#include "suite/platform/process.h"
#include "suite/text.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

EtRunnerProfile make_profile(ProgramId program) {
  EtRunnerProfile p;
  // These are the defaults; a case below that needs other options replaces the whole list, so an
  // option added here does not reach Judderby or Concordell.
  p.leading = {"-P", "-charset", "utf8", "-charset", "filename=utf8"};
  switch (program) {
    case ProgramId::Marrowick:
      break;
    case ProgramId::Glimmerand:
      // The browser reports to its page; its runner logs nothing.
      p.log_failures = false;
      p.normalise_line_ends = false;
      break;
    case ProgramId::Judderby:
      // No "-P": a rating write must change the file's modification time, or
      // the browser's cache would keep showing the old rating.
      p.leading = {"-charset", "utf8", "-charset", "filename=utf8"};
      p.log_failures = false;
      break;
    case ProgramId::Ostrevel:
      p.log_failures = false;
      break;
    case ProgramId::Concordell:
      p.leading = {"-P"};
      p.default_timeout = std::chrono::seconds(60);
      p.log_failures = false;
      p.normalise_line_ends = false;
      p.strict_utf8 = true;
      break;
  }
  // Copied after the switch so that a case's own list carries over: Judderby's session also runs
  // without "-P".
  p.session_leading = p.leading;
  // Concordell's session keeps file times as its batch always did.
  if (program == ProgramId::Concordell) p.session_leading = {"-charset", "utf8"};
  return p;
}

// Perl's \s for a byte string, as ExifTool applies it to argument lines.
bool is_perl_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_tag_char(unsigned char c) {
  return c == '-' || c == ':' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// What ExifTool's tidying of "-TAG = value" lines would do to `arg`.
enum class EqTidy { None, SpaceAfter, Other };

// Follows the name, an optional "#", white space, an optional operator sign and then "=".
// "-City=x" gives None, "-City= x" gives SpaceAfter and "-City =x" gives Other. An argument
// without that shape, such as a file path or "-json", gives None.
EqTidy eq_tidy(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return EqTidy::None;
  size_t i = 1;
  bool high = false;
  while (i < a.size()) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (is_tag_char(c))
      ++i;
    else if (c >= 0x80) {  // might count as a word byte; treat as unsure
      high = true;
      ++i;
    } else
      break;
  }
  if (i == 1) return EqTidy::None;
  size_t j = i;
  if (j < a.size() && a[j] == '#') ++j;
  size_t ws = j;
  while (ws < a.size() && is_perl_space(static_cast<unsigned char>(a[ws]))) ++ws;
  size_t op = ws;
  if (op < a.size() && (a[op] == '-' || a[op] == '+' || a[op] == '<')) ++op;
  bool eq_found = op < a.size() && a[op] == '=';
  // A name ending in "-" may give that "-" to the operator ("-Tag-=x").
  if (!eq_found) return EqTidy::None;
  const bool space_before = ws > j;
  // A plain space counts here, not a tab or other white space, because the remedy for SpaceAfter
  // is one more space.
  const bool space_after = op + 1 < a.size() && a[op + 1] == ' ';
  if (!space_before && !space_after) return EqTidy::None;
  // With a byte of 0x80 or above in the name it is unsure whether ExifTool would tidy the line. An
  // added space might then stay in the value, so the C-string form is chosen instead.
  if (space_before || high) return EqTidy::Other;
  return EqTidy::SpaceAfter;
}

std::string cstr_line(std::string_view a) {
  std::string line = "#[CSTR]";
  for (char c : a) {
    switch (c) {
      // Doubling the backslash keeps a value's own backslash followed by "n" from being read back
      // as a line break.
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      case '"':
        line += "\\\"";
        break;
      default:
        line += c;
    }
  }
  return line;
}

// Removes the argument file on each return path of et_run. The path stays empty until the file
// exists, so an early failure unlinks nothing.
struct ArgFile {
  fs::path path;
  ~ArgFile() {
    if (!path.empty()) ::unlink(path.c_str());  // a failure to remove is ignored
  }
};

std::string seconds_text(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000);
  // std::to_string gives six decimals, so 2500 ms becomes "2.500000" and then "2.5". Whole seconds
  // were handled above, so stripping zeros cannot leave a bare trailing point.
  std::string s = std::to_string(static_cast<double>(t.count()) / 1000.0);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

const EtRunnerProfile& et_runner_profile(ProgramId program) {
  static const EtRunnerProfile profiles[] = {
      make_profile(ProgramId::Marrowick), make_profile(ProgramId::Glimmerand),
      make_profile(ProgramId::Ostrevel), make_profile(ProgramId::Judderby),
      make_profile(ProgramId::Concordell)};
  // The enumerator's number is the index, so the list above must stay in the order of ProgramId's
  // values and hold an entry for each.
  return profiles[static_cast<int>(program)];
}

std::optional<std::string> encode_exiftool_arg(std::string_view arg, std::string* error) {
  auto refuse = [&](const char* why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (arg.find('\0') != std::string_view::npos) return refuse("argument holds a NUL byte");

  // The empty test must come first, since the tests after it read arg[0].
  bool cstr = arg.empty() || arg[0] == '#' || is_perl_space(static_cast<unsigned char>(arg[0])) ||
              arg.find_first_of("\r\n") != std::string_view::npos;
  const EqTidy tidy = eq_tidy(arg);
  if (tidy == EqTidy::Other) cstr = true;

  if (cstr) {
    // ExifTool's C-string lines turn "$" and "@" into "\$" and "\@".
    if (arg.find_first_of("$@") != std::string_view::npos)
      return refuse("argument with a line break, leading white space or '#' also holds '$' or '@'");
    return cstr_line(arg);
  }
  std::string line(arg);
  if (tidy == EqTidy::SpaceAfter) {
    // ExifTool drops one space after "="; give it one to drop.
    line.insert(line.find('=') + 1, 1, ' ');
  }
  return line;
}

std::string et_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (!ec) return abs.string();
  // No working folder to resolve against: keep the name relative, but never
  // let it read as an option.
  std::string rel = path.string();
  if (!rel.empty() && rel[0] == '-') rel.insert(0, "./");
  return rel;
}

std::optional<std::string> et_sendable_file_arg(const fs::path& path, std::string* why) {
  std::string arg = et_file_arg(path);
  // The encoded line is used as a test and dropped. The plain argument is returned because the
  // runners encode what they are given, and encoding twice would change it.
  if (!encode_exiftool_arg(arg, why)) return std::nullopt;
  return arg;
}

namespace {

// A private empty file for -efile; removed by the caller.
std::optional<fs::path> make_efile(std::string* error) {
  auto dir = platform::private_temp_dir("tessavane", error);
  if (!dir) return std::nullopt;
  std::string tmpl = (*dir / "et_failed_XXXXXX.txt").string();
  // The 4 is the length of ".txt", which mkstemps leaves in place while it fills in the X's in
  // tmpl itself.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) {
    *error = "cannot create a temporary file in " + dir->string();
    return std::nullopt;
  }
  ::close(fd);
  return fs::path(tmpl);
}

}  // namespace

// The runner is called once for the whole batch. The list file is read and removed before the
// result is judged, so it does not outlive a failed run.
EtMultiFileRun et_run_multi(
    const std::function<EtRunResult(const std::vector<std::string>& args)>& run,
    std::vector<std::string> args, const std::vector<std::string>& files) {
  EtMultiFileRun out;
  std::string why;
  auto efile = make_efile(&why);
  if (!efile) {
    out.error = why;
    return out;
  }
  // The option and its file name go in front, so they stand before the caller's arguments and the
  // photos.
  args.insert(args.begin(), {"-efile3", efile->string()});
  args.insert(args.end(), files.begin(), files.end());
  EtRunResult r;
  try {
    r = run(args);
  } catch (const std::exception& e) {
    r.failure = EtFailure::Error;
    r.error = e.what();
  }
  // A set, so a file listed twice is reported once.
  std::set<std::string> named;
  {
    std::ifstream in(*efile);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) named.insert(line);
  }
  std::error_code ec;
  fs::remove(*efile, ec);
  // ok() does not judge the exit code: a run that ended with a nonzero code still counts as ran,
  // and its failures are told per file.
  if (!r.ok()) {
    out.error = r.error.empty() ? std::string("exiftool failed") : r.error;
    return out;
  }
  out.ran = true;
  std::map<std::string, std::string> reasons;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    for (const auto& f : named) {
      // ExifTool ends a message with " - " and the file: "Error: File not found - /a/b.jpg" gives
      // the reason "Error: File not found" for /a/b.jpg. The name must match the list file's text
      // exactly.
      const std::string tail = " - " + f;
      if (line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        reasons.emplace(f, line.substr(0, line.size() - tail.size()));
    }
  }
  for (const auto& f : named)
    out.failed[f] = reasons.count(f) ? reasons[f] : std::string("file not updated");
  static const std::regex UPDATED(R"((\d+) image files? updated)");
  std::smatch m;
  // "3 image files updated" gives 3; without such a line the count stays 0.
  if (std::regex_search(r.out, m, UPDATED)) out.updated = std::atoi(m[1].str().c_str());
  return out;
}

// et_run does not take this lock itself, so a caller that writes must hold it around the call.
// Locking it again on the same thread is not allowed.
std::mutex& et_write_lock() {
  static std::mutex m;
  return m;
}

std::string et_timeout_error(std::chrono::milliseconds timeout) {
  return "exiftool timed out after " + seconds_text(timeout) + "s";
}

void et_log_result(const EtRunnerProfile& profile, const EtRunResult& res,
                   std::chrono::milliseconds timeout) {
  if (!profile.log_failures) return;
  if (res.timed_out())
    log::error("exiftool TIMEOUT " + seconds_text(timeout) + "s");
  else if (!res.ok())
    log::error("exiftool exception: " + res.error);
  else if (res.exit_code > 0)
    log::warning("exiftool rc=" + std::to_string(res.exit_code) +
                 ", stderr=" + utf8_prefix(trim(res.err), 300));
}

EtRunResult et_run(const std::vector<std::string>& args, const EtRunOptions& opts) {
  const ProgramId program = opts.program.value_or(exiftool_locator().program());
  const EtRunnerProfile& profile = et_runner_profile(program);
  const auto timeout = opts.timeout.value_or(profile.default_timeout);
  EtRunResult res;
  // Changes res and returns a copy, so an exit code or error text already stored stays in the
  // failed result.
  auto fail = [&](const std::string& why) {
    res.failure = EtFailure::Error;
    res.error = why;
    et_log_result(profile, res, timeout);
    return res;
  };

  std::string content;
  // Encoding comes before any file or process is made, so a refused argument fails the call with
  // nothing to undo.
  for (const auto* list : {&profile.leading, &args}) {
    for (const auto& a : *list) {
      std::string why;
      auto line = encode_exiftool_arg(a, &why);
      if (!line) return fail(why);
      content += *line;
      content += '\n';
    }
  }

  std::optional<std::string> exe = opts.executable;
  if (!exe) exe = exiftool_command();
  if (!exe || exe->empty()) return fail("exiftool not found");
  if (exe->find('/') == std::string::npos) {
    // A bare name is looked up in absolute PATH entries only, never in the
    // working folder.
    auto resolved = lookup_on_search_path(*exe);
    if (!resolved) return fail(*exe + ": not found on the search path");
    exe = resolved;
  }

  std::string why;
  auto dir = platform::private_temp_dir("tessavane", &why);
  if (!dir) return fail("cannot make the argument file folder: " + why);
  ArgFile file;
  std::string tmpl = (*dir / "et_XXXXXX.args").string();
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return fail("cannot create argument file: " + std::string(std::strerror(errno)));
  // Set as soon as the file exists, so that a failed write below still gets it removed.
  file.path = tmpl;
  const bool written = platform::write_all(fd, content);
  // Saved before close(), which may overwrite errno; the message then tells of the step that
  // failed.
  const int write_errno = errno;
  if (::close(fd) != 0 || !written)
    return fail("cannot write argument file: " +
                std::string(std::strerror(written ? errno : write_errno)));

  platform::ProcessOptions po;
  po.timeout = timeout;
  const bool writes = et_args_write(args);
  std::optional<EtWriteRecord> record;
  // The order matters: the sweep must precede the start, because an old copy would make ExifTool
  // refuse the photo, and the record can be written only once on_start brings the process id. The
  // record lives until et_run returns, so it still exists during the sweep after a kill.
  if (writes) {
    record.emplace(args);
    remove_abandoned_write_leftovers(args);
    po.on_start = [&record](pid_t pid) { record->started(pid); };
  }
  auto pr = platform::run_process({*exe, "-@", file.path.string()}, po);
  if (!pr.started) return fail(pr.error);
  // The writer is gone: what it left half made is abandoned.
  if (writes && (pr.timed_out || pr.signal != 0)) remove_abandoned_write_leftovers(args);
  // Tested before the signal, so a run stopped for its time limit is reported as a timeout even if
  // it also ended by a signal.
  if (pr.timed_out) {
    res.failure = EtFailure::Timeout;
    res.error = et_timeout_error(timeout);
    et_log_result(profile, res, timeout);
    return res;
  }
  if (pr.signal != 0) return fail("exiftool ended by signal " + std::to_string(pr.signal));

  res.exit_code = pr.exit_code;
  res.err = utf8_text(pr.err, profile.normalise_line_ends);
  // Binary output skips both the UTF-8 check and the line-end change, either of which could reject
  // or alter image data.
  if (opts.binary_output) {
    res.out = std::move(pr.out);
  } else if (profile.strict_utf8 && !is_valid_utf8(pr.out)) {
    return fail("exiftool output is not valid UTF-8");
  } else {
    res.out = utf8_text(pr.out, profile.normalise_line_ends);
  }
  et_log_result(profile, res, timeout);
  return res;
}

}  // namespace tess
