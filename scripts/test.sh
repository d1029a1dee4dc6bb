#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite under a virtual display,
# then once more with the address and undefined-behaviour sanitizers
# (set TESSAVANE_SKIP_SANITIZE=1 to leave that second pass out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/format.sh --check
BUILD_DIR=${BUILD_DIR:-build}
jobs=$(nproc)

run_tests() {
  (cd "$1" && xvfb-run -a -s "-screen 0 1600x1000x24" \
    ctest --output-on-failure --parallel "$jobs" --timeout 900)
}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD_DIR" --parallel "$jobs"
run_tests "$BUILD_DIR"

if [ "${TESSAVANE_SKIP_SANITIZE:-0}" != "1" ]; then
  # Leak reports come from inside fontconfig, Tcl and the HEIF encoder; memory errors and
  # undefined behaviour in our code fail the run.
  export ASAN_OPTIONS=detect_leaks=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cmake -S . -B "$BUILD_DIR-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSAVANE_SANITIZE=ON -DTESSAVANE_BENCH=OFF "$@"
  cmake --build "$BUILD_DIR-sanitize" --parallel "$jobs"
  run_tests "$BUILD_DIR-sanitize"
fi
