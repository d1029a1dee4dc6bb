#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite three times: in a normal
# build, with the address and undefined-behaviour sanitizers, and with the thread sanitizer
# (set TESSAVANE_SKIP_SANITIZE=1 or TESSAVANE_SKIP_TSAN=1 to leave either of the last two out;
# TESSAVANE_DROP_BUILD=1 removes the normal build once its tests pass).
# Every test process gets a virtual display of its own (scripts/with_display.sh). A sanitizer
# build is removed once its tests pass, so the run fits on a small disk.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/format.sh --check
BUILD_DIR=${BUILD_DIR:-build}
jobs=$(nproc)

run_tests() {
  (cd "$1" && ctest --output-on-failure --parallel "$jobs" --timeout 900)
}

pass() {
  echo "== $1 pass: $(($(date +%s) - $2)) s"
}

start=$(date +%s)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD_DIR" --parallel "$jobs"
run_tests "$BUILD_DIR"
pass normal "$start"
# A run that keeps nothing (CI) frees the normal build for the sanitizer builds' room.
if [ "${TESSAVANE_DROP_BUILD:-0}" = "1" ]; then
  rm -rf "$BUILD_DIR"
fi

if [ "${TESSAVANE_SKIP_SANITIZE:-0}" != "1" ]; then
  start=$(date +%s)
  # Leak reports come from inside fontconfig, Tcl and the HEIF encoder; memory errors and
  # undefined behaviour in our code fail the run.
  (
    export ASAN_OPTIONS=detect_leaks=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    cmake -S . -B "$BUILD_DIR-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTESSAVANE_SANITIZE=ON -DTESSAVANE_BENCH=OFF "$@"
    cmake --build "$BUILD_DIR-sanitize" --parallel "$jobs"
    run_tests "$BUILD_DIR-sanitize"
    rm -rf "$BUILD_DIR-sanitize"
  )
  pass "address and undefined-behaviour sanitizer" "$start"
fi

if [ "${TESSAVANE_SKIP_TSAN:-0}" != "1" ]; then
  start=$(date +%s)
  # Any race or lock-order report fails the test process (exit code 66); CTest gives every test
  # the options and suppressions (see tess_add_test).
  (
    cmake -S . -B "$BUILD_DIR-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTESSAVANE_TSAN=ON -DTESSAVANE_BENCH=OFF "$@"
    cmake --build "$BUILD_DIR-tsan" --parallel "$jobs"
    run_tests "$BUILD_DIR-tsan"
    rm -rf "$BUILD_DIR-tsan"
  )
  pass "thread sanitizer" "$start"
fi
