#!/usr/bin/env bash
# Sets up the machine, builds the suite and starts one of its programs:
#   scripts/run.sh marrowick|glimmerand|ostrevel|judderby|concordell [ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: scripts/run.sh PROGRAM [ARGS...]" >&2
  echo "programs: marrowick glimmerand ostrevel judderby concordell" >&2
  exit 2
fi
program=$1; shift
scripts/bootstrap.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAVANE_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target "$program"
exe="$BUILD_DIR/bin/$program"
if [ ! -x "$exe" ]; then echo "no such program: $program" >&2; exit 2; fi
exec "$exe" "$@"
