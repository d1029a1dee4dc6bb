// The benchmark's size as the leading number of its command line, taken out
// of argv so that the rest goes to the benchmark library.
#pragma once

#include <cctype>
#include <cstdlib>
#include <optional>

namespace tess::bench {

inline std::optional<long long> take_size(int& argc, char** argv) {
  if (argc < 2 || !std::isdigit(static_cast<unsigned char>(argv[1][0]))) return std::nullopt;
  const long long n = std::atoll(argv[1]);
  for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
  --argc;
  return n;
}

}  // namespace tess::bench
