// A folder whose writes fail as on a full disk: a small file system mounted
// there and filled up where the test may mount one, else a process file-size
// limit while filled (every write that grows a file fails, in this process
// and in the programs it starts). Header-only, for tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "suite/platform/process.h"

namespace tess::testing {

class FullDisk {
 public:
  // Mounts a file system of `bytes` at `dir` (made when missing) when it can.
  explicit FullDisk(std::filesystem::path dir, std::size_t bytes = 1 << 20) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const auto r = platform::run_process({"mount", "-t", "tmpfs", "-o",
                                          "size=" + std::to_string(bytes) + ",mode=0700", "tmpfs",
                                          dir_.string()});
    mounted_ = r.ok();
  }
  ~FullDisk() {
    empty();
    if (mounted_) platform::run_process({"umount", "-l", dir_.string()});
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_; }

  // From now on nothing more fits.
  void fill() {
    if (filled_) return;
    filled_ = true;
    if (mounted_) {
      const auto filler = dir_ / ".filler";
      if (std::FILE* f = std::fopen(filler.c_str(), "wb")) {
        static const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
      }
      return;
    }
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit lim = old_limit_;
    lim.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }

  // Room again.
  void empty() {
    if (!filled_) return;
    filled_ = false;
    if (mounted_) {
      std::error_code ec;
      std::filesystem::remove(dir_ / ".filler", ec);
      return;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  bool filled_ = false;
  rlimit old_limit_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tess::testing
