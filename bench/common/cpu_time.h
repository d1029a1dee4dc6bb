// Processor time of this process, of its reaped children and of its live
// descendants (a web process, ExifTool), to tell a program's own cost from a
// loaded machine's: wall time grows with the load, processor time much less.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "suite/testing/processes.h"

namespace tess::bench {

inline double seconds_of(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// User plus system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double rusage_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// User plus system seconds of every live descendant of this process, by its
// command name ("WebKitWebProces", "perl", ...).
inline std::map<std::string, double> descendant_seconds() {
  std::map<std::string, double> out;
  for (const auto& [pid, p] : tess::testing::live_descendants()) out[p.comm] += p.seconds;
  return out;
}

// The processor seconds of this process and its descendants at one moment;
// the difference of two is the cost of what ran between them.
struct CpuSample {
  double self = 0;      // this process, every thread
  double children = 0;  // children that ended and were reaped
  std::map<std::string, double> live;

  static CpuSample now() {
    return {rusage_seconds(RUSAGE_SELF), rusage_seconds(RUSAGE_CHILDREN), descendant_seconds()};
  }
  // `later - *this` per part: "self", "children" and each live command name
  // (a process that ended between the samples counts under "children").
  std::map<std::string, double> until(const CpuSample& later) const {
    std::map<std::string, double> d{{"self", later.self - self},
                                    {"children", later.children - children}};
    for (const auto& [comm, s] : later.live) {
      auto it = live.find(comm);
      d[comm] += s - (it == live.end() ? 0 : it->second);
    }
    return d;
  }
};

}  // namespace tess::bench

namespace tess::bench {

// Threads of this process running or waiting for a processor right now.
inline int runnable_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++n;
  }
  return n;
}

}  // namespace tess::bench
