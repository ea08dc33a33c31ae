#!/usr/bin/env bash
# Sets up, builds, and runs the main job: starts the spooler of the instance, adds a printer on a
# file port and prints a file through it (README.md unless PRINT_FILE names another), following
# the job until it was sent. With arguments it runs "portwise ARGS" instead. The instance lives in
# PORTWISE_HOME (default: .run/home in this checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

export PORTWISE_HOME="${PORTWISE_HOME:-$PWD/.run/home}"
mkdir -p "$PORTWISE_HOME"
portwise=build/default/bin/portwise
if [ $# -gt 0 ]; then
  exec "$portwise" "$@"
fi

file="${PRINT_FILE:-README.md}"
out="$PWD/.run/printed.prn"
"$portwise" spooler start
trap '"$portwise" spooler stop >/dev/null' EXIT
if ! "$portwise" printer list | grep -q '^file-printer	'; then
  "$portwise" printer add file-printer "$out"
fi
"$portwise" print file-printer "$file" --wait
cmp -s "$file" "$out" && echo "printed $file into $out"
