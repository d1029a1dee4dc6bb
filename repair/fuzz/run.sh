#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while (default 600 s),
# all at once, starting from and adding to the small corpus kept here.
#   repair/fuzz/run.sh [seconds] [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds=${1:-600}
build=${2:-$here/../../build-fuzz}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
pids=()
for t in parser validator exif embedded codec; do
  work="$build/corpus-$t"
  mkdir -p "$work" "$build/artifacts-$t"
  "$build/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts-$t/" -print_final_stats=1 \
    "$work" "$here/corpus/$t" >"$build/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in parser validator exif embedded codec; do
  echo "== $t: $(grep -E '^stat::number_of_executed_units' "$build/fuzz_$t.log" || true)"
  grep -E "ERROR|SUMMARY|crash-|timeout-|oom-" "$build/fuzz_$t.log" || true
done
exit $status
