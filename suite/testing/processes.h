// The live descendants of this process as /proc shows them (a web process,
// ExifTool, ...): header-only, for tests and benchmarks alike.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tess::testing {

struct LiveProcess {
  int ppid = 0;
  std::string comm;    // the command name, at most 15 bytes ("WebKitWebProces")
  double seconds = 0;  // user plus system processor time
};

// Every live descendant of this process, by pid.
inline std::map<int, LiveProcess> live_descendants() {
  std::map<int, LiveProcess> procs;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    LiveProcess p;
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> p.ppid;
    std::string skip;
    for (int field = 5; field < 14; ++field) rest >> skip;  // up to utime (14th field)
    unsigned long long ut = 0, st = 0;
    rest >> ut >> st;
    p.seconds = (ut + st) / tick;
    procs[std::stoi(name)] = p;
  }
  std::map<int, LiveProcess> out;
  const int self = getpid();
  for (const auto& [pid, p] : procs) {
    int up = p.ppid;
    for (int hops = 0; up > 1 && up != self && hops < 64; ++hops) {
      auto it = procs.find(up);
      up = it == procs.end() ? 0 : it->second.ppid;
    }
    if (up == self && pid != self) out[pid] = p;
  }
  return out;
}

}  // namespace tess::testing
