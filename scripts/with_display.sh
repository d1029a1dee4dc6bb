#!/usr/bin/env bash
# Runs one test process on a virtual display of its own, so the windows and keyboard focus of
# tests running in parallel never meet:  scripts/with_display.sh PROGRAM [ARGS...]
# CTest starts every GoogleTest process through it (see tess_add_test). Listing the tests needs no
# display. The server picks a free display number itself (-displayfd), so parallel starts never
# race for one, and it is stopped when the test ends.
set -u
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tess-display.XXXXXX")
mkfifo "$dir/ready"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/ready" >"$dir/server.log" 2>&1 &
server=$!
stop_server() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap stop_server EXIT
trap 'exit 143' TERM INT HUP

# The server writes its display number once it accepts clients; it closes the pipe if it fails.
display=""
read -r -t 60 display <"$dir/ready"
if [ -z "$display" ]; then
  echo "with_display.sh: the virtual display did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
export DISPLAY=":$display"
unset XAUTHORITY WAYLAND_DISPLAY

"$@"
