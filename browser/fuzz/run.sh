#!/usr/bin/env bash
# Builds the browser's fuzz targets with clang and runs each in turn for a while
# (default 600 s), starting from and adding to the small corpus kept here.
#   browser/fuzz/run.sh [seconds] [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds=${1:-600}
build=${2:-$here/../../build-fuzz-browser}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${J:-6}"
status=0
for t in server exif_answer; do
  work="$build/corpus-$t"
  mkdir -p "$work" "$build/artifacts-$t"
  "$build/fuzz_$t" -max_total_time="$seconds" -max_len=300000 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts-$t/" -print_final_stats=1 \
    $([ -f "$here/$t.dict" ] && echo "-dict=$here/$t.dict") "$work" "$here/corpus/$t" >"$build/fuzz_$t.log" 2>&1 || status=1
  echo "== $t: $(grep -E '^stat::number_of_executed_units' "$build/fuzz_$t.log" || true)"
  grep -E "ERROR|SUMMARY|crash-|timeout-|oom-" "$build/fuzz_$t.log" || true
done
exit $status
