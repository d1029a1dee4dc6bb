// A bare resident ExifTool for benchmark floors: "-stay_open True -@ -", one
// command at a time, each answered when its "{ready}" line comes. It keeps
// none of the program's parsing or checks, so a floor built on it does the
// program's commands the program's way and nothing more.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "suite/platform/process.h"

namespace tess::bench {

class BareExiftool {
 public:
  // `common`: the arguments every command gets, as the program's session has.
  explicit BareExiftool(std::vector<std::string> common = {"-P", "-charset", "utf8", "-charset",
                                                           "filename=utf8"},
                        const std::string& exe = "/usr/bin/exiftool") {
    tess::platform::Child::Options o;
    o.pipe_stderr = false;  // warnings go to the benchmark's own stderr
    std::vector<std::string> argv = {exe, "-stay_open", "True", "-@", "-", "-common_args"};
    argv.insert(argv.end(), common.begin(), common.end());
    std::string error;
    child_ = tess::platform::Child::spawn(argv, o, &error);
    if (!child_) throw std::runtime_error("exiftool: " + error);
  }
  ~BareExiftool() { close(); }
  BareExiftool(const BareExiftool&) = delete;
  BareExiftool& operator=(const BareExiftool&) = delete;

  // One command (its arguments, one a line); its standard output.
  std::string run(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + "\n";
    text += "-execute\n";
    if (child_->write(text) != tess::platform::Child::WriteResult::Ok)
      throw std::runtime_error("exiftool's input closed");
    for (;;) {
      if (const auto end = pending_.find("{ready}\n"); end != std::string::npos) {
        std::string out = pending_.substr(0, end);
        pending_.erase(0, end + 8);
        return out;
      }
      char buf[65536];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("exiftool ended");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void close() {
    if (!child_) return;
    child_->write("-stay_open\nFalse\n");
    child_->close_stdin();
    child_->wait();
    child_.reset();
  }

 private:
  std::unique_ptr<tess::platform::Child> child_;
  std::string pending_;
};

}  // namespace tess::bench
