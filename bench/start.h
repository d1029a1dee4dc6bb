// The mains of the benchmarks, which start as the programs do:
// start_process first (see suite/process_start.h).
#pragma once

#include <benchmark/benchmark.h>

#include "suite/process_start.h"

// BENCHMARK_MAIN with the process's own settings made first; `...` is
// start_process's argument, if any.
#define TESS_BENCHMARK_MAIN(...)                                        \
  int main(int argc, char** argv) {                                     \
    tess::start_process(__VA_ARGS__);                                   \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    return 0;                                                           \
  }
