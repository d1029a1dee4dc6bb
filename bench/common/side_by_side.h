// Figures measured side by side on a shared machine: the load average printed
// beside them, and the spread (min / median / max) of several rounds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tess::bench {

// The first three fields of /proc/loadavg ("7.20 7.95 3.91").
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// "load average WHEN: 7.20 7.95 3.91" on stderr, beside a figure.
inline void print_load(const char* when) {
  std::fprintf(stderr, "load average %s: %s\n", when, load_average().c_str());
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), mid, v.back()};
}

// "min 1.02 median 1.10 max 1.21".
inline std::string spread_text(const Spread& s, const char* format = "%.2f") {
  auto num = [format](double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, x);
    return std::string(buf);
  };
  return "min " + num(s.min) + " median " + num(s.median) + " max " + num(s.max);
}

}  // namespace tess::bench
