/*
 * Gives the program its entry point, which runs the registered benchmarks.
 */
#include <benchmark/benchmark.h>
#include "bench/start.h"

TESS_BENCHMARK_MAIN()
